/*
 * Opens the service menus from one list, using the presence flags to decide which branches are
 * listed and which react to their key.
 */
#include "system/menus/debug_main_menu.h"

#include <string>

#include "platform/cp437.h"
#include "system/dialogue/dialogue.h"
#include "system/menus/cd_control_menu.h"
#include "system/menus/display_menu.h"
#include "system/menus/io_keyboard_menu.h"
#include "system/menus/lamp_menu.h"
#include "system/menus/motor_menu.h"
#include "system/sequences/scan.h"

using namespace pc::literals;

void DebugMainMenu() {
  const PresenceFlagsRecord& p = PresenceFlags;
  MenuLoop([] { return std::string("Haupt-Debugmenü"_cp); },
           {
               {'1', "1. Motorfunktionen"_cp, p.MotorsGroup, p.MotorsGroup, MotorMenu},
               {'2', "2. Lampenfunktionen"_cp, p.LampsGroup, p.LampsGroup, LampMenu},
               {'3', "3. Displayfunktionen"_cp, p.DisplayGroup, p.DisplayGroup, DisplayMenu},
               {'4', "4. IO-Funktionen"_cp, p.IoModule, p.IoModule, IoMenu},
               {'5', "5. CD-Steuerung"_cp, true, true, CdControlMenu},
               // The group flags decide what is shown, the module flags what is served.
               {'6', "6. Keyboard-Funktionen"_cp, p.KeyboardGroup, p.KeyboardModule, KeyboardMenu},
               {'7', "7. IO-Funktionen"_cp, p.IoGroup, p.IoModule, IoMenu},
           });
}
