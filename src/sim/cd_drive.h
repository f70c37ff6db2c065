#pragma once
// The CD drive controller on COM2 (38400 8N1): one command letter in,
// CR-terminated text lines out, after the time the drive needs.
//
// Playback keeps no periodic events: the position on the disc is computed
// from the clock whenever someone asks, so an idle machine really is idle.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/line.h"
#include "platform/time.h"
#include "sim/sim_config.h"

namespace pc {
class Backplane;
}

namespace sim {

class CdDrive : public pc::LineBackend, public pc::Device {
 public:
  enum class Tray : uint8_t { Closed, Opening, Open, Closing };

  static constexpr int kDiscCount = 12;
  // Decoding a command letter and preparing the answer.
  static constexpr pc::Time kCommandTime = pc::Milliseconds(3);
  // The tray's travel either way; the answer comes when it has arrived.
  static constexpr pc::Time kTrayTravel = pc::Milliseconds(1000);
  // Commands received while one is being answered wait in this many places.
  static constexpr size_t kCommandQueue = 16;

  static pc::LineFormat Format() { return pc::LineFormat::Make(38400); }

  // Running times in seconds of the tracks of CD n (1..12), track 1 first;
  // empty for any other n. CD n has 8 + n tracks.
  static std::vector<int> TrackSeconds(int disc);

  // Without a clock the drive lives at time 0; set one before use.
  explicit CdDrive(const SimConfig& config = {}, const pc::Clock* clock = nullptr);

  void setClock(const pc::Clock* clock) { clock_ = clock; }
  // Sets the clock, attaches to COM `com` and to the PC's device list.
  void plugInto(pc::Backplane& machine, int com = 2);

  // Start state: the CD of `loaded` in the drive (tray closed, stopped), or
  // an empty drive with the tray closed; nothing pending on the line.
  void reset();

  // pc::LineBackend
  void transmit(uint8_t byte, const pc::LineFormat& format) override;
  bool setModemLines(bool dtr, bool rts) override;

  // pc::Device
  pc::Time nextEventTime() const override;
  void runEvent(pc::Time now) override;

  // For the mechanism and the state dump.
  Tray tray() const { return tray_; }
  bool trayOpen() const { return tray_ == Tray::Open; }
  // The CD in the tray, whether the tray is open or closed.
  std::optional<int> disc() const { return disc_; }
  // Only while the tray is fully open: the CD it held, now gone from it.
  std::optional<int> takeDisc();
  // Only while the tray is fully open and empty, and for n in 1..12.
  bool putDisc(int n);
  bool playing() const;
  // Current track, 0 when no CD is in the drive (tray open or empty).
  int track() const;
  // Seconds played of the current track (0 while stopped).
  int trackSeconds() const;

  // A line per notable event (commands, tray, disc, end of disc); off when empty.
  void setLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  // Appends "drive":{"tray":"closed","disc":5,"playing":true,"track":3}
  // (disc and track null when there is none).
  void appendStateJson(std::string& out) const;

 private:
  struct Position {
    int track;
    pc::Time offset;  // into the track
    bool playing;
  };

  pc::Time now() const { return clock_ ? clock_->now() : 0; }
  bool inDrive() const { return tray_ == Tray::Closed && disc_.has_value(); }
  int trackCount() const { return static_cast<int>(tracks_.size()); }
  Position positionAt(pc::Time t) const;
  void settle(pc::Time t);
  void setDisc(std::optional<int> n);
  void stopAt(int track);
  void startNext(pc::Time t);
  void execute(uint8_t command, pc::Time t);
  void finishTray(pc::Time t);
  void answer(const std::vector<std::string>& lines, pc::Time t);
  std::string statusLine() const;
  std::vector<std::string> timeLines(pc::Time t) const;
  std::vector<std::string> trackLines() const;
  std::string refusal() const;
  void log(const std::string& text) const;

  SimConfig config_;
  const pc::Clock* clock_;
  std::function<void(const std::string&)> log_;

  Tray tray_ = Tray::Closed;
  pc::Time trayDone_ = pc::kNever;
  std::optional<int> disc_;
  std::vector<int> tracks_;  // of the CD in the tray
  int track_ = 0;            // 1..count with a CD in the drive
  bool playing_ = false;
  pc::Time trackStart_ = 0;  // machine time of offset 0 of track_ while playing

  std::deque<uint8_t> waiting_;
  std::optional<uint8_t> current_;  // the command being answered
  pc::Time commandDue_ = pc::kNever;
  std::deque<uint8_t> out_;
  pc::Time nextByte_ = pc::kNever;  // stop bit of out_.front()
};

}  // namespace sim
