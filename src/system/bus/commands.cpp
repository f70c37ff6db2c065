#include "system/bus/commands.h"

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

#include "platform/api.h"

#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"

namespace {

// One exchange: the frame out byte by byte, then the module's reply.
bool SendFrame(ModuleAddress address, const CommandInfo& command, std::span<const uint8_t> data,
               uint32_t waitLimitMs = kReplyWaitMs) {
  BusSendByte(address);
  BusSendByte(command.Code);
  BusSendByte(static_cast<uint8_t>(data.size()));
  for (uint8_t b : data) BusSendByte(b);
  BusSendByte(kFrameEnd);
  return ReadReply(address, command.Code, command.Waits, waitLimitMs);
}

bool Send(ModuleAddress address, const CommandInfo& command, std::initializer_list<uint8_t> data) {
  return SendFrame(address, command, std::span<const uint8_t>(data.begin(), data.size()));
}

std::string_view ModuleName(ModuleAddress address) {
  for (const ModuleInfo* m : kAllModules)
    if (m->Address == address) return m->Name;
  return "?";
}

// A motor command: its reply is awaited as long as the move can take. When
// that passes without the reply (the frame broken on its way, a module that
// stopped), the operator is told on stderr which axis and what was asked; the
// caller's own message follows as for any failed command.
bool SendMotor(ModuleAddress address, const CommandInfo& command, std::initializer_list<uint8_t> data,
               uint32_t steps, bool stepsGiven) {
  const uint32_t limitMs = MotorReplyWaitMs(steps);
  const bool ok = SendFrame(address, command, std::span<const uint8_t>(data.begin(), data.size()), limitMs);
  if (!ok && ReplyWaitExpired) {
    char hex[8], took[32];
    std::snprintf(hex, sizeof hex, "%02X", address);
    std::snprintf(took, sizeof took, "%u.%u s", limitMs / 1000, limitMs % 1000 / 100);
    std::string text = "COM1: no reply from ";
    text.append(ModuleName(address)).append(" (").append(hex).append(") to ").append(command.Name);
    if (stepsGiven) text.append(" ").append(std::to_string(steps)).append(" steps");
    text.append(" within ").append(took);
    pc::LineNote(text);
  }
  return ok;
}

uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

uint32_t MotorReplyWaitMs(uint32_t steps) { return steps * 1000 / kSlowestStepsPerSecond + kMoveMarginMs; }

bool MotorReference(ModuleAddress address) {
  return SendMotor(address, ModuleTable.Motor.Reference, {}, kLongestTravelSteps, false);
}

bool MotorForward(ModuleAddress address, uint16_t steps) {
  return SendMotor(address, ModuleTable.Motor.Forward, {High(steps), Low(steps)}, steps, true);
}

bool MotorBackward(ModuleAddress address, uint16_t steps) {
  return SendMotor(address, ModuleTable.Motor.Backward, {High(steps), Low(steps)}, steps, true);
}

bool MotorProbe(ModuleAddress address) { return Send(address, ModuleTable.Motor.Probe, {}); }

bool LampSet(ModuleAddress address, uint8_t value) {
  return Send(address, ModuleTable.Lamp.Set, {value});
}

bool LampDimAbsolute(ModuleAddress address, uint8_t startValue, uint8_t endValue, uint8_t time) {
  return Send(address, ModuleTable.Lamp.DimAbsolute, {startValue, endValue, time});
}

bool LampDimRelative(ModuleAddress address, uint8_t endValue, uint8_t time) {
  return Send(address, ModuleTable.Lamp.DimRelative, {endValue, time});
}

bool LampProbe(ModuleAddress address) { return Send(address, ModuleTable.Lamp.Probe, {}); }

bool DisplayProbe(ModuleAddress address) {
  return Send(address, ModuleTable.Display.Probe, {});
}

bool DisplayLight(uint8_t value) {
  return Send(ModuleTable.MainDisplay.Address, ModuleTable.Display.Light, {value});
}

bool DisplayText(uint8_t controller, std::string_view text) {
  if (text.size() > kDisplayTextMax) text = text.substr(0, kDisplayTextMax);
  // controller, characters, 00
  uint8_t data[kDisplayTextMax + 2];
  std::size_t n = 0;
  data[n++] = controller;
  for (char c : text) data[n++] = static_cast<uint8_t>(c);
  data[n++] = 0x00;
  return SendFrame(ModuleTable.MainDisplay.Address, ModuleTable.Display.Text, std::span<const uint8_t>(data, n));
}

bool DisplayCommand(uint8_t controller, uint8_t instruction) {
  return Send(ModuleTable.MainDisplay.Address, ModuleTable.Display.Instruction, {controller, instruction});
}

bool KeyboardProbe(ModuleAddress address) {
  return Send(address, ModuleTable.Keyboard.Probe, {});
}

bool KeyboardLight(uint8_t value) {
  return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Light, {value});
}

bool KeyboardRead() { return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Read, {}); }

bool KeyboardFlush() {
  return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Flush, {});
}

bool KeyboardLock(uint8_t value) {
  return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Lock, {value});
}

bool IoProbe(ModuleAddress address) { return Send(address, ModuleTable.Io.Probe, {}); }

bool IoWrite(uint8_t value) { return Send(ModuleTable.IoModule.Address, ModuleTable.Io.Write, {value}); }

bool IoRead() { return Send(ModuleTable.IoModule.Address, ModuleTable.Io.Read, {}); }
