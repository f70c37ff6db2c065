#pragma once
// One operation per command of the module bus (the modules and their codes
// are in bus_protocol.h).
//
// Each operation sends its frame (address, command, n, data, 02) byte by byte
// and returns what ReadReply makes of the module's answer. None of them writes
// a message of its own; the value a module reports is left in ReplyValue.
#include <cstdint>
#include <string_view>

#include "system/bus/bus_protocol.h"

// The longest text one display frame carries: n counts controller, text and the closing 00.
constexpr std::size_t kDisplayTextMax = 253;

// How long a motor's reply is awaited: the move at the slowest speed an axis
// is built for (an eighth of the simulated axes' 4000 steps/s), plus a margin
// for the start and stop of the move and the module's own handling. A
// reference run may start from as far as one step command can take the axis.
constexpr uint32_t kSlowestStepsPerSecond = 500;
constexpr uint32_t kMoveMarginMs = 5000;
constexpr uint32_t kLongestTravelSteps = 65535;
uint32_t MotorReplyWaitMs(uint32_t steps);

bool MotorReference(ModuleAddress address);
bool MotorForward(ModuleAddress address, uint16_t steps);
bool MotorBackward(ModuleAddress address, uint16_t steps);
bool MotorProbe(ModuleAddress address);

bool LampSet(ModuleAddress address, uint8_t value);
bool LampDimAbsolute(ModuleAddress address, uint8_t startValue, uint8_t endValue, uint8_t time);
bool LampDimRelative(ModuleAddress address, uint8_t endValue, uint8_t time);
bool LampProbe(ModuleAddress address);

bool DisplayProbe(ModuleAddress address);
bool DisplayLight(uint8_t value);
// Characters beyond the first 253 are not sent: the length byte cannot count them.
bool DisplayText(uint8_t controller, std::string_view text);
bool DisplayCommand(uint8_t controller, uint8_t instruction);

bool KeyboardProbe(ModuleAddress address);
bool KeyboardLight(uint8_t value);
bool KeyboardRead();
bool KeyboardFlush();
// The keyboard's spare code 07 with the lock value: D0, 07, 01, value, 02.
bool KeyboardLock(uint8_t value);

bool IoProbe(ModuleAddress address);
bool IoWrite(uint8_t value);
bool IoRead();
