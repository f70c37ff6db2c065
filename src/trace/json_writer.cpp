#include "trace/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/cp437.h"

namespace trace {

namespace json_detail {

namespace {

// "00" to "99", so six decimals take three stores rather than six divisions.
constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                          "8081828384858687888990919293949596979899";

char* PutPair(char* p, uint32_t twoDigits) {
  std::memcpy(p, kPairs + size_t{2} * twoDigits, 2);
  return p + 2;
}

// "000" to "999", four bytes apart: the microseconds take two copies of
// four bytes, the second over the first's spare one.
constexpr std::array<char, 4000> kTriples = [] {
  std::array<char, 4000> t{};
  for (size_t i = 0; i < 1000; ++i) {
    t[4 * i] = static_cast<char>('0' + i / 100);
    t[4 * i + 1] = static_cast<char>('0' + i / 10 % 10);
    t[4 * i + 2] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Which bytes of UTF-8 text JSON wants escaped: the controls, DEL, quote
// and backslash. A table, since most text has none and costs one look-up a
// byte then.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t[0x7F] = true;
  return t;
}();

char* PutEscaped(char* p, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
    case '\\': *p++ = static_cast<char>(c); return p;
    case '\n': *p++ = 'n'; return p;
    case '\r': *p++ = 'r'; return p;
    case '\t': *p++ = 't'; return p;
    default:
      p[0] = 'u';
      p[1] = p[2] = '0';
      p[3] = kDigits[c >> 4];
      p[4] = kDigits[c & 15];
      return p + 5;
  }
}

char* PutStringByte(char* p, char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (kEscaped[c]) return PutEscaped(p, c);
  *p++ = ch;
  return p;
}

// Code page 437 is ASCII below 0x80, where JSON may want an escape.
static_assert(pc::kUtf8Max <= kEscapedMax);
char* PutCp437Byte(char* p, uint8_t b) { return b < 0x80 ? PutStringByte(p, static_cast<char>(b)) : pc::PutUtf8(p, b); }

// Plain ASCII characters (nothing to escape, nothing to convert) go as they
// are, sixteen or eight at a time, up to the first that is not. True when
// all of them went.
inline bool CopyPlain(char*& p, const char* s, size_t& i, size_t n) {
#ifdef __SSE2__
  if (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed, bytes above 0x7F are below 0x20 too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(special));
    if (mask == 0) {
      p += 16;
      i += 16;
      return true;
    }
    const auto plain = static_cast<size_t>(std::countr_zero(mask));
    p += plain;
    i += plain;
    return false;
  }
#endif
  if (n - i < 8) return false;
  uint64_t w;
  std::memcpy(&w, s + i, 8);
  const uint64_t special = SpecialBytes(w);
  std::memcpy(p, s + i, 8);
  if (special == 0) {
    p += 8;
    i += 8;
    return true;
  }
  const auto plain = static_cast<size_t>(std::countr_zero(special) / 8);
  p += plain;
  i += plain;
  return false;
}

}  // namespace

char* PutString(char* p, std::string_view utf8) {
  *p++ = '"';
  for (const char ch : utf8) p = PutStringByte(p, ch);
  *p++ = '"';
  return p;
}

// The first byte of the text is the lowest of a word read from it.
static_assert(std::endian::native == std::endian::little);

char* PutCp437(char* p, std::string_view cp437) {
  *p++ = '"';
  const char* s = cp437.data();
  const size_t n = cp437.size();
  for (size_t i = 0; i < n;) {
    if (CopyPlain(p, s, i, n)) continue;
    p = PutCp437Byte(p, static_cast<uint8_t>(s[i++]));
  }
  *p++ = '"';
  return p;
}

char* PutCp437Line(char* p, std::string_view cp437, LineScan& scan) {
  const char* s = cp437.data();
  const size_t n = cp437.size();
  size_t i = 0;
  while (i < n) {
    if (CopyPlain(p, s, i, n)) continue;
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      if (b == '\r' || b == '\n') {
        const char prior = i > 0 ? s[i - 1] : scan.before;
        if (prior == (b == '\r' ? '\n' : '\r')) {
          p = PutEscaped(p, b);
          scan.ended = true;
          scan.taken = i + 1;
          return p;
        }
      } else {
        scan.plain = false;
      }
    }
    p = PutCp437Byte(p, b);
    ++i;
  }
  scan.ended = false;
  scan.taken = n;
  return p;
}

char* PutNumber(char* p, int64_t value) { return std::to_chars(p, p + kNumberMax, value).ptr; }

char* PutSeconds(char* p, pc::Time t) {
  if (t < 0) {
    *p++ = '-';
    t = -t;
  }
  const auto us = static_cast<uint64_t>(t) / 1000;
  const uint64_t seconds = us / 1000000;
  // A fast session runs for minutes of machine time: up to 9999 s by pairs.
  if (seconds < 10) {
    *p++ = static_cast<char>('0' + seconds);
  } else if (seconds < 100) {
    p = PutPair(p, static_cast<uint32_t>(seconds));
  } else if (seconds < 1000) {
    *p++ = static_cast<char>('0' + seconds / 100);
    p = PutPair(p, static_cast<uint32_t>(seconds % 100));
  } else if (seconds < 10000) {
    p = PutPair(p, static_cast<uint32_t>(seconds / 100));
    p = PutPair(p, static_cast<uint32_t>(seconds % 100));
  } else {
    p = PutNumber(p, static_cast<int64_t>(seconds));
  }
  *p++ = '.';
  const auto frac = static_cast<uint32_t>(us - seconds * 1000000);
  const uint32_t high = frac / 1000;
  // The second copy's fourth byte lies past the value, inside its room.
  std::memcpy(p, &kTriples[size_t{4} * high], 4);
  std::memcpy(p + 3, &kTriples[size_t{4} * (frac - high * 1000)], 4);
  return p + 6;
}

char* PutHex(char* p, std::span<const uint8_t> bytes) {
  // Each byte's two digits, so a byte takes one copy.
  static constexpr std::array<char, 512> kHexPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 512> t{};
    for (size_t b = 0; b < 256; ++b) {
      t[2 * b] = kDigits[b >> 4];
      t[2 * b + 1] = kDigits[b & 15];
    }
    return t;
  }();
  *p++ = '"';
  for (const uint8_t b : bytes) {
    std::memcpy(p, &kHexPairs[2 * size_t{b}], 2);
    p += 2;
  }
  *p++ = '"';
  return p;
}

}  // namespace json_detail

// ---- The buffer -------------------------------------------------------------

char* TextBuffer::grow(size_t n) {
  const size_t capacity = std::max({2 * capacity_, size_ + n, size_t{256}});
  std::unique_ptr<char[]> bigger(new char[capacity]);  // not zero-filled: only written bytes count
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

// ---- Texts --------------------------------------------------------------------

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + 2 + json_detail::kEscapedMax * s.size());
  char* end = json_detail::PutString(out.data() + at, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string Seconds(pc::Time t) {
  char buf[json_detail::kSecondsMax];
  return {buf, json_detail::PutSeconds(buf, t)};
}

}  // namespace trace
