/*
 * Checks the text a failed assertion shows for a wrapped time, and that wrapped times compare like
 * the integers inside them.
 */
#include "support/time_print.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using testsupport::Ms;

TEST(TimePrint, MachineTimesReadAsMilliseconds) {
  // At -250 microseconds the whole part is -250000 / 1000000 = 0, which loses the sign, so this
  // case covers the separately added minus.
  const struct {
    pc::Time t;
    const char* text;
  } cases[] = {
      {0, "0 ms"},
      {900019000, "900.019 ms"},
      {1091681640, "1091.68164 ms"},
      {pc::Microseconds(-250), "-0.25 ms"},
      {-pc::Milliseconds(3) - 5, "-3.000005 ms"},
      {pc::kNever, "never"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::PrintToString(Ms(c.t)), c.text) << c.t;
}

TEST(TimePrint, ComparesAsTheTimesDo) {
  EXPECT_LT(Ms(pc::Milliseconds(1)), Ms(pc::Milliseconds(2)));
  EXPECT_EQ(Ms(pc::Seconds(1)), Ms(pc::Milliseconds(1000)));
  EXPECT_GE(Ms(pc::Seconds(1)), Ms(pc::Milliseconds(1000)));
}

}  // namespace
