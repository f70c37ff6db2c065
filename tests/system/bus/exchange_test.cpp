#include "system/bus/exchange.h"

#include <gtest/gtest.h>

#include "support/bus_fixture.h"
#include "support/time_print.h"
#include "system/bus/bus_port.h"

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
    if (n++ == 0)
      farEnd().send(Reply(0xA0, 0x04) + "X");
    else
      farEnd().send(Reply(0xA0, 0x04));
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

// A network line's round trip is added to every time limit of the bus: a
// reply held up by it still counts, a resynchronisation drains that much
// longer; on a direct line the limits stay as they are. Its retransmission
// time-out, twice, is added to the wait for a reply's first byte and for the
// rest of a reply that has begun (a lost segment comes again after it), and
// only once to what a silent module costs.
TEST_F(ExchangeTest, ANetworkLinesRoundTripWidensEveryLimit) {
  struct Case {
    uint32_t roundTrip;
    uint32_t retransmit;
    pc::Time replyAfter;  // from the frame's end
    pc::Time restAfter;   // the reply's last five bytes held back this much more
    bool answered;
  };
  const Case cases[] = {
      {0, 0, pc::Milliseconds(450), 0, true},
      {0, 0, pc::Milliseconds(700), 0, false},
      {300, 0, pc::Milliseconds(700), 0, true},
      {300, 0, pc::Milliseconds(900), 0, false},
      // 500 + 50 + 2 x 300 ms for the first byte.
      {50, 300, pc::Milliseconds(1100), 0, true},
      {50, 300, pc::Milliseconds(1200), 0, false},
      // A segment lost in the middle of a reply that has begun.
      {50, 0, pc::Milliseconds(60), pc::Milliseconds(700), false},
      {50, 300, pc::Milliseconds(60), pc::Milliseconds(1100), true},
      {50, 300, pc::Milliseconds(60), pc::Milliseconds(1200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.roundTrip << "/" << c.retransmit << " ms, reply after "
                                    << c.replyAfter / pc::Milliseconds(1) << " + "
                                    << c.restAfter / pc::Milliseconds(1));
    restart();
    farEnd().roundTrip = c.roundTrip;
    farEnd().retransmit = c.retransmit;
    farEnd().onFrame = [&](const std::vector<uint8_t>&, pc::Time end) {
      const std::string reply = Reply(0xC0, 0x04);
      farEnd().sendAt(end + c.replyAfter, reply.substr(0, 3));
      farEnd().sendAt(end + c.replyAfter + c.restAfter, reply.substr(3));
    };
    SendFrame({0xC0, 0x04, 0x00, 0x02});
    EXPECT_EQ(ReadReply(0xC0, 0x04, false), c.answered);
    pc::Delay(3000);
    BusResync();  // nothing left over for the next case
  }
  for (const auto& [rtt, rto] : {std::pair{0u, 0u}, std::pair{300u, 0u}, std::pair{50u, 300u}}) {
    SCOPED_TRACE(testing::Message() << rtt << "/" << rto << " ms");
    // A silent module: eight byte limits and the resends' allowance once,
    // then the resynchronisation's 1 s, its drain widened too.
    restart();
    farEnd().roundTrip = rtt;
    farEnd().retransmit = rto;
    SendFrame({0xC0, 0x04, 0x00, 0x02});
    pc::Time t0 = now();
    EXPECT_FALSE(ReadReply(0xC0, 0x04, false));
    const pc::Time limits =
        8 * pc::Milliseconds(500 + rtt) + pc::Milliseconds(2LL * rto) + pc::Milliseconds(1000 + rtt);
    EXPECT_GE(now() - t0, limits);
    EXPECT_LT(now() - t0, limits + pc::Milliseconds(20));
    // A motor's bound grows by it: whole periods of 500 ms and the round
    // trip, the first one longer by the resends' allowance.
    SendFrame({0xA0, 0x01, 0x00, 0x02});
    t0 = now();
    EXPECT_FALSE(ReadReply(0xA0, 0x01, true, 1600));
    const pc::Time period = pc::Milliseconds(500 + rtt);
    const pc::Time waited = (pc::Milliseconds(1600 + rtt) + period - 1) / period * period + pc::Milliseconds(2LL * rto);
    EXPECT_GE(now() - t0, waited + pc::Milliseconds(1000 + rtt));
    EXPECT_LT(now() - t0, waited + pc::Milliseconds(1000 + rtt + 20));
  }
}

namespace {
struct RoundTripTap : pc::LineTap {
  void sent(uint8_t, pc::Time) override {}
  void received(uint8_t, pc::Time) override {}
  void modemLines(bool, bool, pc::Time) override {}
  void formatChanged(const pc::LineFormat&, pc::Time) override {}
  void gone(const std::string&, pc::Time) override {}
  void back(const std::string&, pc::Time) override {}
  void roundTrip(uint32_t ms, pc::Time) override { told.push_back(ms); }
  std::vector<uint32_t> told;
};
}  // namespace

// Near what the bus takes, the round trip is told once: on stderr and to
// whoever records the line. Below that, nothing is said.
TEST_F(ExchangeTest, ARoundTripNearTheBusesLimitIsToldOnce) {
  for (const uint32_t rtt : {399u, 410u}) {
    restart();
    RoundTripTap tap;
    machine().setLineTap(1, &tap);
    farEnd().roundTrip = rtt;
    farEnd().onFrame = [&](const std::vector<uint8_t>&, pc::Time end) {
      farEnd().sendAt(end + pc::Milliseconds(rtt), Reply(0xC0, 0x04));
    };
    testing::internal::CaptureStderr();
    for (int n = 0; n < 3; ++n) {
      SendFrame({0xC0, 0x04, 0x00, 0x02});
      EXPECT_TRUE(ReadReply(0xC0, 0x04, false));
    }
    console().output();
    pc::ConClose();
    const std::string err = testing::internal::GetCapturedStderr();
    machine().setLineTap(1, nullptr);
    if (rtt < kRoundTripNearMs) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(tap.told.empty());
    } else {
      EXPECT_EQ(err.rfind("sonaria: COM1: round trip 410 ms; ", 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "once: " << err;
      EXPECT_EQ(tap.told, std::vector<uint32_t>{410});
    }
  }
}

// A reply missed on a network line is told once, with what the line was
// doing; on a direct line the screen alone says it, as it always did.
TEST_F(ExchangeTest, AReplyMissedOverANetworkIsToldOnceWithTheLinesFigures) {
  struct Case {
    uint32_t roundTrip;
    std::string sent;  // of the reply, at once
    std::string told;
  };
  const std::string figures =
      " within 1150 ms (round trip 50 ms, a lost segment resent after 300 ms): a module that is not there, or a link "
      "that loses packets\n";
  const Case cases[] = {
      {0, "", ""},
      {0, "C0L", ""},
      {50, "", "sonaria: COM1: no reply" + figures},
      {50, "C0L", "sonaria: COM1: a reply broken off" + figures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.roundTrip << " ms, " << c.sent);
    restart();
    farEnd().roundTrip = c.roundTrip;
    farEnd().retransmit = c.roundTrip ? 300 : 0;
    farEnd().onFrame = [&](const std::vector<uint8_t>&, pc::Time) { farEnd().send(c.sent); };
    testing::internal::CaptureStderr();
    for (int n = 0; n < 2; ++n) {
      SendFrame({0xC0, 0x04, 0x00, 0x02});
      EXPECT_FALSE(ReadReply(0xC0, 0x04, false));
    }
    console().output();
    pc::ConClose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.told);
  }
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
