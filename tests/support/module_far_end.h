#pragma once
// A far end on the module bus: collects the command frames the PC sends and
// answers those addressed to a chosen set of modules with a correct 8-byte
// reply, or hands each frame to `onFrame` to answer as a test likes.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/pc/pc.h"
#include "support/scripted_line.h"

namespace testing_support {

// An 8-byte reply: address and status as upper-case hex, "ok" between them.
inline std::string Reply(uint8_t address, uint8_t status) {
  static const char* hex = "0123456789ABCDEF";
  return {hex[address >> 4], hex[address & 15], 'o', 'k', hex[status >> 4], hex[status & 15], '\r', '\n'};
}

class ModuleFarEnd : public ScriptedLine {
 public:
  ModuleFarEnd() {
    onByte = [this](uint8_t b, pc::Time now) { take(b, now); };
  }

  std::set<uint8_t> present;                 // addresses that answer
  pc::Time replyDelay = 0;                   // from the frame's last byte to the reply
  uint8_t replyValue = 0;                    // bits 4-7 of the status byte, shifted down
  bool wrongEcho = false;                    // answer with another command echo
  int dtrDrops = 0;                          // times DTR went low (resynchronisations)
  std::vector<std::vector<uint8_t>> frames;  // every complete frame, in order
  // When set, called with each complete frame (and the time its last byte
  // left) in place of the answer above; may queue a reply.
  std::function<void(const std::vector<uint8_t>& frame, pc::Time end)> onFrame;

  // The frames addressed to `address` (the scan's probes, the display's commands).
  std::vector<std::vector<uint8_t>> framesTo(uint8_t address) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames)
      if (f[0] == address) out.push_back(f);
    return out;
  }

  bool setModemLines(bool dtr, bool rts) override {
    if (!dtr && dtrHigh_) {
      partial_.clear();  // DTR low resets every module's receiver
      ++dtrDrops;
    }
    dtrHigh_ = dtr;
    return ScriptedLine::setModemLines(dtr, rts);
  }

 private:
  static char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0x0F]; }

  void take(uint8_t b, pc::Time now) {
    partial_.push_back(b);
    if (partial_.size() < 4 || partial_.size() < partial_[2] + 4u) return;
    frames.push_back(partial_);
    partial_.clear();
    if (onFrame) {
      onFrame(frames.back(), now);
      return;
    }
    const uint8_t address = frames.back()[0];
    const uint8_t command = frames.back()[1];
    if (!present.count(address)) return;
    const unsigned echo = wrongEcho ? command + 1u : command;
    const unsigned status = static_cast<unsigned>(replyValue << 4) | (echo & 0x0F);
    std::string reply{HexDigit(address >> 4), HexDigit(address), 'x', 'y',
                      HexDigit(status >> 4),  HexDigit(status),  'z', 'w'};
    sendAt(now + replyDelay, reply);
  }

  std::vector<uint8_t> partial_;
  bool dtrHigh_ = false;
};

}  // namespace testing_support
