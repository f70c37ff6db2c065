#pragma once
// One JSON object built field by field into a line of a trace. Written by
// hand rather than through a DOM, and in place at the end of the trace
// file's buffer: a record costs its bytes and no allocation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/time.h"

namespace trace {

// Text written in place at its end: room(n) gives space for up to n more
// bytes, done(p) keeps what was written up to p. Nothing is zero-filled and
// no terminator kept, so a byte costs one store.
class TextBuffer {
 public:
  char* room(size_t n) { return capacity_ - size_ >= n ? data_.get() + size_ : grow(n); }
  void done(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
  void append(std::string_view s);
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Back to the first `n` bytes (n <= size()).
  void cut(size_t n) { size_ = n; }

 private:
  char* grow(size_t n);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

class JsonObject {
 public:
  // Appends the object to `out`; close() ends it.
  explicit JsonObject(TextBuffer& out) : out_(out), start_(out.size()) {}
  JsonObject& field(std::string_view key, std::string_view utf8);
  JsonObject& field(std::string_view key, const char* utf8) { return field(key, std::string_view(utf8)); }
  JsonObject& field(std::string_view key, int64_t value);
  JsonObject& flag(std::string_view key, bool value);
  // Machine time as seconds with microseconds.
  JsonObject& time(std::string_view key, pc::Time t);
  // The bytes as upper-case hex pairs without spaces: "A0010002".
  JsonObject& hex(std::string_view key, std::span<const uint8_t> bytes);
  JsonObject& hex(std::string_view key, uint8_t byte) { return hex(key, std::span<const uint8_t>(&byte, 1)); }
  // CP437 text as a UTF-8 string.
  JsonObject& cp437(std::string_view key, std::string_view text);
  // A list of `count` numbers, the i-th being value(i): no list built first.
  template <typename Value>
  JsonObject& numbers(std::string_view key, size_t count, Value value) {
    openList(key);
    for (size_t i = 0; i < count; ++i) item(i > 0, static_cast<int64_t>(value(i)));
    out_.append("]");
    return *this;
  }
  // The closing brace; "{}" when no field came.
  void close();
  // Where the object starts in the buffer.
  size_t start() const { return start_; }

 private:
  // Writes the key with room for `value` bytes after it; returns where the value goes.
  char* put(std::string_view key, size_t value);
  void openList(std::string_view key);
  void item(bool comma, int64_t value);
  TextBuffer& out_;
  size_t start_;
};

// `s` as a JSON string literal, quotes included (`s` is UTF-8).
void AppendJsonString(std::string& out, std::string_view s);
// CP437 bytes as UTF-8.
std::string Cp437ToUtf8(std::string_view cp437);
// Seconds with six decimals: 1.000250.
std::string Seconds(pc::Time t);

}  // namespace trace
