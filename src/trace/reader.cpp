#include "trace/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/cp437.h"
#include "trace/protocol.h"

namespace trace {

namespace {

using nlohmann::json;

constexpr int kMaxKey = 0x101;

struct Bad {
  std::string what;
};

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
  if (!(s >= 0) || s > 1e9) throw Bad{std::string("\"") + key + "\" is out of range"};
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
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > int64_t{1} << 40)
        throw Bad{"\"dt\" holds something other than offsets"};
      r.times[i] = r.t + v.get<int64_t>() * 1000;
    }
    return;
  }
  // Spread evenly; the span is split first, so a far "te" cannot overflow.
  const pc::Time span = te - r.t, gaps = static_cast<pc::Time>(n - 1);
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
  for (const char c : *cp) keys.push_back(static_cast<uint8_t>(c));
  return keys;
}

RecordKind KindOf(const std::string& ev) {
  static const std::pair<const char*, RecordKind> kKinds[] = {
      {"session", RecordKind::Session}, {"frame", RecordKind::Frame},   {"reply", RecordKind::Reply},
      {"letter", RecordKind::Letter},   {"answer", RecordKind::Answer}, {"raw", RecordKind::Raw},
      {"modem", RecordKind::Modem},     {"format", RecordKind::Format}, {"gone", RecordKind::Gone},
      {"key", RecordKind::Key},         {"typed", RecordKind::Typed},   {"end", RecordKind::End},
  };
  for (const auto& [name, kind] : kKinds)
    if (ev == name) return kind;
  return RecordKind::Other;
}

// Records of one line name it; the session's own (start, keys, end) do not.
bool OnALine(RecordKind kind) {
  switch (kind) {
    case RecordKind::Frame: case RecordKind::Reply: case RecordKind::Letter: case RecordKind::Answer:
    case RecordKind::Raw: case RecordKind::Modem: case RecordKind::Format: case RecordKind::Gone:
      return true;
    default:
      return false;
  }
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
    keys.push_back('\r');
    return;
  }
  if (!k->is_array()) throw Bad{"\"keys\" is not a list"};
  for (const json& v : *k) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > kMaxKey)
      throw Bad{"\"keys\" holds something other than keys"};
    keys.push_back(v.get<int>());
  }
  NeedString(j, "text");
}

// What each kind of record carries besides its time and line.
void FillFields(const json& j, Record& r) {
  switch (r.kind) {
    case RecordKind::Frame:
    case RecordKind::Letter:
      r.sent = true;
      ReadBytes(j, r);
      break;
    case RecordKind::Reply:
    case RecordKind::Answer:
      ReadBytes(j, r);
      break;
    case RecordKind::Raw:
      r.sent = NeedSent(j);
      ReadBytes(j, r);
      break;
    case RecordKind::Modem:
      r.dtr = NeedBool(j, "dtr");
      r.rts = NeedBool(j, "rts");
      break;
    case RecordKind::Format:
      ReadFormat(j, r.format);
      break;
    case RecordKind::Key:
      r.key = static_cast<int>(NeedInt(j, "key", 0, kMaxKey));
      break;
    case RecordKind::Typed:
      ReadTyped(j, r.keys);
      break;
    case RecordKind::End:
      r.code = static_cast<int>(NeedInt(j, "code", 0, 255));
      break;
    case RecordKind::Session:
      NeedString(j, "program");
      break;
    default:
      break;
  }
}

void Fill(const json& j, Record& r) {
  if (!j.is_object()) throw Bad{"not a JSON object"};
  const std::string ev = NeedString(j, "ev");
  r.t = NeedTime(j, "t");
  r.kind = KindOf(ev);
  if (OnALine(r.kind)) r.line = NeedLine(j);
  FillFields(j, r);
}

}  // namespace

bool ParseRecord(std::string_view text, size_t number, Record& out, std::string& error) {
  out = Record{};
  out.number = number;
  try {
    out.fields = json::parse(text.begin(), text.end());
    Fill(out.fields, out);
    return true;
  } catch (const json::exception& e) {
    // The library's own words name the column; the record's content is ours.
    error = std::string("not JSON (") + e.what() + ")";
  } catch (const Bad& b) {
    error = b.what;
  }
  return false;
}

// ---- Lines of a file ------------------------------------------------------------

namespace {
constexpr size_t kLastBytes = 256;
}  // namespace

bool LineReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      offset_ += static_cast<uint64_t>(n);
      last_.append(chunk, static_cast<size_t>(n));
      if (last_.size() > kLastBytes) last_.erase(0, last_.size() - kLastBytes);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool LineReader::next(std::string& line, size_t& number) {
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      number = ++lines_;
      if (number == 1) first_ = line + '\n';
      return true;
    }
    if (!fill()) return false;
  }
}

bool LineReader::rest(std::string& line, size_t& number) {
  if (pos_ >= buf_.size()) return false;
  line.assign(buf_, pos_, std::string::npos);
  pos_ = buf_.size();
  number = ++lines_;
  return true;
}

bool LineReader::restartIfTruncated() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) >= offset_) {
    // As long or longer: written anew only if it begins otherwise, or if
    // what was read last is no longer there (two fast traces begin alike).
    auto holds = [&](const std::string& bytes, uint64_t at) {
      std::string now(bytes.size(), '\0');
      return pread(fd_, now.data(), now.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(now.size()) &&
             now == bytes;
    };
    if (holds(first_, 0) && holds(last_, offset_ - last_.size())) return false;
  }
  lseek(fd_, 0, SEEK_SET);
  first_.clear();
  last_.clear();
  buf_.clear();
  pos_ = 0;
  lines_ = 0;
  offset_ = 0;
  return true;
}

bool ReadTraceFile(const std::string& path, TraceContents& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the trace " + path + ": " + std::strerror(errno);
    return false;
  }
  LineReader reader(fd);
  std::string line, why;
  size_t number = 0;
  auto take = [&](bool complete) {
    if (line.empty() && complete) return;
    Record r;
    if (!complete)
      out.skipped.push_back("line " + std::to_string(number) + ": incomplete (no line end)");
    else if (ParseRecord(line, number, r, why))
      out.records.push_back(std::move(r));
    else
      out.skipped.push_back("line " + std::to_string(number) + ": " + why);
  };
  while (reader.next(line, number)) take(true);
  if (reader.rest(line, number)) take(false);
  ::close(fd);
  return true;
}

}  // namespace trace
