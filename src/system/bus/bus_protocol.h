#pragma once
// The module bus's protocol as data: the modules with their addresses and
// names, and each kind's commands with their codes, the operation that sends
// them, whether the program waits for the reply and what the data bytes say.
// Each fact is written once, in one row; the names (ModuleId, CommandId) are
// checked against the rows at compile time. The system sends by this table
// and the session trace names what it records by it, so the two cannot drift
// apart. Data and look-ups only: no operation lives here.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "platform/cp437.h"

using ModuleAddress = uint8_t;
using CommandCode = uint8_t;

enum class ModuleKind : uint8_t { Motor, Lamp, Display, Keyboard, Io };

// The modules by name, in the table's order below.
enum class ModuleId : uint8_t {
  Lifter,
  Plate,
  SwivelArm,
  Rotator,
  Gripper,
  LampUpperLeft,
  LampUpperRight,
  MixerRed,
  MixerGreen,
  MixerBlue,
  MixerYellow,
  MainDisplay,
  KeyboardModule,
  IoModule,
};

// The commands by the operation that sends them, in the table's order below.
enum class CommandId : uint8_t {
  MotorReference,
  MotorForward,
  MotorBackward,
  MotorProbe,
  LampSet,
  LampDimAbsolute,
  LampDimRelative,
  LampProbe,
  DisplayText,
  DisplayCommand,
  DisplayProbe,
  DisplayLight,
  KeyboardRead,
  KeyboardProbe,
  KeyboardLight,
  KeyboardFlush,
  KeyboardLock,
  IoWrite,
  IoRead,
  IoProbe,
};

// What a command's data bytes say, for those who show a frame.
enum class FrameData : uint8_t {
  Bytes,                  // nothing more than the bytes
  Steps,                  // high, low
  Value,                  // one value
  FromToTime,             // start value, end value, time
  ToTime,                 // end value, time
  ControllerText,         // controller, characters, 00
  ControllerInstruction,  // controller, instruction
  OnOff,                  // 0 off, anything else on
};

struct BusModule {
  ModuleId Id;
  std::string_view Name;  // CP437, as the scan's messages use it
  ModuleAddress Address;
  ModuleKind Kind;
};

struct BusCommand {
  CommandId Id;
  ModuleKind Kind;
  CommandCode Code;
  std::string_view Name;  // the operation that sends it
  bool Waits;             // the reply is waited for without a time limit
  FrameData Data;
};

namespace bus_protocol_detail {
using namespace pc::literals;

// Every module of the machine, once.
inline constexpr BusModule kModules[] = {
    // clang-format off
    {ModuleId::Lifter,         "Heber"_cp,             0xA5, ModuleKind::Motor},
    {ModuleId::Plate,          "Teller"_cp,            0xA0, ModuleKind::Motor},
    {ModuleId::SwivelArm,      "Schwenker"_cp,         0xA2, ModuleKind::Motor},
    {ModuleId::Rotator,        "Dreher"_cp,            0xA3, ModuleKind::Motor},
    {ModuleId::Gripper,        "Greifer"_cp,           0xA1, ModuleKind::Motor},
    {ModuleId::LampUpperLeft,  "Lampe oben links"_cp,  0xC0, ModuleKind::Lamp},
    {ModuleId::LampUpperRight, "Lampe oben rechts"_cp, 0xC1, ModuleKind::Lamp},
    {ModuleId::MixerRed,       "Mischerlampe rot"_cp,  0xC2, ModuleKind::Lamp},
    {ModuleId::MixerGreen,     "Mischerlampe grün"_cp, 0xC3, ModuleKind::Lamp},
    {ModuleId::MixerBlue,      "Mischerlampe blau"_cp, 0xC5, ModuleKind::Lamp},  // yellow has the lower address
    {ModuleId::MixerYellow,    "Mischerlampe gelb"_cp, 0xC4, ModuleKind::Lamp},
    {ModuleId::MainDisplay,    "Hauptdisplay"_cp,      0xB0, ModuleKind::Display},
    {ModuleId::KeyboardModule, "Keyboard"_cp,          0xD0, ModuleKind::Keyboard},
    {ModuleId::IoModule,       "IO"_cp,                0x90, ModuleKind::Io},
    // clang-format on
};

// Every command of every kind, once.
inline constexpr BusCommand kCommands[] = {
    // clang-format off
    // the operation                   kind              code  its name           waits  data
    {CommandId::MotorReference,  ModuleKind::Motor,    0x01, "MotorReference",  true,  FrameData::Bytes},
    {CommandId::MotorForward,    ModuleKind::Motor,    0x02, "MotorForward",    true,  FrameData::Steps},
    {CommandId::MotorBackward,   ModuleKind::Motor,    0x03, "MotorBackward",   true,  FrameData::Steps},
    {CommandId::MotorProbe,      ModuleKind::Motor,    0x04, "MotorProbe",      false, FrameData::Bytes},
    {CommandId::LampSet,         ModuleKind::Lamp,     0x01, "LampSet",         false, FrameData::Value},
    {CommandId::LampDimAbsolute, ModuleKind::Lamp,     0x02, "LampDimAbsolute", false, FrameData::FromToTime},
    {CommandId::LampDimRelative, ModuleKind::Lamp,     0x03, "LampDimRelative", false, FrameData::ToTime},
    {CommandId::LampProbe,       ModuleKind::Lamp,     0x04, "LampProbe",       false, FrameData::Bytes},
    {CommandId::DisplayText,     ModuleKind::Display,  0x01, "DisplayText",     true,  FrameData::ControllerText},
    {CommandId::DisplayCommand,  ModuleKind::Display,  0x02, "DisplayCommand",  true,  FrameData::ControllerInstruction},
    {CommandId::DisplayProbe,    ModuleKind::Display,  0x04, "DisplayProbe",    false, FrameData::Bytes},
    {CommandId::DisplayLight,    ModuleKind::Display,  0x05, "DisplayLight",    true,  FrameData::OnOff},
    {CommandId::KeyboardRead,    ModuleKind::Keyboard, 0x01, "KeyboardRead",    false, FrameData::Bytes},
    {CommandId::KeyboardProbe,   ModuleKind::Keyboard, 0x04, "KeyboardProbe",   false, FrameData::Bytes},
    {CommandId::KeyboardLight,   ModuleKind::Keyboard, 0x05, "KeyboardLight",   false, FrameData::Value},
    {CommandId::KeyboardFlush,   ModuleKind::Keyboard, 0x06, "KeyboardFlush",   false, FrameData::Bytes},
    // 07 is the keyboard's spare code, used for its lock.
    {CommandId::KeyboardLock,    ModuleKind::Keyboard, 0x07, "KeyboardLock",    false, FrameData::Bytes},
    {CommandId::IoWrite,         ModuleKind::Io,       0x01, "IoWrite",         false, FrameData::Value},
    {CommandId::IoRead,          ModuleKind::Io,       0x02, "IoRead",          false, FrameData::Bytes},
    {CommandId::IoProbe,         ModuleKind::Io,       0x04, "IoProbe",         false, FrameData::Bytes},
    // clang-format on
};
}  // namespace bus_protocol_detail

// The table, by module and by command.
inline constexpr auto& kBusModules = bus_protocol_detail::kModules;
inline constexpr auto& kBusCommands = bus_protocol_detail::kCommands;

namespace bus_protocol_detail {
// Each row stands at its name's place, so a look-up by name is an index.
template <typename Row, size_t N>
constexpr bool InIdOrder(const Row (&rows)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(rows[i].Id) != i) return false;
  return true;
}
// No two modules share an address, no two commands of a kind a code.
constexpr bool Distinct() {
  for (const BusModule& a : kBusModules)
    for (const BusModule& b : kBusModules)
      if (&a != &b && a.Address == b.Address) return false;
  for (const BusCommand& a : kBusCommands)
    for (const BusCommand& b : kBusCommands)
      if (&a != &b && a.Kind == b.Kind && a.Code == b.Code) return false;
  return true;
}
static_assert(InIdOrder(kBusModules), "kBusModules: a row out of ModuleId's order");
static_assert(InIdOrder(kBusCommands), "kBusCommands: a row out of CommandId's order");
static_assert(static_cast<size_t>(ModuleId::IoModule) + 1 == std::size(kBusModules), "a ModuleId without a row");
static_assert(static_cast<size_t>(CommandId::IoProbe) + 1 == std::size(kBusCommands), "a CommandId without a row");
static_assert(Distinct());
}  // namespace bus_protocol_detail

constexpr const BusModule& Module(ModuleId id) { return kBusModules[static_cast<size_t>(id)]; }
constexpr ModuleAddress AddressOf(ModuleId id) { return Module(id).Address; }
constexpr const BusCommand& Command(CommandId id) { return kBusCommands[static_cast<size_t>(id)]; }
constexpr CommandCode CodeOf(CommandId id) { return Command(id).Code; }

// The module at `address`, or null.
constexpr const BusModule* ModuleAtAddress(ModuleAddress address) {
  for (const BusModule& m : kBusModules)
    if (m.Address == address) return &m;
  return nullptr;
}
// The command `code` of the module at `address`, or null.
constexpr const BusCommand* CommandFor(ModuleAddress address, CommandCode code) {
  const BusModule* m = ModuleAtAddress(address);
  if (!m) return nullptr;
  for (const BusCommand& c : kBusCommands)
    if (c.Kind == m->Kind && c.Code == code) return &c;
  return nullptr;
}

// End of every frame.
constexpr uint8_t kFrameEnd = 0x02;
// A module's reply is this many bytes.
constexpr std::size_t kReplySize = 8;
