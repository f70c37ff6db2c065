/*
 * Turns bus addresses, command bytes, CD letters and line formats into the texts a trace uses, and
 * converts bytes to hex text and back. Module lookups share one table, built on first use and then
 * kept, so the pointers they return last until the program exits. Command lookups ask the system's
 * own tables instead. A name lookup that finds nothing answers null.
 */
#include "trace/protocol.h"

#include <algorithm>
#include <iterator>

#include "platform/cp437.h"
#include "system/cdlink/cd_letters.h"

namespace trace {

namespace {

// The system's table with the names in UTF-8, made once.
class Modules {
 public:
  Modules() {
    for (size_t i = 0; i < kCount; ++i) {
      names_[i] = pc::Cp437ToUtf8(kBusModules[i].Name);
      // The entry points into names_[i], so that string must be set first and not change later; a
      // copied Modules would still point into the original.
      infos_[i] = {kBusModules[i].Address, kBusModules[i].Kind, names_[i].c_str()};
    }
  }
  const NamedModule* at(uint8_t address) const {
    for (const NamedModule& m : infos_)
      if (m.address == address) return &m;
    return nullptr;
  }
  const NamedModule* begin() const { return infos_; }
  const NamedModule* end() const { return infos_ + kCount; }

 private:
  static constexpr size_t kCount = std::size(kBusModules);
  std::string names_[kCount];
  NamedModule infos_[kCount];
};

const Modules& TheModules() {
  static const Modules modules;
  return modules;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

const NamedModule* ModuleNamed(std::string_view name) {
  // Folds A to Z only, so the other bytes of a UTF-8 name must match exactly.
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (const NamedModule& m : TheModules()) {
    const std::string_view n = m.name;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return &m;
  }
  return nullptr;
}

const NamedModule* ModuleAt(uint8_t address) { return TheModules().at(address); }

// The tables' names are string literals, so they end with a NUL.
const char* CommandName(uint8_t address, uint8_t command) {
  const BusCommand* c = CommandFor(address, command);
  return c ? c->Name.data() : nullptr;
}

bool WaitsForReply(uint8_t address, uint8_t command) {
  const BusCommand* c = CommandFor(address, command);
  return c && c->Waits;
}

const char* CdLetterName(uint8_t letter) {
  for (const CdCommand& c : kCdCommands)
    if (static_cast<uint8_t>(c.Letter) == letter) return c.Name.data();
  return nullptr;
}

char ParityLetter(pc::Parity parity) {
  // Indexed by the parity's number, so the letters must stand in the enum's order.
  static constexpr char kLetters[] = {'N', 'O', 'E', 'M', 'S'};
  return kLetters[static_cast<int>(parity)];
}

std::string FormatText(const pc::LineFormat& f) {
  return std::to_string(f.baud()) + ' ' + std::to_string(f.dataBits) + ParityLetter(f.parity) +
         std::to_string(f.stopBits);
}

std::string Hex2(uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

std::string Hex(const std::vector<uint8_t>& bytes, bool spaced) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i) out += ' ';
    out += Hex2(bytes[i]);
  }
  return out;
}

// Spaces count only between pairs: "A0 01" gives two bytes, "A 0" fails. On failure `out` keeps
// the pairs read so far. Empty text succeeds with no bytes, so a caller that needs some must
// check.
bool ParseHex(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace trace
