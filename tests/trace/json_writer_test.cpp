// The trace's JSON text byte for byte, as the hand-written writer makes it,
// and a batch that grows past its first room keeping what it held.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cp437.h"
#include "platform/time/time.h"
#include "trace/json_writer.h"
#include "trace/recorder.h"

using namespace pc::literals;

namespace {

std::string Text(const trace::TextBuffer& b) { return {b.data(), b.size()}; }

std::string Object(const std::function<void(trace::JsonObject&)>& fill) {
  trace::TextBuffer out;
  trace::JsonObject o(out);
  fill(o);
  o.close();
  return Text(out);
}

TEST(JsonWriter, FieldsAsTheTraceWritesThem) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  const struct {
    std::function<void(trace::JsonObject&)> fill;
    std::string text;
  } kCases[] = {
      {[](auto&) {}, "{}"},
      {[](auto& o) { o.time("t", 0); }, R"({"t":0.000000})"},
      {[](auto& o) { o.time("t", pc::Microseconds(1000250)); }, R"({"t":1.000250})"},
      {[](auto& o) { o.time("t", pc::Microseconds(12345678) + 999); }, R"({"t":12.345678})"},
      {[](auto& o) { o.time("t", pc::Seconds(86400) + pc::Microseconds(1)); }, R"({"t":86400.000001})"},
      {[&](auto& o) { o.hex("hex", bytes).hex("addr", uint8_t{0x0A}); }, R"({"hex":"000FA0FF","addr":"0A"})"},
      {[](auto& o) { o.hex("data", std::span<const uint8_t>()); }, R"({"data":""})"},
      {[](auto& o) { o.field("code", int64_t{-255}).flag("dtr", true).flag("rts", false); },
       R"({"code":-255,"dtr":true,"rts":false})"},
      {[](auto& o) { o.numbers("dt", 3, [](size_t i) { return 1000 * static_cast<int64_t>(i); }); },
       R"({"dt":[0,1000,2000]})"},
      {[](auto& o) { o.numbers("keys", 0, [](size_t) { return 0; }); }, R"({"keys":[]})"},
      {[](auto& o) { o.field("why", "a \"b\" \\ c\n\r\t\x01\x7f"); }, R"({"why":"a \"b\" \\ c\n\r\t\u0001\u007f"})"},
      {[](auto& o) { o.word("module", "Mischerlampe grün"); }, R"({"module":"Mischerlampe grün"})"},
      // Code page 437: two-byte and three-byte UTF-8, controls escaped as in any text.
      {[](auto& o) { o.cp437("text", "ä░\"\x01"_cp); }, R"({"text":"ä░\"\u0001"})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Object(c.fill), c.text);
}

TEST(JsonWriter, TimesAndStringsForTheReadersAgree) {
  EXPECT_EQ(trace::Seconds(pc::Microseconds(3000007)), "3.000007");
  std::string s = "x";
  trace::AppendJsonString(s, "\"\t\x1f");
  EXPECT_EQ(s, R"(x"\"\t\u001f")");
}

// Records far longer than the batch's first room, batched, each after a
// short one still waiting: every line comes out whole and in order however
// the batch grew.
// Text taken eight plain bytes at a time comes out as byte by byte: every
// kind of byte in every place of a word, mostly plain as console text is.
TEST(JsonWriter, CodePage437TextTheSameWhateverItsMix) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t length = next() % 40;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t r = next() % 16;
      const char special[] = {
          '"', '\\', 0x7F, 0x1B, '\r', '\n', 0x00, 0x1F, 0x20, static_cast<char>(0x81), static_cast<char>(0xFF), 0x7E};
      text.push_back(r < 12 ? static_cast<char>('A' + next() % 26) : special[next() % sizeof special]);
    }
    std::string fast(2 + trace::json_detail::kEscapedMax * text.size(), '\0');
    fast.resize(static_cast<size_t>(trace::json_detail::PutCp437(fast.data(), text) - fast.data()));
    std::string slow;
    trace::AppendJsonString(slow, pc::Cp437ToUtf8(text));
    ASSERT_EQ(fast, slow) << round;
  }
  // The word tests alone.
  EXPECT_TRUE(trace::json_detail::AnyControl(0x4141414141411B41ULL));
  EXPECT_TRUE(trace::json_detail::AnyControl(0x7F41414141414141ULL));
  EXPECT_FALSE(trace::json_detail::AnyControl(0x8120FF7E41414141ULL));
}

TEST(TraceFileBatch, LongRecordsComeOutWholeAcrossGrowingAndFlushes) {
  FILE* f = std::tmpfile();
  trace::TraceFile file(fileno(f), "scratch");
  file.setBatched(true);
  const std::string longText(20000, '\x01');  // 120000 bytes escaped
  const auto text = [&](int i) { return i % 2 ? longText : std::string("x"); };
  for (int i = 0; i < 4; ++i) {
    trace::JsonObject line = file.line();
    line.field("n", int64_t{i}).field("text", text(i));
    file.endLine(line);
  }
  trace::JsonObject dropped = file.line();
  dropped.field("n", int64_t{99});
  file.dropLine(dropped);
  file.flush();

  std::string all(static_cast<size_t>(file.bytesRecorded()), '\0');
  ASSERT_EQ(pread(fileno(f), all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
  std::fclose(f);
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    expected += R"({"n":)" + std::to_string(i) + R"(,"text":)";
    trace::AppendJsonString(expected, text(i));
    expected += "}\n";
  }
  EXPECT_EQ(all, expected);
}

}  // namespace
