#pragma once
// Reading a trace back: each line parsed and checked into a Record. A line
// that is not a well-formed record is reported with its number and skipped.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/lines/line.h"
#include "platform/time/time.h"

namespace trace {

enum class RecordKind {
  Session,
  Frame,
  Reply,
  Letter,
  Answer,
  Raw,
  Modem,
  Format,
  Gone,
  Back,
  Key,
  Typed,
  End,
  Screen,
  Other
};

// A record's kind by its "ev" (Other for one this program does not know).
RecordKind KindOf(std::string_view ev);
// Records of one line name it; the session's own (start, keys, end) do not.
bool OnALine(RecordKind kind);

// Its implicit moves are noexcept; clang-tidy reads the JSON member's as throwing.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Record {
  size_t number = 0;  // line of the file, from 1
  RecordKind kind = RecordKind::Other;
  pc::Time t = 0;
  int line = 0;       // 1 or 2 for records of COM1 and COM2, else 0
  bool sent = false;  // the bytes went from the PC to the machine
  std::vector<uint8_t> bytes;
  std::vector<pc::Time> times;  // when each byte crossed
  bool dtr = false, rts = false;
  pc::LineFormat format;
  int key = 0;
  std::vector<int> keys;  // a typed line's keys, its end included
  std::string shown;      // what a screen record says the console wrote (CP437)
  int code = 0;
  nlohmann::json fields;  // the whole object
};

// False with `error` set when `text` is no well-formed record.
bool ParseRecord(std::string_view text, size_t number, Record& out, std::string& error);

// The same record read without a JSON document, many times faster: true
// when `text` is a record as the recorder writes them (fields in any order,
// any spacing) and `out` is then what ParseRecord gives, `fields` left
// empty. False says only that the line is for ParseRecord to judge.
bool ScanRecord(std::string_view text, size_t number, Record& out);

// The longest line taken for a record: far beyond any the recorder writes
// (a run of 1024 bytes with its offsets is under 20 KB). A longer line is
// no record; it is passed over without being held.
constexpr size_t kMaxRecordLength = 1 << 20;

// Whole lines of a file as they come; a last line without its newline is
// held back until it is complete (or the caller says the file has ended).
class LineReader {
 public:
  // `maxLine` other than kMaxRecordLength: tests and the fuzz target.
  explicit LineReader(int fd, size_t maxLine = kMaxRecordLength) : fd_(fd), maxLine_(maxLine) {}
  // The next complete line, false when none is there yet. A line longer
  // than the limit comes empty, with tooLong() true.
  bool next(std::string& line, size_t& number);
  // After next() said false: the held-back rest, if the file will not grow.
  bool rest(std::string& line, size_t& number);
  bool tooLong() const { return tooLong_; }
  // Where in the file the line given last begins.
  uint64_t lineOffset() const { return lineOffset_; }
  // The file was written anew (cut short, or its first line or the bytes
  // before where reading stopped are others): start over from its beginning.
  bool restartIfTruncated();
  // Why the last read failed (errno), 0 at the end of the file.
  int readError() const { return readError_; }

 private:
  bool fill();
  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;     // buf_ holds no newline before this
  uint64_t bufStart_ = 0;  // the file offset of buf_[0]
  bool skipping_ = false;  // inside a line too long to hold
  uint64_t skipStart_ = 0;
  bool tooLong_ = false;
  uint64_t lineOffset_ = 0;
  int readError_ = 0;
  size_t lines_ = 0;
  uint64_t offset_ = 0;
  std::string first_;  // the first line as read, its end included
  std::string last_;   // the last bytes read, up to offset_
};

// Whether `text` is JSON at all, a record or not: a file whose first line is
// not is no trace (a page, a log), and is refused as a whole.
bool IsJson(std::string_view text);
// "FILE is not a trace: ...", for such a file.
std::string NotATraceNote(const std::string& path);

// The note for a line that is no record: "line 12: ..." or, when the fault
// has a place, "line 12, column 5: ...".
std::string SkipNote(size_t number, const std::string& why);
// The same, for a line given too long or without its end.
std::string TooLongNote(size_t number);
std::string IncompleteNote(size_t number);

// Text from a file or a far end made safe to show on a terminal: control
// characters (C0, DEL and the C1 range) are written as \xNN, a backslash as \\.
std::string Visible(std::string_view text);

// A file to read a trace from: a directory, FIFO or device is refused
// (`fifoAllowed`: a FIFO is taken, as a live trace may come through one).
// -1 with `error` set ("cannot open F: Is a directory").
int OpenTraceInput(const std::string& path, bool fifoAllowed, std::string& error);

}  // namespace trace
