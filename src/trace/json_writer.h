#pragma once
// One JSON object built field by field into a line of a trace. Written by
// hand rather than through a DOM, and in place at the end of the trace
// file's buffer: a record costs its bytes and no allocation.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/time/time.h"

namespace trace {

// Text written in place at its end: room(n) gives space for up to n more
// bytes, done(p) keeps what was written up to p. Nothing is zero-filled and
// no terminator kept, so a byte costs one store.
class TextBuffer {
 public:
  char* room(size_t n) { return capacity_ - size_ >= n ? data_.get() + size_ : grow(n); }
  void done(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
  void append(std::string_view s);
  void push(char c) {
    *room(1) = c;
    ++size_;
  }
  // Room for `n` bytes in all, made now rather than as they come.
  void reserve(size_t n) {
    if (n > capacity_) grow(n - size_);
  }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Back to the first `n` bytes (n <= size()).
  void cut(size_t n) { size_ = n; }

 private:
  char* grow(size_t n);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

namespace json_detail {

// Each writes one value at `p` and returns where it ends; the room it needs
// is given.
constexpr size_t kEscapedMax = 6;  // one byte of text at the most: "\u001f"
constexpr size_t kNumberMax = 20;  // "-9223372036854775808"
constexpr size_t kSecondsMax = 20;
char* PutString(char* p, std::string_view utf8);  // 2 + kEscapedMax per byte
char* PutCp437(char* p, std::string_view cp437);  // the same

// Eight bytes at once, for text that is mostly plain (bit tricks on a
// 64-bit word; each test is exact).
constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
// Some byte of `w` is below `n` (n <= 128).
constexpr bool AnyBelow(uint64_t w, uint8_t n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }
// Some byte of `w` is `b`.
constexpr bool AnyIs(uint64_t w, uint8_t b) { return AnyBelow(w ^ (kOnes * b), 1); }
// A control character (below 0x20, or DEL) among the eight.
constexpr bool AnyControl(uint64_t w) { return AnyBelow(w, 0x20) || AnyIs(w, 0x7F); }
// A high bit in each byte of `w` JSON text cannot copy as it is (a control,
// DEL, quote, backslash or a byte above 0x7F), and maybe in later ones: the
// lowest set bit is exact, so it tells where the plain run ends.
constexpr uint64_t Below(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr uint64_t SpecialBytes(uint64_t w) {
  return (w & kHighs) | Below(w, 0x20) | Below(w ^ (kOnes * 0x7F), 1) | Below(w ^ (kOnes * '"'), 1) |
         Below(w ^ (kOnes * '\\'), 1);
}
// Console text up to its first line end (CR LF or LF CR), converted as it
// is scanned: the inside of a JSON string (no quotes) at `p`, with room for
// kEscapedMax a byte. `before` is the byte before the text (0 for none);
// `plain` turns false at a control character other than CR and LF; `taken`
// is how much of the text went, the line end included, or all of it when
// it has none (then `ended` is false).
struct LineScan {
  char before = 0;
  bool plain = true;
  bool ended = false;
  size_t taken = 0;
};
char* PutCp437Line(char* p, std::string_view cp437, LineScan& scan);
char* PutNumber(char* p, int64_t value);
char* PutSeconds(char* p, pc::Time t);
char* PutHex(char* p, std::span<const uint8_t> bytes);  // 2 + 2 per byte

}  // namespace json_detail

// The fields are inline so that a key, always a literal, is copied as the
// few bytes it is: a record has a dozen of them.
class JsonObject {
 public:
  // Appends the object to `out`; close() ends it.
  explicit JsonObject(TextBuffer& out) : out_(out), start_(out.size()) {}
  JsonObject& field(std::string_view key, std::string_view utf8) {
    return ends(json_detail::PutString(put(key, 2 + json_detail::kEscapedMax * utf8.size()), utf8));
  }
  JsonObject& field(std::string_view key, const char* utf8) { return field(key, std::string_view(utf8)); }
  // A word of the recorder's own (a kind, a name from its tables, a reason):
  // UTF-8 with nothing to escape, so copied as it is.
  JsonObject& word(std::string_view key, std::string_view plain) {
    char* p = put(key, plain.size() + 2);
    *p++ = '"';
    p = copy(p, plain);
    *p++ = '"';
    return ends(p);
  }
  JsonObject& field(std::string_view key, int64_t value) {
    return ends(json_detail::PutNumber(put(key, json_detail::kNumberMax), value));
  }
  JsonObject& flag(std::string_view key, bool value) {
    const std::string_view text = value ? "true" : "false";
    return ends(copy(put(key, text.size()), text));
  }
  // Machine time as seconds with microseconds.
  JsonObject& time(std::string_view key, pc::Time t) {
    return ends(json_detail::PutSeconds(put(key, json_detail::kSecondsMax), t));
  }
  // The bytes as upper-case hex pairs without spaces: "A0010002".
  JsonObject& hex(std::string_view key, std::span<const uint8_t> bytes) {
    return ends(json_detail::PutHex(put(key, 2 + 2 * bytes.size()), bytes));
  }
  JsonObject& hex(std::string_view key, uint8_t byte) { return hex(key, std::span<const uint8_t>(&byte, 1)); }
  // CP437 text as a UTF-8 string.
  JsonObject& cp437(std::string_view key, std::string_view text) {
    return ends(json_detail::PutCp437(put(key, 2 + json_detail::kEscapedMax * text.size()), text));
  }
  // A string value written by the caller: up to `n` bytes at the pointer
  // returned, then endString() with where they end (the closing quote is
  // put there).
  char* string(std::string_view key, size_t n) {
    char* p = put(key, n + 2);
    *p++ = '"';
    return p;
  }
  JsonObject& endString(char* end) {
    *end++ = '"';
    return ends(end);
  }
  // Fields made before, as ',"key":value,...', after the first field.
  JsonObject& fields(std::string_view made) {
    assert(out_.size() > start_);
    char* p = out_.room(made.size());
    return ends(copy(p, made));
  }
  // A list of `count` numbers, the i-th being value(i): no list built first.
  template <typename Value>
  JsonObject& numbers(std::string_view key, size_t count, Value value) {
    out_.done(copy(put(key, 1), "["));
    for (size_t i = 0; i < count; ++i) {
      char* p = out_.room(1 + json_detail::kNumberMax);
      if (i > 0) *p++ = ',';
      out_.done(json_detail::PutNumber(p, static_cast<int64_t>(value(i))));
    }
    out_.push(']');
    return *this;
  }
  // The closing brace; "{}" when no field came.
  void close() {
    if (out_.size() == start_) out_.push('{');
    out_.push('}');
  }
  // Where the object starts in the buffer.
  size_t start() const { return start_; }

 private:
  // Writes the key with room for `value` bytes after it; returns where the value goes.
  char* put(std::string_view key, size_t value) {
    // Keys are the recorder's own plain words: nothing to escape.
    char* p = out_.room(key.size() + 4 + value);
    *p++ = out_.size() == start_ ? '{' : ',';
    *p++ = '"';
    p = copy(p, key);
    *p++ = '"';
    *p++ = ':';
    return p;
  }
  static char* copy(char* p, std::string_view s) {
    const size_t n = s.size();
    const char* from = s.data();
    // The recorder's words are a few bytes: up to 16 as two copies of a
    // fixed size, which may overlap, rather than a call to memcpy.
    if (n >= 8 && n <= 16) {
      std::memcpy(p, from, 8);
      std::memcpy(p + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(p, from, 4);
      std::memcpy(p + n - 4, from + n - 4, 4);
    } else if (n > 16) {
      std::memcpy(p, from, n);
    } else {
      for (size_t i = 0; i < n; ++i) p[i] = from[i];
    }
    return p + n;
  }
  JsonObject& ends(char* end) {
    out_.done(end);
    return *this;
  }
  TextBuffer& out_;
  size_t start_;
};

// `s` as a JSON string literal, quotes included (`s` is UTF-8).
void AppendJsonString(std::string& out, std::string_view s);
// Seconds with six decimals: 1.000250.
std::string Seconds(pc::Time t);

}  // namespace trace
