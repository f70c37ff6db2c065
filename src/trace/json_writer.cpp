#include "trace/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/cp437.h"

namespace trace {

namespace {

// The most one byte of text takes in a JSON string: "\u001f".
constexpr size_t kEscapedMax = 6;
// "-9223372036854775808"
constexpr size_t kNumberMax = 20;
// "-9223372036.854775"
constexpr size_t kSecondsMax = 20;

// "00" to "99", so six decimals take three stores rather than six divisions.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* PutPair(char* p, int64_t twoDigits) {
  std::memcpy(p, kPairs + 2 * twoDigits, 2);
  return p + 2;
}

// One byte of UTF-8 text inside a JSON string, escaped where JSON wants it.
char* PutStringByte(char* p, char ch) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(ch);
  const auto escape = [&](char e) {
    *p++ = '\\';
    *p++ = e;
    return p;
  };
  switch (c) {
    case '"': return escape('"');
    case '\\': return escape('\\');
    case '\n': return escape('n');
    case '\r': return escape('r');
    case '\t': return escape('t');
    default:
      if (c < 0x20 || c == 0x7F) {
        std::memcpy(p, "\\u00", 4);
        p[4] = kDigits[c >> 4];
        p[5] = kDigits[c & 15];
        return p + 6;
      }
      *p++ = ch;
      return p;
  }
}

// Code page 437 is ASCII below 0x80 and within the basic plane above.
char* PutCp437Byte(char* p, uint8_t b) {
  if (b < 0x80) return PutStringByte(p, static_cast<char>(b));
  const char32_t cp = pc::kCp437Table[b];
  if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
  } else {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  return p;
}

// Needs room for 2 + kEscapedMax * s.size() bytes.
char* PutJsonString(char* p, std::string_view s) {
  *p++ = '"';
  for (const char ch : s) p = PutStringByte(p, ch);
  *p++ = '"';
  return p;
}

// Needs kSecondsMax bytes.
char* PutSeconds(char* p, pc::Time t) {
  int64_t us = t / 1000;
  if (us < 0) {
    *p++ = '-';
    us = -us;
  }
  p = std::to_chars(p, p + kSecondsMax, us / 1000000).ptr;
  *p++ = '.';
  const int64_t frac = us % 1000000;
  p = PutPair(p, frac / 10000);
  p = PutPair(p, frac / 100 % 100);
  return PutPair(p, frac % 100);
}

}  // namespace

// ---- The buffer -------------------------------------------------------------

char* TextBuffer::grow(size_t n) {
  const size_t capacity = std::max({2 * capacity_, size_ + n, size_t{256}});
  auto bigger = std::make_unique<char[]>(capacity);
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
  return data_.get() + size_;
}

void TextBuffer::append(std::string_view s) {
  char* p = room(s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  done(p + s.size());
}

// ---- The object -------------------------------------------------------------

char* JsonObject::put(std::string_view k, size_t value) {
  // Keys are the recorder's own plain words: nothing to escape.
  char* p = out_.room(k.size() + 4 + value);
  *p++ = out_.size() == start_ ? '{' : ',';
  *p++ = '"';
  p = std::copy(k.begin(), k.end(), p);
  *p++ = '"';
  *p++ = ':';
  return p;
}

JsonObject& JsonObject::field(std::string_view k, std::string_view utf8) {
  out_.done(PutJsonString(put(k, 2 + kEscapedMax * utf8.size()), utf8));
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, int64_t value) {
  char* p = put(k, kNumberMax);
  out_.done(std::to_chars(p, p + kNumberMax, value).ptr);
  return *this;
}

JsonObject& JsonObject::flag(std::string_view k, bool value) {
  const std::string_view text = value ? "true" : "false";
  out_.done(std::copy(text.begin(), text.end(), put(k, text.size())));
  return *this;
}

JsonObject& JsonObject::time(std::string_view k, pc::Time t) {
  out_.done(PutSeconds(put(k, kSecondsMax), t));
  return *this;
}

JsonObject& JsonObject::hex(std::string_view k, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* p = put(k, 2 + 2 * bytes.size());
  *p++ = '"';
  for (const uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
  *p++ = '"';
  out_.done(p);
  return *this;
}

JsonObject& JsonObject::cp437(std::string_view k, std::string_view text) {
  char* p = put(k, 2 + kEscapedMax * text.size());
  *p++ = '"';
  for (const char ch : text) p = PutCp437Byte(p, static_cast<uint8_t>(ch));
  *p++ = '"';
  out_.done(p);
  return *this;
}

void JsonObject::openList(std::string_view k) {
  char* p = put(k, 1);
  *p++ = '[';
  out_.done(p);
}

void JsonObject::item(bool comma, int64_t value) {
  char* p = out_.room(1 + kNumberMax);
  if (comma) *p++ = ',';
  out_.done(std::to_chars(p, p + kNumberMax, value).ptr);
}

void JsonObject::close() {
  if (out_.size() == start_) out_.append("{");
  out_.append("}");
}

// ---- Texts --------------------------------------------------------------------

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + 2 + kEscapedMax * s.size());
  char* end = PutJsonString(out.data() + at, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (const char ch : cp437) pc::AppendUtf8(out, static_cast<uint8_t>(ch));
  return out;
}

std::string Seconds(pc::Time t) {
  char buf[kSecondsMax];
  return {buf, PutSeconds(buf, t)};
}

}  // namespace trace
