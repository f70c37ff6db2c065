#pragma once
// The modules on the bus, their command codes, and one operation per command.
//
// Each operation sends its frame (address, command, n, data, 02) byte by byte
// and returns what ReadReply makes of the module's answer. None of them writes
// a message of its own; the value a module reports is left in ReplyValue.
#include <cstdint>
#include <string_view>

#include "platform/cp437.h"

using ModuleAddress = uint8_t;
using CommandCode = uint8_t;

struct ModuleInfo {
  std::string_view Name;  // CP437, as the scan's messages use it
  ModuleAddress Address;
};

struct MotorCommandCodes {
  CommandCode Reference, Forward, Backward, Probe;
};
struct LampCommandCodes {
  CommandCode Set, DimAbsolute, DimRelative, Probe;
};
struct DisplayCommandCodes {
  CommandCode Text, Instruction, Probe, Light;
};
struct KeyboardCommandCodes {
  CommandCode Read, Probe, Light, Flush, Lock;
};
struct IoCommandCodes {
  CommandCode Write, Read, Probe;
};

struct ModuleTableRecord {
  ModuleInfo Lifter, Plate, SwivelArm, Rotator, Gripper;
  ModuleInfo LampUpperLeft, LampUpperRight;
  ModuleInfo MixerRed, MixerGreen, MixerBlue, MixerYellow;
  ModuleInfo MainDisplay, KeyboardModule, IoModule;

  MotorCommandCodes Motor;
  LampCommandCodes Lamp;
  DisplayCommandCodes Display;
  KeyboardCommandCodes Keyboard;
  IoCommandCodes Io;
};

namespace module_table_detail {
using namespace pc::literals;
inline constexpr ModuleTableRecord kTable{
    {"Heber"_cp, 0xA5},
    {"Teller"_cp, 0xA0},
    {"Schwenker"_cp, 0xA2},
    {"Dreher"_cp, 0xA3},
    {"Greifer"_cp, 0xA1},
    {"Lampe oben links"_cp, 0xC0},
    {"Lampe oben rechts"_cp, 0xC1},
    {"Mischerlampe rot"_cp, 0xC2},
    {"Mischerlampe grün"_cp, 0xC3},
    {"Mischerlampe blau"_cp, 0xC5},  // yellow has the lower address
    {"Mischerlampe gelb"_cp, 0xC4},
    {"Hauptdisplay"_cp, 0xB0},
    {"Keyboard"_cp, 0xD0},
    {"IO"_cp, 0x90},
    {0x01, 0x02, 0x03, 0x04},
    {0x01, 0x02, 0x03, 0x04},
    {0x01, 0x02, 0x04, 0x05},
    {0x01, 0x04, 0x05, 0x06, 0x07},
    {0x01, 0x02, 0x04},
};
}  // namespace module_table_detail

inline constexpr const ModuleTableRecord& ModuleTable = module_table_detail::kTable;

// End of every frame.
constexpr uint8_t kFrameEnd = 0x02;
// The longest text one display frame carries: n counts controller, text and the closing 00.
constexpr std::size_t kDisplayTextMax = 253;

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
