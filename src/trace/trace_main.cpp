// sonaria-trace: a trace of sonaria (or sonaria-sim) as a readable timeline.
//   sonaria-trace FILE [--follow] [--line com1|com2] [--module ADDR]
// --follow keeps reading as the file grows (and starts over when it is
// written anew), so a second terminal shows the traffic while the session
// runs. A line that is no well-formed record is reported on stderr with its
// number and skipped; the exit code is then 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trace/reader.h"
#include "trace/timeline.h"

namespace {

const char* const kProgram = "sonaria-trace";
constexpr long kFollowPollNs = 50'000'000;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string Usage() {
  return std::string("usage: ") + kProgram +
         " FILE [--follow] [--line com1|com2] [--module ADDR]\n"
         "  FILE                   a trace written by sonaria --trace or sonaria-sim --trace\n"
         "  --follow               keep reading as the file grows (Ctrl-C ends)\n"
         "  --line com1|com2       only that line's records\n"
         "  --module ADDR          only frames to that module (hex address) and their replies\n"
         "  --help, --version\n";
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s", kProgram, message.c_str(), Usage().c_str());
  return 2;
}

void Pause() {
  timespec ts{0, kFollowPollNs};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string path;
  bool follow = false;
  trace::TimelineFilter filter;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--follow" || a == "-f") {
      follow = true;
    } else if (a == "--line") {
      if (i + 1 >= args.size()) return UsageError("--line needs com1 or com2");
      const std::string& v = args[++i];
      if (v != "com1" && v != "com2") return UsageError("--line: '" + v + "' is neither com1 nor com2");
      filter.line = v == "com1" ? 1 : 2;
    } else if (a == "--module") {
      if (i + 1 >= args.size()) return UsageError("--module needs a hex address");
      const std::string& v = args[++i];
      unsigned addr = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), addr, 16);
      if (v.empty() || v.size() > 2 || ec != std::errc() || p != v.data() + v.size())
        return UsageError("--module: '" + v + "' is no hex address");
      filter.module = static_cast<uint8_t>(addr);
    } else if (a == "--help" || a == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("%s %s\n", kProgram, SONARIA_VERSION);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("unknown option '" + a + "'");
    } else if (path.empty()) {
      path = a;
    } else {
      return UsageError("one trace file at a time");
    }
  }
  if (path.empty()) return UsageError("which trace?");

  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && follow && errno == ENOENT) {
    std::fprintf(stderr, "%s: waiting for %s\n", kProgram, path.c_str());
    while (fd < 0 && errno == ENOENT && !g_stop) {
      Pause();
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (g_stop) return 0;
  }
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    return 2;
  }

  trace::LineReader reader(fd);
  trace::Timeline timeline(filter);
  bool skipped = false;
  std::string text, why;
  size_t number = 0;
  auto show = [&](bool complete) {
    if (text.empty() && complete) return;
    trace::Record r;
    if (!complete) {
      why = "incomplete (no line end)";
    } else if (trace::ParseRecord(text, number, r, why)) {
      if (const auto out = timeline.line(r)) {
        if (std::fputs(out->c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0) g_stop = 1;
      }
      return;
    }
    skipped = true;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: line %zu: %s (skipped)\n", kProgram, number, why.c_str());
  };
  for (;;) {
    while (!g_stop && reader.next(text, number)) show(true);
    if (std::fflush(stdout) != 0 || ferror(stdout)) break;  // nobody reads any more
    if (!follow || g_stop) break;
    Pause();
    // Before reading on: what a new session wrote meanwhile is no
    // continuation of the old one.
    if (reader.restartIfTruncated()) {
      timeline = trace::Timeline(filter);
      std::printf("-- %s starts again --\n", path.c_str());
    }
  }
  // Only a file read to its end has a last line that may lack its end; a
  // stop (the reader gone, a signal) leaves lines unread, not incomplete.
  if (!follow && !g_stop && reader.rest(text, number)) show(false);
  std::fflush(stdout);
  ::close(fd);
  return skipped ? 1 : 0;
}
