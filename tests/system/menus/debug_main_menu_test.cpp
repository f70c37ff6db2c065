// The debug main menu and the way into and out of every service menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_run.h"

using namespace menu_test;

namespace {

const std::string kMotorMenu = Menu("Motormenü", {"1. Heber", "2. Schwenker", "3. Teller", "4. Dreher", "5. Greifer"});
const std::string kLampMenu =
    Menu("Lampenmenü", {"1. Lampe oben rechts", "2. Lampe oben links", "3. Mischerlampe rot", "4. Mischerlampe gruen",
                        "5. Mischerlampe blau", "6. Mischerlampe gelb"});
const std::string kDisplayMenu =
    Menu("Displaymenü", {"1. Licht ein", "2. Licht aus", "3. Zeichen ausgeben", "4. Kommando ausgeben",
                         "5. Speicher füllen/anzeigen", "6. Display löschen", "7. Cursor ein/aus", "8. Cursor setzen"});
const std::string kIoMenu = Menu("IO-Menü", {"1. Licht schalten", "2. Bewegungsmelder auslesen"});
const std::string kKeyboardMenu = Menu("Keyboardmenü", {"1. Licht", "2. Flush", "3. Lock/Unlock", "4. Read"});
// The blank after "Cd-Steuerung" belongs to the output and must stay, as the texts are compared
// byte for byte.
const std::string kCdMenu =
    Menu("Cd-Steuerung ", {"1. Schublade öffnen", "2. Schublade schliessen", "3. Laufwerkstatus", "4. CD starten",
                           "5. CD stoppen", "6. Skip +", "7. Skip -", "8. Laufzeitinfo", "9. Tracksinfo"});

// The position is part of the heading, so this text fits only while the motor stands at 0. The
// paths below open the screens without moving a motor.
std::string MotorScreen(const std::string& label) {
  return Menu("Motorsteuerung " + label + " Position : 0",
              {"1. Referenzposition anfahren", "2. n Schritte vorwärts", "3. n Schritte rückwärts"});
}
// The label is the screen's own wording, which can differ from the menu entry: "3. Mischerlampe
// rot" opens the screen for "Lampe Mischer rot".
std::string LampScreen(const std::string& label) {
  return Menu("Lampensteuerung " + label,
              {"1. Lampe direkt ansteuern", "2. Lampe absolut dimmen", "3. Lampe relativ dimmen"});
}

// The length of menus also sets how many ESCs are sent and which menus are expected on the way
// out, so it must name each menu opened below the main menu.
struct Path {
  const char* name;
  std::string keys;                // after the main menu's "1"
  std::vector<std::string> menus;  // the menus these keys open, outermost first
  std::string junk;                // keys the innermost menu does not take
};

}  // namespace

// Down a path and back out with ESCs: every menu written byte for byte, each
// one again on the way up, and the keys outside a menu's set writing nothing.
TEST(DebugMainMenu, EveryMenuHeadingAndEntryOnTheWayInAndOut) {
  // The junk keys lie just outside the valid ones: a screen with entries 1 to 3 gets 0 and 4, the
  // motor menu with five entries gets 0 and 6. The CD menu uses all digits up to 9, so it gets a
  // letter as its upper neighbour.
  const std::vector<Path> paths = {
      {"debug main menu", "", {}, "08a "},
      {"motor menu", "1", {kMotorMenu}, "06"},
      {"lifter", "11", {kMotorMenu, MotorScreen("Heber")}, "04"},
      {"swivel arm", "12", {kMotorMenu, MotorScreen("Schwenker")}, "04"},
      {"plate", "13", {kMotorMenu, MotorScreen("Teller")}, "04"},
      {"rotator", "14", {kMotorMenu, MotorScreen("Dreher")}, "04"},
      {"gripper", "15", {kMotorMenu, MotorScreen("Greifer")}, "04"},
      {"lamp menu", "2", {kLampMenu}, "07"},
      {"upper right", "21", {kLampMenu, LampScreen("Lampe oben rechts")}, "04"},
      {"upper left", "22", {kLampMenu, LampScreen("Lampe oben links")}, "04"},
      {"red", "23", {kLampMenu, LampScreen("Lampe Mischer rot")}, "04"},
      {"green", "24", {kLampMenu, LampScreen("Lampe Mischer gruen")}, "04"},
      {"blue", "25", {kLampMenu, LampScreen("Lampe Mischer blau")}, "04"},
      {"yellow", "26", {kLampMenu, LampScreen("Lampe Mischer gelb")}, "04"},
      {"display menu", "3", {kDisplayMenu}, "09"},
      {"IO menu from 4", "4", {kIoMenu}, "03"},
      {"IO menu from 7", "7", {kIoMenu}, "03"},
      {"keyboard menu", "6", {kKeyboardMenu}, "05"},
      {"CD control menu", "5", {kCdMenu}, "0a"},
  };
  for (const Path& p : paths) {
    const int depth = static_cast<int>(p.menus.size());
    // One ESC for each open menu and one more to leave the main menu: the lifter path has depth 2
    // and needs three.
    const MenuRun run = RunMenus(Keys(p.keys + p.junk, depth + 1));
    std::string expected = kDebugMenuAll;
    for (const auto& m : p.menus) expected += m;
    // The innermost menu is left and not drawn again, hence the start at depth - 2. For the lifter
    // the whole output is main menu, motor menu, lifter screen, motor menu, main menu.
    for (int i = depth - 2; i >= 0; --i) expected += p.menus[static_cast<size_t>(i)];
    // At depth 0 the only ESC ends the program, so the main menu stands there just once.
    if (depth > 0) expected += kDebugMenuAll;
    EXPECT_EQ(run.exitCode(), 0) << p.name << "\n" << run.result.err;
    EXPECT_EQ(run.menus, expected) << p.name;
  }
}

TEST(DebugMainMenu, OnlyMotorsShowOnlyMotorsAndCdAndOtherKeysOnlyRedraw) {
  // None of these five keys has an entry when only the motor modules are there.
  const MenuRun run = RunMenus(Keys("23467", 1), OnlyModules({"A5", "A0", "A2", "A3", "A1"}));
  const std::string onlyMotors = Menu("Haupt-Debugmenü", {"1. Motorfunktionen", "5. CD-Steuerung"});
  std::string expected;
  // One drawing at the start and one for each of the five keys make six.
  for (int i = 0; i < 6; ++i) expected += onlyMotors;
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.menus, expected);
}

TEST(DebugMainMenu, CdControlIsThereWithoutAnyOtherModule) {
  // The display alone keeps the program going (each missing axis asks to go on).
  const MenuRun run = RunMenus(Keys("5", 2), OnlyModules({"B0"}), "jjjjj");
  const std::string displayOnly = Menu("Haupt-Debugmenü", {"3. Displayfunktionen", "5. CD-Steuerung"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.menus, displayOnly + kCdMenu + displayOnly);
}

TEST(DebugMainMenu, WithoutTheIoModuleBothIoEntriesAreGoneAndTheirKeysOnlyRedraw) {
  // Address 90 is the IO module. Keys 4 and 7 each redraw the menu once, which gives three
  // drawings with the first one.
  const MenuRun run = RunMenus(Keys("47", 1), {"--absent", "90"});
  const std::string noIo = Menu("Haupt-Debugmenü", {"1. Motorfunktionen", "2. Lampenfunktionen", "3. Displayfunktionen",
                                                    "5. CD-Steuerung", "6. Keyboard-Funktionen"});
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.menus, noIo + noIo + noIo);
}

// Both IO entries lead to the one IO menu: the light set from either is the module's.
TEST(DebugMainMenu, BothIoEntriesDriveTheSameModule) {
  for (const char* entry : {"4", "7"}) {
    // The entry key opens the IO menu, 1 chooses the light, and "5" with its line end is the
    // value. Two ESCs then leave the IO menu and the main menu.
    const MenuRun run = RunMenus(Keys(std::string(entry) + "1" + "5\n", 2));
    EXPECT_EQ(run.exitCode(), 0) << run.result.err;
    EXPECT_NE(run.menus.find("IO angesteuert\r\n"), std::string::npos) << entry;
    EXPECT_EQ(JsonNumber(run.state(), "light", "io"), 5) << entry << " " << run.state();
  }
}

TEST(DebugMainMenu, EndOfInputInAMenuEndsWith255) {
  // The keys are passed without Keys(), so no ESC follows and the input runs out while the plate
  // screen waits for a key.
  const MenuRun run = RunMenus("13");
  EXPECT_EQ(run.exitCode(), 255);
  EXPECT_NE(run.menus.find("Motorsteuerung Teller Position : 0"), std::string::npos);
}
