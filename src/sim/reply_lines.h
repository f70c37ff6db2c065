#pragma once
// A device's CR-terminated answers (the CD drive's) as event lines, cut from
// the bytes as they go out to the program.
#include <cstdint>
#include <functional>
#include <string>

#include "sim/event.h"

namespace sim {

class ReplyLines {
 public:
  using EventLog = sim::EventLog;

  // Lines are logged under `label` ("CD drive: "); none when it is empty.
  void setLabel(std::string label) { label_ = std::move(label); }
  void add(uint8_t byte, const EventLog& log) {
    if (label_.empty() || !log) return;
    if (byte == '\r') {
      log(label_ + "reply \"" + line_ + "\"");
      line_.clear();
    } else if (line_.size() < 80) {
      line_ += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
  }

 private:
  std::string label_;
  std::string line_;
};

}  // namespace sim
