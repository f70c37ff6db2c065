#include "sim/cd_drive.h"

#include <algorithm>
#include <cstdio>

#include "platform/backplane.h"

namespace sim {

namespace {

constexpr uint8_t kCr = 0x0D;

constexpr uint8_t kCmdStatus = 'S';
constexpr uint8_t kCmdOpen = 'O';
constexpr uint8_t kCmdClose = 'C';
constexpr uint8_t kCmdPlay = 'P';
constexpr uint8_t kCmdStop = 'Q';
constexpr uint8_t kCmdNext = '+';
constexpr uint8_t kCmdPrevious = '-';
constexpr uint8_t kCmdTime = 'T';
constexpr uint8_t kCmdTracks = 'A';

bool IsCommand(uint8_t b) {
  switch (b) {
    case kCmdStatus:
    case kCmdOpen:
    case kCmdClose:
    case kCmdPlay:
    case kCmdStop:
    case kCmdNext:
    case kCmdPrevious:
    case kCmdTime:
    case kCmdTracks:
      return true;
    default:
      return false;
  }
}

// Status line flags sit in columns 7 to 10 behind this prefix.
constexpr char kStatusPrefix[] = "Stat: ";
static_assert(sizeof kStatusPrefix - 1 == 6);

std::string Printf(const char* fmt, int a, int b = 0, int c = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// "  1   4  05": number in columns 1-3, minutes 5-7, seconds 9-11.
std::string TrackLine(int number, int seconds) {
  return Printf("%3d %3d  %02d", number, seconds / 60, seconds % 60);
}

}  // namespace

std::vector<int> CdDrive::TrackSeconds(int disc) {
  std::vector<int> out;
  if (disc < 1 || disc > kDiscCount) return out;
  const int count = 8 + disc;
  for (int t = 1; t <= count; ++t) {
    // 2:30 to 7:00, scattered but fixed, so each CD has its own list.
    out.push_back(150 + (disc * 97 + t * 61 + disc * t * 13) % 271);
  }
  return out;
}

CdDrive::CdDrive(const SimConfig& config, const pc::Clock* clock) : config_(config), clock_(clock) {
  reset();
}

void CdDrive::plugInto(pc::Backplane& machine, int com) {
  clock_ = &machine.clock();
  machine.attachLine(com, this);
  machine.attachDevice(this);
}

void CdDrive::reset() {
  tray_ = Tray::Closed;
  trayDone_ = pc::kNever;
  playing_ = false;
  trackStart_ = 0;
  waiting_.clear();
  current_.reset();
  commandDue_ = pc::kNever;
  out_.clear();
  nextByte_ = pc::kNever;
  std::optional<int> start;
  if (config_.loaded && *config_.loaded >= 1 && *config_.loaded <= kDiscCount) start = *config_.loaded;
  setDisc(start);
  track_ = disc_ ? 1 : 0;
}

void CdDrive::setDisc(std::optional<int> n) {
  disc_ = n;
  tracks_ = n ? TrackSeconds(*n) : std::vector<int>{};
}

// ---- Line ------------------------------------------------------------------

void CdDrive::transmit(uint8_t byte, const pc::LineFormat& format) {
  if (format != Format()) {
    // A framing error on the controller's side: whatever arrived is no command.
    const uint8_t damaged = pc::DamageByte(byte, format, Format());
    log(Printf("framing error, byte 0x%02X received as 0x%02X", byte, damaged));
    return;
  }
  if (config_.driveSilent) return;
  if (!IsCommand(byte)) return;
  if (waiting_.size() >= kCommandQueue) {
    log(Printf("command queue full, '%c' lost", byte));
    return;
  }
  waiting_.push_back(byte);
  startNext(now());
}

bool CdDrive::setModemLines(bool dtr, bool rts) {
  // The controller ignores the handshake lines but the wire carries them.
  (void)dtr;
  (void)rts;
  return true;
}

// ---- Events ----------------------------------------------------------------

pc::Time CdDrive::nextEventTime() const {
  pc::Time t = std::min(commandDue_, trayDone_);
  if (!out_.empty()) t = std::min(t, nextByte_);
  return t;
}

void CdDrive::runEvent(pc::Time now) {
  if (!out_.empty() && nextByte_ <= now) {
    const uint8_t b = out_.front();
    out_.pop_front();
    if (uart_) uart_->receive(b, Format());
    if (out_.empty()) {
      nextByte_ = pc::kNever;
      current_.reset();
      startNext(now);
    } else {
      nextByte_ = now + Format().charTime();
    }
    return;
  }
  if (commandDue_ <= now) {
    commandDue_ = pc::kNever;
    execute(*current_, now);
    return;
  }
  if (trayDone_ <= now) {
    trayDone_ = pc::kNever;
    finishTray(now);
  }
}

void CdDrive::startNext(pc::Time t) {
  if (current_ || waiting_.empty()) return;
  current_ = waiting_.front();
  waiting_.pop_front();
  commandDue_ = t + kCommandTime;
}

void CdDrive::answer(const std::vector<std::string>& lines, pc::Time t) {
  for (const std::string& line : lines) {
    out_.insert(out_.end(), line.begin(), line.end());
    out_.push_back(kCr);
  }
  nextByte_ = t + Format().charTime();
}

// ---- Playback --------------------------------------------------------------

CdDrive::Position CdDrive::positionAt(pc::Time t) const {
  if (!playing_ || !inDrive()) return {track_, 0, false};
  pc::Time offset = std::max<pc::Time>(0, t - trackStart_);
  int track = track_;
  while (offset >= pc::Seconds(tracks_[track - 1])) {
    offset -= pc::Seconds(tracks_[track - 1]);
    if (++track > trackCount()) return {1, 0, false};  // end of the disc
  }
  return {track, offset, true};
}

void CdDrive::settle(pc::Time t) {
  const Position p = positionAt(t);
  if (playing_ && !p.playing) log("end of disc, stopped");
  track_ = p.track;
  playing_ = p.playing;
  trackStart_ = t - p.offset;
}

void CdDrive::stopAt(int track) {
  playing_ = false;
  track_ = track;
}

bool CdDrive::playing() const { return positionAt(now()).playing; }

int CdDrive::track() const { return inDrive() ? positionAt(now()).track : 0; }

int CdDrive::trackSeconds() const {
  return static_cast<int>(positionAt(now()).offset / pc::Seconds(1));
}

// ---- Commands --------------------------------------------------------------

std::string CdDrive::refusal() const {
  if (tray_ != Tray::Closed) return "Fehler: Schublade offen";
  return "Fehler: keine CD";
}

void CdDrive::execute(uint8_t command, pc::Time t) {
  settle(t);
  log(Printf("command '%c'", command));
  switch (command) {
    case kCmdStatus:
      answer({statusLine()}, t);
      return;
    case kCmdOpen:
      playing_ = false;
      if (tray_ == Tray::Open) {
        answer({"Schublade offen"}, t);
        return;
      }
      tray_ = Tray::Opening;
      trayDone_ = t + kTrayTravel;
      log("tray opening");
      return;
    case kCmdClose:
      if (tray_ == Tray::Closed) {
        answer({disc_ ? "Schublade zu, CD erkannt" : "Schublade zu, keine CD"}, t);
        return;
      }
      tray_ = Tray::Closing;
      trayDone_ = t + kTrayTravel;
      log("tray closing");
      return;
    case kCmdPlay:
      if (!inDrive()) {
        answer({refusal()}, t);
        return;
      }
      if (!playing_) {
        playing_ = true;
        trackStart_ = t;
      }
      log(Printf("playing track %d", track_));
      answer({Printf("Wiedergabe Titel %02d", track_)}, t);
      return;
    case kCmdStop:
      if (inDrive()) stopAt(track_);
      answer({"Stop"}, t);
      return;
    case kCmdNext:
    case kCmdPrevious:
      if (!inDrive()) {
        answer({refusal()}, t);
        return;
      }
      // Forward stops at the last track; back from track 1 restarts track 1.
      if (command == kCmdNext && track_ < trackCount()) {
        ++track_;
        trackStart_ = t;
      } else if (command == kCmdPrevious) {
        track_ = std::max(1, track_ - 1);
        trackStart_ = t;
      }
      answer({Printf("Titel %02d", track_)}, t);
      return;
    case kCmdTime:
      answer(timeLines(t), t);
      return;
    case kCmdTracks:
      answer(trackLines(), t);
      return;
    default:
      return;
  }
}

void CdDrive::finishTray(pc::Time t) {
  if (tray_ == Tray::Opening) {
    tray_ = Tray::Open;
    stopAt(0);
    log("tray open");
    answer({"Schublade offen"}, t);
  } else if (tray_ == Tray::Closing) {
    tray_ = Tray::Closed;
    stopAt(disc_ ? 1 : 0);
    log(disc_ ? Printf("tray closed, CD %d in the drive", *disc_) : std::string("tray closed, no CD"));
    answer({disc_ ? "Schublade zu, CD erkannt" : "Schublade zu, keine CD"}, t);
  }
}

std::string CdDrive::statusLine() const {
  std::string line = kStatusPrefix;
  line += tray_ == Tray::Open ? 'O' : '-';
  line += inDrive() ? 'I' : '-';
  line += inDrive() ? 'A' : '-';  // every CD of the machine is an audio CD
  line += playing_ ? 'P' : '-';
  return line;
}

std::vector<std::string> CdDrive::timeLines(pc::Time t) const {
  const Position p = positionAt(t);
  const bool loaded = inDrive();
  const int seconds = static_cast<int>(p.offset / pc::Seconds(1));
  return {
      "Laufzeit",
      Printf("Titel  : %02d", loaded ? p.track : 0),  // columns 9-11
      Printf("Index  : %02d", loaded ? 1 : 0),        // columns 9-11
      Printf("Min  : %02d", seconds / 60),            // columns 7-9
      Printf("Sek  : %02d", seconds % 60),            // columns 7-9
  };
}

std::vector<std::string> CdDrive::trackLines() const {
  std::vector<std::string> lines;
  if (!inDrive()) {
    lines.push_back("Keine CD");
  } else {
    int total = 0;
    for (int s : tracks_) total += s;
    lines.push_back(Printf("Inhalt: %d Titel, %d:%02d", trackCount(), total / 60, total % 60));
  }
  lines.push_back(" Nr Min Sek");
  if (inDrive()) {
    for (int n = 1; n <= trackCount(); ++n) lines.push_back(TrackLine(n, tracks_[n - 1]));
  }
  lines.push_back("Ende");
  return lines;
}

// ---- Mechanism -------------------------------------------------------------

std::optional<int> CdDrive::takeDisc() {
  if (tray_ != Tray::Open || !disc_) return std::nullopt;
  const std::optional<int> n = disc_;
  setDisc(std::nullopt);
  log(Printf("CD %d taken from the tray", *n));
  return n;
}

bool CdDrive::putDisc(int n) {
  if (tray_ != Tray::Open || disc_ || n < 1 || n > kDiscCount) return false;
  setDisc(n);
  log(Printf("CD %d laid into the tray", n));
  return true;
}

// ---- State -----------------------------------------------------------------

void CdDrive::appendStateJson(std::string& out) const {
  static constexpr const char* kTrayNames[] = {"closed", "opening", "open", "closing"};
  const Position p = positionAt(now());
  out += "\"drive\":{\"tray\":\"";
  out += kTrayNames[static_cast<int>(tray_)];
  out += "\",\"disc\":";
  out += disc_ ? std::to_string(*disc_) : "null";
  out += ",\"playing\":";
  out += p.playing ? "true" : "false";
  out += ",\"track\":";
  out += inDrive() ? std::to_string(p.track) : "null";
  out += '}';
}

void CdDrive::log(const std::string& text) const {
  if (log_) log_("CD drive: " + text);
}

}  // namespace sim
