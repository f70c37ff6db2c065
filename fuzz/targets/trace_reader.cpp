// A trace's lines fed to the reader and the timeline, as sonaria-trace and
// the replay read a file that may have been cut, edited or damaged: a line
// is a record or has a reason why not, and a record has a time for each of
// its bytes and shows as one line of the timeline.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "trace/reader.h"
#include "trace/timeline.h"

SONARIA_FUZZ_TARGET(FuzzTraceReader) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  trace::Timeline timeline;
  trace::Timeline oneModule({0, 0xA0});
  size_t number = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    trace::Record r;
    std::string error;
    if (trace::ParseRecord(text.substr(start, end - start), ++number, r, error)) {
      FUZZ_CHECK(r.number == number);
      FUZZ_CHECK(r.times.size() == r.bytes.size());
      FUZZ_CHECK(r.line >= 0 && r.line <= 2);
      const auto shown = timeline.line(r);
      FUZZ_CHECK(shown && !shown->empty());
      oneModule.line(r);
    } else {
      FUZZ_CHECK(!error.empty());
    }
    start = end + 1;
  }
  return 0;
}
