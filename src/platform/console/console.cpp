#include "platform/console/console.h"

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/cp437.h"
#include "platform/exit/exit_chain.h"
#include "platform/posix.h"

namespace pc {

namespace {

constexpr uint8_t kBs = 0x08;
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kDel = 0x7F;

constexpr std::size_t kFlushAt = 4096;  // output buffered beyond this goes out at once
constexpr std::size_t kMaxLine = 1024;  // characters the line editor stores
constexpr std::size_t kMaxText = 255;   // a text read from the line
constexpr int kEscFollowMs = 50;        // a terminal sends a sequence's bytes together
// After Ctrl-Z the console writes again where it stands, from its own output.
constexpr std::size_t kShownMax = 8192;  // output kept for that
constexpr int kShownLines = 30;          // of which at most this many are written again

// Fetch results besides a byte.
constexpr int kTimeout = -1;
constexpr int kEnd = -2;
// A character without a CP437 form or a broken UTF-8 sequence; the line
// editor rings the bell for it, ConReadKey reports kKeyIgnored.
constexpr int kUncodable = kKeyUncodable;

ConsoleTap* g_tap = nullptr;
ConsoleInput* g_input = nullptr;

// What the tap has not had yet. Most writes are a few bytes (a number, a
// space), written in place (room, grew): a bounds check and a store a byte.
class TapText {
 public:
  bool empty() const { return size_ == 0; }
  void append(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    grew(s.size());
  }
  // Room for `n` more bytes, written in place, then kept by grew(n).
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void grew(std::size_t n) { size_ += n; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void swap(TapText& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(std::size_t n) {
    const std::size_t capacity = std::max({2 * capacity_, size_ + n, std::size_t{1024}});
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

struct Console {
  ConsoleConfig config;
  bool inIsTty = false;
  bool termSaved = false;
  termios savedTerm{};
  termios rawTerm{};
  bool stopHandlers = false;
  bool atexitDone = false;

  std::string out;
  bool outBroken = false;  // a write failed: the program is ending, output goes nowhere
  bool outIsTty = false;
  bool atLineStart = true;  // the last byte written was a line feed (or nothing yet)
  uint8_t lastOut = 0;      // the last byte written
  bool lineEnded = false;   // the last two bytes written were CR LF or LF CR
  bool open = false;
  bool closing = false;     // ConClose runs: a failed write can only be told afterwards
  std::string lost;         // the message of output lost while closing or closed
  bool titleShown = false;  // ConTitle set one that is not cleared yet
  // On a terminal: the output since the last LF CR, where every menu heading
  // starts, or the last of it: what the operator looks at.
  std::string shown;
  std::size_t shownBreak = 0;
  // Written and not yet handed to the tap: it gets whole lines, or what
  // there is when it asks, rather than every small write.
  TapText tapOut;
  std::vector<std::string> notes;  // remarks waiting for a line of their own
  int64_t notesSince = 0;          // monotonic ms when the first of them came

  unsigned char inBuf[256];
  std::size_t inPos = 0;
  std::size_t inLen = 0;
  int pushedBack = -1;
  bool ended = false;  // end of input or a read error was seen
  int endErrno = 0;    // 0 for end of input
  int skipNext = -1;   // the last line ended on CR (LF): an LF (CR) right after it belongs to it

  std::string line;          // pending rest of the typed line
  bool linePending = false;  // the rest and its line end are pending
};

// C()'s console once it is made: the tap's paths (a tap is set only on a
// console made by then) take it without C()'s check, once a write.
Console* g_made = nullptr;

// Never destroyed, so the atexit restore can run after static destructors.
Console& C() {
  static Console* console = g_made = new Console;
  return *console;
}

void ResetInput(Console& c) {
  c.inPos = c.inLen = 0;
  c.pushedBack = -1;
  c.ended = false;
  c.endErrno = 0;
  c.skipNext = -1;
  c.line.clear();
  c.linePending = false;
}

void AtExitClose() { ConClose(); }

void WriteStderr(const std::string& text) { WriteAll(2, text); }

void EmitNotes() {
  Console& c = C();
  if (c.notes.empty()) return;
  ConFlush();
  const std::vector<std::string> notes = std::move(c.notes);
  c.notes.clear();
  for (const auto& note : notes) WriteStderr(note + "\n");
}

// Set by the handlers of SIGCONT and Ctrl-Z once the program runs again.
volatile std::sig_atomic_t g_continued = 0;

void Remember(Console& c, uint8_t b) {
  // A heading ends with LF CR as well as starting with it: what the last two
  // of them began is kept, the heading with the entries below it.
  if (b == '\r' && c.lastOut == '\n') {
    c.shown.erase(0, c.shownBreak);
    c.shownBreak = c.shown.size() - 1;
  }
  if (c.shown.size() >= kShownMax) {
    c.shown.erase(0, kShownMax / 2);
    c.shownBreak = c.shownBreak > kShownMax / 2 ? c.shownBreak - kShownMax / 2 : 0;
  }
  c.shown.push_back(static_cast<char>(b));
}

// Set while the system's text goes out (ConWrite, ConWriteChar): that text
// may carry what a device sent (a CD drive's line, a module's reply), and a
// control character in it is shown as ^X, as the trace reader shows it, so
// that it cannot act on the terminal. CR and LF, the system's line ends, go
// as they are; so do the console's own controls (bell, echo, clear screen).
bool g_systemText = false;

bool ShownVisibly(uint8_t b) { return g_systemText && ((b < 0x20 && b != '\r' && b != '\n') || b == 0x7F); }

void Put(uint8_t b) {
  Console& c = C();
  if (ShownVisibly(b)) {
    Put('^');
    Put(b == 0x7F ? '?' : static_cast<uint8_t>(b + 0x40));
    return;
  }
  if (c.outIsTty) Remember(c, b);
  c.atLineStart = b == '\n';
  c.lineEnded = (b == '\n' && c.lastOut == '\r') || (b == '\r' && c.lastOut == '\n');
  c.lastOut = b;
  if (c.config.passCp437 || b < 0x80)
    c.out.push_back(static_cast<char>(b));
  else
    AppendUtf8(c.out, b);
  if (c.lineEnded) EmitNotes();
}

void MaybeFlush() {
  if (C().out.size() >= kFlushAt) ConFlush();
}

// After Ctrl-Z and fg the shell has written over the screen: the menu or
// prompt the program waits at is written again from the console's own last
// output, typed characters included. Nothing of it reaches the machine, and
// none of it is taken for the program's output (a record of the session
// sees only Put).
void ShowAgain() {
  Console& c = C();
  g_continued = 0;
  if (!c.open || !c.outIsTty || c.shown.empty()) return;
  std::size_t from = c.shown.size();
  for (int lines = 0; from > 0; --from)
    if (c.shown[from - 1] == '\n' && ++lines > kShownLines) break;
  if (from == 0 && c.shown[0] != '\n') c.out.append("\r\n");
  for (std::size_t i = from; i < c.shown.size(); ++i) {
    const auto b = static_cast<uint8_t>(c.shown[i]);
    if (c.config.passCp437 || b < 0x80)
      c.out.push_back(static_cast<char>(b));
    else
      AppendUtf8(c.out, b);
  }
  ConFlush();
}

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

// A remark waits at most this long for a line end (a prompt can wait for ever).
constexpr int64_t kNoteHoldMs = 2000;

int64_t NoteHoldLeft() {
  const Console& c = C();
  if (c.notes.empty()) return -1;
  return std::max<int64_t>(0, c.notesSince + kNoteHoldMs - MonotonicMs());
}

// Remarks held too long go out now: on a terminal on a line of their own,
// the line they broke written again below them. Only the terminal sees
// that break; the program's output stays as it was.
void EmitOverdueNotes() {
  Console& c = C();
  if (c.notes.empty() || NoteHoldLeft() > 0) return;
  ConFlush();
  const bool midLine = c.open && c.outIsTty && !c.atLineStart;
  if (midLine) WriteAll(c.config.outFd, "\r\n");
  EmitNotes();
  if (!midLine) return;
  const std::size_t nl = c.shown.rfind('\n');
  std::string again;
  for (std::size_t i = nl == std::string::npos ? 0 : nl + 1; i < c.shown.size(); ++i) {
    const auto b = static_cast<uint8_t>(c.shown[i]);
    if (c.config.passCp437 || b < 0x80)
      again.push_back(static_cast<char>(b));
    else
      AppendUtf8(again, b);
  }
  WriteAll(c.config.outFd, again);
}

// Waits until the input fd is readable (or has hung up), keeping the emulated
// PC running meanwhile. False on time-out or interruption.
bool WaitInput(int fd, int timeoutMs) {
  if (C().config.wait) return C().config.wait(fd, timeoutMs);
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, timeoutMs);
  if (r > 0) return true;
  if (r < 0 && errno != EINTR) return true;  // let read() report the fault
  return false;
}

// The next byte of the input stream, kTimeout when none came within
// `timeoutMs` (-1: wait for ever), or kEnd at end of input or a read error.
int RawFetch(int timeoutMs) {
  Console& c = C();
  if (c.inPos < c.inLen) return c.inBuf[c.inPos++];
  if (c.ended) return kEnd;
  const int64_t deadline = timeoutMs >= 0 ? MonotonicMs() + timeoutMs : 0;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - MonotonicMs();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    if (c.lineEnded) EmitNotes();
    if (const int64_t hold = NoteHoldLeft(); hold >= 0 && (wait < 0 || hold < wait)) wait = static_cast<int>(hold);
    if (g_continued) ShowAgain();
    ConFlush();
    if (g_tap) {
      ConTapFlush();
      g_tap->beforeWait();
    }
    const bool ready = WaitInput(c.config.inFd, wait);
    CheckSignals();
    if (!ready) {
      EmitOverdueNotes();
      if (timeoutMs >= 0 && deadline - MonotonicMs() <= 0) return kTimeout;
      continue;
    }
    const ssize_t n = read(c.config.inFd, c.inBuf, sizeof c.inBuf);
    if (n > 0) {
      c.inLen = static_cast<std::size_t>(n);
      c.inPos = 1;
      return c.inBuf[0];
    }
    if (n == 0) {
      c.ended = true;
      c.endErrno = 0;
      return kEnd;
    }
    if (errno == EINTR) {
      CheckSignals();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    c.ended = true;
    c.endErrno = errno;
    return kEnd;
  }
}

int Fetch(int timeoutMs) {
  Console& c = C();
  if (c.pushedBack >= 0) {
    const int b = c.pushedBack;
    c.pushedBack = -1;
    return b;
  }
  for (;;) {
    const int b = RawFetch(timeoutMs);
    if (b < 0) return b;
    const bool drop = b == c.skipNext;
    c.skipNext = -1;
    if (!drop) return b;
  }
}

[[noreturn]] void EndOfInput() {
  Console& c = C();
  ConBreakLine();
  ConFlush();
  const std::string why = c.endErrno == 0 ? "end of input" : std::string("input error: ") + std::strerror(c.endErrno);
  WriteStderr("sonaria: " + why + "\n");
  SetStopReason(StopCause::Input, why);
  Halt(255);
}

int NextByte() {
  const int b = Fetch(-1);
  if (b == kEnd) EndOfInput();
  return b;
}

// The byte after an ESC, if it comes quickly: a terminal sends a sequence's
// bytes together, and a program driving a pipe that stays open must get its
// ESC answered. Negative when there is none; an end of input seen here ends
// the program at the next read.
int EscFollower() { return Fetch(kEscFollowMs); }

bool InSequence(int b) { return b >= 0x20 && b <= 0x7E; }

// One key from the stream: a CP437 byte, kKeyEsc, kKeyIgnored for an escape
// sequence, or kUncodable.
int DecodeKey() {
  Console& c = C();
  const int b = NextByte();
  if (b == kKeyEsc) {
    const int f = EscFollower();
    if (f < 0) return kKeyEsc;
    if (f == '[') {
      // Parameters and intermediates up to the final byte. A byte that cannot
      // belong to a sequence ends a broken one and is a key of its own.
      for (;;) {
        const int s = NextByte();
        if (s >= 0x40 && s <= 0x7E) return kKeyIgnored;
        if (!InSequence(s)) {
          c.pushedBack = s;
          return kKeyIgnored;
        }
      }
    }
    if (f == 'O') {
      const int s = NextByte();
      if (!InSequence(s)) c.pushedBack = s;
      return kKeyIgnored;
    }
    c.pushedBack = f;
    return kKeyEsc;
  }
  if (b < 0x80 || c.config.passCp437) return b;

  int extra = 0;
  if (b >= 0xC2 && b <= 0xDF)
    extra = 1;
  else if (b >= 0xE0 && b <= 0xEF)
    extra = 2;
  else if (b >= 0xF0 && b <= 0xF4)
    extra = 3;
  else
    return kUncodable;
  std::string seq(1, static_cast<char>(b));
  for (int k = 0; k < extra; ++k) {
    const int s = NextByte();
    if ((s & 0xC0) != 0x80) {
      c.pushedBack = s;
      return kUncodable;
    }
    seq.push_back(static_cast<char>(s));
  }
  const auto cp = Utf8ToCp437(seq);
  if (!cp || cp->size() != 1) return kUncodable;
  return static_cast<uint8_t>((*cp)[0]);
}

// What the program shows: put out, and kept for the tap until a line ends.
void Show(std::string_view cp437) {
  if (!g_tap) {
    for (const char ch : cp437) Put(static_cast<uint8_t>(ch));
    return;
  }
  Console& c = *g_made;
  if (c.tapOut.empty()) g_tap->writing();
  // Copied for the tap as it is put out: a store a byte, rather than a copy
  // whose size (a digit, a space, a line) the processor cannot foresee.
  char* kept = c.tapOut.room(cp437.size());
  for (const char ch : cp437) {
    Put(static_cast<uint8_t>(ch));
    *kept++ = ch;
  }
  c.tapOut.grew(cp437.size());
  if (c.lineEnded) ConTapFlush();
}

void Bell() { Show("\x07"); }

// Takes a whole typed line into the pending rest, echoing as it is typed.
void ReadLine() {
  Console& c = C();
  c.line.clear();
  c.linePending = false;
  bool rangForLength = false;  // one bell per line is warning enough
  std::vector<int> given, typed;
  std::size_t next = 0;
  ConTapFlush();
  if (g_input) given = g_input->readLineKeys();
  for (;;) {
    const int k = g_input ? (next < given.size() ? given[next++] : kCr) : DecodeKey();
    if (g_tap) typed.push_back(k);
    if (k == kCr || k == kLf) {
      ConLineEnd();
      c.skipNext = k == kCr ? kLf : kCr;
      break;
    }
    if (k == kBs || k == kDel) {
      if (!c.line.empty()) {
        c.line.pop_back();
        Show("\b \b");
      }
      continue;
    }
    if (k == kUncodable) {
      Bell();
      continue;
    }
    if (k == kKeyIgnored || (k < 0x20 && k != kTab)) continue;
    if (c.line.size() >= kMaxLine) {
      if (!rangForLength) Bell();
      rangForLength = true;
      continue;
    }
    c.line.push_back(static_cast<char>(k));
    const char ch = static_cast<char>(k);
    Show(std::string_view(&ch, 1));
  }
  c.linePending = true;
  if (g_tap) {
    ConTapFlush();
    g_tap->lineRead(c.line, typed);
  }
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

bool EndsToken(char ch) {
  const auto b = static_cast<uint8_t>(ch);
  return b == ' ' || b < 0x20 || b == kDel;
}

void OnStop(int);

void CatchStop() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
}

// Ctrl-Z: the shell gets its terminal back as it was found while the
// program is stopped, and raw mode returns when it continues. The stop is
// taken here, inside the handler: for a process group without a shell to
// continue it (a session of its own, under tmux or ssh) the kernel drops the
// stop, no SIGCONT comes, and raw mode must return all the same.
// tcsetattr, sigprocmask and raise are async-signal-safe.
void OnStop(int) {
  const int saved = errno;
  Console& c = C();
  if (c.termSaved) tcsetattr(c.config.inFd, TCSANOW, &c.savedTerm);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stopped here, or the stop was dropped
  CatchStop();
  if (c.termSaved) tcsetattr(c.config.inFd, TCSANOW, &c.rawTerm);
  g_continued = 1;
  pc::EndTheWait();
  errno = saved;
}

void OnContinue(int) {
  const int saved = errno;
  Console& c = C();
  if (c.termSaved) tcsetattr(c.config.inFd, TCSANOW, &c.rawTerm);
  CatchStop();
  g_continued = 1;
  pc::EndTheWait();
  errno = saved;
}

void InstallStopHandlers(Console& c) {
  if (c.stopHandlers) return;
  c.stopHandlers = true;
  CatchStop();
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnContinue;
  sigaction(SIGCONT, &sa, nullptr);
}

}  // namespace

void ConOpen(const ConsoleConfig& config) {
  Console& c = C();
  if (!c.atexitDone) {
    std::atexit(AtExitClose);
    c.atexitDone = true;
  }
  SetCrashRescue(&ConRestoreTerminalNow);
  ConClose();
  c.config = config;
  c.out.clear();
  c.outBroken = false;
  c.lost.clear();
  c.open = true;
  c.lastOut = 0;
  c.lineEnded = false;
  c.shown.clear();
  c.shownBreak = 0;
  g_continued = 0;
  ResetInput(c);
  c.inIsTty = isatty(config.inFd) == 1;
  c.outIsTty = isatty(config.outFd) == 1;
  c.atLineStart = true;
  if (c.inIsTty && tcgetattr(config.inFd, &c.savedTerm) == 0) {
    c.termSaved = true;
    termios raw = c.savedTerm;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_lflag |= ISIG;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    c.rawTerm = raw;
    tcsetattr(config.inFd, TCSANOW, &raw);
    InstallStopHandlers(c);
  }
}

void ConClose() {
  Console& c = C();
  c.closing = true;
  if (!c.notes.empty()) {
    ConBreakLine();
    EmitNotes();
  }
  if (c.titleShown) ConTitle("");
  c.open = false;
  ConFlush();
  if (c.termSaved) {
    tcsetattr(c.config.inFd, TCSANOW, &c.savedTerm);
    c.termSaved = false;
  }
  c.closing = false;
}

void ConFlush() {
  Console& c = C();
  std::size_t done = 0;
  while (done < c.out.size() && !c.outBroken) {
    const ssize_t n = write(c.config.outFd, c.out.data() + done, c.out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : 0;
    const bool running = c.open && !c.closing;
    if (err == EINTR) {
      // A signal while the reader does not read: end now, or, when already
      // ending, give up what is left rather than wait for ever.
      if (!SignalPending()) continue;
      if (running && !Halting()) {
        CheckSignals();
        continue;
      }
      break;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{c.config.outFd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    // Nobody sees what the program says any more: that ends it, as a failure.
    c.outBroken = true;
    c.out.clear();
    const std::string message =
        std::string("sonaria: cannot write standard output: ") + (err ? std::strerror(err) : "nothing written");
    if (running)
      HaltWithMessage(message);
    else if (c.lost.empty())
      c.lost = message;
  }
  c.out.clear();
}

bool ConOutputFailed() { return C().outBroken; }

HaltException RunConsole(const ConsoleConfig& config, void (*program)()) {
  HaltException end;
  try {
    struct Open {
      explicit Open(const ConsoleConfig& config) { ConOpen(config); }
      ~Open() { ConClose(); }
    } open(config);
    program();
    Halt(0);
  } catch (HaltException& halted) {
    end = std::move(halted);
  }
  // The terminal is as it was found. A normal end whose last output is lost
  // is no success either.
  Console& c = C();
  if (!c.lost.empty()) {
    end.code = 255;
    if (end.message.empty()) end.message = c.lost;
    c.lost.clear();
  }
  if (!end.message.empty()) {
    ConBreakLine();
    WriteStderr(end.message + "\n");
  }
  return end;
}

void ConRestoreTerminalNow() {
  Console& c = C();
  if (c.termSaved) tcsetattr(c.config.inFd, TCSANOW, &c.savedTerm);
}

void ConClearScreen() {
  static constexpr std::string_view kClear = "\x1b[H\x1b[2J";
  C().out.append(kClear);
  if (g_tap) {
    if (C().tapOut.empty()) g_tap->writing();
    C().tapOut.append(kClear);
  }
  MaybeFlush();
}

void ConWrite(std::string_view cp437) {
  {
    g_systemText = true;
    struct Done {
      ~Done() { g_systemText = false; }
    } done;  // also when a failed write halts the program
    Show(cp437);
  }
  MaybeFlush();
}

void ConWriteChar(uint8_t cp437) {
  const char ch = static_cast<char>(cp437);
  ConWrite(std::string_view(&ch, 1));
}

void ConWriteNumber(int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  ConWrite(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void ConWriteBool(bool b) { ConWrite(b ? "TRUE" : "FALSE"); }

void ConLineEnd() { ConWrite("\r\n"); }

int ConReadKey() {
  CheckSignals();
  ConTapFlush();
  int k = g_input ? g_input->readKey() : DecodeKey();
  if (k == kUncodable) k = kKeyIgnored;
  if (g_tap) g_tap->keyRead(k);
  return k;
}

void ConSetTap(ConsoleTap* tap) {
  ConTapFlush();
  C();  // made, for the tap's paths
  g_tap = tap;
}

ConsoleTap* ConTap() { return g_tap; }

void ConTapFlush() {
  if (!g_tap) return;
  Console& c = *g_made;
  if (c.tapOut.empty()) return;
  // Taken out first: the tap may end the program (a replay that differs).
  TapText out;
  out.swap(c.tapOut);
  g_tap->wrote(out.view());
  out.clear();
  if (c.tapOut.empty()) c.tapOut.swap(out);  // its room kept
}
void ConSetInput(ConsoleInput* input) { g_input = input; }

std::string ConReadToken() {
  CheckSignals();
  Console& c = C();
  for (;;) {
    if (!c.linePending) ReadLine();
    std::size_t i = 0;
    while (i < c.line.size() && IsBlank(c.line[i])) ++i;
    if (i == c.line.size()) {
      c.line.clear();
      c.linePending = false;
      continue;
    }
    std::size_t j = i;
    while (j < c.line.size() && !EndsToken(c.line[j])) ++j;
    std::string token = c.line.substr(i, j - i);
    c.line.erase(0, j);
    return token;
  }
}

std::string ConReadRest() {
  CheckSignals();
  Console& c = C();
  if (!c.linePending) ReadLine();
  std::string rest = c.line.substr(0, kMaxText);
  c.line.clear();
  c.linePending = false;
  return rest;
}

void ConDiscardRest() {
  Console& c = C();
  c.line.clear();
  c.linePending = false;
}

bool ConLinePending() { return C().linePending; }

void ConTitle(std::string_view utf8) {
  Console& c = C();
  if (!c.open || !c.outIsTty || c.outBroken || (utf8.empty() && !c.titleShown)) return;
  ConFlush();
  // XTerm's title stack: saved before the first title, put back after the
  // last; terminals without one ignore both.
  std::string seq = c.titleShown ? "" : "\x1b[22;2t";
  seq += "\x1b]2;";
  for (const char ch : utf8) {
    const auto b = static_cast<uint8_t>(ch);
    seq.push_back(b < 0x20 || b == kDel ? ' ' : ch);  // a control byte would end the title early
  }
  seq += "\x07";
  if (utf8.empty()) seq += "\x1b[23;2t";
  c.titleShown = !utf8.empty();
  WriteAll(c.config.outFd, seq);
}

void ConNote(const std::string& line) {
  Console& c = C();
  if (!c.open) return WriteStderr(line + "\n");
  if (c.notes.empty()) c.notesSince = MonotonicMs();
  c.notes.push_back(line);
  EmitOverdueNotes();
}

void ConNotesDue() {
  if (!C().notes.empty()) EmitOverdueNotes();
}

void LineNote(std::string_view text) { ConNote("sonaria: " + std::string(text)); }

void ConBreakLine() {
  Console& c = C();
  if (!c.outIsTty || c.atLineStart) return;
  Put('\r');
  Put('\n');
  ConFlush();
}

}  // namespace pc
