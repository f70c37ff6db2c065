#pragma once
// A fresh program and PC with a module far end on COM1, the bus port
// installed and opened as start-up leaves it, and the console on no keys
// (UTF-8) captured.
#include <memory>
#include <string>
#include <string_view>

#include "support/bus_open.h"
#include "support/console_capture.h"
#include "support/module_far_end.h"
#include "support/pc_fixture.h"
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"

namespace testing_support {

class BusTest : public PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    start();
  }
  void TearDown() override {
    console_.reset();
    ResetAll();  // no PC left pointing at this fixture's far end
  }

  // All of the above again, for each case of a table.
  void restart() {
    console_.reset();
    reset({});
    start();
  }

  // The console again, reading `keys` and then the end of input.
  void openConsole(std::string_view keys, bool passCp437 = false) {
    console_.reset();
    console_ = std::make_unique<ConsoleCapture>(keys, passCp437);
  }
  ConsoleCapture& console() { return *console_; }
  std::string output() { return console_->output(); }

  ModuleFarEnd& farEnd() { return *farEnd_; }
  const ModuleFarEnd& farEnd() const { return *farEnd_; }

 private:
  void start() {
    farEnd_ = std::make_unique<ModuleFarEnd>();
    farEnd_->plugInto(machine(), 1);
    openConsole({});
    OpenBusAsStartUpDoes();
    farEnd_->dtrDrops = 0;
  }

  std::unique_ptr<ModuleFarEnd> farEnd_;
  std::unique_ptr<ConsoleCapture> console_;
};

}  // namespace testing_support
