#include "system/bus/commands.h"

#include <initializer_list>
#include <span>

#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"

namespace {

constexpr bool kWait = true;
constexpr bool kNoWait = false;

// One exchange: the frame out byte by byte, then the module's reply.
bool SendFrame(ModuleAddress address, CommandCode command, std::span<const uint8_t> data, bool wait) {
  BusSendByte(address);
  BusSendByte(command);
  BusSendByte(static_cast<uint8_t>(data.size()));
  for (uint8_t b : data) BusSendByte(b);
  BusSendByte(kFrameEnd);
  return ReadReply(address, command, wait);
}

bool Send(ModuleAddress address, CommandCode command, std::initializer_list<uint8_t> data, bool wait) {
  return SendFrame(address, command, std::span<const uint8_t>(data.begin(), data.size()), wait);
}

uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

bool MotorReference(ModuleAddress address) {
  return Send(address, ModuleTable.Motor.Reference, {}, kWait);
}

bool MotorForward(ModuleAddress address, uint16_t steps) {
  return Send(address, ModuleTable.Motor.Forward, {High(steps), Low(steps)}, kWait);
}

bool MotorBackward(ModuleAddress address, uint16_t steps) {
  return Send(address, ModuleTable.Motor.Backward, {High(steps), Low(steps)}, kWait);
}

bool MotorProbe(ModuleAddress address) { return Send(address, ModuleTable.Motor.Probe, {}, kNoWait); }

bool LampSet(ModuleAddress address, uint8_t value) {
  return Send(address, ModuleTable.Lamp.Set, {value}, kNoWait);
}

bool LampDimAbsolute(ModuleAddress address, uint8_t startValue, uint8_t endValue, uint8_t time) {
  return Send(address, ModuleTable.Lamp.DimAbsolute, {startValue, endValue, time}, kNoWait);
}

bool LampDimRelative(ModuleAddress address, uint8_t endValue, uint8_t time) {
  return Send(address, ModuleTable.Lamp.DimRelative, {endValue, time}, kNoWait);
}

bool LampProbe(ModuleAddress address) { return Send(address, ModuleTable.Lamp.Probe, {}, kNoWait); }

bool DisplayProbe(ModuleAddress address) {
  return Send(address, ModuleTable.Display.Probe, {}, kNoWait);
}

bool DisplayLight(uint8_t value) {
  return Send(ModuleTable.MainDisplay.Address, ModuleTable.Display.Light, {value}, kWait);
}

bool DisplayText(uint8_t controller, std::string_view text) {
  if (text.size() > kDisplayTextMax) text = text.substr(0, kDisplayTextMax);
  // controller, characters, 00
  uint8_t data[kDisplayTextMax + 2];
  std::size_t n = 0;
  data[n++] = controller;
  for (char c : text) data[n++] = static_cast<uint8_t>(c);
  data[n++] = 0x00;
  return SendFrame(ModuleTable.MainDisplay.Address, ModuleTable.Display.Text, std::span<const uint8_t>(data, n),
                   kWait);
}

bool DisplayCommand(uint8_t controller, uint8_t instruction) {
  return Send(ModuleTable.MainDisplay.Address, ModuleTable.Display.Instruction, {controller, instruction},
                   kWait);
}

bool KeyboardProbe(ModuleAddress address) {
  return Send(address, ModuleTable.Keyboard.Probe, {}, kNoWait);
}

bool KeyboardLight(uint8_t value) {
  return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Light, {value}, kNoWait);
}

bool KeyboardRead() { return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Read, {}, kNoWait); }

bool KeyboardFlush() {
  return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Flush, {}, kNoWait);
}

bool KeyboardLock(uint8_t value) {
  return Send(ModuleTable.KeyboardModule.Address, ModuleTable.Keyboard.Lock, {value}, kNoWait);
}

bool IoProbe(ModuleAddress address) { return Send(address, ModuleTable.Io.Probe, {}, kNoWait); }

bool IoWrite(uint8_t value) { return Send(ModuleTable.IoModule.Address, ModuleTable.Io.Write, {value}, kNoWait); }

bool IoRead() { return Send(ModuleTable.IoModule.Address, ModuleTable.Io.Read, {}, kNoWait); }
