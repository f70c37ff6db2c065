#include "trace/json_writer.h"

#include <charconv>

#include "platform/cp437.h"

namespace trace {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kDigits[c >> 4];
          out += kDigits[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (const char ch : cp437) pc::AppendUtf8(out, static_cast<uint8_t>(ch));
  return out;
}

namespace {

void AppendSeconds(std::string& out, pc::Time t) {
  const int64_t us = t / 1000;
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, us / 1000000).ptr;
  *end++ = '.';
  const int64_t frac = us % 1000000;
  for (int64_t div = 100000; div > 0; div /= 10) *end++ = static_cast<char>('0' + frac / div % 10);
  out.append(buf, end);
}

}  // namespace

std::string Seconds(pc::Time t) {
  std::string s;
  AppendSeconds(s, t);
  return s;
}

void JsonObject::key(std::string_view k) {
  // Keys are the recorder's own plain words: nothing to escape.
  text_ += text_.empty() ? '{' : ',';
  text_ += '"';
  text_ += k;
  text_ += "\":";
}

JsonObject& JsonObject::field(std::string_view k, std::string_view utf8) {
  key(k);
  AppendJsonString(text_, utf8);
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, int64_t value) {
  key(k);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  text_.append(buf, r.ptr);
  return *this;
}

JsonObject& JsonObject::flag(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::time(std::string_view k, pc::Time t) {
  key(k);
  AppendSeconds(text_, t);
  return *this;
}

JsonObject& JsonObject::numbers(std::string_view k, const std::vector<int64_t>& values) {
  key(k);
  text_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text_ += ',';
    text_ += std::to_string(values[i]);
  }
  text_ += ']';
  return *this;
}

std::string JsonObject::take() {
  if (text_.empty()) text_ = "{";
  text_ += '}';
  std::string out;
  out.swap(text_);
  return out;
}

}  // namespace trace
