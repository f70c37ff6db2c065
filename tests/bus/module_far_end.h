#pragma once
// A far end on COM1 that reads command frames and answers those addressed to
// a chosen set of modules with a correct 8-byte reply, plus the set-up every
// bus test needs: a fresh PC, the bus port open, the console on a temp file
// with keys from a pipe.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/bus_open.h"
#include "support/fresh_state.h"
#include "bus/bus_port.h"
#include "bus/exchange.h"
#include "platform/console.h"
#include "platform/pc.h"
#include "../support/scripted_line.h"

namespace testing_support {

class ModuleFarEnd : public ScriptedLine {
 public:
  ModuleFarEnd() {
    onByte = [this](uint8_t b, pc::Time now) { take(b, now); };
  }

  std::set<uint8_t> present;        // addresses that answer
  pc::Time replyDelay = 0;          // from the frame's last byte to the reply
  uint8_t replyValue = 0;           // bits 4-7 of the status byte, shifted down
  bool wrongEcho = false;           // answer with another command echo
  int dtrDrops = 0;                 // times DTR went low (resynchronisations)
  std::vector<std::vector<uint8_t>> frames;  // every complete frame, in order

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
    const uint8_t address = partial_[0];
    const uint8_t command = partial_[1];
    partial_.clear();
    if (!present.count(address)) return;
    const unsigned echo = wrongEcho ? command + 1u : command;
    const unsigned status = static_cast<unsigned>(replyValue << 4) | (echo & 0x0F);
    std::string reply{HexDigit(address >> 4), HexDigit(address), 'x', 'y', HexDigit(status >> 4),
                      HexDigit(status), 'z', 'w'};
    sendAt(now + replyDelay, reply);
  }

  std::vector<uint8_t> partial_;
  bool dtrHigh_ = false;
};

// A fresh PC with the far end on COM1, the bus port open at 9600 8N1, and the
// console writing to a temp file and reading keys from a pipe.
class BusFixtureBase {
 protected:
  void bootBus() {
    ResetAll();
    farEnd_ = std::make_unique<ModuleFarEnd>();
    farEnd_->plugInto(pc::Pc(), 1);
    openConsole("");
    testing_support::OpenBusAsStartUpDoes();
    farEnd_->dtrDrops = 0;
  }

  // Keys the console will read, then end of input.
  void openConsole(const std::string& keys) {
    closeConsole();
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    if (write(fds[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
    close(fds[1]);
    inFd_ = fds[0];
    out_ = std::tmpfile();
    pc::ConOpen({inFd_, fileno(out_), false, pc::WaitOnPc});
  }

  void closeConsole() {
    if (!out_) return;
    pc::ConClose();
    close(inFd_);
    std::fclose(out_);
    out_ = nullptr;
  }

  // Everything written to the console so far (UTF-8).
  std::string output() {
    pc::ConFlush();
    std::string s;
    char buf[4096];
    ssize_t n;
    // pread leaves the console's write offset alone
    while ((n = pread(fileno(out_), buf, sizeof buf, static_cast<off_t>(s.size()))) > 0)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }

  // Leaves a PC behind that holds no pointer to this fixture's far end.
  void shutDown() {
    closeConsole();
    ResetAll();
    farEnd_.reset();
  }

  ModuleFarEnd& farEnd() { return *farEnd_; }

  std::unique_ptr<ModuleFarEnd> farEnd_;
  FILE* out_ = nullptr;
  int inFd_ = -1;
};

}  // namespace testing_support
