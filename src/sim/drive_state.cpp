/*
 * Keeps the drive as a few stored facts: where the tray is, which CD lies in it, which track is
 * current and when that track began. Nothing ticks during playback: positionAt works out the
 * position from trackStart_ and the track lengths, and settle writes the result back. settle
 * therefore has to run before next, previous or currentTrack rely on the stored track. A moving
 * tray arrives only when finishTray is called, which does not check the time itself.
 */
#include "sim/drive_state.h"

#include <algorithm>

namespace sim {

std::vector<int> DriveState::TrackSeconds(int disc) {
  std::vector<int> out;
  if (disc < 1 || disc > kDiscCount) return out;
  const int count = 8 + disc;
  for (int t = 1; t <= count; ++t) {
    // 2:30 to 7:00, scattered but fixed, so each CD has its own list.
    out.push_back(150 + (disc * 97 + t * 61 + disc * t * 13) % 271);
  }
  return out;
}

DriveState::DriveState(std::optional<uint8_t> loaded, const pc::Clock* clock) : loaded_(loaded), clock_(clock) {
  reset();
}

void DriveState::reset() {
  tray_ = Tray::Closed;
  trayDone_ = pc::kNever;
  playing_ = false;
  trackStart_ = 0;
  // loaded_ keeps its value, so a reset brings the starting CD back even after it was taken away.
  // A number outside 1..12 gives an empty drive.
  std::optional<int> start;
  if (loaded_ && *loaded_ >= 1 && *loaded_ <= kDiscCount) start = *loaded_;
  setDisc(start);
  track_ = disc_ ? 1 : 0;
}

void DriveState::setDisc(std::optional<int> n) {
  disc_ = n;
  tracks_ = n ? TrackSeconds(*n) : std::vector<int>{};
}

// ---- Playback --------------------------------------------------------------

DriveState::Position DriveState::positionAt(pc::Time t) const {
  if (!playing_ || !inDrive()) return {track_, 0, false};
  pc::Time offset = std::max<pc::Time>(0, t - trackStart_);
  int track = track_;
  // CD 1 begins with tracks of 321 s and 395 s, so 400 s after the start of track 1 this gives
  // track 2 at 79 s. Running past the last track gives track 1, stopped.
  while (offset >= pc::Seconds(tracks_[static_cast<size_t>(track - 1)])) {
    offset -= pc::Seconds(tracks_[static_cast<size_t>(track - 1)]);
    if (++track > trackCount()) return {1, 0, false};  // end of the disc
  }
  return {track, offset, true};
}

void DriveState::settle(pc::Time t) {
  const Position p = positionAt(t);
  if (playing_ && !p.playing) log("end of disc, stopped");
  track_ = p.track;
  playing_ = p.playing;
  // Moves the start along with the track so that the position stays the same: in the example
  // above, track 2 gets a start 321 s after that of track 1. Unsettled, next() would step from
  // track 1 and land on 2 instead of 3.
  trackStart_ = t - p.offset;
}

bool DriveState::playing() const { return positionAt(now()).playing; }

int DriveState::track() const { return inDrive() ? positionAt(now()).track : 0; }

int DriveState::trackSeconds() const { return static_cast<int>(positionAt(now()).offset / pc::Seconds(1)); }

// ---- Changes -----------------------------------------------------------------

bool DriveState::openTray(pc::Time t) {
  playing_ = false;
  return moveTray(Tray::Open, Tray::Opening, "tray opening", t);
}

bool DriveState::closeTray(pc::Time t) { return moveTray(Tray::Closed, Tray::Closing, "tray closing", t); }

bool DriveState::moveTray(Tray to, Tray moving, const char* what, pc::Time t) {
  if (tray_ == to) return false;
  // From here on inDrive() is false, so play, next and previous refuse during the travel. A tray
  // turned round halfway gets the full travel time again.
  tray_ = moving;
  trayDone_ = t + kTrayTravel;
  log(what);
  return true;
}

bool DriveState::play(pc::Time t) {
  if (!inDrive()) return false;
  // Stopping keeps the track but not the offset, so a stopped CD begins its track anew, while a
  // playing one keeps trackStart_ and runs on.
  if (!playing_) {
    playing_ = true;
    trackStart_ = t;
  }
  log("playing track " + std::to_string(track_));
  return true;
}

void DriveState::stop() {
  if (inDrive()) playing_ = false;
}

bool DriveState::next(pc::Time t) {
  if (!inDrive()) return false;
  // On the last track nothing changes and playback runs on, yet the result is true, since false
  // stands for no CD in the drive.
  if (track_ < trackCount()) {
    ++track_;
    trackStart_ = t;
  }
  return true;
}

bool DriveState::previous(pc::Time t) {
  if (!inDrive()) return false;
  track_ = std::max(1, track_ - 1);
  trackStart_ = t;
  return true;
}

void DriveState::finishTray() {
  trayDone_ = pc::kNever;
  if (tray_ == Tray::Opening) {
    tray_ = Tray::Open;
    playing_ = false;
    track_ = 0;
    log("tray open");
  } else if (tray_ == Tray::Closing) {
    tray_ = Tray::Closed;
    playing_ = false;
    track_ = disc_ ? 1 : 0;
    log(disc_ ? "tray closed, CD " + std::to_string(*disc_) + " in the drive" : std::string("tray closed, no CD"));
  }
}

// ---- Mechanism -------------------------------------------------------------

std::optional<int> DriveState::takeDisc() {
  if (tray_ != Tray::Open || !disc_) return std::nullopt;
  const std::optional<int> n = disc_;
  setDisc(std::nullopt);
  log(Event::CdMoved(*n, "CD " + std::to_string(*n) + " taken from the tray"));
  return n;
}

bool DriveState::putDisc(int n) {
  if (tray_ != Tray::Open || disc_ || n < 1 || n > kDiscCount) return false;
  setDisc(n);
  log(Event::CdMoved(n, "CD " + std::to_string(n) + " laid into the tray"));
  return true;
}

// ---- State -----------------------------------------------------------------

Json DriveState::stateJson() const {
  // Indexed by the value of Tray, so the order has to follow the enum.
  static constexpr const char* kTrayNames[] = {"closed", "opening", "open", "closing"};
  const Position p = positionAt(now());
  return {{"tray", kTrayNames[static_cast<int>(tray_)]},
          {"disc", CdJson(disc_)},
          {"playing", p.playing},
          {"track", inDrive() ? Json(p.track) : Json(nullptr)}};
}

void DriveState::log(const Event& event) const {
  if (log_) log_(event);
}

}  // namespace sim
