#pragma once
// While the program waits more than a second for a module's reply or the CD
// drive's answer, the terminal's title says what for and how long
// ("Sonaria: Teller MotorForward 40000 - 4.2 s"), and is cleared when the
// answer comes. Worked out from what crosses the lines, below the system
// code: the frame or letter that went out and the silence since.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"

class WaitStatus : public pc::Device {
 public:
  // `show` sets the title; an empty text clears it.
  using Show = std::function<void(const std::string& title)>;
  // What more there is to say of a frame's wait, e.g. where the axis stands
  // now ("Position 16800"); empty for nothing.
  using Progress = std::function<std::string(const std::vector<uint8_t>& frame)>;
  static constexpr pc::Time kAfter = pc::Milliseconds(1000);
  static constexpr pc::Time kEvery = pc::Milliseconds(100);

  explicit WaitStatus(Show show, Progress progress = nullptr);
  // The taps for COM1 (module bus) and COM2 (CD drive).
  pc::LineTap& line(int com) { return com == 1 ? bus_ : drive_; }

  pc::Time nextEventTime() const override { return next_; }
  void runEvent(pc::Time now) override;

 private:
  class Tap : public pc::LineTap {
   public:
    Tap(WaitStatus& status, bool bus) : status_(status), bus_(bus) {}
    void sent(uint8_t byte, pc::Time at) override;
    void received(uint8_t, pc::Time) override { status_.answered(); }
    void modemLines(bool, bool, pc::Time) override {}
    void formatChanged(const pc::LineFormat&, pc::Time) override {}
    void gone(const std::string&, pc::Time) override { status_.answered(); }
    void back(const std::string&, pc::Time) override {}

   private:
    WaitStatus& status_;
    bool bus_;
    std::vector<uint8_t> frame_;
  };

  void waitFor(std::string what, pc::Time since, std::vector<uint8_t> frame = {});
  void answered();

  Show show_;
  Progress progress_;
  std::vector<uint8_t> frame_;  // the frame waited for; empty for a CD letter
  Tap bus_{*this, true}, drive_{*this, false};
  std::string what_;
  pc::Time since_ = 0;
  pc::Time next_ = pc::kNever;
  bool shown_ = false;
};

// The frame's meaning as the title gives it: "Teller MotorForward 40000".
std::string WaitingFor(const std::vector<uint8_t>& frame);
// The title while waiting `waited` for `what`: "Sonaria: ... - 4.2 s",
// and ", " and `more` when there is more to say.
std::string WaitTitle(const std::string& what, pc::Time waited, const std::string& more = "");
