/*
 * Turns each bus operation into one request frame and one awaited reply. The public functions pack
 * their arguments into data bytes and go through Send, SendMotor or, for display text, straight to
 * SendFrame, which writes the frame and hands over to ReadReply. The bool tells only whether the
 * reply matched. ReplyValue and ReplyWaitExpired belong to the latest exchange, so a caller must
 * read them before it starts another.
 */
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
bool SendFrame(ModuleAddress address, CommandId id, std::span<const uint8_t> data,
               uint32_t waitLimitMs = kReplyWaitMs) {
  const BusCommand& command = Command(id);
  BusSendByte(address);
  BusSendByte(command.Code);
  // The count is a single byte, so data must hold at most 255 bytes; a longer span would announce
  // a length that does not match what follows.
  BusSendByte(static_cast<uint8_t>(data.size()));
  for (uint8_t b : data) BusSendByte(b);
  BusSendByte(kFrameEnd);
  return ReadReply(address, command.Code, command.Waits, waitLimitMs);
}

// The span only borrows the list's bytes. They live until the caller's full expression ends, which
// covers the whole exchange.
bool Send(ModuleAddress address, CommandId command, std::initializer_list<uint8_t> data) {
  return SendFrame(address, command, std::span<const uint8_t>(data.begin(), data.size()));
}

std::string_view ModuleName(ModuleAddress address) {
  const BusModule* m = ModuleAtAddress(address);
  return m ? m->Name : "?";
}

// A motor command: its reply is awaited as long as the move can take. When
// that passes without the reply (the frame broken on its way, a module that
// stopped), the operator is told on stderr which axis and what was asked; the
// caller's own message follows as for any failed command.
bool SendMotor(ModuleAddress address, CommandId command, std::initializer_list<uint8_t> data, uint32_t steps,
               bool stepsGiven) {
  const uint32_t limitMs = MotorReplyWaitMs(steps);
  const bool ok = SendFrame(address, command, std::span<const uint8_t>(data.begin(), data.size()), limitMs);
  // A reply that came but did not match also gives false, yet leaves ReplyWaitExpired off, so the
  // note is kept for real silence.
  if (!ok && ReplyWaitExpired) {
    // ReadReply stretches the limit by the same two amounts. The text cuts to tenths: 5800 ms
    // reads "5.8 s".
    const uint32_t waited = limitMs + BusRoundTripMs() + BusResendMs();
    char hex[8], took[32];
    std::snprintf(hex, sizeof hex, "%02X", address);
    std::snprintf(took, sizeof took, "%u.%u s", waited / 1000, waited % 1000 / 100);
    std::string text = "COM1: no reply from ";
    text.append(ModuleName(address)).append(" (").append(hex).append(") to ").append(Command(command).Name);
    if (stepsGiven) text.append(" ").append(std::to_string(steps)).append(" steps");
    text.append(" within ").append(took);
    pc::LineNote(text);
  }
  return ok;
}

uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

// 400 steps give 800 + 5000 = 5800 ms. The largest count used here, 65535, gives 136070 ms, and
// its product with 1000 still fits 32 bits.
uint32_t MotorReplyWaitMs(uint32_t steps) { return steps * 1000 / kSlowestStepsPerSecond + kMoveMarginMs; }

// The distance to the reference point is not known here, so the wait is that of the longest travel
// and the note names no step count.
bool MotorReference(ModuleAddress address) {
  return SendMotor(address, CommandId::MotorReference, {}, kLongestTravelSteps, false);
}

// Steps go high byte first: 1000 is sent as 03 E8.
bool MotorForward(ModuleAddress address, uint16_t steps) {
  return SendMotor(address, CommandId::MotorForward, {High(steps), Low(steps)}, steps, true);
}

bool MotorBackward(ModuleAddress address, uint16_t steps) {
  return SendMotor(address, CommandId::MotorBackward, {High(steps), Low(steps)}, steps, true);
}

bool MotorProbe(ModuleAddress address) { return Send(address, CommandId::MotorProbe, {}); }

bool LampSet(ModuleAddress address, uint8_t value) { return Send(address, CommandId::LampSet, {value}); }

bool LampDimAbsolute(ModuleAddress address, uint8_t startValue, uint8_t endValue, uint8_t time) {
  return Send(address, CommandId::LampDimAbsolute, {startValue, endValue, time});
}

bool LampDimRelative(ModuleAddress address, uint8_t endValue, uint8_t time) {
  return Send(address, CommandId::LampDimRelative, {endValue, time});
}

bool LampProbe(ModuleAddress address) { return Send(address, CommandId::LampProbe, {}); }

bool DisplayProbe(ModuleAddress address) { return Send(address, CommandId::DisplayProbe, {}); }

bool DisplayLight(uint8_t value) { return Send(AddressOf(ModuleId::MainDisplay), CommandId::DisplayLight, {value}); }

bool DisplayText(uint8_t controller, std::string_view text) {
  if (text.size() > kDisplayTextMax) text = text.substr(0, kDisplayTextMax);
  // controller, characters, 00
  uint8_t data[kDisplayTextMax + 2];
  // n ends as the text length plus 2: "ABC" gives 5 data bytes, and a full 253 characters give
  // 255, the most the count byte can state.
  std::size_t n = 0;
  data[n++] = controller;
  for (char c : text) data[n++] = static_cast<uint8_t>(c);
  data[n++] = 0x00;
  return SendFrame(AddressOf(ModuleId::MainDisplay), CommandId::DisplayText, std::span<const uint8_t>(data, n));
}

bool DisplayCommand(uint8_t controller, uint8_t instruction) {
  return Send(AddressOf(ModuleId::MainDisplay), CommandId::DisplayCommand, {controller, instruction});
}

bool KeyboardProbe(ModuleAddress address) { return Send(address, CommandId::KeyboardProbe, {}); }

bool KeyboardLight(uint8_t value) {
  return Send(AddressOf(ModuleId::KeyboardModule), CommandId::KeyboardLight, {value});
}

// The value read arrives in the upper four bits of ReplyValue; the lower four of the status byte
// echo the command and are masked off.
bool KeyboardRead() { return Send(AddressOf(ModuleId::KeyboardModule), CommandId::KeyboardRead, {}); }

bool KeyboardFlush() { return Send(AddressOf(ModuleId::KeyboardModule), CommandId::KeyboardFlush, {}); }

bool KeyboardLock(uint8_t value) { return Send(AddressOf(ModuleId::KeyboardModule), CommandId::KeyboardLock, {value}); }

bool IoProbe(ModuleAddress address) { return Send(address, CommandId::IoProbe, {}); }

bool IoWrite(uint8_t value) { return Send(AddressOf(ModuleId::IoModule), CommandId::IoWrite, {value}); }

bool IoRead() { return Send(AddressOf(ModuleId::IoModule), CommandId::IoRead, {}); }
