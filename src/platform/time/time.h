#pragma once
// Machine time: nanoseconds since the emulated PC was booted.
#include <cstdint>
#include <limits>

namespace pc {

using Time = int64_t;
constexpr Time kNever = std::numeric_limits<Time>::max();

constexpr Time Microseconds(int64_t n) { return n * 1000; }
constexpr Time Milliseconds(int64_t n) { return n * 1000 * 1000; }
constexpr Time Seconds(int64_t n) { return n * 1000 * 1000 * 1000; }

}  // namespace pc
