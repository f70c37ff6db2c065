/*
 * Simulates the controller's end of the serial line: letters arrive through transmit, wait in a
 * queue and are carried out one at a time against the drive state. Time passes through runEvent,
 * which per call sends one due output byte, executes a due command or finishes the tray's travel.
 * A command occupies current_ from startNext until its last answer byte has left, and then the
 * next letter starts. So a command has to end in an answer, given at once or when the tray
 * arrives, or the queue stands still.
 */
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

// Letters not listed here are dropped in transmit before they reach the queue. One listed here but
// not handled in execute would give no answer and keep current_ occupied, so both switches have to
// change together.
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
    case kCmdTracks: return true;
    default: return false;
  }
}

// Status line flags sit in columns 7 to 10 behind this prefix.
constexpr char kStatusPrefix[] = "Stat: ";
// sizeof counts the terminating NUL, hence the - 1.
static_assert(sizeof kStatusPrefix - 1 == 6);

std::string Printf(const char* fmt, int a, int b = 0, int c = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// "  1   4  05": number in columns 1-3, minutes 5-7, seconds 9-11.
std::string TrackLine(int number, int seconds) { return Printf("%3d %3d  %02d", number, seconds / 60, seconds % 60); }

}  // namespace

CdDrive::CdDrive(const SimConfig& config, const pc::Clock* clock)
    : config_(config), clock_(clock), state_(config.loaded, clock) {
  // Its events change only here and in runEvent (the mechanism moves discs,
  // not the tray): the clock need not ask on every advance.
  reportsNextEventMoves();
  reset();
}

void CdDrive::setClock(const pc::Clock* clock) {
  clock_ = clock;
  state_.setClock(clock);
}

void CdDrive::plugInto(pc::Backplane& machine, int com) {
  setClock(&machine.clock());
  machine.attachLine(com, this);
  machine.attachDevice(this);
}

// The silent setting, the clock and the log survive a reset; queued letters, a command in progress
// and unsent answer bytes do not.
void CdDrive::reset() {
  nextEventMoved();
  state_.reset();
  waiting_.clear();
  current_.reset();
  commandDue_ = pc::kNever;
  out_.clear();
}

void CdDrive::setLog(EventLog log) {
  // retold replaces only the text, so the event's kind and facts, such as the CD number, still
  // reach the log.
  if (log)
    log_ = [log = std::move(log)](const Event& e) { log(e.retold("CD drive: " + e.text)); };
  else
    log_ = nullptr;
  state_.setLog(log_);
}

// ---- Line ------------------------------------------------------------------

void CdDrive::transmit(uint8_t byte, const pc::LineFormat& format) {
  nextEventMoved();
  if (format != Format()) {
    // A framing error on the controller's side: whatever arrived is no command.
    const uint8_t damaged = pc::DamageByte(byte, format, Format());
    log(Printf("framing error, byte 0x%02X received as 0x%02X", byte, damaged));
    return;
  }
  if (config_.driveSilent) return;
  if (!IsCommand(byte)) return;
  // The command in progress sits in current_, not in waiting_, so 16 letters can wait behind it
  // before one is lost.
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

pc::Time CdDrive::nextEventTime() const { return std::min({commandDue_, state_.trayDue(), out_.due()}); }

void CdDrive::runEvent(pc::Time now) {
  if (out_.due() <= now) {
    const uint8_t b = out_.pop(now);
    if (uart_) uart_->receive(b, Format());
    // An empty out_ marks the end of the answer, which works because answer() pushes all its lines
    // in one go.
    if (out_.empty()) {
      current_.reset();
      startNext(now);
    }
    return;
  }
  if (commandDue_ <= now) {
    commandDue_ = pc::kNever;
    // current_ holds a value here because startNext sets it together with commandDue_.
    execute(*current_, now);
    return;
  }
  if (state_.trayDue() <= now) {
    state_.finishTray();
    answer({state_.trayOpen() ? "Schublade offen" : trayClosedLine()}, now);
  }
}

void CdDrive::startNext(pc::Time t) {
  // Does nothing while a command is in progress, so transmit can call it for every accepted
  // letter.
  if (current_ || waiting_.empty()) return;
  current_ = waiting_.front();
  waiting_.pop_front();
  commandDue_ = t + kCommandTime;
}

void CdDrive::answer(const std::vector<std::string>& lines, pc::Time t) {
  const pc::Time first = t + Format().charTime();
  for (const std::string& line : lines) {
    for (char c : line) out_.push(static_cast<uint8_t>(c), first);
    out_.push(kCr, first);
  }
}

// ---- Commands --------------------------------------------------------------

std::string CdDrive::refusal() const {
  // Asked after play, next or previous failed, so a closed tray here means there is no CD. A tray
  // still travelling counts as open.
  if (state_.tray() != DriveState::Tray::Closed) return "Fehler: Schublade offen";
  return "Fehler: keine CD";
}

std::string CdDrive::trayClosedLine() const {
  return state_.disc() ? "Schublade zu, CD erkannt" : "Schublade zu, keine CD";
}

void CdDrive::execute(uint8_t command, pc::Time t) {
  // A disc may have run out since the last command; settling first makes currentTrack() and
  // playingNow() below right for time t.
  state_.settle(t);
  if (log_) log(Printf("command '%c'", command));
  switch (command) {
    case kCmdStatus: return answer({statusLine()}, t);
    case kCmdOpen:
      // False means the tray already stands open. No arrival will follow to trigger the answer, so
      // it is given now; closing works the same way.
      if (!state_.openTray(t)) answer({"Schublade offen"}, t);
      return;  // else the tray answers when it has arrived
    case kCmdClose:
      if (!state_.closeTray(t)) answer({trayClosedLine()}, t);
      return;
    case kCmdPlay:
      if (!state_.play(t)) return answer({refusal()}, t);
      return answer({Printf("Wiedergabe Titel %02d", state_.currentTrack())}, t);
    case kCmdStop: state_.stop(); return answer({"Stop"}, t);
    case kCmdNext:
    case kCmdPrevious:
      if (!(command == kCmdNext ? state_.next(t) : state_.previous(t))) return answer({refusal()}, t);
      return answer({Printf("Titel %02d", state_.currentTrack())}, t);
    case kCmdTime: return answer(timeLines(t), t);
    case kCmdTracks: return answer(trackLines(), t);
    default: return;
  }
}

// A playing CD gives "Stat: -IAP", an open tray "Stat: O---" even with a CD lying in it.
std::string CdDrive::statusLine() const {
  const bool in = state_.inDrive();
  std::string line = kStatusPrefix;
  line += state_.trayOpen() ? 'O' : '-';
  line += in ? 'I' : '-';
  line += in ? 'A' : '-';  // every CD of the machine is an audio CD
  line += state_.playingNow() ? 'P' : '-';
  return line;
}

std::vector<std::string> CdDrive::timeLines(pc::Time t) const {
  const DriveState::Position p = state_.positionAt(t);
  // The stored track keeps its old number while the tray is opening, so the title is zeroed by
  // this test. 125 s into track 3 gives Titel 03, Min 02, Sek 05.
  const bool loaded = state_.inDrive();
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
  const std::vector<int>& tracks = state_.tracks();
  std::vector<std::string> lines;
  // tracks() also lists a CD lying in an open or moving tray, hence the test of inDrive().
  if (!state_.inDrive()) {
    lines.push_back("Keine CD");
  } else {
    int total = 0;
    for (int s : tracks) total += s;
    lines.push_back(Printf("Inhalt: %d Titel, %d:%02d", state_.trackCount(), total / 60, total % 60));
  }
  lines.push_back(" Nr Min Sek");
  if (state_.inDrive()) {
    for (size_t n = 0; n < tracks.size(); ++n) lines.push_back(TrackLine(static_cast<int>(n + 1), tracks[n]));
  }
  lines.push_back("Ende");
  return lines;
}

void CdDrive::log(const std::string& text) const {
  if (log_) log_(text);
}

}  // namespace sim
