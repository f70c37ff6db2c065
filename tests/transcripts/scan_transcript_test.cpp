// The start-up scan as the operator sees it, against the built-in machine.
#include <gtest/gtest.h>

#include <string>

#include "support/program.h"

using testing_support::RunSonaria;

namespace {

// Given to --absent so that no module answers. Its fourteen addresses match the fourteen "
// gefunden" lines that a full scan prints.
const std::string kAllModules = "A5,A0,A2,A3,A1,C0,C1,C2,C3,C5,C4,B0,D0,90";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ScanTranscript, AllModulesFoundThenDisplayStarted) {
  const auto r = RunSonaria({"--fast", "--sim-state"}, "\x1b");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.out, " gefunden\r\n"), 14u);
  // The array is in the order in which the names must appear. The umlaut is spelled as its two
  // UTF-8 bytes; a hex escape swallows any hex digits after it, and here the 'n' ends it.
  const char* order[] = {"Teller",
                         "Schwenker",
                         "Dreher",
                         "Greifer",
                         "Heber",
                         "Lampe oben links",
                         "Lampe oben rechts",
                         "Mischerlampe rot",
                         "Mischerlampe gr\xC3\xBCn",
                         "Mischerlampe blau",
                         "Mischerlampe gelb",
                         "Hauptdisplay",
                         "Keyboard",
                         "IO"};
  size_t at = 0;
  for (const char* name : order) {
    // Searching from `at` makes this a check of order, not just of presence. The leading space and
    // the " gefunden" ending keep a name from matching inside other text.
    const size_t found = r.out.find(std::string(" ") + name + " gefunden\r\n", at);
    ASSERT_NE(found, std::string::npos) << name;
    // One past the leading space is enough to keep the same line from being found again.
    at = found + 1;
  }
  // Each probe's exchange ends its line with the found text: "Bytes : 65 48 ... Teller gefunden".
  EXPECT_NE(r.out.find("1 2 3 4 5 6 7 8 \n\rBytes : 65 48 "), std::string::npos);
  EXPECT_NE(r.out.find("Licht an..."), std::string::npos);
  EXPECT_NE(r.out.find("Display l\xC3\xB6schen..."), std::string::npos);
  EXPECT_NE(r.state().find("\"display\":{\"light\":true,\"rows\":[\"" + std::string(40, ' ') + "\""), std::string::npos)
      << r.state();
}

// Each 'j' answers one warning. Five warnings and nine errors add up to the fourteen absent
// addresses.
TEST(ScanTranscript, NothingAnswersAfterFiveWarningsAndNineErrors) {
  const auto r = RunSonaria({"--fast", "--absent", kAllModules}, "jjjjj");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(Count(r.out, "Weitermachen (j/n) J\r\n"), 5u);
  EXPECT_EQ(Count(r.out, "Fehler : "), 9u);
  EXPECT_NE(r.out.find("Fehler : Mischerlampe rot nicht gefunden  \r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Fehler : Lampe oben rechts nicht bereit !  \r\n"), std::string::npos);
  const std::string tail = "Keine Hardware gefunden !\r\n\n\rProgramm abgebrochen mit Fehlercode 255\r\n";
  // Without this guard a shorter output would make the unsigned subtraction below wrap, and substr
  // would throw instead of the test failing with a message.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("Hauptmen"), std::string::npos);
}

TEST(ScanTranscript, NoAtTheFirstWarningStopsTheScan) {
  const auto r = RunSonaria({"--fast", "--absent", "A0"}, "n");
  EXPECT_EQ(r.exitCode, 255);
  // No letter follows the prompt here, whereas an accepted warning shows "J\r\n" after it.
  const std::string tail =
      "Warnung : Teller nicht bereit !  Weitermachen (j/n) \n\rProgramm abgebrochen mit Fehlercode 255\r\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("Schwenker"), std::string::npos);
}

TEST(ScanTranscript, ANinthByteSpoilsTheNextProbe) {
  // The 'j' accepts the one expected warning and the escape then leaves the program, hence exit
  // code 0.
  const auto r = RunSonaria({"--fast", "--fault", "A0=extra"}, "j\x1b");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Teller gefunden"), std::string::npos);
  // The plate's ninth byte '*' is byte 1 of the swivel arm's reply.
  EXPECT_NE(r.out.find("\n\rBytes : 42 65 50 "), std::string::npos);
  // 42 is '*', 65 is 'A' and 50 is '2', so the arm's own reply is shifted by one byte and the
  // probe fails.
  EXPECT_NE(r.out.find("Warnung : Schwenker nicht bereit !  Weitermachen (j/n) J\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Dreher gefunden"), std::string::npos);
  // Fourteen modules less the swivel arm; the shift does not carry on to the later probes.
  EXPECT_EQ(Count(r.out, " gefunden\r\n"), 13u);
}
