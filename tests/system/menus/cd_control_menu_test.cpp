// The CD control menu against the simulated drive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_run.h"
#include "sim/cd_drive.h"

using namespace menu_test;

namespace {

// The blanks and line ends are part of what the program writes. The tests put this heading after a
// command's output, so any extra line between that output and the redrawn menu breaks the match.
const std::string kCdHeading = "\n\rCd-Steuerung \n\r\r\n";

// Builds the four status lines in the order in which the menu writes them. StatusLines(false,
// true, true, false) reads FALSE, TRUE, TRUE, FALSE from top to bottom.
std::string StatusLines(bool open, bool inserted, bool audio, bool playing) {
  auto b = [](bool v) { return std::string(v ? "TRUE" : "FALSE"); };
  return "Tür offen : " + b(open) + "\r\nCD eingelegt : " + b(inserted) + "\r\nTyp Audio : " + b(audio) +
         "\r\nCD läuft : " + b(playing) + "\r\n";
}

}  // namespace

// The list under "Titel : Laufzeit" runs from 1 to the last track line's number.
TEST(CdControlMenu, TrackListOfTheLoadedDisc) {
  // A disc has 8 plus its number in tracks, so these three give 9, 15 and 20: one list with only
  // one-digit numbers and two that go on into two digits.
  for (int disc : {1, 7, 12}) {
    const MenuRun run = RunMenus(Keys("5"
                                      "9",
                                      2),
                                 {"--loaded", std::to_string(disc)});
    EXPECT_EQ(run.exitCode(), 0) << run.result.err;
    const std::vector<int> seconds = sim::DriveState::TrackSeconds(disc);
    ASSERT_EQ(seconds.size(), static_cast<size_t>(8 + disc));
    // Neither part of a time is padded: 185 seconds on the second track would have to read "2
    // 3:5".
    std::string expected = " Nr Min Sek\r\r\nTitel : Laufzeit\r\n";
    for (size_t i = 0; i < seconds.size(); ++i)
      expected += std::to_string(i + 1) + " " + std::to_string(seconds[i] / 60) + ":" +
                  std::to_string(seconds[i] % 60) + "\r\n";
    // With the heading directly behind the last track, a list that ran one entry too far would not
    // match.
    expected += kCdHeading;
    EXPECT_NE(run.menus.find(expected), std::string::npos) << "disc " << disc << "\n" << run.menus;
    EXPECT_NE(run.menus.find("Inhalt: " + std::to_string(8 + disc) + " Titel, "), std::string::npos);
  }
}

TEST(CdControlMenu, StatusShowsTheFourFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    std::string lines;
  };
  // Each case gets its own run, and the keys before the final 3 bring the drive into the state to
  // be shown: "453" starts the disc, stops it and only then asks for the status.
  const std::vector<Case> cases = {
      {"empty drive", {}, "3", StatusLines(false, false, false, false)},
      {"tray open, no CD", {}, "13", StatusLines(true, false, false, false)},
      {"CD in the drive", {"--loaded", "4"}, "3", StatusLines(false, true, true, false)},
      {"CD playing", {"--loaded", "4"}, "43", StatusLines(false, true, true, true)},
      {"CD stopped again", {"--loaded", "4"}, "453", StatusLines(false, true, true, false)},
  };
  for (const Case& c : cases) {
    const MenuRun run = RunMenus(Keys("5" + c.keys, 2), c.args);
    EXPECT_EQ(run.exitCode(), 0) << c.name << run.result.err;
    // "9. Tracksinfo" is the menu's last entry, so the match starts where a drawn menu ends and
    // leaves no room for other output before the flags.
    EXPECT_NE(run.menus.find("9. Tracksinfo\r\n" + c.lines + kCdHeading), std::string::npos) << c.name << "\n"
                                                                                             << run.menus;
  }
}

// The five answer lines are echoed, then the values read from them.
TEST(CdControlMenu, PlayTimeAfterSkippingToTrackThree) {
  // Play starts on track 1 and the two skips lead to track 3. The 5 has to come before the 8 so
  // that the time stands still at 00:00.
  const MenuRun run = RunMenus(Keys("5"
                                    "4"
                                    "6"
                                    "6"
                                    "5"
                                    "8",
                                    2),
                               {"--loaded", "2"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  // Stopped at once after the skips, so no time has run on track 3.
  const std::string expected =
      "9. Tracksinfo\r\nLaufzeit\r\r\nTitel  : 03\r\r\nIndex  : 01\r\r\nMin  : 00\r\r\nSek  : 00\r\r\n"
      "Aktueller Track : 3\r\nAktueller Index : 1\r\nMinuten : 0\r\nSekunden : 0\r\n" +
      kCdHeading;
  EXPECT_NE(run.menus.find(expected), std::string::npos) << run.menus;
}

// Each one-line command's answer is echoed as it came, CR included, with a line end.
TEST(CdControlMenu, OneLineCommandsEchoTheDrivesAnswer) {
  // The skip back comes while track 1 is playing, so the last answer names track 1 again.
  const MenuRun run = RunMenus(Keys("5"
                                    "1"
                                    "2"
                                    "4"
                                    "7",
                                    2),
                               {"--loaded", "9"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  size_t at = 0;
  for (const char* answer : {"Schublade offen", "Schublade zu, CD erkannt", "Wiedergabe Titel 01", "Titel 01"}) {
    const size_t found = run.menus.find("9. Tracksinfo\r\n" + std::string(answer) + "\r\r\n" + kCdHeading, at);
    // This has to stop the test: npos + 1 wraps to 0, and the next search would start again at the
    // top.
    ASSERT_NE(found, std::string::npos) << answer << "\n" << run.menus;
    // Searching on from behind the last match makes the order of the answers count, not just their
    // presence.
    at = found + 1;
  }
  // The disc is still number 9 after the tray went out and in, and the skip back has not ended the
  // playing.
  EXPECT_EQ(JsonNumber(run.state(), "disc", "drive"), 9) << run.state();
  EXPECT_EQ(JsonNumber(run.state(), "playing", "drive"), 1) << run.state();
}

// The first 5 opens the CD menu and the second sends the stop command. The program ends while it
// waits for the answer, so the keys after that are not used.
TEST(CdControlMenu, ASilentDriveEndsTheProgramInsideTheCommand) {
  const MenuRun run = RunMenus(Keys("5"
                                    "5",
                                    2),
                               {"--drive-silent"});
  EXPECT_EQ(run.exitCode(), 255);
  EXPECT_NE(run.menus.find("Keine Antwort Stop\r\n\n\rProgramm abgebrochen mit Fehlercode 255\r\n"), std::string::npos)
      << run.menus;
  // This relies on the check above: if "Keine Antwort" were not there, the search would start at
  // npos and find no heading either.
  EXPECT_EQ(run.menus.find(kCdHeading, run.menus.find("Keine Antwort")), std::string::npos);
}
