// The lamp menu and screens.
#include <gtest/gtest.h>

#include <string>

#include "menu_run.h"

using namespace menu_test;

// The entries that are left keep their numbers instead of moving up to 1. The mixer menu is drawn
// once on entry and once for each of the two dead keys, then the ESC brings back the main menu.
TEST(LampMenu, OnlyMixerLampsShowKeysThreeToSixAndOneAndTwoOnlyRedraw) {
  const MenuRun run = RunMenus(Keys("2"
                                    "12",
                                    2),
                               {"--absent", "C0,C1"});
  const std::string mixers = Menu(
      "Lampenmenü", {"3. Mischerlampe rot", "4. Mischerlampe gruen", "5. Mischerlampe blau", "6. Mischerlampe gelb"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.menus, kDebugMenuAll + mixers + mixers + mixers + kDebugMenuAll);
}

// Each key drives its own address: blue is 0xC5 and yellow 0xC4.
TEST(LampScreen, EachKeySetsItsOwnLamp) {
  // Each group is the lamp's menu key, 1 for direct control, the value, and an ESC back to the
  // lamp menu. The literals must stay split after \x1b: a hex escape takes in all hex digits that
  // follow, so a "21" in the same literal would become part of it.
  const std::string keys = std::string("2") +
                           "11"
                           "11\n\x1b"
                           "21"
                           "22\n\x1b"
                           "31"
                           "33\n\x1b"
                           "41"
                           "44\n\x1b" +
                           "51"
                           "55\n\x1b"
                           "61"
                           "66\n\x1b";
  const MenuRun run = RunMenus(Keys(keys, 2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.count("Lampe angesteuert\r\n"), 6u);
  const std::string state = run.state();
  // Six different values make a mixed-up address visible. The first two cross over as well: key 1
  // is C1 and key 2 is C0.
  EXPECT_EQ(JsonNumber(state, "C1"), 11) << state;
  EXPECT_EQ(JsonNumber(state, "C0"), 22);
  EXPECT_EQ(JsonNumber(state, "C2"), 33);
  EXPECT_EQ(JsonNumber(state, "C3"), 44);
  EXPECT_EQ(JsonNumber(state, "C5"), 55);
  EXPECT_EQ(JsonNumber(state, "C4"), 66);
}

// Start, end and time on one line at the first prompt; the later prompts are written but do not wait.
TEST(LampScreen, DimmingValuesMayComeOnOneLine) {
  // Absolute dimming takes start 10, end 255 and time 0 from one line; the relative entry needs
  // only two numbers. Three ESCs leave the lamp screen, the lamp menu and the main menu.
  const MenuRun run = RunMenus(Keys("23"
                                    "2"
                                    "10 255 0\n"
                                    "3"
                                    "0 0\n",
                                    3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  const std::string absolute = run.after("Startwert : ");
  EXPECT_NE(absolute.find("Endwert : "), std::string::npos);
  EXPECT_NE(absolute.find("Zeit : "), std::string::npos);
  EXPECT_EQ(run.count("Lampe angesteuert\r\n"), 2u);
  // No number was refused, so the values on the line went to the prompts in the order typed.
  EXPECT_EQ(run.count("Ungültige"), 0u);
}

TEST(LampScreen, AbsoluteDimmingWithTimeZeroLandsOnTheEndValue) {
  // Start 0, end 200, time 0. With no time to run, the lamp already stands at 200 when the state
  // is taken.
  const MenuRun run = RunMenus(Keys("22"
                                    "2"
                                    "0 200 0\n",
                                    3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(JsonNumber(run.state(), "C0"), 200) << run.state();
}

TEST(LampScreen, AFailedCommandShowsLampenfehler) {
  // Key 1 opens the lamp at C1, the address with the fault. The error is shown and the same lamp
  // screen comes back, so the program still ends normally with 0.
  const MenuRun run = RunMenus(Keys("21"
                                    "1"
                                    "9\n",
                                    3),
                               {"--fault", "C1=echo:01"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_NE(run.after("Lampenwert : ").find("Lampenfehler\r\n\n\rLampensteuerung Lampe oben rechts"),
            std::string::npos);
  EXPECT_EQ(run.count("Lampe angesteuert"), 0u);
}

TEST(LampScreen, ValuesOutsideAByteAreAskedAgain) {
  // 256 is one above the range and x is no number, so both are asked again. The third prompt takes
  // 255, the highest value allowed.
  const MenuRun run = RunMenus(Keys("21"
                                    "1"
                                    "256\n"
                                    "x\n"
                                    "255\n",
                                    3));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.count("Lampenwert : "), 3u);
  EXPECT_EQ(run.count("Ungültige Eingabe, erlaubt ist 0 bis 255\r\n"), 2u);
  EXPECT_EQ(JsonNumber(run.state(), "C1"), 255) << run.state();
}
