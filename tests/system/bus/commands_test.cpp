/*
 * Pins the bytes that each bus command puts on the line and how it treats the reply. A table pairs
 * a call with its expected frame and wait flag, and one test runs each entry twice against a
 * scripted module: once with a prompt reply, once with a late one. Two further tests cover a reply
 * with the wrong echo and the cutting of long display texts. The far end records what was sent, so
 * it is restarted before each run whose frames are compared.
 */
#include "system/bus/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/bus_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

using CommandFrames = testing_support::BusTest;

// A frame is address, command, number of data bytes, the data and a closing 0x02.
// MotorForward(0xA0, 300) gives A0 02 02 01 2C 02: two data bytes, 300 = 0x012C with the high byte
// first.
struct CommandCase {
  const char* name;
  // Wraps the arguments, so operations with different signatures fit one table. Some take no
  // address and must use a fixed one, as DisplayLight does with 0xB0.
  std::function<bool()> call;
  // Its first byte also names the one module that the far end plays.
  Bytes frame;
  bool wait;
};

const std::vector<CommandCase>& Cases() {
  static const std::vector<CommandCase> cases = {
      {"MotorReference", [] { return MotorReference(0xA0); }, {0xA0, 0x01, 0x00, 0x02}, true},
      {"MotorForward 300", [] { return MotorForward(0xA0, 300); }, {0xA0, 0x02, 0x02, 0x01, 0x2C, 0x02}, true},
      {"MotorForward 0", [] { return MotorForward(0xA2, 0); }, {0xA2, 0x02, 0x02, 0x00, 0x00, 0x02}, true},
      {"MotorBackward 65535", [] { return MotorBackward(0xA5, 65535); }, {0xA5, 0x03, 0x02, 0xFF, 0xFF, 0x02}, true},
      {"MotorProbe", [] { return MotorProbe(0xA1); }, {0xA1, 0x04, 0x00, 0x02}, false},
      {"LampSet", [] { return LampSet(0xC1, 200); }, {0xC1, 0x01, 0x01, 0xC8, 0x02}, false},
      {"LampDimAbsolute",
       [] { return LampDimAbsolute(0xC0, 20, 60, 3); },
       {0xC0, 0x02, 0x03, 0x14, 0x3C, 0x03, 0x02},
       false},
      {"LampDimRelative", [] { return LampDimRelative(0xC4, 90, 7); }, {0xC4, 0x03, 0x02, 0x5A, 0x07, 0x02}, false},
      {"LampProbe", [] { return LampProbe(0xC5); }, {0xC5, 0x04, 0x00, 0x02}, false},
      {"DisplayProbe", [] { return DisplayProbe(0xB0); }, {0xB0, 0x04, 0x00, 0x02}, false},
      {"DisplayLight", [] { return DisplayLight(1); }, {0xB0, 0x05, 0x01, 0x01, 0x02}, true},
      {"DisplayText AB", [] { return DisplayText(0, "AB"); }, {0xB0, 0x01, 0x04, 0x00, 0x41, 0x42, 0x00, 0x02}, true},
      {"DisplayText empty", [] { return DisplayText(1, ""); }, {0xB0, 0x01, 0x02, 0x01, 0x00, 0x02}, true},
      {"DisplayCommand", [] { return DisplayCommand(1, 0x80); }, {0xB0, 0x02, 0x02, 0x01, 0x80, 0x02}, true},
      {"KeyboardProbe", [] { return KeyboardProbe(0xD0); }, {0xD0, 0x04, 0x00, 0x02}, false},
      {"KeyboardLight", [] { return KeyboardLight(7); }, {0xD0, 0x05, 0x01, 0x07, 0x02}, false},
      {"KeyboardRead", [] { return KeyboardRead(); }, {0xD0, 0x01, 0x00, 0x02}, false},
      {"KeyboardFlush", [] { return KeyboardFlush(); }, {0xD0, 0x06, 0x00, 0x02}, false},
      {"KeyboardLock", [] { return KeyboardLock(1); }, {0xD0, 0x07, 0x01, 0x01, 0x02}, false},
      {"IoProbe", [] { return IoProbe(0x90); }, {0x90, 0x04, 0x00, 0x02}, false},
      {"IoWrite", [] { return IoWrite(255); }, {0x90, 0x01, 0x01, 0xFF, 0x02}, false},
      {"IoRead", [] { return IoRead(); }, {0x90, 0x02, 0x00, 0x02}, false},
  };
  return cases;
}

// Each operation sends exactly its frame and succeeds on a correct reply; a
// reply that comes only after 4.5 s shows the wait flag: with it on the
// operation waits and succeeds (within even the shortest move's bound), with
// it off it gives up after the eight 500 ms byte waits and one
// resynchronisation, before the reply arrives.
TEST_F(CommandFrames, EveryOperationSendsItsFrameWithItsWaitFlag) {
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);

    restart();
    farEnd().present = {c.frame[0]};
    farEnd().replyValue = 5;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(farEnd().sentBytes(), c.frame);
    // The module's value 5 arrives in the upper four bits, 5 * 16 = 0x50.
    EXPECT_EQ(ReplyValue, 0x50);
    EXPECT_EQ(farEnd().dtrDrops, 0);

    // Clears the recorded frame and the DTR count of the prompt run, so the checks below see the
    // late run alone.
    restart();
    farEnd().present = {c.frame[0]};
    farEnd().replyDelay = pc::Milliseconds(4500);
    const pc::Time start = pc::Pc().now();
    EXPECT_EQ(c.call(), c.wait);
    const pc::Time took = pc::Pc().now() - start;
    if (c.wait) {
      EXPECT_GE(took, pc::Milliseconds(4500));
      EXPECT_EQ(farEnd().dtrDrops, 0) << "no resynchronisation";
    } else {
      EXPECT_GE(took, pc::Seconds(4));
      // Eight waits of 500 ms make 4 s and the resynchronisation adds about one more, which leaves
      // a second to spare.
      EXPECT_LT(took, pc::Seconds(6));
      EXPECT_EQ(farEnd().dtrDrops, 1) << "one resynchronisation";
    }
    // Exactly one frame: a command that gave up is not sent again.
    EXPECT_EQ(farEnd().frames, std::vector<Bytes>{c.frame});
  }
}

TEST_F(CommandFrames, AWrongEchoFailsAndLeavesTheReportedValue) {
  farEnd().present = {0xD0};
  farEnd().wrongEcho = true;
  farEnd().replyValue = 9;
  EXPECT_FALSE(KeyboardRead());
  // The value is stored although the call failed, so a caller has to test the result before using
  // ReplyValue.
  EXPECT_EQ(ReplyValue, 0x90);
}

// Builds the expected frame independently of DisplayText. It does not cut: with 254 characters the
// length 256 would wrap to 0, so pass at most 253.
Bytes ExpectedTextFrame(uint8_t controller, const std::string& text) {
  Bytes f{0xB0, 0x01, static_cast<uint8_t>(text.size() + 2), controller};
  f.insert(f.end(), text.begin(), text.end());
  f.push_back(0x00);
  f.push_back(0x02);
  return f;
}

// The length byte counts controller, text and the closing 00: 253 characters
// are the most one frame can carry, longer texts are cut to that.
TEST_F(CommandFrames, DisplayTextCarriesAtMost253Characters) {
  std::string text253;
  for (int i = 0; i < 253; ++i) text253.push_back(static_cast<char>('A' + i % 26));
  const Bytes expected = ExpectedTextFrame(1, text253);
  ASSERT_EQ(expected[2], 0xFF);
  // Four bytes ahead of the text, 253 of text, then 00 and 02: 4 + 253 + 2 = 259.
  ASSERT_EQ(expected.size(), 259u);

  // The longest text that fits, the first that does not, and one far beyond. The filler '#' does
  // not occur in the A to Z pattern, so a character kept past the limit would show in the frame.
  for (size_t length : {253u, 254u, 300u}) {
    SCOPED_TRACE(length);
    std::string text = text253;
    while (text.size() < length) text.push_back('#');
    restart();
    farEnd().present = {0xB0};
    EXPECT_TRUE(DisplayText(1, text));
    EXPECT_EQ(farEnd().sentBytes(), expected);
  }
}

}  // namespace
