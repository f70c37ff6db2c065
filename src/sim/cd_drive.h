#pragma once
// The CD drive controller on COM2 (38400 8N1): one command letter in,
// CR-terminated text lines out, after the time the drive needs. This is the
// controller's protocol: it queues the letters, changes the drive's state
// (drive_state.h) and formats the answer from it.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/lines/paced_tx.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"
#include "sim/drive_state.h"
#include "sim/event.h"
#include "sim/sim_config.h"

namespace pc {
class Backplane;
}

namespace sim {

class CdDrive : public pc::LineBackend, public pc::Device {
 public:
  // Decoding a command letter and preparing the answer.
  static constexpr pc::Time kCommandTime = pc::Milliseconds(3);
  // Commands received while one is being answered wait in this many places.
  static constexpr size_t kCommandQueue = 16;

  static pc::LineFormat Format() { return pc::LineFormat::Make(38400); }

  // Without a clock the drive lives at time 0; set one before use.
  explicit CdDrive(const SimConfig& config = {}, const pc::Clock* clock = nullptr);
  CdDrive(const CdDrive&) = delete;
  CdDrive& operator=(const CdDrive&) = delete;

  void setClock(const pc::Clock* clock);
  // Sets the clock, attaches to COM `com` and to the PC's device list.
  void plugInto(pc::Backplane& machine, int com = 2);

  // Start state: the drive's (see DriveState::reset), nothing pending on the line.
  void reset();

  // pc::LineBackend
  void transmit(uint8_t byte, const pc::LineFormat& format) override;
  bool setModemLines(bool dtr, bool rts) override;
  std::vector<uint8_t> backToBack() const override { return out_.backToBack(); }

  // pc::Device
  pc::Time nextEventTime() const override;
  void runEvent(pc::Time now) override;

  // The tray, the CD and playback, for the mechanism, the view and the state dump.
  DriveState& state() { return state_; }
  const DriveState& state() const { return state_; }
  // The controller answers no command from now on (or again); what it holds
  // already it carries out.
  void setSilent(bool silent) { config_.driveSilent = silent; }
  bool silent() const { return config_.driveSilent; }

  // A line per notable event (commands, tray, disc, end of disc); off when empty.
  void setLog(EventLog log);

 private:
  pc::Time now() const { return clock_ ? clock_->now() : 0; }
  void startNext(pc::Time t);
  void execute(uint8_t command, pc::Time t);
  void answer(const std::vector<std::string>& lines, pc::Time t);
  std::string statusLine() const;
  std::string trayClosedLine() const;
  std::vector<std::string> timeLines(pc::Time t) const;
  std::vector<std::string> trackLines() const;
  std::string refusal() const;
  void log(const std::string& text) const;

  SimConfig config_;
  const pc::Clock* clock_;
  EventLog log_;
  DriveState state_;

  std::deque<uint8_t> waiting_;
  std::optional<uint8_t> current_;  // the command being answered
  pc::Time commandDue_ = pc::kNever;
  pc::PacedTx out_{Format().charTime()};
};

}  // namespace sim
