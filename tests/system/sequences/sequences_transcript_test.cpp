// The automatic sequences in the whole program, against the simulated machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sequence_fixture.h"
#include "support/program.h"

using sequences_test::ShownLines;
using testing_support::RunSonaria;

namespace {

using Lines = std::vector<std::string>;

// Every key script that is to end with exit code 0 closes with this key; the scripts of runs that
// abort by themselves leave it out.
const std::string kEsc = "\x1b";
// One unbroken piece of the state JSON, so a single search proves three things: every slot holds
// its own CD, the gripper is empty and nothing was dropped. It matches only while these fields
// stand next to each other, in this order and without spaces.
const std::string kAllSlots = "\"slots\":[1,2,3,4,5,6,7,8,9,10,11,12],\"gripper\":null,\"dropped\":[]";

// The shown lines from the first one equal to `first` on, `count` of them.
Lines From(const Lines& lines, const std::string& first, size_t count) {
  // Lines are compared whole, not by substring. The end is clamped to the list, so asking for 12
  // lines from index 3 of a list of 10 gives the 7 that exist.
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == first)
      return Lines(lines.begin() + static_cast<long>(i),
                   lines.begin() + static_cast<long>(std::min(lines.size(), i + count)));
  // A missing first line gives an empty list, which the caller's comparison then reports as a
  // difference.
  return {};
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(SequencesTranscript, StartPositions) {
  // The first 2 is typed once and the 1 after it starts the run to the start positions; the other
  // tests use 2 or 3 in that second place.
  const auto r = RunSonaria({"--fast", "--sim-state"}, "21" + kEsc);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Twelve lines: two lamps, two referencings each for four axes, one for the Teller, and the
  // closing message.
  EXPECT_EQ(From(ShownLines(r.out), "Lampe oben links angesteuert", 12),
            (Lines{"Lampe oben links angesteuert", "Lampe oben rechte angesteuert", "Referenzposition Heber gefunden",
                   "Referenzposition Heber gefunden", "Referenzposition Schwenker gefunden",
                   "Referenzposition Schwenker gefunden", "Referenzposition Greifer gefunden",
                   "Referenzposition Greifer gefunden", "Referenzposition Dreher gefunden",
                   "Referenzposition Dreher gefunden", "Referenzposition Teller gefunden",
                   "\n\rStartpositionen erreicht\n\r"}));
  // 20 is the 0x14 carried by the C0 and C1 frames in the start positions test.
  EXPECT_NE(r.state().find("\"lamps\":{\"C0\":20,\"C1\":20,"), std::string::npos) << r.state();
}

TEST(SequencesTranscript, InsertPlaysTheCdAndRemoveBringsItBack) {
  // The adjacent literals join before the + is applied, so the keys are 2, 2, 5, return, ESC:
  // insert CD 5.
  const auto in = RunSonaria({"--fast", "--sim-state"}, "22"
                                                        "5\n" +
                                                            kEsc);
  EXPECT_EQ(in.exitCode, 0) << in.err;
  EXPECT_NE(in.out.find("TRUE\r\n"), std::string::npos);
  const std::string state = in.state();
  EXPECT_NE(state.find("\"drive\":{\"tray\":\"closed\",\"disc\":5,\"playing\":true"), std::string::npos) << state;
  // Slot 5 empty, gripper empty and nothing dropped leave the drive as the only place for CD 5.
  EXPECT_NE(state.find("\"slots\":[1,2,3,4,null,6,7,8,9,10,11,12],\"gripper\":null,\"dropped\":[]"), std::string::npos)
      << state;

  // This run inserts CD 5 again before the 3 takes it out, so the removal has a CD to bring back.
  const auto back = RunSonaria({"--fast", "--sim-state"}, "22"
                                                          "5\n"
                                                          "3"
                                                          "5\n" +
                                                              kEsc);
  EXPECT_EQ(back.exitCode, 0) << back.err;
  // One TRUE for the insertion and one for the removal.
  EXPECT_EQ(Count(back.out, "TRUE\r\n"), 2u);
  EXPECT_NE(back.state().find("\"drive\":{\"tray\":\"closed\",\"disc\":null,\"playing\":false"), std::string::npos);
  EXPECT_NE(back.state().find(kAllSlots), std::string::npos) << back.state();
}

TEST(SequencesTranscript, AllTwelveInAndOutInOneRun) {
  std::string keys = "2";
  // For n = 12 this appends "212", return, "312", return. The leading 2 stands only once, before
  // the loop, because the program stays where both choices are offered.
  for (int n = 1; n <= 12; ++n) keys += "2" + std::to_string(n) + "\n3" + std::to_string(n) + "\n";
  const auto r = RunSonaria({"--fast", "--sim-state"}, keys + kEsc);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Twelve insertions and twelve removals. A CD left in the drive would make the next insertion
  // answer FALSE.
  EXPECT_EQ(Count(r.out, "TRUE\r\n"), 24u);
  EXPECT_EQ(Count(r.out, "FALSE"), 0u);
  EXPECT_NE(r.state().find(kAllSlots), std::string::npos) << r.state();
}

// The drive is asked first; with a CD in it nothing moves.
TEST(SequencesTranscript, InsertingIntoALoadedDriveMovesNothing) {
  // CD 3 starts in the drive, so its slot is empty from the beginning. The refused insertion of CD
  // 5 is an ordinary result and the exit code stays 0.
  const auto r = RunSonaria({"--fast", "--sim-state", "--loaded", "3"}, "22"
                                                                        "5\n" +
                                                                            kEsc);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The later searches start here, so line ends printed earlier don't count.
  const size_t f = r.out.find("Funktion : ");
  ASSERT_NE(f, std::string::npos);
  const size_t result = r.out.find("\r\r\nFALSE\r\n", f);
  ASSERT_NE(result, std::string::npos);
  // The match at result opens with a lone \r, so its \r\n begins one character later. Were result
  // 100, the first \r\n after the prompt must be at 101; an earlier one would mean the reply had
  // started a new line.
  EXPECT_EQ(r.out.find("\r\n", f), result + 1) << "the close reply continues the line, the result follows it";
  const std::string state = r.state();
  EXPECT_NE(state.find("\"disc\":3"), std::string::npos) << state;
  EXPECT_NE(state.find("\"slots\":[1,2,null,4,5,6,7,8,9,10,11,12]"), std::string::npos) << state;
  EXPECT_NE(state.find("\"axes\":{\"A5\":0,\"A2\":0,\"A0\":0,\"A3\":0,\"A1\":0}"), std::string::npos) << state;
  EXPECT_NE(state.find("\"C0\":0,\"C1\":0"), std::string::npos) << state;
}

// A motor that answers wrongly stops the program where it is; nothing is undone.
TEST(SequencesTranscript, AFailingMotorStopsTheProgram) {
  // No ESC follows the keys, since the program has to end by itself.
  const auto start = RunSonaria({"--fast", "--sim-state", "--fault", "A2=echo:01"}, "21");
  EXPECT_EQ(start.exitCode, 255);
  const Lines shown = ShownLines(start.out);
  // Keeps end() - 2 below inside the list.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(Lines(shown.end() - 2, shown.end()),
            (Lines{"Motorfehler Schwenker", "\n\rProgramm abgebrochen mit Fehlercode 255"}));
  // Both Heber referencings come before the Schwenker, the Greifer after it; the counts 2 and 0
  // show where the sequence stopped.
  EXPECT_EQ(Count(start.out, "Referenzposition Heber gefunden"), 2u);
  EXPECT_EQ(Count(start.out, "Referenzposition Greifer"), 0u);

  // The gripper's forward travel is carried out, only its answer is wrong: CD 5 stays in the gripper.
  const auto insert = RunSonaria({"--fast", "--sim-state", "--fault", "A1=echo:02"}, "22"
                                                                                     "5\n");
  EXPECT_EQ(insert.exitCode, 255);
  EXPECT_NE(insert.out.find("Motorfehler Greifer\r\n\n\rProgramm abgebrochen mit Fehlercode 255\r\n"),
            std::string::npos);
  EXPECT_NE(insert.state().find("\"slots\":[1,2,3,4,null,6,7,8,9,10,11,12],\"gripper\":5"), std::string::npos)
      << insert.state();
}

TEST(SequencesTranscript, ASilentDriveStopsTheProgram) {
  const auto r = RunSonaria({"--fast", "--sim-state", "--drive-silent"}, "22"
                                                                         "5\n");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.out.find("Funktion : Keine Antwort schliessen\r\n\n\rProgramm abgebrochen mit Fehlercode 255\r\n"),
            std::string::npos);
  // The abort comes before any CD leaves its slot.
  EXPECT_NE(r.state().find(kAllSlots), std::string::npos) << r.state();
}

}  // namespace
