// sonaria-trace: a trace of sonaria (or sonaria-sim) as a readable timeline.
//   sonaria-trace FILE [--follow] [--line com1|com2] [--module ADDR|NAME] [--screen|--no-screen]
// --follow keeps reading as the file grows (and starts over when it is
// written anew), so a second terminal shows the traffic while the session
// runs. A line that is no well-formed record is reported on stderr with its
// number and skipped; the exit code is then 1.
// --html writes the whole trace as one web page instead: a timeline to zoom
// and pan, each exchange a mark (trace/timeline_page.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/program.h"
#include "platform/posix.h"
#include "trace/protocol.h"
#include "trace/reader.h"
#include "trace/timeline.h"
#include "trace/timeline_page.h"

namespace {

constexpr long kFollowPollNs = 50'000'000;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string Usage(const std::string& program) {
  return "usage: " + program +
         " FILE [--follow | --html] [--line com1|com2] [--module ADDR|NAME] [--screen|--no-screen]\n"
         "  FILE                   a trace written by sonaria --trace or sonaria-sim --trace\n"
         "  --follow               keep reading as the file grows (Ctrl-C ends)\n"
         "  --html                 the trace as one self-contained web page on stdout: a\n"
         "                         timeline, one lane per module, zoom and pan with the mouse\n"
         "  --line com1|com2       only that line's records (COM1 as well)\n"
         "  --module ADDR|NAME     only frames to that module and their replies: its hex\n"
         "                         address (A3) or its name as the timeline gives it (Dreher)\n"
         "  --screen               only what the console wrote (the SCRN lines)\n"
         "  --no-screen            all but what the console wrote\n"
         "  --help, --version\n"
         "Exit codes:\n"
         "  0    every line a well-formed record\n"
         "  1    lines that were no records, reported and skipped\n"
         "  2    the file cannot be read, a bad option, or standard output fails\n"
         "  5    out of memory\n";
}

constexpr app::Program kProgram("sonaria-trace", &Usage);

void Pause() {
  timespec ts{0, kFollowPollNs};
  nanosleep(&ts, nullptr);
}

struct Command {
  std::string path;
  bool follow = false;
  bool html = false;
  trace::TimelineFilter filter;
};

std::optional<uint8_t> HexAddress(const std::string& v) {
  unsigned addr = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), addr, 16);
  if (v.empty() || v.size() > 2 || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return static_cast<uint8_t>(addr);
}

// The exit code when the command line alone ends the run: help, version or a usage error.
std::optional<int> ParseCommand(const std::vector<std::string>& args, Command& c) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--follow" || a == "-f") {
      c.follow = true;
    } else if (a == "--html") {
      c.html = true;
    } else if (a == "--line") {
      if (!hasValue) return kProgram.usageError("--line needs com1 or com2");
      const std::string& v = args[++i];
      std::string lower;
      for (const char ch : v) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      if (lower != "com1" && lower != "com2")
        return kProgram.usageError("--line: '" + v + "' is neither com1 nor com2");
      c.filter.line = lower == "com1" ? 1 : 2;
    } else if (a == "--module") {
      if (!hasValue) return kProgram.usageError("--module needs a hex address or a module's name");
      const std::string& v = args[++i];
      c.filter.module = HexAddress(v);
      if (const trace::NamedModule* m = trace::ModuleNamed(v); !c.filter.module && m) c.filter.module = m->address;
      if (!c.filter.module)
        return kProgram.usageError("--module: '" + v + "' is neither a hex address nor a module's name");
    } else if (a == "--screen" || a == "--no-screen") {
      using Screen = trace::TimelineFilter::Screen;
      const Screen want = a == "--screen" ? Screen::Only : Screen::Hidden;
      if (c.filter.screen != Screen::Shown && c.filter.screen != want)
        return kProgram.usageError("--screen and --no-screen exclude each other");
      c.filter.screen = want;
    } else if (a == "--help" || a == "-h") {
      return kProgram.help();
    } else if (a == "--version") {
      return kProgram.version();
    } else if (!a.empty() && a[0] == '-') {
      return kProgram.unknownOption(a);
    } else if (c.path.empty()) {
      c.path = a;
    } else {
      return kProgram.usageError("one trace file at a time");
    }
  }
  if (c.path.empty()) return kProgram.usageError("which trace?");
  if (c.html && c.follow) return kProgram.usageError("--html and --follow exclude each other");
  return std::nullopt;
}

// A signal ends the reading; a reader gone shows as a failed write, not as SIGPIPE.
void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The exit code when the trace cannot be read (or a signal came while
// waiting for it); otherwise `fd` is open on it. A directory or a device is
// no trace; a FIFO is taken, as a live trace may come through one.
std::optional<int> OpenTrace(const Command& c, int& fd) {
  std::string error;
  fd = trace::OpenTraceInput(c.path, true, error);
  // Followed, a trace may be one whose session has not started yet.
  if (fd < 0 && c.follow && errno == ENOENT) {
    kProgram.say("waiting for " + c.path);
    while (fd < 0 && errno == ENOENT && !g_stop) {
      Pause();
      fd = trace::OpenTraceInput(c.path, true, error);
    }
    if (g_stop) return 0;
  }
  if (fd < 0) {
    kProgram.say(error);
    return 2;
  }
  return std::nullopt;
}

// Followed by its name, as tail -F does: another file there now (removed
// and written again) is a new session. False while it is the same file or
// there is none.
bool ReplacedFile(const std::string& path, int fd) {
  struct stat now {
  }, open{};
  if (::stat(path.c_str(), &now) != 0 || fstat(fd, &open) != 0) return false;
  return now.st_dev != open.st_dev || now.st_ino != open.st_ino;
}

// Records to timeline lines on stdout; lines that are no record to stderr.
class Printer {
 public:
  explicit Printer(const trace::TimelineFilter& filter) : filter_(filter), timeline_(filter) {}

  void show(const std::string& text, size_t number, bool complete, bool tooLong) {
    if (text.empty() && complete && !tooLong) return;
    if (!checked_) {
      checked_ = true;
      if (tooLong || !trace::IsJson(text)) {
        notTrace_ = true;
        g_stop = 1;
        return;
      }
    }
    trace::Record r;
    std::string why, note;
    if (tooLong) {
      note = trace::TooLongNote(number);
    } else if (!complete) {
      note = trace::IncompleteNote(number);
    } else if (trace::ParseRecord(text, number, r, why)) {
      if (const auto out = timeline_.line(r)) {
        if (std::fputs(out->c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0) failed(errno);
      }
      return;
    } else {
      note = trace::SkipNote(number, why);
    }
    skipped_ = true;
    std::fflush(stdout);
    kProgram.say(note + " (skipped)");
  }
  // A trace written anew is a new session: nothing carries over.
  void restart() {
    timeline_ = trace::Timeline(filter_);
    checked_ = false;
  }
  // The first line was no JSON: the file is no trace at all.
  bool notTrace() const { return notTrace_; }
  bool skipped() const { return skipped_; }
  // Standard output failed (a full disk, a device error): said once, and
  // nothing more is read. A reader that went away (| head) chose to stop:
  // that ends the reading quietly.
  void failed(int error) {
    g_stop = 1;
    if (error == EPIPE) readerGone_ = true;
    if (readerGone_ || writeError_) return;
    writeError_ = error ? error : EIO;
    kProgram.cannotWrite("standard output", writeError_);
  }
  bool writeFailed() const { return writeError_ != 0; }

 private:
  trace::TimelineFilter filter_;
  trace::Timeline timeline_;
  bool skipped_ = false;
  int writeError_ = 0;
  bool readerGone_ = false;
  bool checked_ = false;
  bool notTrace_ = false;
};

// The exit code: 1 when a line was skipped, 2 when the file could not be
// read or standard output could not be written.
int ShowTrace(int& fd, const Command& c) {
  auto reader = std::make_unique<trace::LineReader>(fd);
  Printer printer(c.filter);
  std::string text;
  size_t number = 0;
  for (;;) {
    while (!g_stop && reader->next(text, number)) printer.show(text, number, true, reader->tooLong());
    if (printer.notTrace()) {
      kProgram.say(trace::NotATraceNote(c.path));
      return 2;
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || ferror(stdout)) printer.failed(errno);
    if (printer.writeFailed()) return 2;
    if (reader->readError()) {
      kProgram.say("cannot read " + c.path + ": " + std::strerror(reader->readError()));
      return 2;
    }
    if (!c.follow || g_stop) break;
    Pause();
    // Before reading on: what a new session wrote meanwhile is no
    // continuation of the old one, in this file or in a new one of its name.
    bool again = reader->restartIfTruncated();
    if (ReplacedFile(c.path, fd)) {
      std::string error;
      const int newer = trace::OpenTraceInput(c.path, true, error);
      if (newer >= 0) {
        ::close(fd);
        fd = newer;
        reader = std::make_unique<trace::LineReader>(fd);
        again = true;
      }
    }
    if (again) {
      printer.restart();
      std::printf("-- %s starts again --\n", c.path.c_str());
    }
  }
  // Only a file read to its end has a last line that may lack its end; a
  // stop (the reader gone, a signal) leaves lines unread, not incomplete.
  if (!c.follow && !g_stop && reader->rest(text, number)) printer.show(text, number, false, reader->tooLong());
  if (printer.notTrace()) {
    kProgram.say(trace::NotATraceNote(c.path));
    return 2;
  }
  errno = 0;
  if (!printer.writeFailed() && (std::fflush(stdout) != 0 || ferror(stdout))) printer.failed(errno);
  if (printer.writeFailed()) return 2;
  return printer.skipped() ? 1 : 0;
}

// The whole trace as one page on stdout, written as it is read; the exit
// codes as ShowTrace's.
int ShowPage(int fd, const Command& c) {
  trace::LineReader reader(fd);
  int writeError = 0;
  trace::TimelinePage page(c.filter, [&](std::string_view part) {
    errno = 0;
    if (std::fwrite(part.data(), 1, part.size(), stdout) == part.size()) return true;
    if (!writeError) writeError = errno ? errno : EIO;
    g_stop = 1;
    return false;
  });
  std::string text;
  size_t number = 0;
  bool skipped = false, begun = false, notTrace = false;
  auto take = [&](bool complete) {
    if (text.empty() && complete && !reader.tooLong()) return;
    // The head goes out once the first line shows the file is a trace.
    if (!begun) {
      if (reader.tooLong() || !trace::IsJson(text)) {
        notTrace = true;
        return;
      }
      page.begin(c.path);
      begun = true;
    }
    trace::Record r;
    std::string why, note;
    if (reader.tooLong())
      note = trace::TooLongNote(number);
    else if (!complete)
      note = trace::IncompleteNote(number);
    else if (trace::ParseRecord(text, number, r, why))
      return page.add(r);
    else
      note = trace::SkipNote(number, why);
    skipped = true;
    kProgram.say(note + " (skipped)");
    page.skipped(note);
  };
  while (!g_stop && !notTrace && reader.next(text, number)) take(true);
  if (notTrace) {
    kProgram.say(trace::NotATraceNote(c.path));
    return 2;
  }
  if (reader.readError()) {
    kProgram.say("cannot read " + c.path + ": " + std::strerror(reader.readError()));
    return 2;
  }
  if (g_stop && !writeError) return 2;
  if (!writeError && reader.rest(text, number)) take(false);
  if (notTrace) {
    kProgram.say(trace::NotATraceNote(c.path));
    return 2;
  }
  if (!begun) page.begin(c.path);
  errno = 0;
  if (!writeError && (!page.end() || std::fflush(stdout) != 0) && !writeError) writeError = errno ? errno : EIO;
  if (writeError) return kProgram.cannotWrite("the page to standard output", writeError);
  return skipped ? 1 : 0;
}

int Run(int argc, char** argv) {
  Command command;
  // Before the trace is opened: it may not become standard input, output or error.
  if (!pc::StandardFdsReady(kProgram.name())) return 2;
  if (const auto code = ParseCommand(std::vector<std::string>(argv + 1, argv + argc), command)) return *code;
  InstallStopHandlers();
  int fd = -1;
  if (const auto code = OpenTrace(command, fd)) return *code;
  const int code = command.html ? ShowPage(fd, command) : ShowTrace(fd, command);
  ::close(fd);
  return code;
}

// Nothing else is thrown on purpose: a fault of the program, said rather
// than an abort. Memory that runs out is main's.
int RunSaid(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    kProgram.say(std::string("internal error: ") + e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) { return kProgram.main(RunSaid, argc, argv); }
