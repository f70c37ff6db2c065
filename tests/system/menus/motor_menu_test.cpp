// The motor menu and screens: step counters, keep-mode prompts, failures.
#include <gtest/gtest.h>

#include <string>

#include "menu_run.h"

using namespace menu_test;

namespace {

// The opening of a motor screen exactly as Menu() builds it: LF CR, heading, LF CR, then the line
// end before the choices. Because the line break comes straight after the number, a search for
// position "0" cannot match a title showing "300".
std::string Title(const std::string& label, const std::string& position) {
  return "\n\rMotorsteuerung " + label + " Position : " + position + "\n\r\r\n";
}

}  // namespace

// The four j's answer the scan's warnings for the four absent motors. Of the keys, the first 1
// opens the motor menu, 1 to 4 pick axes that are not there, and 5 opens the gripper screen.
TEST(MotorMenu, OnlyTheGripperShowsOnlyItsLineAndOtherKeysOnlyRedraw) {
  const MenuRun run = RunMenus(Keys("11234"
                                    "5",
                                    3),
                               {"--absent", "A5,A0,A2,A3"}, "jjjj");
  const std::string onlyGripper = Menu("Motormenü", {"5. Greifer"});
  std::string expected = kDebugMenuAll;
  // Five copies: one for entering the menu and one redraw for each of the keys 1, 2, 3 and 4.
  for (int i = 0; i < 5; ++i) expected += onlyGripper;
  expected += Menu("Motorsteuerung Greifer Position : 0",
                   {"1. Referenzposition anfahren", "2. n Schritte vorwärts", "3. n Schritte rückwärts"});
  // The three ESCs climb from the gripper screen to the motor menu, then to the debug main menu,
  // then out, so two more menus are drawn.
  expected += onlyGripper + kDebugMenuAll;
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  // The whole text is compared, so an extra redraw or a stray message fails here as well.
  EXPECT_EQ(run.menus, expected);
}

TEST(MotorScreen, BackwardFromZeroGoesNegative) {
  const MenuRun run = RunMenus(Keys("11"
                                    "3"
                                    "100\n",
                                    3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  const std::string rest = run.after("Anzahl Rückwärtschritte : ");
  // The title must follow the success message directly, which shows that the screen is redrawn
  // with the new counter right after the move.
  EXPECT_NE(rest.find("Schrittposition erreicht\r\n" + Title("Heber", "-100")), std::string::npos) << rest;
  // The counter in the title and the machine's own position are kept apart, so the final state is
  // checked too: 100 steps back from 0 leaves A5 at -100.
  EXPECT_EQ(JsonNumber(run.state(), "A5"), -100) << run.state();
}

// Steps forward and backward add up in the title; the reference run puts the counter back to 0.
TEST(MotorScreen, CounterFollowsEveryCommandAndTheReferenceClearsIt) {
  const MenuRun run = RunMenus(Keys("13"
                                    "2"
                                    "300\n"
                                    "3"
                                    "40\n"
                                    "2"
                                    "7\n"
                                    "1"
                                    "2"
                                    "65535\n",
                                    3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  size_t at = 0;
  // 0 + 300 = 300, less 40 is 260, plus 7 is 267, the reference run gives 0, and 65535, the
  // largest count a prompt takes, is added to that.
  for (const char* position : {"300", "260", "267", "0", "65535"}) {
    const size_t found = run.menus.find(Title("Teller", position), at);
    ASSERT_NE(found, std::string::npos) << position;
    // Searching on from behind each match enforces the order. It also keeps the title "0" shown on
    // first entering the screen from passing for the one after the reference run.
    at = found + 1;
  }
  EXPECT_EQ(run.count("Referenzposition gefunden\r\n"), 1u);
  // Three forward moves and one backward; the reference run has its own message.
  EXPECT_EQ(run.count("Schrittposition erreicht\r\n"), 4u);
  EXPECT_EQ(run.count("Motorfehler"), 0u);
}

// Two numbers on one line: the first prompt takes 100, the second one 200 without a new line.
TEST(MotorScreen, KeepModeLeavesTheSecondNumberForTheNextPrompt) {
  const MenuRun run = RunMenus(Keys("11"
                                    "2"
                                    "100 200\n"
                                    "2",
                                    3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  // The prompt is still printed the second time, although its answer is already waiting. The title
  // then shows 100 + 200 = 300.
  EXPECT_EQ(run.count("Anzahl Vorwärtschritte : "), 2u);
  EXPECT_NE(run.menus.find(Title("Heber", "100")), std::string::npos);
  EXPECT_NE(run.menus.find(Title("Heber", "300")), std::string::npos);
  EXPECT_EQ(run.count("Schrittposition erreicht\r\n"), 2u);
}

// The key strings are split after "\x1b" where a digit follows, because a hex escape takes in
// every hex digit behind it: "\x1b3" would be one character, not ESC and 3.
TEST(MotorScreen, EachAxisKeepsItsCounterAcrossLeavingAndComingBack) {
  // Lifter +5, plate -7, out to the debug main menu, then in again to lifter, plate and gripper.
  const std::string keys = std::string("11"
                                       "2"
                                       "5\n"
                                       "\x1b"
                                       "3"
                                       "3"
                                       "7\n"
                                       "\x1b\x1b") +
                           "11\x1b"
                           "3\x1b"
                           "5";
  const MenuRun run = RunMenus(Keys(keys, 3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  // Cuts the text at the debug main menu reached after the plate's move, so that the titles found
  // below come from the second visit. If the "-7" title is missing, the inner search gives npos,
  // the outer one then finds nothing either, and the assertion stops the test.
  const size_t left = run.menus.find("\n\rHaupt-Debugmenü", run.menus.find(Title("Teller", "-7")));
  ASSERT_NE(left, std::string::npos);
  const std::string later = run.menus.substr(left);
  EXPECT_NE(later.find(Title("Heber", "5")), std::string::npos) << later;
  EXPECT_NE(later.find(Title("Teller", "-7")), std::string::npos) << later;
  EXPECT_NE(later.find(Title("Greifer", "0")), std::string::npos) << later;
}

// The fault is set on the plate's forward command (02). The counter goes by the steps asked for,
// not by the reply, and the menu carries on to a normal exit.
TEST(MotorScreen, AFailedForwardMoveStillCountsItsSteps) {
  const MenuRun run = RunMenus(Keys("13"
                                    "2"
                                    "40\n",
                                    3),
                               {"--fault", "A0=echo:02"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  const std::string rest = run.after("Anzahl Vorwärtschritte : ");
  EXPECT_NE(rest.find("Motorfehler\r\n" + Title("Teller", "40")), std::string::npos) << rest;
}

// The fault is set on the lifter's reference command (01), so the 50 steps forward succeed first
// and give the reference run something to clear.
TEST(MotorScreen, AFailedReferenceRunStillClearsTheCounter) {
  const MenuRun run = RunMenus(Keys("11"
                                    "2"
                                    "50\n"
                                    "1",
                                    3),
                               {"--fault", "A5=echo:01"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_NE(run.menus.find(Title("Heber", "50")), std::string::npos);
  // Looking only behind the title "50" leaves out the "0" shown on entering the screen.
  EXPECT_NE(run.after(Title("Heber", "50")).find("Motorfehler\r\n" + Title("Heber", "0")), std::string::npos);
}

// Not a number, or out of 0..65535: refused, asked again, nothing sent meanwhile.
TEST(MotorScreen, BadStepCountsAreAskedAgain) {
  const MenuRun run = RunMenus(Keys("11"
                                    "2"
                                    "abc\n"
                                    "65536\n"
                                    "-1\n"
                                    "12\n",
                                    3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  // One prompt for each of the four lines typed: abc, 65536 (one above the limit) and -1 are
  // refused, and 12 is taken and moves the lifter.
  EXPECT_EQ(run.count("Anzahl Vorwärtschritte : "), 4u);
  EXPECT_EQ(run.count("Ungültige Eingabe, erlaubt ist 0 bis 65535\r\n"), 3u);
  EXPECT_EQ(run.count("Schrittposition erreicht\r\n"), 1u);
  EXPECT_NE(run.menus.find(Title("Heber", "12")), std::string::npos);
}

// The keys are passed without Keys(), so no ESC follows and the input runs out while the step
// count is being asked for.
TEST(MotorScreen, EndOfInputAtAStepPromptEndsWith255) {
  const MenuRun run = RunMenus("11"
                               "3");
  EXPECT_EQ(run.exitCode(), 255);
  EXPECT_NE(run.menus.find("Anzahl Rückwärtschritte : "), std::string::npos);
  EXPECT_EQ(run.count("1 2 3 4 5 6 7 8"), 0u);
}
