#include "platform/cp437.h"

namespace pc {

namespace {

// One strictly decoded character starting at `i`, which is advanced past it.
// Overlong forms, surrogates and values above U+10FFFF are rejected, so every
// character has exactly one accepted spelling.
std::optional<char32_t> DecodeOne(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    ++i;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

}  // namespace

char* PutUtf8(char* out, uint8_t cp437) {
  // Every CP437 character lies in the basic plane: three bytes at the most.
  const char32_t cp = kCp437Table[cp437];
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void AppendUtf8(std::string& out, uint8_t cp437) {
  char bytes[kUtf8Max];
  out.append(bytes, PutUtf8(bytes, cp437));
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (const char c : cp437) AppendUtf8(out, static_cast<uint8_t>(c));
  return out;
}

std::optional<std::string> Utf8ToCp437(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto cp = DecodeOne(utf8, i);
    if (!cp) return std::nullopt;
    // Most of any text is ASCII, which is itself in the table: no search.
    if (*cp < 0x80 && kCp437Table[*cp] == *cp) {
      out.push_back(static_cast<char>(*cp));
      continue;
    }
    const auto c = UnicodeToCp437(*cp);
    if (!c) return std::nullopt;
    out.push_back(static_cast<char>(*c));
  }
  return out;
}

}  // namespace pc
