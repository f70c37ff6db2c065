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

enum class RecordKind { Session, Frame, Reply, Letter, Answer, Raw, Modem, Format, Gone, Key, Typed, End, Other };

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
  int code = 0;
  nlohmann::json fields;  // the whole object
};

// False with `error` set when `text` is no well-formed record.
bool ParseRecord(std::string_view text, size_t number, Record& out, std::string& error);

// Whole lines of a file as they come; a last line without its newline is
// held back until it is complete (or the caller says the file has ended).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next complete line, false when none is there yet.
  bool next(std::string& line, size_t& number);
  // After next() said false: the held-back rest, if the file will not grow.
  bool rest(std::string& line, size_t& number);
  // The file was written anew (cut short, or its first line or the bytes
  // before where reading stopped are others): start over from its beginning.
  bool restartIfTruncated();

 private:
  bool fill();
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t lines_ = 0;
  uint64_t offset_ = 0;
  std::string first_;  // the first line as read, its end included
  std::string last_;   // the last bytes read, up to offset_
};

// A trace file read through to its end: the records, and a note for each
// line skipped ("line 12: ...").
struct TraceContents {
  std::vector<Record> records;
  std::vector<std::string> skipped;
};
bool ReadTraceFile(const std::string& path, TraceContents& out, std::string& error);

}  // namespace trace
