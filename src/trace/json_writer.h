#pragma once
// One JSON object built field by field into a line of a trace. Written by
// hand rather than through a DOM: a record costs a few string appends.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"

namespace trace {

class JsonObject {
 public:
  JsonObject() { text_.reserve(256); }  // most records fit: one allocation each
  JsonObject& field(std::string_view key, std::string_view utf8);
  JsonObject& field(std::string_view key, const char* utf8) { return field(key, std::string_view(utf8)); }
  JsonObject& field(std::string_view key, int64_t value);
  JsonObject& flag(std::string_view key, bool value);
  // Machine time as seconds with microseconds.
  JsonObject& time(std::string_view key, pc::Time t);
  JsonObject& numbers(std::string_view key, const std::vector<int64_t>& values);
  // The finished object; the builder is empty again afterwards.
  std::string take();

 private:
  void key(std::string_view k);
  std::string text_;
};

// `s` as a JSON string literal, quotes included (`s` is UTF-8).
void AppendJsonString(std::string& out, std::string_view s);
// CP437 bytes as UTF-8.
std::string Cp437ToUtf8(std::string_view cp437);
// Seconds with six decimals: 1.000250.
std::string Seconds(pc::Time t);

}  // namespace trace
