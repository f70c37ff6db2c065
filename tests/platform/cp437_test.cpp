/*
 * Checks the conversion between CP437 bytes and UTF-8: every byte value there and back, characters
 * of each encoded length, input that must be refused, and literals converted by the compiler. A
 * refusal is an empty optional, distinct from the empty string that empty input gives.
 */
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pc::literals;

std::string AllBytes() {
  std::string all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  return all;
}

TEST(Cp437, EveryByteSurvivesTheRoundTrip) {
  const std::string all = AllBytes();
  const auto back = pc::Utf8ToCp437(pc::Cp437ToUtf8(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Cp437, EncodesOneTwoAndThreeByteForms) {
  struct Case {
    uint8_t cp437;
    std::string utf8;
  } cases[] = {
      {'A', "A"},
      {0x81, "\xC3\xBC"},      // ü
      {0xE1, "\xC3\x9F"},      // ß
      {0xFF, "\xC2\xA0"},      // no-break space
      {0x9E, "\xE2\x82\xA7"},  // peseta sign
      {0xB0, "\xE2\x96\x91"},  // light shade
      {0xDB, "\xE2\x96\x88"},  // full block
  };
  for (const auto& c : cases) {
    // Starts with text in it, so a function that overwrote the string instead of appending would
    // fail.
    std::string out = "x";
    pc::AppendUtf8(out, c.cp437);
    EXPECT_EQ(out, "x" + c.utf8) << int(c.cp437);
  }
  EXPECT_EQ(pc::Cp437ToUtf8("Men\x81"), "Men\xC3\xBC");
}

TEST(Cp437, RejectsBrokenUtf8AndCharactersWithoutAForm) {
  const char* bad[] = {
      "\xE2\x82\xAC",      // euro sign: valid, no CP437 form
      "\xF0\x9F\x8E\xB5",  // musical note: valid, no CP437 form
      "\xC0\xBC",          // overlong '<'
      "\xE0\x80\xBC",      // overlong '<'
      "\xC3",              // truncated
      "a\x80",             // lone continuation byte
      "\xC3\x28",          // continuation missing
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF",
  };
  for (const char* s : bad) EXPECT_FALSE(pc::Utf8ToCp437(s).has_value()) << s;
  // The literal is split because a hex escape takes every hex digit after it, and 'e' is one.
  EXPECT_EQ(pc::Utf8ToCp437("Gr\xC3\xBC\xC3\x9F"
                            "e"),
            std::string("Gr\x81\xE1"
                        "e"));
  EXPECT_EQ(pc::Utf8ToCp437(""), std::string());
}

TEST(Cp437, LiteralsConvertAtCompileTime) {
  constexpr std::string_view menu = "Hauptmenü"_cp;
  // One byte per character: in UTF-8 the ü alone takes two, which would make 10.
  static_assert(menu.size() == 9);
  EXPECT_EQ(menu, "Hauptmen\x81");
  EXPECT_EQ("Ö░"_cp, "\x99\xB0");
}

}  // namespace
