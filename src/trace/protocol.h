#pragma once
// What the bytes on the two lines mean, in the machine's own terms: the
// modules on the bus with their command sets (the system's own table, in
// UTF-8), and the CD drive's letters. The recorder and the readers of a trace
// name things alike through this.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lines/line.h"
#include "system/bus/bus_protocol.h"

namespace trace {

using ::ModuleKind;

struct NamedModule {
  uint8_t address;
  ModuleKind kind;
  const char* name;  // as the start-up scan calls it (UTF-8)
};

// Null for an address where no module of the machine sits.
const NamedModule* ModuleAt(uint8_t address);
// The module of that name, in any case of its letters ("heber"), or null.
const NamedModule* ModuleNamed(std::string_view name);
// The operation that sends `command` to the module at `address` ("MotorForward"),
// or null when that module has no such command.
const char* CommandName(uint8_t address, uint8_t command);
// Whether the program waits for that command's reply without a time limit.
bool WaitsForReply(uint8_t address, uint8_t command);

// The CD drive controller's command letters: the operation's name, or null.
const char* CdLetterName(uint8_t letter);

// A CD drive answer line ends with CR.
constexpr uint8_t kLineEnd = 0x0D;

// A hex digit of a reply as the program reads it: "A".."F" give 10..15,
// anything else its code minus '0' (so lower case does not count).
inline uint8_t ReplyDigit(uint8_t c) { return static_cast<uint8_t>(c >= 'A' && c <= 'F' ? c - 55 : c - 48); }
// The byte that reply digits `hi` and `lo` carry.
inline uint8_t ReplyByte(uint8_t hi, uint8_t lo) { return static_cast<uint8_t>(ReplyDigit(hi) * 16 + ReplyDigit(lo)); }

// A line format as the trace writes it: "38400 8N1"; parity as one of N O E M S.
std::string FormatText(const pc::LineFormat& format);
char ParityLetter(pc::Parity parity);

// "A0 01 00 02" (spaced) or "A0010002".
std::string Hex(const std::vector<uint8_t>& bytes, bool spaced = false);
std::string Hex2(uint8_t byte);
// The bytes of a hex text (spaces allowed between pairs); false on anything else.
bool ParseHex(std::string_view text, std::vector<uint8_t>& out);

}  // namespace trace
