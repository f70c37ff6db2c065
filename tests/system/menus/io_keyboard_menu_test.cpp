// The IO and keyboard menus, and the value a reply reports.
#include <gtest/gtest.h>

#include <string>

#include "menu_run.h"

using namespace menu_test;

// The value is shown as a decimal number, 16 with motion and 0 without. The menu heading behind it
// fixes the end of the number, so "16" could not pass for the start of a longer one.
TEST(IoMenu, MotionDetectorReadShowsTheReportedValue) {
  struct Case {
    bool motion;
    const char* shown;
  };
  for (const Case c : {Case{true, "16"}, Case{false, "0"}}) {
    std::vector<std::string> args;
    if (c.motion) args.push_back("--motion");
    const MenuRun run = RunMenus(Keys("4"
                                      "2",
                                      2),
                                 args);
    EXPECT_EQ(run.exitCode(), 0) << run.result.err;
    EXPECT_NE(run.menus.find(std::string("IO gelesen\r\nEmpfangenes Zeichen : ") + c.shown + "\r\n\n\rIO-Menü"),
              std::string::npos)
        << c.shown << run.menus;
  }
}

TEST(IoMenu, LightValueIsSentAsTyped) {
  // 300 does not fit the range and is asked again; the 200 then reaches the module unchanged.
  // Hence two prompts, one error and one command.
  const MenuRun run = RunMenus(Keys("4"
                                    "1"
                                    "300\n"
                                    "200\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.count("Wert (0..255) : "), 2u);
  EXPECT_EQ(run.count("Ungültige Eingabe, erlaubt ist 0 bis 255\r\n"), 1u);
  EXPECT_NE(run.menus.find("IO angesteuert\r\n\n\rIO-Menü"), std::string::npos);
  EXPECT_EQ(JsonNumber(run.state(), "light", "io"), 200) << run.state();
}

// Discard mode: a second number on the prompt's line is thrown away, not taken by the next prompt.
TEST(IoMenu, TheRestOfAPromptLineIsThrownAway) {
  // If the 9 were kept, the second prompt would take it and the light would end at 9 instead of 4.
  // The dimming prompts on the lamp screens work the other way and do take further numbers from
  // the same line.
  const MenuRun run = RunMenus(Keys("4"
                                    "1"
                                    "3 9\n"
                                    "1"
                                    "4\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(JsonNumber(run.state(), "light", "io"), 4) << run.state();
}

TEST(IoMenu, AFailedCommandShowsIoFehler) {
  // The fault lies on the module's address and so covers both commands. Setting the light reports
  // the error and returns to the menu.
  const MenuRun run = RunMenus(Keys("4"
                                    "1"
                                    "1\n"
                                    "2",
                                    2),
                               {"--fault", "90=echo:01"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_NE(run.after("Wert (0..255) : ").find("IO-fehler\r\n\n\rIO-Menü"), std::string::npos);
  // The read still writes its usual lines here; the value behind them is left open.
  EXPECT_NE(run.menus.find("IO gelesen\r\nEmpfangenes Zeichen : "), std::string::npos);
}

// The key number sits in bits 4 to 7 of the reply and the whole byte is shown: 3 * 16 = 48 and 7 *
// 16 = 112. Each read takes the next waiting key.
TEST(KeyboardMenu, KeyReadShowsTheKeyTimesSixteen) {
  const MenuRun run = RunMenus(Keys("6"
                                    "4"
                                    "4",
                                    2),
                               {"--keys", "3,7"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_NE(run.menus.find("Keyboard gelesen\r\nEmpfangenes Zeichen : 48\r\n"), std::string::npos) << run.menus;
  EXPECT_NE(run.menus.find("Keyboard gelesen\r\nEmpfangenes Zeichen : 112\r\n"), std::string::npos);
}

// The faulty reply still carries key 3 in bits 4-7, and that is what is shown.
TEST(KeyboardMenu, AFailedKeyReadStillShowsTheReceivedValue) {
  const MenuRun run = RunMenus(Keys("6"
                                    "4",
                                    2),
                               {"--fault", "D0=echo:01", "--keys", "3"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  // The error line replaces "Keyboard gelesen", but the value line follows in both cases.
  EXPECT_NE(run.menus.find("Keyboardfehler\r\nEmpfangenes Zeichen : 48\r\n\n\rKeyboardmenü"), std::string::npos)
      << run.menus;
  EXPECT_EQ(run.count("Keyboard gelesen"), 0u);
}

TEST(KeyboardMenu, LightFlushAndLock) {
  // The order matters: light, lock, flush, read. Key 5 is waiting from the start and would be
  // shown as 80 if the flush did not come before the read.
  const MenuRun run = RunMenus(Keys("6"
                                    "1"
                                    "7\n"
                                    "3"
                                    "1\n"
                                    "2"
                                    "4",
                                    2),
                               {"--keys", "5"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_NE(run.menus.find("Keyboard Licht geschaltet\r\n"), std::string::npos);
  EXPECT_NE(run.menus.find("Keyboard Lock geschaltet\r\n"), std::string::npos);
  EXPECT_NE(run.menus.find("Keyboard Puffer leer\r\n"), std::string::npos);
  // The buffer was flushed before the read.
  EXPECT_NE(run.menus.find("Keyboard gelesen\r\nEmpfangenes Zeichen : 0\r\n"), std::string::npos);
  const std::string state = run.state();
  // The messages only tell that the commands were answered; the state shows that the typed values
  // 7 and 1 arrived.
  EXPECT_EQ(JsonNumber(state, "light", "keyboard"), 7) << state;
  EXPECT_EQ(JsonNumber(state, "lock", "keyboard"), 1) << state;
}
