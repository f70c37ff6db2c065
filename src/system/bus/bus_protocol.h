#pragma once
// The module bus's protocol as data: the modules with their addresses and
// names, and each kind's commands with their codes, the operation that sends
// them and whether the program waits for the reply. The system sends by this
// table and the session trace names what it records by it, so the two cannot
// drift apart. Data only: no operation lives here.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/cp437.h"

using ModuleAddress = uint8_t;
using CommandCode = uint8_t;

enum class ModuleKind : uint8_t { Motor, Lamp, Display, Keyboard, Io };

struct ModuleInfo {
  std::string_view Name;  // CP437, as the scan's messages use it
  ModuleAddress Address;
  ModuleKind Kind;
};

struct CommandInfo {
  CommandCode Code;
  std::string_view Name;  // the operation that sends it
  bool Waits;             // the reply is waited for without a time limit
};

struct MotorCommandCodes {
  CommandInfo Reference, Forward, Backward, Probe;
};
struct LampCommandCodes {
  CommandInfo Set, DimAbsolute, DimRelative, Probe;
};
struct DisplayCommandCodes {
  CommandInfo Text, Instruction, Probe, Light;
};
struct KeyboardCommandCodes {
  CommandInfo Read, Probe, Light, Flush, Lock;
};
struct IoCommandCodes {
  CommandInfo Write, Read, Probe;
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
constexpr bool kWait = true;
constexpr bool kNoWait = false;
inline constexpr ModuleTableRecord kTable{
    {"Heber"_cp, 0xA5, ModuleKind::Motor},
    {"Teller"_cp, 0xA0, ModuleKind::Motor},
    {"Schwenker"_cp, 0xA2, ModuleKind::Motor},
    {"Dreher"_cp, 0xA3, ModuleKind::Motor},
    {"Greifer"_cp, 0xA1, ModuleKind::Motor},
    {"Lampe oben links"_cp, 0xC0, ModuleKind::Lamp},
    {"Lampe oben rechts"_cp, 0xC1, ModuleKind::Lamp},
    {"Mischerlampe rot"_cp, 0xC2, ModuleKind::Lamp},
    {"Mischerlampe grün"_cp, 0xC3, ModuleKind::Lamp},
    {"Mischerlampe blau"_cp, 0xC5, ModuleKind::Lamp},  // yellow has the lower address
    {"Mischerlampe gelb"_cp, 0xC4, ModuleKind::Lamp},
    {"Hauptdisplay"_cp, 0xB0, ModuleKind::Display},
    {"Keyboard"_cp, 0xD0, ModuleKind::Keyboard},
    {"IO"_cp, 0x90, ModuleKind::Io},
    {{0x01, "MotorReference", kWait},
     {0x02, "MotorForward", kWait},
     {0x03, "MotorBackward", kWait},
     {0x04, "MotorProbe", kNoWait}},
    {{0x01, "LampSet", kNoWait},
     {0x02, "LampDimAbsolute", kNoWait},
     {0x03, "LampDimRelative", kNoWait},
     {0x04, "LampProbe", kNoWait}},
    {{0x01, "DisplayText", kWait},
     {0x02, "DisplayCommand", kWait},
     {0x04, "DisplayProbe", kNoWait},
     {0x05, "DisplayLight", kWait}},
    // 07 is the keyboard's spare code, used for its lock.
    {{0x01, "KeyboardRead", kNoWait},
     {0x04, "KeyboardProbe", kNoWait},
     {0x05, "KeyboardLight", kNoWait},
     {0x06, "KeyboardFlush", kNoWait},
     {0x07, "KeyboardLock", kNoWait}},
    {{0x01, "IoWrite", kNoWait},
     {0x02, "IoRead", kNoWait},
     {0x04, "IoProbe", kNoWait}},
};
}  // namespace module_table_detail

inline constexpr const ModuleTableRecord& ModuleTable = module_table_detail::kTable;

// Every module and every command of the table, for a look-up by address or code.
inline constexpr const ModuleInfo* kAllModules[] = {
    &ModuleTable.Lifter,        &ModuleTable.Plate,          &ModuleTable.SwivelArm,  &ModuleTable.Rotator,
    &ModuleTable.Gripper,       &ModuleTable.LampUpperLeft,  &ModuleTable.LampUpperRight,
    &ModuleTable.MixerRed,      &ModuleTable.MixerGreen,     &ModuleTable.MixerBlue,  &ModuleTable.MixerYellow,
    &ModuleTable.MainDisplay,   &ModuleTable.KeyboardModule, &ModuleTable.IoModule,
};
struct KindCommand {
  ModuleKind Kind;
  const CommandInfo* Command;
};
inline constexpr KindCommand kAllCommands[] = {
    {ModuleKind::Motor, &ModuleTable.Motor.Reference},      {ModuleKind::Motor, &ModuleTable.Motor.Forward},
    {ModuleKind::Motor, &ModuleTable.Motor.Backward},       {ModuleKind::Motor, &ModuleTable.Motor.Probe},
    {ModuleKind::Lamp, &ModuleTable.Lamp.Set},              {ModuleKind::Lamp, &ModuleTable.Lamp.DimAbsolute},
    {ModuleKind::Lamp, &ModuleTable.Lamp.DimRelative},      {ModuleKind::Lamp, &ModuleTable.Lamp.Probe},
    {ModuleKind::Display, &ModuleTable.Display.Text},       {ModuleKind::Display, &ModuleTable.Display.Instruction},
    {ModuleKind::Display, &ModuleTable.Display.Probe},      {ModuleKind::Display, &ModuleTable.Display.Light},
    {ModuleKind::Keyboard, &ModuleTable.Keyboard.Read},     {ModuleKind::Keyboard, &ModuleTable.Keyboard.Probe},
    {ModuleKind::Keyboard, &ModuleTable.Keyboard.Light},    {ModuleKind::Keyboard, &ModuleTable.Keyboard.Flush},
    {ModuleKind::Keyboard, &ModuleTable.Keyboard.Lock},     {ModuleKind::Io, &ModuleTable.Io.Write},
    {ModuleKind::Io, &ModuleTable.Io.Read},                 {ModuleKind::Io, &ModuleTable.Io.Probe},
};

// End of every frame.
constexpr uint8_t kFrameEnd = 0x02;
// A module's reply is this many bytes.
constexpr std::size_t kReplySize = 8;
