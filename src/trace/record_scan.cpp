// The recorder's records read without building a JSON document. A replay
// reads every record of its trace twice, and a full parse costs more than
// the session itself; this takes the JSON the recorder writes (and any
// order of fields, any spacing) and says "not sure" to everything else, so
// ParseRecord still decides about anything unusual and gives its reasons.
//
// The rule for every value: taken only where the full parse would give the
// same, refused where in doubt. Refusing costs time, never a difference.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/cp437.h"
#include "trace/json_writer.h"
#include "trace/protocol.h"
#include "trace/reader.h"

namespace trace {

namespace {

enum class Type : uint8_t { None, String, Integer, Float, True, False, Null, Array };

struct Value {
  Type type = Type::None;
  bool escaped = false;  // a string with escapes: its text must be decoded
  bool wide = false;     // a string with characters beyond ASCII
  std::string_view raw;  // a string's bytes between its quotes, a number's token, an array's inside
};

// The fields a record's kind may need; any other is checked and passed over.
enum Slot {
  kEv,
  kT,
  kTe,
  kLine,
  kDir,
  kHex,
  kDt,
  kDtr,
  kRts,
  kDivisor,
  kBits,
  kParity,
  kStop,
  kKey,
  kKeys,
  kText,
  kCode,
  kProgram,
  kSlots,
  kNone = kSlots
};

// The values of those fields a line gives; only the ones given are set.
class Slots {
 public:
  const Value& operator[](Slot s) const {
    static const Value kAbsent{};
    return (given_ >> s) & 1 ? values_.v[s] : kAbsent;
  }
  // False when the field comes twice (the full parse keeps the last; rare enough to leave to it).
  bool set(Slot s, const Value& v) {
    if ((given_ >> s) & 1) return false;
    given_ |= uint32_t{1} << s;
    std::construct_at(&values_.v[s], v);
    return true;
  }

 private:
  uint32_t given_ = 0;
  // Not cleared (a record has few of them): each is made when given.
  union Values {
    Values() {}
    Value v[kSlots];
  } values_;
};

Slot SlotOf(std::string_view k) {
  switch (k.size()) {
    case 1: return k == "t" ? kT : kNone;
    case 2: return k == "ev" ? kEv : k == "te" ? kTe : k == "dt" ? kDt : kNone;
    case 3:
      return k == "dir" ? kDir : k == "hex" ? kHex : k == "dtr" ? kDtr : k == "rts" ? kRts : k == "key" ? kKey : kNone;
    case 4:
      return k == "line"   ? kLine
             : k == "bits" ? kBits
             : k == "stop" ? kStop
             : k == "keys" ? kKeys
             : k == "text" ? kText
             : k == "code" ? kCode
                           : kNone;
    case 6: return k == "parity" ? kParity : kNone;
    case 7: return k == "divisor" ? kDivisor : k == "program" ? kProgram : kNone;
    default: return kNone;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at `p` (its first byte at
// 0x80 or above), 0 when it is none (overlong, a surrogate, past U+10FFFF).
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return p + i < end && p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The four hex digits of a \u escape; -1 when they are not that.
int32_t Escape4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Bytes a string holds as they are: not its quote, an escape, a control or
// the start of a character beyond ASCII.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// A high bit in each byte of `w` that is not plain. Borrows may mark a byte
// above a marked one falsely, never one below: the lowest mark is exact.
constexpr uint64_t NotPlain(uint64_t w) {
  using json_detail::kHighs;
  using json_detail::kOnes;
  const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
  return (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | ((quote - kOnes) & ~quote & kHighs) |
         ((slash - kOnes) & ~slash & kHighs);
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole line as one object of plain values; false when it is anything else.
  bool object(Slots& slots) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return end();
    for (;;) {
      Value key;
      if (!string(key) || key.escaped) return false;
      space();
      if (!take(':')) return false;
      space();
      const Slot slot = SlotOf(key.raw);
      Value v;
      if (!value(v, slot == kDt || slot == kKeys)) return false;
      if (slot != kNone && !slots.set(slot, v)) return false;
      space();
      if (take('}')) return end();
      if (!take(',')) return false;
      space();
    }
  }

 private:
  void space() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool end() {
    space();
    return p_ == end_;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool value(Value& v, bool numbersList) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(v);
      case 't': v.type = Type::True; return literal("true");
      case 'f': v.type = Type::False; return literal("false");
      case 'n': v.type = Type::Null; return literal("null");
      case '[': return numbersList && numbers(v);
      default: return number(v);
    }
  }

  bool string(Value& v) {
    if (!take('"')) return false;
    const char* start = p_;
    v.type = Type::String;
    v.escaped = v.wide = false;
    while (p_ < end_) {
      // Up to the next character that is not plain, eight at a time while they last.
      for (;;) {
        if (end_ - p_ >= 8) {
          uint64_t w;
          std::memcpy(&w, p_, 8);
          if (const uint64_t m = NotPlain(w)) {
            p_ += std::countr_zero(m) / 8;
            break;
          }
          p_ += 8;
          continue;
        }
        while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
        break;
      }
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        v.raw = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        v.escaped = true;
        switch (*p_) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': ++p_; break;
          case 'u': {
            const int32_t u = Escape4(p_ + 1, end_);
            // Surrogates (pairs and lone halves) are left to the full parse.
            if (u < 0 || (u >= 0xD800 && u <= 0xDFFF)) return false;
            if (u >= 0x80) v.wide = true;
            p_ += 5;
            break;
          }
          default: return false;
        }
        continue;
      }
      if (c >= 0x80) {
        const size_t n =
            Utf8Length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        v.wide = true;
        p_ += n;
        continue;
      }
      ++p_;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(Value& v) {
    const char* start = p_;
    bool whole = true;
    take('-');
    if (p_ == end_ || !IsDigit(*p_)) return false;
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    if (take('.')) {
      whole = false;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      exponent = true;
      ++p_;
      if (!take('+')) take('-');
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    v.type = whole ? Type::Integer : Type::Float;
    v.raw = std::string_view(start, static_cast<size_t>(p_ - start));
    // The full parse refuses a number beyond a double's range (1e400), in any
    // field, also one nobody reads; only an exponent or 300 digits get there.
    if ((exponent || v.raw.size() > 300) && !std::isfinite(std::strtod(std::string(v.raw).c_str(), nullptr)))
      return false;
    return true;
  }

  // A list of numbers only (offsets, keys); its inside is read again where it is used.
  bool numbers(Value& v) {
    take('[');
    const char* start = p_;
    space();
    if (!take(']')) {
      for (;;) {
        Value n;
        if (!number(n)) return false;
        space();
        if (take(']')) break;
        if (!take(',')) return false;
        space();
      }
    }
    v.type = Type::Array;
    v.raw = std::string_view(start, static_cast<size_t>(p_ - 1 - start));
    return true;
  }

  const char* p_;
  const char* end_;
};

// A string's text, its escapes decoded (the scanner let only whole, non-surrogate ones through).
std::string Decode(const Value& v) {
  if (!v.escaped) return std::string(v.raw);
  std::string out;
  out.reserve(v.raw.size());
  const char* p = v.raw.data();
  const char* end = p + v.raw.size();
  while (p < end) {
    if (*p != '\\') {
      const void* escape = std::memchr(p, '\\', static_cast<size_t>(end - p));
      const char* to = escape ? static_cast<const char*>(escape) : end;
      out.append(p, to);
      p = to;
      continue;
    }
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const auto u = static_cast<uint32_t>(Escape4(p, end));
        p += 4;
        if (u < 0x80) {
          out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (u >> 6)));
          out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (u >> 12)));
          out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  return out;
}

// A whole number as the full parse gives it (it has it exactly up to 18 digits).
bool Whole(const Value& v, int64_t lo, int64_t hi, int64_t& n) {
  if (v.type != Type::Integer || v.raw.size() > 18) return false;
  const auto [end, ec] = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), n);
  return ec == std::errc() && end == v.raw.data() + v.raw.size() && n >= lo && n <= hi;
}

// Seconds as the full parse reads them: the nearest double, then microseconds.
bool Time(const Value& v, pc::Time& t) {
  if (v.type != Type::Integer && v.type != Type::Float) return false;
  // The recorder's own form, up to 10 digits, a point and up to 6 more, is
  // the exact count of microseconds: up to 1e15 of them, the double and its
  // product with 1e6 are each within a relative 2^-53, under 0.23 in all,
  // so rounding gives the same whole number.
  if (v.type == Type::Float && v.raw[0] != '-') {
    int64_t us = 0;
    size_t digits = 0, decimals = 0;
    bool point = false, plain = true;
    for (const char c : v.raw) {
      if (c == '.') {
        point = true;
      } else if (c < '0' || c > '9' || (point ? decimals == 6 : digits == 10)) {
        plain = false;  // an exponent, or more digits than the recorder writes
        break;
      } else {
        us = us * 10 + (c - '0');
        ++(point ? decimals : digits);
      }
    }
    if (plain) {
      for (; decimals < 6; ++decimals) us *= 10;
      if (us > int64_t{1000000000} * 1000000) return false;
      t = us * 1000;
      return true;
    }
  }
  double s = 0;
  const auto [end, ec] = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), s);
  if (ec != std::errc() || end != v.raw.data() + v.raw.size() || !(s >= 0) || s > 1e9) return false;
  t = static_cast<pc::Time>(std::llround(s * 1e6)) * 1000;
  return true;
}

// A string's text: its bytes as they are when it has no escapes, else decoded into `buf`.
bool Text(const Value& v, std::string& buf, std::string_view& out) {
  if (v.type != Type::String) return false;
  if (!v.escaped) {
    out = v.raw;
    return true;
  }
  buf = Decode(v);
  out = buf;
  return true;
}

// A list's numbers, each a whole number in [lo, hi]; `each(i, n)` takes them.
template <typename Each>
bool List(const Value& v, int64_t lo, int64_t hi, Each each) {
  const char* p = v.raw.data();
  const char* end = p + v.raw.size();
  size_t i = 0;
  while (p < end) {
    while (p < end && (IsSpace(*p) || *p == ',')) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !IsSpace(*p) && *p != ',') ++p;
    Value n;
    n.type = Type::Integer;
    n.raw = std::string_view(start, static_cast<size_t>(p - start));
    for (const char c : n.raw)
      if (c == '.' || c == 'e' || c == 'E') n.type = Type::Float;
    int64_t k = 0;
    if (!Whole(n, lo, hi, k) || !each(i++, k)) return false;
  }
  return true;
}

size_t ListSize(const Value& v) {
  size_t n = 0;
  bool any = false;
  for (const char c : v.raw) {
    if (c == ',') ++n;
    if (!IsSpace(c)) any = true;
  }
  return any ? n + 1 : 0;
}

bool Bytes(const Slots& s, Record& r) {
  std::string buf;
  std::string_view hex;
  if (!Text(s[kHex], buf, hex) || !ParseHex(hex, r.bytes) || r.bytes.empty()) return false;
  const size_t n = r.bytes.size();
  r.times.assign(n, r.t);
  if (n == 1) return true;
  pc::Time te = r.t;
  if (s[kTe].type != Type::None && !Time(s[kTe], te)) return false;
  if (te < r.t) return false;
  if (s[kDt].type != Type::None) {
    if (s[kDt].type != Type::Array || ListSize(s[kDt]) != n - 1) return false;
    return List(s[kDt], 0, int64_t{1} << 40, [&](size_t i, int64_t d) {
      r.times[i + 1] = r.t + d * 1000;
      return true;
    });
  }
  const pc::Time span = te - r.t, gaps = static_cast<pc::Time>(n - 1);
  const pc::Time step = span / gaps, left = span % gaps;
  for (size_t i = 1; i < n; ++i) {
    const auto k = static_cast<pc::Time>(i);
    r.times[i] = r.t + step * k + left * k / gaps;
  }
  return true;
}

// A string's text in code page 437, which is ASCII below 0x80.
bool Cp437(const Value& v, std::string_view text, std::string& out) {
  if (!v.wide) {
    out.assign(text);
    return true;
  }
  auto cp = pc::Utf8ToCp437(text);
  if (!cp) return false;
  out = std::move(*cp);
  return true;
}

bool Flag(const Value& v, bool& out) {
  if (v.type != Type::True && v.type != Type::False) return false;
  out = v.type == Type::True;
  return true;
}

// A format record: divisor, data bits, parity letter, stop bits.
bool FormatFields(const Slots& s, Record& r) {
  std::string buf;
  std::string_view text;
  int64_t n = 0;
  if (!Whole(s[kDivisor], 0, 65535, n)) return false;
  r.format.divisor = static_cast<uint16_t>(n);
  if (!Whole(s[kBits], 5, 8, n)) return false;
  r.format.dataBits = static_cast<uint8_t>(n);
  if (!Text(s[kParity], buf, text) || text.size() != 1) return false;
  static constexpr std::pair<char, pc::Parity> kParities[] = {{'N', pc::Parity::None},
                                                              {'O', pc::Parity::Odd},
                                                              {'E', pc::Parity::Even},
                                                              {'M', pc::Parity::Mark},
                                                              {'S', pc::Parity::Space}};
  bool known = false;
  for (const auto& [letter, parity] : kParities)
    if (text[0] == letter) {
      r.format.parity = parity;
      known = true;
    }
  if (!known || !Whole(s[kStop], 1, 2, n)) return false;
  r.format.stopBits = static_cast<uint8_t>(n);
  return true;
}

// A typed line: its keys as given, or its text's characters and Enter.
bool TypedFields(const Slots& s, Record& r) {
  std::string buf;
  std::string_view text;
  if (!Text(s[kText], buf, text)) return false;
  if (s[kKeys].type == Type::None) {
    std::string cp;
    if (!Cp437(s[kText], text, cp)) return false;
    for (const char c : cp) r.keys.push_back(static_cast<uint8_t>(c));
    r.keys.push_back('\r');
    return true;
  }
  if (s[kKeys].type != Type::Array) return false;
  return List(s[kKeys], 0, 0x101, [&](size_t, int64_t k) {
    r.keys.push_back(static_cast<int>(k));
    return true;
  });
}

// What the screen showed: the bytes of its hex where given, else its text.
bool ScreenFields(const Slots& s, Record& r) {
  std::string buf;
  std::string_view text;
  if (!Text(s[kText], buf, text)) return false;
  if (s[kHex].type != Type::None) {
    std::string hexBuf;
    std::string_view hex;
    std::vector<uint8_t> bytes;
    if (!Text(s[kHex], hexBuf, hex) || !ParseHex(hex, bytes)) return false;
    r.shown.assign(bytes.begin(), bytes.end());
    return true;
  }
  return Cp437(s[kText], text, r.shown);
}

bool Fields(const Slots& s, Record& r) {
  std::string buf;
  std::string_view text;
  int64_t n = 0;
  switch (r.kind) {
    case RecordKind::Frame:
    case RecordKind::Letter: r.sent = true; return Bytes(s, r);
    case RecordKind::Reply:
    case RecordKind::Answer: return Bytes(s, r);
    case RecordKind::Raw:
      if (!Text(s[kDir], buf, text) || (text != "tx" && text != "rx")) return false;
      r.sent = text == "tx";
      return Bytes(s, r);
    case RecordKind::Modem: return Flag(s[kDtr], r.dtr) && Flag(s[kRts], r.rts);
    case RecordKind::Format: return FormatFields(s, r);
    case RecordKind::Key:
      if (!Whole(s[kKey], 0, 0x101, n)) return false;
      r.key = static_cast<int>(n);
      return true;
    case RecordKind::Typed: return TypedFields(s, r);
    case RecordKind::End:
      if (!Whole(s[kCode], 0, 255, n)) return false;
      r.code = static_cast<int>(n);
      return true;
    case RecordKind::Screen: return ScreenFields(s, r);
    case RecordKind::Session: return s[kProgram].type == Type::String;
    default: return true;
  }
}

}  // namespace

bool ScanRecord(std::string_view text, size_t number, Record& out) {
  // Cleared, its lists' room kept: a reader that reuses one record allocates nothing.
  std::vector<uint8_t> bytes = std::move(out.bytes);
  std::vector<pc::Time> times = std::move(out.times);
  std::vector<int> keys = std::move(out.keys);
  std::string shown = std::move(out.shown);
  out = Record{};
  bytes.clear();
  times.clear();
  keys.clear();
  shown.clear();
  out.bytes = std::move(bytes);
  out.times = std::move(times);
  out.keys = std::move(keys);
  out.shown = std::move(shown);
  out.number = number;
  Slots slots;
  if (!Scanner(text).object(slots)) return false;
  std::string buf;
  std::string_view ev, line;
  if (!Text(slots[kEv], buf, ev) || !Time(slots[kT], out.t)) return false;
  out.kind = KindOf(ev);
  if (OnALine(out.kind)) {
    if (!Text(slots[kLine], buf, line) || (line != "com1" && line != "com2")) return false;
    out.line = line == "com1" ? 1 : 2;
  }
  return Fields(slots, out);
}

}  // namespace trace
