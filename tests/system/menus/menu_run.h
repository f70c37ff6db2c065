#pragma once
// Whole-program runs that go straight into the debug main menu, and small
// readers for what they leave behind: the console from the menu on, and the
// machine's final JSON state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/program.h"

namespace menu_test {

inline constexpr std::string_view kEsc = "\x1b";
inline constexpr std::string_view kLfCr = "\n\r";
inline constexpr std::string_view kEnd = "\r\n";

// A menu as MenuLoop writes it: LF CR, heading, LF CR, line end, the lines.
inline std::string Menu(std::string_view heading, const std::vector<std::string>& lines) {
  std::string s(kLfCr);
  s += heading;
  s += kLfCr;
  s += kEnd;
  for (const auto& l : lines) {
    s += l;
    s += kEnd;
  }
  return s;
}

inline const std::string kDebugMenuAll =
    Menu("Haupt-Debugmenü", {"1. Motorfunktionen", "2. Lampenfunktionen", "3. Displayfunktionen", "4. IO-Funktionen",
                             "5. CD-Steuerung", "6. Keyboard-Funktionen", "7. IO-Funktionen"});

struct MenuRun {
  testing_support::RunResult result;
  std::string menus;  // the console from the debug main menu's first heading on

  int exitCode() const { return result.exitCode; }
  std::string state() const { return result.state(); }
  // Text that follows the last occurrence of `marker`, or "" when it is missing.
  std::string after(std::string_view marker) const {
    const size_t at = menus.rfind(marker);
    return at == std::string::npos ? std::string() : menus.substr(at + marker.size());
  }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (size_t at = menus.find(needle); at != std::string::npos; at = menus.find(needle, at + 1)) ++n;
    return n;
  }
};

// `scanKeys` for the scan's questions, "1" at the main menu, then `keys`;
// fast time and the final state on stderr.
inline MenuRun RunMenus(std::string_view keys, std::vector<std::string> extra = {}, std::string_view scanKeys = {}) {
  std::vector<std::string> args = {"--fast", "--sim-state"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string input(scanKeys);
  input += "1";
  input += keys;
  MenuRun run{testing_support::RunSonaria(args, input), {}};
  const size_t at = run.result.out.find("\n\rHaupt-Debugmenü");
  if (at != std::string::npos) run.menus = run.result.out.substr(at);
  return run;
}

// Keys followed by `levels` ESCs, enough to climb back out of every menu.
inline std::string Keys(std::string_view keys, int levels) {
  std::string s(keys);
  for (int i = 0; i < levels; ++i) s += kEsc;
  return s;
}

// --absent for every module but these.
inline std::vector<std::string> OnlyModules(const std::vector<std::string>& present) {
  static const char* const all[] = {"A5", "A0", "A2", "A3", "A1", "C0", "C1", "C2", "C3", "C5", "C4", "B0", "D0", "90"};
  std::string absent;
  for (const char* a : all) {
    bool keep = false;
    for (const auto& p : present) keep = keep || p == a;
    if (keep) continue;
    if (!absent.empty()) absent += ',';
    absent += a;
  }
  return {"--absent", absent};
}

// The number behind "key": in the JSON state (first occurrence after `within`,
// when given), or -999999 when it is not there.
inline long JsonNumber(const std::string& json, std::string_view key, std::string_view within = {}) {
  size_t from = 0;
  if (!within.empty()) {
    from = json.find("\"" + std::string(within) + "\"");
    if (from == std::string::npos) return -999999;
  }
  const std::string quoted = "\"" + std::string(key) + "\":";
  const size_t at = json.find(quoted, from);
  if (at == std::string::npos) return -999999;
  const std::string rest = json.substr(at + quoted.size());
  if (rest.rfind("true", 0) == 0) return 1;
  if (rest.rfind("false", 0) == 0) return 0;
  char* end = nullptr;
  const long v = std::strtol(rest.c_str(), &end, 10);
  return end == rest.c_str() ? -999999 : v;
}

// The display's four rows from the JSON state (plain characters and the
// simple escapes; the rows these tests write are ASCII).
inline std::vector<std::string> JsonDisplayRows(const std::string& json) {
  std::vector<std::string> rows;
  size_t at = json.find("\"rows\":[");
  if (at == std::string::npos) return rows;
  at += 8;
  while (at < json.size() && json[at] != ']') {
    if (json[at] != '"') {
      ++at;
      continue;
    }
    std::string row;
    for (++at; at < json.size() && json[at] != '"'; ++at) {
      if (json[at] == '\\' && at + 1 < json.size()) {
        ++at;
        if (json[at] == 'u' && at + 4 < json.size()) {
          row += static_cast<char>(std::strtol(json.substr(at + 1, 4).c_str(), nullptr, 16));
          at += 4;
          continue;
        }
      }
      row += json[at];
    }
    rows.push_back(row);
    ++at;
  }
  return rows;
}

inline std::string Padded(std::string_view text, size_t width = 40) {
  std::string s(text);
  s.resize(width, ' ');
  return s;
}

}  // namespace menu_test
