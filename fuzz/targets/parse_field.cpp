// ParseField fed arbitrary text, checked against the rule it follows: the
// spaces removed, what is left must be an optional sign and digits whose
// value fits a byte; anything else gives 0.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "system/dialogue/dialogue.h"

namespace {

int Expected(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != ' ') s.push_back(c);
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  long value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (value <= 255) value = value * 10 + (s[i] - '0');
  }
  if (negative && value != 0) return 0;
  return value > 255 ? 0 : static_cast<int>(value);
}

}  // namespace

SONARIA_FUZZ_TARGET(FuzzParseField) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(ParseField(text) == Expected(text));
  // The CD drive's parsers hand it at most three characters of a line.
  FUZZ_CHECK(ParseField(text.substr(0, 3)) == Expected(text.substr(0, 3)));
  return 0;
}
