// A trace file fed to the reader and the timeline, as sonaria-trace and the
// replay read a file that may have been cut, edited, damaged or made up:
// whole lines up to the length limit (small here, so that the fuzzer meets
// it), each a record or with a reason why not; a record has a time for each
// of its bytes and shows as one line of the timeline with no control
// character in it; the replay's fast reading agrees with the full parse.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "trace/reader.h"
#include "trace/timeline.h"

namespace {

constexpr size_t kLimit = 200;

bool Printable(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

}  // namespace

SONARIA_FUZZ_TARGET(FuzzTraceReader) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int fd = memfd_create("trace", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  lseek(fd, 0, SEEK_SET);
  trace::LineReader reader(fd, kLimit);
  trace::Timeline timeline;
  trace::Timeline oneModule({0, 0xA0});
  std::string line;
  size_t number = 0, expected = 0;
  auto take = [&](bool complete) {
    FUZZ_CHECK(number == ++expected);
    FUZZ_CHECK(reader.lineOffset() <= size);
    if (reader.tooLong()) {
      FUZZ_CHECK(line.empty());
      const size_t end = text.find('\n', reader.lineOffset());
      FUZZ_CHECK((end == std::string_view::npos ? size : end) - reader.lineOffset() > kLimit);
      return;
    }
    FUZZ_CHECK(line.size() <= (complete ? kLimit : size));
    FUZZ_CHECK(text.substr(reader.lineOffset(), line.size()) == line);
    trace::Record r, fast;
    std::string error;
    // The replay's fast reading gives the full parse's record or declines.
    const bool scanned = trace::ScanRecord(line, number, fast);
    if (trace::ParseRecord(line, number, r, error)) {
      if (scanned) {
        FUZZ_CHECK(fast.kind == r.kind && fast.t == r.t && fast.line == r.line && fast.sent == r.sent);
        FUZZ_CHECK(fast.bytes == r.bytes && fast.times == r.times && fast.dtr == r.dtr && fast.rts == r.rts);
        FUZZ_CHECK(fast.format == r.format && fast.key == r.key && fast.keys == r.keys && fast.shown == r.shown);
        FUZZ_CHECK(fast.code == r.code && fast.number == r.number);
      }
      FUZZ_CHECK(r.number == number);
      FUZZ_CHECK(r.times.size() == r.bytes.size());
      FUZZ_CHECK(r.line >= 0 && r.line <= 2);
      for (size_t i = 1; i < r.times.size(); ++i) FUZZ_CHECK(r.times[i] >= r.times[0]);
      const auto shown = timeline.line(r);
      FUZZ_CHECK(shown && !shown->empty() && Printable(*shown));
      if (const auto one = oneModule.line(r)) FUZZ_CHECK(Printable(*one));
    } else {
      FUZZ_CHECK(!scanned);
      FUZZ_CHECK(!error.empty());
      FUZZ_CHECK(Printable(trace::SkipNote(number, error)));
    }
  };
  while (reader.next(line, number)) take(true);
  if (reader.rest(line, number)) take(false);
  FUZZ_CHECK(reader.readError() == 0);
  close(fd);
  return 0;
}
