#pragma once
// Machine times in a failed assertion's message in milliseconds
// ("900.019 ms vs 1091.68164 ms"), not as bare nanoseconds. pc::Time is a
// plain integer, so a comparison wraps both sides: EXPECT_LT(Ms(a), Ms(b)).
#include <compare>
#include <cstdlib>
#include <ostream>
#include <string>

#include "platform/time/time.h"

namespace testsupport {

struct Ms {
  explicit constexpr Ms(pc::Time time) : t(time) {}
  pc::Time t;
  friend constexpr auto operator<=>(const Ms&, const Ms&) = default;
};

inline std::string MsText(pc::Time t) {
  if (t == pc::kNever) return "never";
  const pc::Time whole = t / 1'000'000, part = std::llabs(t % 1'000'000);
  std::string text = (t < 0 && whole == 0 ? "-" : "") + std::to_string(whole);
  if (part) {
    std::string digits = std::to_string(part);
    digits.insert(0, 6 - digits.size(), '0');
    text += '.' + digits.substr(0, digits.find_last_not_of('0') + 1);
  }
  return text + " ms";
}

inline void PrintTo(const Ms& m, std::ostream* os) { *os << MsText(m.t); }

}  // namespace testsupport
