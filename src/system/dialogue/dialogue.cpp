/*
 * Console dialogue for the screens: it writes messages, reads keys, text and numbers, and runs the
 * menus. Number input goes through ParseDecimal, whose failure ParseField turns into 0 and
 * PromptNumber into a new question. MenuLoop takes its keys from ReadMenuKey and runs actions,
 * which may open a nested MenuLoop; ESC leaves the innermost one. FatalError and a warning
 * answered with no both end the program with code 255.
 */
#include "system/dialogue/dialogue.h"

#include "platform/api.h"
#include "platform/cp437.h"

using namespace pc::literals;

namespace {

void WriteAbortLine() {
  pc::ConWrite(kLfCr);
  pc::ConWrite("Programm abgebrochen mit Fehlercode 255"_cp);
  pc::ConLineEnd();
}

// An optional sign followed by digits only; nothing else.
bool ParseDecimal(std::string_view s, int64_t& value) {
  if (s.empty()) return false;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  // A sign with no digit after it, such as "-", is no number.
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Checking after every digit keeps v at 10^12 or less before the next multiplication, so v *
    // 10 + 9 cannot overflow 64 bits however long the input is.
    if (v > 1'000'000'000'000LL) return false;  // far beyond any field or prompt
  }
  value = negative ? -v : v;
  return true;
}

}  // namespace

void FatalError(std::string_view text) {
  pc::SetStopReason(pc::StopCause::Program, text);
  pc::ConWrite(text);
  pc::ConLineEnd();
  WriteAbortLine();
  pc::Halt(255);
}

void ShowLine(std::string_view text) {
  pc::ConWrite(text);
  pc::ConLineEnd();
}

void Warn(std::string_view text, bool warning) {
  pc::ConWrite(warning ? "Warnung : "_cp : "Fehler : "_cp);
  pc::ConWrite(text);
  pc::ConWrite("  ");
  if (!warning) {
    pc::ConLineEnd();
    return;
  }
  pc::ConWrite("Weitermachen (j/n) "_cp);
  int key;
  do {
    key = pc::ConReadKey();
  } while (key != 'J' && key != 'N' && key != 'j' && key != 'n');
  if (key == 'N' || key == 'n') {
    WriteAbortLine();
    pc::Halt(255);
  }
  pc::ConWrite("J");
  pc::ConLineEnd();
}

// Spaces are dropped wherever they stand, so "1 2" gives 12. Empty text, "-5" and "256" give 0,
// which the caller cannot tell from a typed 0.
uint8_t ParseField(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  int64_t v = 0;
  // A value that does not fit the byte counts as no number.
  if (!ParseDecimal(digits, v) || v < 0 || v > 255) return 0;
  return static_cast<uint8_t>(v);
}

int ReadMenuKey(std::string_view keys) {
  for (;;) {
    const int key = pc::ConReadKey();
    if (key == pc::kKeyEsc) return key;
    // The range test comes before the cast because a larger code would lose its high bits: 305
    // would become 49, the character '1'.
    if (key < 256 && keys.find(static_cast<char>(key)) != std::string_view::npos) return key;
  }
}

int64_t PromptNumber(std::string_view prompt, PromptMode mode, int64_t min, int64_t max) {
  for (;;) {
    pc::ConWrite(prompt);
    const std::string token = pc::ConReadToken();
    int64_t v = 0;
    if (ParseDecimal(token, v) && v >= min && v <= max) {
      if (mode == PromptMode::Discard) pc::ConDiscardRest();
      return v;
    }
    // What follows a bad number on its line is not trusted either.
    pc::ConDiscardRest();
    pc::ConWrite("Ungültige Eingabe, erlaubt ist "_cp);
    pc::ConWriteNumber(min);
    pc::ConWrite(" bis ");
    pc::ConWriteNumber(max);
    pc::ConLineEnd();
  }
}

std::string PromptText(std::string_view prompt) {
  pc::ConWrite(prompt);
  return pc::ConReadRest();
}

void MenuLoop(const std::function<std::string()>& heading, const std::vector<MenuEntry>& entries) {
  std::string keys;
  for (const auto& e : entries) keys.push_back(e.key);
  for (;;) {
    pc::ConWrite(kLfCr);
    // The callback runs on every pass, so a heading can show values that the last action changed.
    pc::ConWrite(heading());
    pc::ConWrite(kLfCr);
    pc::ConLineEnd();
    for (const auto& e : entries) {
      if (!e.shown) continue;
      pc::ConWrite(e.line);
      pc::ConLineEnd();
    }
    const int key = ReadMenuKey(keys);
    if (key == pc::kKeyEsc) return;
    for (const auto& e : entries) {
      if (e.key == key) {
        // Keys of hidden entries are accepted too; an entry that is not served just leads to the
        // menu being drawn again.
        if (e.served && e.action) e.action();
        break;
      }
    }
  }
}
