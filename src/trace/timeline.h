#pragma once
// A trace as a readable timeline: one line per record with its time, line,
// direction, meaning in the machine's own terms, and the bytes in hex.
#include <cstdint>
#include <optional>
#include <string>

#include "trace/reader.h"

namespace trace {

struct TimelineFilter {
  int line = 0;                   // 1 or 2: only that line's records (and the session's own)
  std::optional<uint8_t> module;  // only frames to this module and their replies
  enum class Screen { Shown, Only, Hidden } screen = Screen::Shown;  // what the console wrote
};

class Timeline {
 public:
  explicit Timeline(TimelineFilter filter = {}) : filter_(filter) {}
  // The line for `r`, or nothing when the filter leaves it out.
  std::optional<std::string> line(const Record& r);

 private:
  std::string meaning(const Record& r);
  bool shown(const Record& r);

  TimelineFilter filter_;
  int lastFrameAddress_ = -1;  // on COM1, for the replies
};

}  // namespace trace
