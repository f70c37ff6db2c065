/*
 * Names the modules, commands and CD letters seen on the lines, and converts bytes to hex text and
 * back. Lookups by address or name go through one module table, built on first use. A command is
 * found through the kind of the module at its address, so the same code may carry different names
 * at two addresses. Lookups that find nothing give null or false.
 */
#include "trace/protocol.h"

#include <algorithm>
#include <iterator>

#include "platform/cp437.h"

namespace trace {

namespace {

// The system's table with the names in UTF-8, made once.
class Modules {
 public:
  Modules() {
    for (size_t i = 0; i < kCount; ++i) {
      names_[i] = pc::Cp437ToUtf8(kAllModules[i]->Name);
      // The info points into names_, whose strings stay unchanged after this. A copied Modules
      // would still point at the names of the one it was copied from.
      infos_[i] = {kAllModules[i]->Address, kAllModules[i]->Kind, names_[i].c_str()};
    }
  }
  const ModuleInfo* at(uint8_t address) const {
    for (const ModuleInfo& m : infos_)
      if (m.address == address) return &m;
    return nullptr;
  }
  const ModuleInfo* begin() const { return infos_; }
  const ModuleInfo* end() const { return infos_ + kCount; }

 private:
  static constexpr size_t kCount = std::size(kAllModules);
  std::string names_[kCount];
  ModuleInfo infos_[kCount];
};

const Modules& TheModules() {
  static const Modules modules;
  return modules;
}

struct CdLetter {
  uint8_t letter;
  const char* name;
};

constexpr CdLetter kCdLetters[] = {
    {'S', "CdQueryStatus"}, {'O', "CdOpenTray"},    {'C', "CdCloseTray"},
    {'P', "CdPlay"},        {'Q', "CdStop"},        {'+', "CdSkipForward"},
    {'-', "CdSkipBack"},    {'T', "CdGetTime"},     {'A', "CdGetTracks"},
};

// The address gives the module's kind, then kind and code together pick the entry; an address
// without a module ends the search early.
const CommandInfo* FindCommand(uint8_t address, uint8_t command) {
  const ModuleInfo* m = ModuleAt(address);
  if (!m) return nullptr;
  for (const KindCommand& c : kAllCommands)
    if (c.Kind == m->kind && c.Command->Code == command) return c.Command;
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

const ModuleInfo* ModuleNamed(std::string_view name) {
  // Folds ASCII letters alone; the UTF-8 bytes of an umlaut have to match exactly.
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (const ModuleInfo& m : TheModules()) {
    const std::string_view n = m.name;
    // The sizes are compared first because std::equal reads as many characters of name as n has.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return &m;
  }
  return nullptr;
}

const ModuleInfo* ModuleAt(uint8_t address) { return TheModules().at(address); }

// The table's command names are string literals, so they end with a NUL.
const char* CommandName(uint8_t address, uint8_t command) {
  const CommandInfo* c = FindCommand(address, command);
  return c ? c->Name.data() : nullptr;
}

bool WaitsForReply(uint8_t address, uint8_t command) {
  const CommandInfo* c = FindCommand(address, command);
  return c && c->Waits;
}

const char* CdLetterName(uint8_t letter) {
  for (const CdLetter& l : kCdLetters)
    if (l.letter == letter) return l.name;
  return nullptr;
}

char ParityLetter(pc::Parity parity) {
  // Indexed by the enum's numeric value, so the letters must stay in the order of pc::Parity.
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

bool ParseHex(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // A digit without a partner fails: "A0 01" gives two bytes, "A00" and "A 0" give false. Empty
    // text succeeds with no bytes, and after a failure out still holds the pairs read before it.
    if (i + 1 >= text.size()) return false;
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace trace
