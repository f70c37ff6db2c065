#pragma once
// What the CD drive is, apart from how it is spoken to: the tray and its
// travel, the CD in it with its track list, and playback. The controller's
// protocol (cd_drive.h) changes it through the operations below and formats
// its answers from what it reports; the mechanism takes and lays CDs here.
//
// Playback keeps no periodic events: the position on the disc is computed
// from the clock whenever someone asks, so an idle machine really is idle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "platform/time/time.h"
#include "sim/event.h"
#include "sim/state_json.h"

namespace sim {

class DriveState {
 public:
  enum class Tray : uint8_t { Closed, Opening, Open, Closing };

  static constexpr int kDiscCount = 12;
  // The tray's travel either way.
  static constexpr pc::Time kTrayTravel = pc::Milliseconds(1000);

  // Running times in seconds of the tracks of CD n (1..12), track 1 first;
  // empty for any other n. CD n has 8 + n tracks.
  static std::vector<int> TrackSeconds(int disc);

  struct Position {
    int track;
    pc::Time offset;  // into the track
    bool playing;
  };

  // `loaded`: the CD in the drive at start. Without a clock the drive lives
  // at time 0.
  explicit DriveState(std::optional<uint8_t> loaded = std::nullopt, const pc::Clock* clock = nullptr);

  void setClock(const pc::Clock* clock) { clock_ = clock; }
  // A line per notable event (tray, disc, playback); off when empty.
  void setLog(EventLog log) { log_ = std::move(log); }

  // Start state: the loaded CD in the drive (tray closed, stopped at track
  // 1), or an empty drive with the tray closed.
  void reset();

  // ---- Changes, at machine time t. Each returns false when it does nothing.
  // Playback brought up to t: a disc played to its end has stopped.
  void settle(pc::Time t);
  // Stops and starts the tray moving out; false when it is open already.
  bool openTray(pc::Time t);
  // Starts the tray moving in; false when it is closed already.
  bool closeTray(pc::Time t);
  // Plays from the current track (going on if playing); false without a CD in the drive.
  bool play(pc::Time t);
  // Stops at the current track.
  void stop();
  // One track on (stopping at the last) or back (track 1 restarts); false
  // without a CD in the drive.
  bool next(pc::Time t);
  bool previous(pc::Time t);
  // When the moving tray arrives; kNever while it stands.
  pc::Time trayDue() const { return trayDone_; }
  // The tray has arrived: open and stopped, or closed at track 1 of its CD.
  void finishTray();

  // ---- For the mechanism
  // Only while the tray is fully open: the CD it held, now gone from it.
  std::optional<int> takeDisc();
  // Only while the tray is fully open and empty, and for n in 1..12.
  bool putDisc(int n);

  // ---- What it is
  Tray tray() const { return tray_; }
  bool trayOpen() const { return tray_ == Tray::Open; }
  // The CD in the tray, whether the tray is open or closed.
  std::optional<int> disc() const { return disc_; }
  // A CD in the drive with the tray closed: one that can play.
  bool inDrive() const { return tray_ == Tray::Closed && disc_.has_value(); }
  const std::vector<int>& tracks() const { return tracks_; }
  int trackCount() const { return static_cast<int>(tracks_.size()); }
  // The track commands act on, as of the last change or settle().
  int currentTrack() const { return track_; }
  bool playingNow() const { return playing_; }
  Position positionAt(pc::Time t) const;
  // At the clock's time: playing, the current track (0 when no CD is in the
  // drive) and the seconds played of it (0 while stopped).
  bool playing() const;
  int track() const;
  int trackSeconds() const;

  // Appends "drive":{"tray":"closed","disc":5,"playing":true,"track":3}
  // (disc and track null when there is none).
  Json stateJson() const;

 private:
  pc::Time now() const { return clock_ ? clock_->now() : 0; }
  void setDisc(std::optional<int> n);
  // Starts the tray on its way to `to` unless it stands there.
  bool moveTray(Tray to, Tray moving, const char* what, pc::Time t);
  void log(const Event& event) const;

  std::optional<uint8_t> loaded_;
  const pc::Clock* clock_;
  EventLog log_;

  Tray tray_ = Tray::Closed;
  pc::Time trayDone_ = pc::kNever;
  std::optional<int> disc_;
  std::vector<int> tracks_;  // of the CD in the tray
  int track_ = 0;            // 1..count with a CD in the drive
  bool playing_ = false;
  pc::Time trackStart_ = 0;  // machine time of offset 0 of track_ while playing
};

}  // namespace sim
