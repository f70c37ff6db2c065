#pragma once
// A fresh program on a fresh emulated PC in fast mode; a Halt is caught
// here as a program's main would catch it.
#include <gtest/gtest.h>

#include <utility>

#include "platform/pc/pc.h"
#include "support/fresh_state.h"
#include "support/port_access_print.h"

namespace testing_support {

class PcTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_ = &ResetAll(); }
  // A fresh program again, on a PC booted with `config`.
  void reset(const pc::BootConfig& config) { machine_ = &ResetAll(config); }
  pc::Computer& machine() { return *machine_; }
  pc::Time now() const { return machine_->now(); }

  // Runs `body` and returns the exit code it halted with, or -1 when it returned.
  template <typename F>
  int haltCode(F&& body) {
    return haltEnd(std::forward<F>(body)).code;
  }
  // Runs `body` and returns the Halt that ended it; code -1 when it returned.
  template <typename F>
  pc::HaltException haltEnd(F&& body) {
    try {
      body();
    } catch (pc::HaltException& e) {
      return std::move(e);
    }
    pc::HaltException returned;
    returned.code = -1;
    return returned;
  }

 private:
  pc::Computer* machine_ = nullptr;
};

}  // namespace testing_support
