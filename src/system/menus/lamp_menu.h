#pragma once
// The lamp branch of the service menus: choose a lamp, then set or dim it by hand.
#include <string_view>

#include "system/bus/commands.h"

// Lists the lamps that answered the scan and opens the chosen one's screen.
void LampMenu();

// Set, absolute dimming and relative dimming of one lamp, with typed values.
void LampScreen(std::string_view label, ModuleAddress address);
