#pragma once
// The bus port installed and opened on COM1 of a fresh PC, with a scripted
// far end that sees every frame the PC sends.
#include <functional>
#include <string>
#include <vector>

#include "bus/bus_port.h"
#include "bus/exchange.h"
#include "support/bus_open.h"
#include "support/pc_fixture.h"
#include "support/scripted_line.h"

namespace testing_support {

class BusTest : public PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    line.plugInto(machine(), 1);
    line.onByte = [this](uint8_t b, pc::Time t) { collect(b, t); };
    testing_support::OpenBusAsStartUpDoes();
  }

  // Frames the PC sent, complete ones only.
  std::vector<std::vector<uint8_t>> frames;
  // Called with each complete frame; may queue a reply on `line`.
  std::function<void(const std::vector<uint8_t>& frame, pc::Time end)> onFrame;
  ScriptedLine line;

 private:
  void collect(uint8_t b, pc::Time t) {
    partial_.push_back(b);
    if (partial_.size() >= 4 && partial_.size() == static_cast<size_t>(partial_[2]) + 4u) {
      frames.push_back(partial_);
      auto frame = partial_;
      partial_.clear();
      if (onFrame) onFrame(frame, t);
    }
  }
  std::vector<uint8_t> partial_;
};

// An 8-byte reply: address and status as upper-case hex, filler elsewhere.
inline std::string Reply(uint8_t address, uint8_t status) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  r += hex[address >> 4];
  r += hex[address & 15];
  r += "ok";
  r += hex[status >> 4];
  r += hex[status & 15];
  r += "\r\n";
  return r;
}

}  // namespace testing_support
