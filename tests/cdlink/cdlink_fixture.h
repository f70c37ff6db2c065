#pragma once
// A fresh emulated PC per test, console output captured in a temp file, and
// the port trace in a compact text form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cdlink/cd_protocol.h"
#include "cdlink/serial_port.h"
#include "platform/console.h"
#include "platform/pc.h"
#include "support/fresh_state.h"
#include "support/port_access_print.h"
#include "support/scripted_line.h"

namespace cdlink_test {

class PcFixture : public ::testing::Test {
 protected:
  void BootPc(bool com2Fifo = true) {
    pc::BootConfig config;
    config.mode = pc::Clock::Mode::Fast;
    config.fifo[1] = com2Fifo;
    testing_support::ResetAll(config);
    char name[] = "/tmp/cdlink_console_XXXXXX";
    outFd_ = mkstemp(name);
    ASSERT_GE(outFd_, 0);
    unlink(name);
    inFd_ = open("/dev/null", O_RDONLY);
    ASSERT_GE(inFd_, 0);
    pc::ConOpen({inFd_, outFd_, false, pc::WaitOnPc});
  }

  // A scripted far end on COM `com`; it outlives the PC it is plugged into.
  testing_support::ScriptedLine& Far(pc::LineFormat format, int com = 2) {
    lines_.push_back(std::make_unique<testing_support::ScriptedLine>(format));
    lines_.back()->plugInto(pc::Pc(), com);
    return *lines_.back();
  }

  void TearDown() override {
    pc::ConClose();
    testing_support::ResetAll();  // the old PC goes before the lines it points to
    lines_.clear();
    if (outFd_ >= 0) close(outFd_);
    if (inFd_ >= 0) close(inFd_);
    outFd_ = inFd_ = -1;
  }

  // Everything written to the console so far (UTF-8).
  std::string Console() {
    pc::ConFlush();
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(outFd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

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
  int inFd_ = -1;
  int outFd_ = -1;
};

}  // namespace cdlink_test
