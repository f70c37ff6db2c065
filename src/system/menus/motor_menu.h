#pragma once
// The motor branch of the service menus: choose an axis, then drive it by hand.
#include <cstdint>
#include <string_view>

#include "system/bus/commands.h"

// Lists the axes that answered the scan and opens the chosen one's screen.
void MotorMenu();

// Reference run and steps forward or backward for one axis; its counter in
// AxisPositions[index] is shown in the title and follows every command sent.
void MotorScreen(std::string_view label, ModuleAddress address, uint8_t index);
