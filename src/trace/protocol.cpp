#include "trace/protocol.h"

#include <algorithm>

namespace trace {

namespace {

constexpr ModuleInfo kModules[] = {
    {0xA5, ModuleKind::Motor, "Heber"},
    {0xA0, ModuleKind::Motor, "Teller"},
    {0xA2, ModuleKind::Motor, "Schwenker"},
    {0xA3, ModuleKind::Motor, "Dreher"},
    {0xA1, ModuleKind::Motor, "Greifer"},
    {0xC0, ModuleKind::Lamp, "Lampe oben links"},
    {0xC1, ModuleKind::Lamp, "Lampe oben rechts"},
    {0xC2, ModuleKind::Lamp, "Mischerlampe rot"},
    {0xC3, ModuleKind::Lamp, "Mischerlampe grün"},
    {0xC5, ModuleKind::Lamp, "Mischerlampe blau"},
    {0xC4, ModuleKind::Lamp, "Mischerlampe gelb"},
    {0xB0, ModuleKind::Display, "Hauptdisplay"},
    {0xD0, ModuleKind::Keyboard, "Keyboard"},
    {0x90, ModuleKind::Io, "IO"},
};

struct Command {
  ModuleKind kind;
  uint8_t code;
  const char* name;
  bool waits;
};

constexpr Command kCommands[] = {
    {ModuleKind::Motor, 0x01, "MotorReference", true},
    {ModuleKind::Motor, 0x02, "MotorForward", true},
    {ModuleKind::Motor, 0x03, "MotorBackward", true},
    {ModuleKind::Motor, 0x04, "MotorProbe", false},
    {ModuleKind::Lamp, 0x01, "LampSet", false},
    {ModuleKind::Lamp, 0x02, "LampDimAbsolute", false},
    {ModuleKind::Lamp, 0x03, "LampDimRelative", false},
    {ModuleKind::Lamp, 0x04, "LampProbe", false},
    {ModuleKind::Display, 0x01, "DisplayText", true},
    {ModuleKind::Display, 0x02, "DisplayCommand", true},
    {ModuleKind::Display, 0x04, "DisplayProbe", false},
    {ModuleKind::Display, 0x05, "DisplayLight", true},
    {ModuleKind::Keyboard, 0x01, "KeyboardRead", false},
    {ModuleKind::Keyboard, 0x04, "KeyboardProbe", false},
    {ModuleKind::Keyboard, 0x05, "KeyboardLight", false},
    {ModuleKind::Keyboard, 0x06, "KeyboardFlush", false},
    {ModuleKind::Io, 0x01, "IoWrite", false},
    {ModuleKind::Io, 0x02, "IoRead", false},
    {ModuleKind::Io, 0x04, "IoProbe", false},
};

struct CdLetter {
  uint8_t letter;
  const char* name;
};

constexpr CdLetter kCdLetters[] = {
    {'S', "CdQueryStatus"}, {'O', "CdOpenTray"},    {'C', "CdCloseTray"},
    {'P', "CdPlay"},        {'Q', "CdStop"},        {'+', "CdSkipForward"},
    {'-', "CdSkipBack"},    {'T', "CdGetTime"},     {'A', "CdGetTracks"},
};

const Command* FindCommand(uint8_t address, uint8_t command) {
  const ModuleInfo* m = ModuleAt(address);
  if (!m) return nullptr;
  for (const Command& c : kCommands)
    if (c.kind == m->kind && c.code == command) return &c;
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
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (const ModuleInfo& m : kModules) {
    const std::string_view n = m.name;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return &m;
  }
  return nullptr;
}

const ModuleInfo* ModuleAt(uint8_t address) {
  for (const ModuleInfo& m : kModules)
    if (m.address == address) return &m;
  return nullptr;
}

const char* CommandName(uint8_t address, uint8_t command) {
  const Command* c = FindCommand(address, command);
  return c ? c->name : nullptr;
}

bool WaitsForReply(uint8_t address, uint8_t command) {
  const Command* c = FindCommand(address, command);
  return c && c->waits;
}

const char* CdLetterName(uint8_t letter) {
  for (const CdLetter& l : kCdLetters)
    if (l.letter == letter) return l.name;
  return nullptr;
}

char ParityLetter(pc::Parity parity) {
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
    if (i + 1 >= text.size()) return false;
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace trace
