#pragma once
// A fresh program and PC per test, console output captured (UTF-8), and
// the port trace in a compact text form.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/pc.h"
#include "support/console_capture.h"
#include "support/pc_fixture.h"
#include "support/port_access_print.h"
#include "support/scripted_line.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"

namespace cdlink_test {

class PcFixture : public testing_support::PcTest {
 protected:
  void BootPc(bool com2Fifo = true) {
    console_.reset();  // its close would end the console opened next
    pc::BootConfig config;
    config.mode = pc::Clock::Mode::Fast;
    config.fifo[1] = com2Fifo;
    reset(config);
    console_ = std::make_unique<testing_support::ConsoleCapture>("", false);
  }

  // A scripted far end on COM `com`; it outlives the PC it is plugged into.
  testing_support::ScriptedLine& Far(pc::LineFormat format, int com = 2) {
    lines_.push_back(std::make_unique<testing_support::ScriptedLine>(format));
    lines_.back()->plugInto(pc::Pc(), com);
    return *lines_.back();
  }

  void TearDown() override {
    console_.reset();
    testing_support::ResetAll();  // the old PC goes before the lines it points to
    lines_.clear();
  }

  // Everything written to the console so far (UTF-8).
  std::string Console() { return console_->output(); }

  void StartTrace() {
    pc::Pc().trace().clear();
    pc::Pc().setTrace(true);
  }

  // "W 2FB 80" for writes, "R 2F8" for reads (read values depend on the chip).
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (const auto& a : pc::Pc().trace()) {
      char buf[32];
      if (a.write)
        std::snprintf(buf, sizeof buf, "W %X %02X", a.port, a.value);
      else
        std::snprintf(buf, sizeof buf, "R %X", a.port);
      out.emplace_back(buf);
    }
    return out;
  }

  static std::string Hex(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v);
    return buf;
  }

  std::vector<std::unique_ptr<testing_support::ScriptedLine>> lines_;
  std::unique_ptr<testing_support::ConsoleCapture> console_;
};

}  // namespace cdlink_test
