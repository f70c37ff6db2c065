#pragma once
// The bus port on COM1 and the CD link on COM2 of a fresh PC, each with a
// scripted far end, and one log of everything the sequences sent: bus
// frames as hex ("A0 02 02 04 6F 02") and drive letters as themselves ("C").
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "support/bus_fixture.h"
#include "support/scripted_line.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"

namespace sequences_test {

// The lines the console shows (split at CR LF), each with the bus
// exchange's byte dump taken off its front.
inline std::vector<std::string> ShownLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    const size_t end = out.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = out.substr(at, end - at);
    at = end + 2;
    const size_t dump = line.rfind("Bytes : ");
    if (dump != std::string::npos) {
      size_t p = dump + 8;
      for (int i = 0; i < 8 && p != std::string::npos; ++i) {
        p = line.find(' ', p);
        if (p != std::string::npos) ++p;
      }
      line = p == std::string::npos ? std::string() : line.substr(p);
    }
    lines.push_back(line);
  }
  return lines;
}

class SequenceTest : public testing_support::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    drive.plugInto(machine(), 2);
    drive.onByte = [this](uint8_t b, pc::Time t) { answerDrive(b, t); };
    farEnd().onFrame = [this](const std::vector<uint8_t>& f, pc::Time t) { answerFrame(f, t); };
  }

  // Opens the console with `keys`, then the link as start-up does.
  void Start(std::string_view keys = {}) {
    openConsole(keys, true);
    SerialInit();
    CdOpenLink();
  }

  // Runs `body`; returns the exit code it halted with, or -1 when it returned.
  template <typename F>
  int Run(F&& body) {
    return haltCode(std::forward<F>(body));
  }

  std::vector<std::string> Shown() { return ShownLines(output()); }

  static std::string Hex(const std::vector<uint8_t>& frame) {
    std::string s;
    for (uint8_t b : frame) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
      s += buf;
    }
    return s;
  }

  // The far ends' behaviour.
  bool driveLoaded = false;
  std::map<uint8_t, int> failAt;  // module address -> its n-th frame (1-based) is answered with a wrong echo
  std::set<uint8_t> silent;       // modules that never answer
  std::map<uint8_t, int> lostAt;  // module address -> its n-th frame never arrives whole, so gets no reply
  pc::Time lostFrameEnd = 0;      // when the lost frame left the PC

  testing_support::ScriptedLine drive{pc::LineFormat::Make(38400)};
  std::vector<std::string> sent;  // frames and letters in the order they left the PC

 private:
  void answerFrame(const std::vector<uint8_t>& f, pc::Time t) {
    sent.push_back(Hex(f));
    const uint8_t address = f[0];
    if (silent.count(address)) return;
    const int n = ++framesTo_[address];
    const auto lost = lostAt.find(address);
    if (lost != lostAt.end() && lost->second == n) {
      lostFrameEnd = t;
      return;
    }
    const auto fail = failAt.find(address);
    const uint8_t echo = fail != failAt.end() && fail->second == n ? static_cast<uint8_t>(f[1] + 1) : f[1];
    farEnd().send(testing_support::Reply(address, echo));
  }

  void answerDrive(uint8_t letter, pc::Time) {
    sent.push_back(std::string(1, static_cast<char>(letter)));
    // Columns 7 to 10 of the status line: tray open, disc in, audio, playing.
    if (letter == 'S')
      drive.send(driveLoaded ? "Stat: -IA-\r" : "Stat: ----\r");
    else
      drive.send(std::string("ok ") + static_cast<char>(letter) + "\r");
  }

  std::map<uint8_t, int> framesTo_;
};

}  // namespace sequences_test
