#pragma once
// A fresh emulated PC in fast mode whose Halt throws instead of ending the
// test process.
#include <gtest/gtest.h>

#include "platform/pc.h"

namespace testing_support {

class PcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::SetFinalAction(pc::ThrowOnHalt);
    machine_ = &pc::Boot();
  }
  pc::Machine& machine() { return *machine_; }
  pc::Time now() const { return machine_->now(); }

  // Runs `body` and returns the exit code it halted with, or -1 when it returned.
  template <typename F>
  int haltCode(F&& body) {
    try {
      body();
    } catch (const pc::HaltException& e) {
      return e.code;
    }
    return -1;
  }

 private:
  pc::Machine* machine_ = nullptr;
};

}  // namespace testing_support
