#include "system/bus/exchange.h"

#include <gtest/gtest.h>

#include "system/bus/bus_port.h"
#include "support/bus_fixture.h"
#include "support/time_print.h"

using testing_support::BusTest;
using testing_support::Reply;

namespace {

using testsupport::Ms;

class ExchangeTest : public BusTest {
 protected:
  // Sends a frame the way the command operations do.
  void SendFrame(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) BusSendByte(b);
  }
  size_t DtrPulses() const {
    size_t n = 0;
    for (const auto& m : farEnd().modemChanges())
      if (!m.first) ++n;
    return n;
  }
};

}  // namespace

TEST_F(ExchangeTest, MatchingReplyShowsItsBytesAndSetsReplyValue) {
  farEnd().onFrame = [this](const std::vector<uint8_t>&, pc::Time) { farEnd().send("A0ok31\r\n"); };
  SendFrame({0xA0, 0x01, 0x00, 0x02});
  const size_t pulses = DtrPulses();
  EXPECT_TRUE(ReadReply(0xA0, 0x01, true));
  EXPECT_EQ(ReplyValue, 0x30);
  EXPECT_EQ(DtrPulses(), pulses);
  EXPECT_EQ(console().output(), "1 2 3 4 5 6 7 8 \n\rBytes : 65 48 111 107 51 49 13 10 ");
}

TEST_F(ExchangeTest, ForeignAddressOrEchoFailsAfterOneResync) {
  struct Case {
    std::string reply;
    uint8_t replyValue;
  };
  const Case cases[] = {
      {Reply(0xA2, 0x51), 0x50},  // another module
      {Reply(0xA0, 0x52), 0x50},  // another command echo
      {"a0ok21\r\n", 0x20},       // lower-case hex is not hex: 'a' decodes as 49
  };
  for (const auto& c : cases) {
    farEnd().onFrame = [&](const std::vector<uint8_t>&, pc::Time) { farEnd().send(c.reply); };
    SendFrame({0xA0, 0x01, 0x00, 0x02});
    const size_t pulses = DtrPulses();
    EXPECT_FALSE(ReadReply(0xA0, 0x01, false)) << c.reply;
    EXPECT_EQ(DtrPulses(), pulses + 1) << c.reply;
    EXPECT_EQ(ReplyValue, c.replyValue) << c.reply;
  }
}

TEST_F(ExchangeTest, NinthByteBecomesTheFirstOfTheNextReply) {
  int n = 0;
  farEnd().onFrame = [&](const std::vector<uint8_t>&, pc::Time) {
    if (n++ == 0) farEnd().send(Reply(0xA0, 0x04) + "X");
    else farEnd().send(Reply(0xA0, 0x04));
  };
  SendFrame({0xA0, 0x04, 0x00, 0x02});
  EXPECT_TRUE(ReadReply(0xA0, 0x04, false));
  pc::Delay(5);  // the ninth byte has arrived by now
  console().take();
  SendFrame({0xA0, 0x04, 0x00, 0x02});
  EXPECT_FALSE(ReadReply(0xA0, 0x04, false));
  EXPECT_EQ(console().take().substr(0, 29), "1 2 3 4 5 6 7 8 \n\rBytes : 88 ");
}

TEST_F(ExchangeTest, WaitFlagDecidesWhetherALateModuleIsHeard) {
  for (bool wait : {true, false}) {
    farEnd().onFrame = [&](const std::vector<uint8_t>&, pc::Time end) {
      farEnd().sendAt(end + pc::Seconds(2), Reply(0xA0, 0x01));
    };
    SendFrame({0xA0, 0x01, 0x00, 0x02});
    EXPECT_EQ(ReadReply(0xA0, 0x01, wait), wait);
    pc::Delay(2000);
    BusResync();  // nothing left over for the next case
  }
}

TEST_F(ExchangeTest, WaitingGivesUpOnASilentModule) {
  SendFrame({0xA0, 0x01, 0x00, 0x02});
  const pc::Time t0 = now();
  EXPECT_FALSE(ReadReply(0xA0, 0x01, true));
  const pc::Time took = now() - t0;
  // 1200 periods of 500 ms for the first byte, one period for each further byte, one resync.
  EXPECT_GE(Ms(took), Ms(pc::Seconds(600)));
  EXPECT_LT(Ms(took), Ms(pc::Seconds(610)));
}

TEST_F(ExchangeTest, ResyncPulsesDtrAndDrainsUntilTheBusIsQuiet) {
  // A module that chatters for 500 ms after the pulse.
  std::string chatter(40, 'z');
  machine().setTrace(true);
  const pc::Time t0 = now();
  farEnd().sendAt(t0 + pc::Milliseconds(650), chatter);
  BusResync();
  const pc::Time took = now() - t0;
  const pc::Time lastByte = t0 + pc::Milliseconds(650) + 40 * pc::LineFormat::Make(9600).charTime();
  // DTR low 300 ms, high 300 ms, drain until 100 ms without a byte, settle 300 ms.
  EXPECT_GE(Ms(now()), Ms(lastByte + pc::Milliseconds(400)));
  EXPECT_LT(Ms(now()), Ms(lastByte + pc::Milliseconds(410)));
  EXPECT_GT(Ms(took), Ms(pc::Milliseconds(1000)));
  bool available = true;
  BusTakeByte(available);
  EXPECT_FALSE(available);
  std::vector<uint8_t> mcr;
  for (const auto& a : machine().trace())
    if (a.write && a.port == 0x3FC) mcr.push_back(a.value);
  EXPECT_EQ(mcr, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(console().output(), "");
}

TEST_F(ExchangeTest, QuietResyncTakesAboutOneSecond) {
  const pc::Time t0 = now();
  BusResync();
  EXPECT_GE(Ms(now() - t0), Ms(pc::Milliseconds(1000)));
  EXPECT_LT(Ms(now() - t0), Ms(pc::Milliseconds(1010)));
}

TEST_F(ExchangeTest, ResyncGivesUpOnABusThatDoesNotGoQuietAndSaysSoOnce) {
  // 20 s of bytes back to back: noise, or a module stuck transmitting.
  farEnd().send(std::string(19200, 'z'));
  testing::internal::CaptureStderr();
  for (int n = 0; n < 2; ++n) {
    const pc::Time t0 = now();
    BusResync();
    // DTR low 300 ms, high 300 ms, one second of draining, settle 300 ms.
    EXPECT_GE(now() - t0, pc::Milliseconds(1900));
    EXPECT_LT(now() - t0, pc::Milliseconds(1910));
  }
  console().output();  // the note waits for the dialogue's line end
  pc::ConClose();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sonaria: COM1: the line does not go quiet (noise?)\n");
  EXPECT_EQ(console().output(), "");
}
