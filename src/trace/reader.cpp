/*
 * Takes a trace from an opened descriptor to checked records. LineReader cuts the input into
 * numbered lines, and ParseRecord parses one line and has Fill check and copy the fields its kind
 * needs. The checking helpers throw Bad, which ParseRecord turns into an error text, and the note
 * functions put the line number before such a text. LineReader keeps its place between calls, so a
 * growing file can be followed: next() until it says false, then either rest() for the unfinished
 * end or restartIfTruncated() before trying again.
 */
#include "trace/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/cp437.h"
#include "trace/protocol.h"

namespace trace {

namespace {

using nlohmann::json;

// The largest key value taken. ScanRecord has the same bound written out as 0x101, so the two must
// change together.
constexpr int kMaxKey = 0x101;

// Thrown by the helpers below and caught in ParseRecord, where `what` becomes the caller's error
// text.
struct Bad {
  std::string what;
};

// The reference points into `j`, so it is good only as long as `j` is.
const json& Need(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) throw Bad{std::string("no \"") + key + "\""};
  return *it;
}

std::string NeedString(const json& j, const char* key) {
  const json& v = Need(j, key);
  if (!v.is_string()) throw Bad{std::string("\"") + key + "\" is not a text"};
  return v.get<std::string>();
}

// Both bounds are included. A number written with a point, such as 5.0, is no whole number here
// and is refused.
int64_t NeedInt(const json& j, const char* key, int64_t lo, int64_t hi) {
  const json& v = Need(j, key);
  if (!v.is_number_integer()) throw Bad{std::string("\"") + key + "\" is not a whole number"};
  const int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) throw Bad{std::string("\"") + key + "\" is out of range"};
  return n;
}

bool NeedBool(const json& j, const char* key) {
  const json& v = Need(j, key);
  if (!v.is_boolean()) throw Bad{std::string("\"") + key + "\" is not true or false"};
  return v.get<bool>();
}

pc::Time NeedTime(const json& j, const char* key) {
  const json& v = Need(j, key);
  if (!v.is_number()) throw Bad{std::string("\"") + key + "\" is not a number"};
  const double s = v.get<double>();
  // Written as !(s >= 0) so that a NaN would fail too. The upper bound of 1e9 seconds becomes 1e18
  // below, which still fits in 64 bits.
  if (!(s >= 0) || s > 1e9) throw Bad{std::string("\"") + key + "\" is out of range"};
  // Rounded to whole microseconds first, then scaled to nanoseconds: 1.2345678 becomes 1234568 and
  // then 1234568000. ScanRecord must round the same way, or the two readers would differ.
  return static_cast<pc::Time>(std::llround(s * 1e6)) * 1000;
}

void ReadBytes(const json& j, Record& r) {
  if (!ParseHex(NeedString(j, "hex"), r.bytes) || r.bytes.empty()) throw Bad{"\"hex\" holds no bytes"};
  const size_t n = r.bytes.size();
  r.times.assign(n, r.t);
  if (n == 1) return;
  const pc::Time te = j.contains("te") ? NeedTime(j, "te") : r.t;
  if (te < r.t) throw Bad{"\"te\" lies before \"t\""};
  if (const auto dt = j.find("dt"); dt != j.end()) {
    if (!dt->is_array() || dt->size() != n - 1) throw Bad{"\"dt\" does not give one offset per byte after the first"};
    for (size_t i = 1; i < n; ++i) {
      const json& v = (*dt)[i - 1];
      // The bound of 2^40 microseconds keeps the multiplication by 1000 and the sum with r.t
      // within 64 bits.
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > int64_t{1} << 40)
        throw Bad{"\"dt\" holds something other than offsets"};
      // Each offset counts from "t", not from the byte before: with "dt" [100, 250] the third byte
      // crosses 250 microseconds after the first.
      r.times[i] = r.t + v.get<int64_t>() * 1000;
    }
    return;
  }
  // Spread evenly; the span is split first, so a far "te" cannot overflow.
  const pc::Time span = te - r.t, gaps = static_cast<pc::Time>(n - 1);
  // The remainder is shared out so that the last byte falls exactly on "te". A span of 10000 over
  // 3 gaps gives step 3333 and left 1, hence offsets 3333, 6666 and 9999 + 1 = 10000.
  const pc::Time step = span / gaps, left = span % gaps;
  for (size_t i = 1; i < n; ++i) {
    const auto k = static_cast<pc::Time>(i);
    r.times[i] = r.t + step * k + left * k / gaps;
  }
}

pc::Parity ParityOf(const std::string& p) {
  if (p == "N") return pc::Parity::None;
  if (p == "O") return pc::Parity::Odd;
  if (p == "E") return pc::Parity::Even;
  if (p == "M") return pc::Parity::Mark;
  if (p == "S") return pc::Parity::Space;
  throw Bad{"\"parity\" is none of N O E M S"};
}

std::vector<int> Cp437Keys(const std::string& utf8) {
  const auto cp = pc::Utf8ToCp437(utf8);
  if (!cp) throw Bad{"\"text\" has characters without a code page 437 form"};
  std::vector<int> keys;
  // The cast keeps characters from 0x80 up positive where char is signed; as keys they must be 128
  // to 255.
  for (const char c : *cp) keys.push_back(static_cast<uint8_t>(c));
  return keys;
}

int NeedLine(const json& j) {
  const std::string line = NeedString(j, "line");
  if (line != "com1" && line != "com2") throw Bad{"\"line\" is neither com1 nor com2"};
  return line == "com1" ? 1 : 2;
}

bool NeedSent(const json& j) {
  const std::string dir = NeedString(j, "dir");
  if (dir != "tx" && dir != "rx") throw Bad{"\"dir\" is neither tx nor rx"};
  return dir == "tx";
}

void ReadFormat(const json& j, pc::LineFormat& format) {
  format.divisor = static_cast<uint16_t>(NeedInt(j, "divisor", 0, 65535));
  format.dataBits = static_cast<uint8_t>(NeedInt(j, "bits", 5, 8));
  format.parity = ParityOf(NeedString(j, "parity"));
  format.stopBits = static_cast<uint8_t>(NeedInt(j, "stop", 1, 2));
}

// Keys as numbers when given (the text is still what is shown), else the
// text's characters and the Enter that ended it.
void ReadTyped(const json& j, std::vector<int>& keys) {
  const auto k = j.find("keys");
  if (k == j.end()) {
    keys = Cp437Keys(NeedString(j, "text"));
    // Only keys made from the text get an Enter added; a "keys" list must bring its own end.
    keys.push_back('\r');
    return;
  }
  if (!k->is_array()) throw Bad{"\"keys\" is not a list"};
  for (const json& v : *k) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > kMaxKey)
      throw Bad{"\"keys\" holds something other than keys"};
    keys.push_back(v.get<int>());
  }
  // Called for its check alone: a record with "keys" still fails when its text is absent or not a
  // string.
  NeedString(j, "text");
}

// The bytes the console wrote: "hex" where it is given (escape sequences),
// else the text in code page 437.
void ReadShown(const json& j, std::string& shown) {
  const std::string text = NeedString(j, "text");
  if (j.contains("hex")) {
    std::vector<uint8_t> bytes;
    // Unlike in ReadBytes, an empty "hex" is accepted here and leaves `shown` empty.
    if (!ParseHex(NeedString(j, "hex"), bytes)) throw Bad{"\"hex\" holds no bytes"};
    shown.assign(bytes.begin(), bytes.end());
    return;
  }
  const auto cp = pc::Utf8ToCp437(text);
  if (!cp) throw Bad{"\"text\" has characters without a code page 437 form"};
  shown = *cp;
}

// What each kind of record carries besides its time and line.
void FillFields(const json& j, Record& r) {
  // Reply and Answer leave `sent` at false, the way from the machine to the PC. A session's
  // program is checked but not copied, and kinds that reach the default need nothing more.
  // ScanRecord's Fields repeats these rules, so a change here belongs there too.
  switch (r.kind) {
    case RecordKind::Frame:
    case RecordKind::Letter:
      r.sent = true;
      ReadBytes(j, r);
      break;
    case RecordKind::Reply:
    case RecordKind::Answer: ReadBytes(j, r); break;
    case RecordKind::Raw:
      r.sent = NeedSent(j);
      ReadBytes(j, r);
      break;
    case RecordKind::Modem:
      r.dtr = NeedBool(j, "dtr");
      r.rts = NeedBool(j, "rts");
      break;
    case RecordKind::Format: ReadFormat(j, r.format); break;
    case RecordKind::Key: r.key = static_cast<int>(NeedInt(j, "key", 0, kMaxKey)); break;
    case RecordKind::Typed: ReadTyped(j, r.keys); break;
    case RecordKind::End: r.code = static_cast<int>(NeedInt(j, "code", 0, 255)); break;
    case RecordKind::Screen: ReadShown(j, r.shown); break;
    case RecordKind::Session: NeedString(j, "program"); break;
    default: break;
  }
}

// The order matters: the time must be set before FillFields, because byte times build on it, and
// the kind before the line, because the kind decides whether a line is needed. An unknown "ev" is
// no error; it needs only a valid "t" and becomes Other.
void Fill(const json& j, Record& r) {
  if (!j.is_object()) throw Bad{"not a JSON object"};
  const std::string ev = NeedString(j, "ev");
  r.t = NeedTime(j, "t");
  r.kind = KindOf(ev);
  if (OnALine(r.kind)) r.line = NeedLine(j);
  FillFields(j, r);
}

}  // namespace

namespace {

// The place and a plain reason for text the JSON parser refused.
std::string NotJson(std::string_view text, size_t byte) {
  // The parser counts from 1 and stops on the byte it could not take.
  const size_t at = byte == 0 ? 0 : byte - 1;
  // Past the last byte means that the input ended too early: for a one-byte text, byte 2 gives
  // `at` 1 and the report says column 2.
  if (at >= text.size()) return "column " + std::to_string(text.size() + 1) + ": not JSON (the record is cut short)";
  const auto c = static_cast<unsigned char>(text[at]);
  // One byte of a longer UTF-8 character cannot be shown by itself, so it is described instead.
  // Others go through Visible, which keeps control characters out of the message.
  const std::string what = c >= 0x80 ? "a byte that is no UTF-8 here" : "'" + Visible(text.substr(at, 1)) + "'";
  return "column " + std::to_string(at + 1) + ": not JSON (unexpected " + what + ")";
}

}  // namespace

// `out` is reset first, so nothing remains from an earlier record. After a failure it holds the
// number and whatever was filled before the fault, and should not be used as a record.
bool ParseRecord(std::string_view text, size_t number, Record& out, std::string& error) {
  out = Record{};
  out.number = number;
  try {
    out.fields = json::parse(text.begin(), text.end());
    // Fill reads out.fields while writing the other members of the same record, so it must leave
    // `fields` alone.
    Fill(out.fields, out);
    return true;
  } catch (const json::parse_error& e) {
    // parse_error derives from json::exception, so its handler has to come first or the column
    // would be lost. The general handler takes the library's other refusals, such as a number
    // beyond a double's range (1e400).
    error = NotJson(text, e.byte);
  } catch (const json::exception&) {
    error = "not a record the reader can take";
  } catch (const Bad& b) {
    error = b.what;
  }
  return false;
}

bool IsJson(std::string_view text) { return json::accept(text.begin(), text.end()); }

std::string NotATraceNote(const std::string& path) {
  return path + " is not a trace: its first line is no JSON (a trace is JSON Lines, beginning with a session "
                "record, as sonaria --trace writes it)";
}

std::string SkipNote(size_t number, const std::string& why) {
  if (why.rfind("column ", 0) == 0) return "line " + std::to_string(number) + ", " + why;
  return "line " + std::to_string(number) + ": " + why;
}

std::string TooLongNote(size_t number) {
  return "line " + std::to_string(number) + ": longer than any record (over " +
         std::to_string(kMaxRecordLength / 1024) + " KB)";
}

std::string IncompleteNote(size_t number) { return "line " + std::to_string(number) + ": incomplete (no line end)"; }

// Doubling the backslash keeps a written \x1b apart from a real escape byte: the first comes out
// as \\x1b, the second as \x1b.
std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F in UTF-8 (C2 80..C2 9F) act as controls on many terminals.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      // A C1 control takes two bytes, so the index moves on over the second: C2 85 is shown as
      // \x85.
      const unsigned v = c1 ? static_cast<unsigned char>(text[++i]) : c;
      static const char* const kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[v >> 4];
      out += kHex[v & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// On success the caller owns the descriptor and must close it. The file is opened before its type
// is known, so the type is asked of the descriptor, and a refused one is closed again here.
int OpenTraceInput(const std::string& path, bool fifoAllowed, std::string& error) {
  // Not blocking on a FIFO without a writer; reads block again below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Holds the reason as text, so the close below cannot change it by setting errno.
  std::string refused;
  if (fstat(fd, &st) != 0)
    refused = std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    refused = std::strerror(EISDIR);
  else if (S_ISFIFO(st.st_mode) && !fifoAllowed)
    refused = "a FIFO, not a file to read again";
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    refused = "a device, not a trace file";
  else if (S_ISSOCK(st.st_mode))
    refused = "a socket, not a trace file";
  if (!refused.empty()) {
    ::close(fd);
    error = "cannot open " + path + ": " + refused;
    return -1;
  }
  if (S_ISFIFO(st.st_mode)) {
    // Opened again, blocking: reading starts once its writer is there.
    ::close(fd);
    // This open waits until some process opens the FIFO for writing, so the call may block for as
    // long as that takes.
    const int fifo = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fifo < 0) error = "cannot open " + path + ": " + std::strerror(errno);
    return fifo;
  }
  // Only the non-blocking flag is removed; the other status flags are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// ---- Lines of a file ------------------------------------------------------------

namespace {
// How many of the latest bytes are kept for restartIfTruncated to compare with the file.
constexpr size_t kLastBytes = 256;
constexpr size_t kChunk = 65536;
}  // namespace

// Adds one chunk to the buffer; false at the end of the file or on an error, which readError_
// tells apart. It keeps offset_ equal to bufStart_ plus the buffer's size, which the line offsets
// and the restart check rely on.
bool LineReader::fill() {
  // Bytes already given out are dropped and the positions moved with them: with pos_ 100, scanned_
  // 150 and bufStart_ 1000, they become 0, 50 and 1100.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    bufStart_ += pos_;
    scanned_ -= pos_;
    pos_ = 0;
  }
  const size_t had = buf_.size();
  buf_.resize(had + kChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + had, kChunk);
    if (n > 0) {
      buf_.resize(had + static_cast<size_t>(n));
      offset_ += static_cast<uint64_t>(n);
      last_.append(buf_, had, static_cast<size_t>(n));
      if (last_.size() > kLastBytes) last_.erase(0, last_.size() - kLastBytes);
      readError_ = 0;
      return true;
    }
    // A signal interrupted the read before any byte came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    readError_ = n < 0 ? errno : 0;
    // Takes off the room added for the read, so no filler bytes pass for file contents and a later
    // call can go on from here.
    buf_.resize(had);
    return false;
  }
}

bool LineReader::next(std::string& line, size_t& number) {
  for (;;) {
    // The search goes on where the last one ended, so a long line arriving in many chunks is not
    // searched from its start each time.
    const size_t nl = buf_.find('\n', std::max(pos_, scanned_));
    if (nl != std::string::npos) {
      // While skipping, the buffer holds only the tail of the line, so its length here proves
      // nothing and the flag has to decide.
      tooLong_ = skipping_ || nl - pos_ > maxLine_;
      lineOffset_ = skipping_ ? skipStart_ : bufStart_ + pos_;
      if (tooLong_)
        line.clear();
      else
        line.assign(buf_, pos_, nl - pos_);
      skipping_ = false;
      pos_ = scanned_ = nl + 1;
      number = ++lines_;
      // Kept with its newline for restartIfTruncated. A first line that was too long leaves it
      // empty, and an empty text matches any file there.
      if (number == 1) first_ = tooLong_ ? std::string() : line + '\n';
      return true;
    }
    scanned_ = buf_.size();
    // No newline has come and the limit is passed. Dropping the bytes bounds the buffer to about
    // the limit plus one chunk; skipStart_ is set only the first time, as the same line may be
    // dropped in several pieces.
    if (buf_.size() - pos_ > maxLine_) {
      // Too long to be a record: its bytes are let go up to its end.
      if (!skipping_) skipStart_ = bufStart_ + pos_;
      skipping_ = true;
      bufStart_ += buf_.size();
      buf_.clear();
      pos_ = scanned_ = 0;
    }
    if (!fill()) return false;
  }
}

// What is left has no newline, since next() found none. Giving it out uses it up and counts it as
// a line, so bytes that arrive later would start a new one.
bool LineReader::rest(std::string& line, size_t& number) {
  // An empty buffer may still stand for a pending line, when all its bytes so far were dropped as
  // too long.
  if (pos_ >= buf_.size() && !skipping_) return false;
  // The flag is enough: next() would already have begun skipping had the remainder passed the
  // limit.
  tooLong_ = skipping_;
  lineOffset_ = skipping_ ? skipStart_ : bufStart_ + pos_;
  if (tooLong_)
    line.clear();
  else
    line.assign(buf_, pos_, std::string::npos);
  skipping_ = false;
  bufStart_ += buf_.size();
  buf_.clear();
  pos_ = scanned_ = 0;
  number = ++lines_;
  return true;
}

bool LineReader::restartIfTruncated() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  // A file shorter than what was already read must have been cut, so it needs no comparison.
  if (static_cast<uint64_t>(st.st_size) >= offset_) {
    // As long or longer: written anew only if it begins otherwise, or if
    // what was read last is no longer there (two fast traces begin alike).
    auto holds = [&](const std::string& bytes, uint64_t at) {
      std::string now(bytes.size(), '\0');
      // pread leaves the file position alone, so when nothing has changed the next read goes on
      // where it stopped. A short read counts as a difference.
      return pread(fd_, now.data(), now.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(now.size()) &&
             now == bytes;
    };
    // The last bytes are looked for where they were read: at offset_ 1000 with 256 kept, from 744.
    if (holds(first_, 0) && holds(last_, offset_ - last_.size())) return false;
  }
  // The position and all the reading state must go back together; line numbers start again from 1.
  lseek(fd_, 0, SEEK_SET);
  first_.clear();
  last_.clear();
  buf_.clear();
  pos_ = scanned_ = 0;
  bufStart_ = 0;
  skipping_ = false;
  lines_ = 0;
  offset_ = 0;
  return true;
}

// The match is exact and minds case. An unknown name gives Other instead of failing, so records of
// kinds added later can still be read.
RecordKind KindOf(std::string_view ev) {
  static const std::pair<std::string_view, RecordKind> kKinds[] = {
      {"session", RecordKind::Session}, {"frame", RecordKind::Frame},   {"reply", RecordKind::Reply},
      {"letter", RecordKind::Letter},   {"answer", RecordKind::Answer}, {"raw", RecordKind::Raw},
      {"modem", RecordKind::Modem},     {"format", RecordKind::Format}, {"gone", RecordKind::Gone},
      {"key", RecordKind::Key},         {"typed", RecordKind::Typed},   {"end", RecordKind::End},
      {"screen", RecordKind::Screen},   {"back", RecordKind::Back},
  };
  for (const auto& [name, kind] : kKinds)
    if (ev == name) return kind;
  return RecordKind::Other;
}

// Both readers ask this whether "line" is required, so a new kind that belongs to a line must be
// listed here, or its line would stay 0 unchecked.
bool OnALine(RecordKind kind) {
  switch (kind) {
    case RecordKind::Frame:
    case RecordKind::Reply:
    case RecordKind::Letter:
    case RecordKind::Answer:
    case RecordKind::Raw:
    case RecordKind::Modem:
    case RecordKind::Format:
    case RecordKind::Gone:
    case RecordKind::Back: return true;
    default: return false;
  }
}

}  // namespace trace
