#pragma once
// The small operations and idioms that every screen shares.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// LF CR, the system's second kind of line break, written as text.
inline constexpr std::string_view kLfCr = "\n\r";

[[noreturn]] void FatalError(std::string_view text);
void ShowLine(std::string_view text);
void Warn(std::string_view text, bool warning);
uint8_t ParseField(std::string_view text);

// One key without echo, repeated until it is one of `keys` or ESC.
int ReadMenuKey(std::string_view keys);

enum class PromptMode { Discard, Keep };
// Writes the prompt and reads a decimal number in [min, max]. Anything else
// (not a number, out of range) is refused: the rest of the line is thrown
// away, a line says what is allowed, and the prompt is asked again.
int64_t PromptNumber(std::string_view prompt, PromptMode mode, int64_t min = 0, int64_t max = 255);
std::string PromptText(std::string_view prompt);

struct MenuEntry {
  char key;
  std::string_view line;  // CP437, without line end
  bool shown = true;      // the line is written
  bool served = true;     // the key does something
  std::function<void()> action;
};

// LF CR, heading (the callback gives it, without the LF CR that ends it),
// LF CR, a line end, the shown entries each with a line end; then keys until
// an entry's key or ESC; the entry's action; again from the top. ESC returns.
void MenuLoop(const std::function<std::string()>& heading, const std::vector<MenuEntry>& entries);
