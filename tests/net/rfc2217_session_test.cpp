// The server's side of RFC 2217 as bytes: what it answers to each request,
// and what it tells the line.
#include "net/rfc2217_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace pc::rfc2217;

// IAC SB COM-PORT code value IAC SE, with IAC in the value doubled.
Bytes Sub(uint8_t code, const Bytes& value = {}) {
  Bytes b = {kIac, kSb, kOptComPort, code};
  // Only the value is doubled, not the code. Sub(kSetModemStateMask, {0xff}) thus ends in ff ff ff
  // f0: the doubled value, then IAC SE. An empty value leaves just the code, which the tests use
  // for polls and queries.
  for (uint8_t v : value) {
    b.push_back(v);
    if (v == kIac) b.push_back(kIac);
  }
  b.insert(b.end(), {kIac, kSe});
  return b;
}

// Two lower-case digits per byte with a space between bytes, so 0x2c becomes "2c". No bytes give
// an empty string, which is how the tests say that nothing was answered.
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    if (!s.empty()) s += ' ';
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// What the line heard, one entry per event.
struct Heard : pc::Rfc2217Session::Events {
  // Data shows up here only by its length; the content collects in bytes, across all calls.
  std::vector<std::string> events;
  Bytes bytes;
  void data(const uint8_t* b, size_t n) override {
    bytes.insert(bytes.end(), b, b + n);
    // There is one entry per call, so the number of data entries depends on how the input was cut
    // into reads.
    events.push_back("data " + std::to_string(n));
  }
  void formatChanged(const pc::LineFormat& f) override {
    // The parity is the number of the pc::Parity value, not the protocol's code: a request for
    // even parity, code 3, is logged as 2, as in "format 38400 7 2 1".
    events.push_back("format " + std::to_string(f.baud()) + " " + std::to_string(f.dataBits) + " " +
                     std::to_string(static_cast<int>(f.parity)) + " " + std::to_string(f.stopBits));
  }
  void controlChanged(bool dtr, bool rts) override {
    events.push_back(std::string("dtr ") + (dtr ? "1" : "0") + " rts " + (rts ? "1" : "0"));
  }
  void breakChanged(bool on) override { events.push_back(on ? "break on" : "break off"); }
  void signature(std::string_view text) override { events.push_back("signature " + std::string(text)); }
  void purge(bool received, bool toSend) override {
    events.push_back(std::string("purge") + (received ? " received" : "") + (toSend ? " to-send" : ""));
  }
  void flowSuspended(bool s) override { events.push_back(s ? "suspend" : "resume"); }
};

// A session whose client has agreed to the COM port option.
struct Fixture {
  // The speeds are the baud rates the session will accept; a rate outside a list given here is
  // refused and the current one stays.
  explicit Fixture(std::vector<uint32_t> speeds = {})
      : session(pc::LineFormat::Make(9600), std::move(speeds), "sonaria-sim 1.0") {
    Bytes greeting;
    session.start(greeting);
    // This runs in the constructor body, when session and heard are both built. The reply, the
    // first modem state, is dropped along with the greeting, so a test sees only answers to its
    // own requests.
    feed({kIac, kWill, kOptComPort, kIac, kWill, kOptBinary, kIac, kDo, kOptBinary});
  }
  // The replies are those to this input alone, while heard keeps collecting for as long as the
  // fixture lives.
  Bytes feed(const Bytes& in) {
    Bytes out;
    session.feed(in.data(), in.size(), heard, out);
    return out;
  }
  pc::Rfc2217Session session;
  Heard heard;
};

TEST(Rfc2217Session, OffersBinaryAndAsksForTheComPortOptionAndReportsTheModemOnceAgreed) {
  // Built by hand because Fixture would already have gone through the agreement that is under test
  // here.
  pc::Rfc2217Session session(pc::LineFormat::Make(9600), {}, "x");
  Bytes out;
  session.start(out);
  // The greeting is WILL and DO for binary, WILL and DO for suppress go-ahead, then DO for option
  // 2c, which is 44. The server only asks for the COM port option; the client has to offer it.
  EXPECT_EQ(Hex(out), "ff fb 00 ff fd 00 ff fb 03 ff fd 03 ff fd 2c");
  Heard heard;
  auto feed = [&](const Bytes& in) {
    Bytes o;
    session.feed(in.data(), in.size(), heard, o);
    return Hex(o);
  };
  // Having asked is not enough: the option counts as agreed only once the client has answered.
  EXPECT_FALSE(session.comPortAgreed());
  // The answer to what the server asked for needs no answer back; the
  // agreement brings the modem state (no modem inputs: all low).
  EXPECT_EQ(feed({kIac, kWill, kOptComPort}), "ff fa 2c 6b 00 ff f0");
  EXPECT_TRUE(session.comPortAgreed());
  EXPECT_EQ(feed({kIac, kWill, kOptComPort}), "") << "no loop on a repeated offer";
  EXPECT_EQ(feed({kIac, kDo, kOptBinary, kIac, kWill, kOptSga}), "");
  // What the server does not do is refused once, and never asked back.
  EXPECT_EQ(feed({kIac, kDo, kOptEcho}), "ff fc 01");
  EXPECT_EQ(feed({kIac, kDo, kOptComPort}), "ff fc 2c") << "the COM port option is the client's to offer";
  EXPECT_EQ(feed({kIac, kWill, 24}), "ff fe 18");
  // Refusals of an option that is already off get no reply; answering them could keep two peers
  // confirming the same state to each other without end.
  EXPECT_EQ(feed({kIac, kWont, 24, kIac, kDont, 24}), "");
  // A client that takes its offer back is told so once.
  EXPECT_EQ(feed({kIac, kWont, kOptComPort}), "ff fe 2c");
  EXPECT_FALSE(session.comPortAgreed());
  EXPECT_EQ(feed({kIac, kWont, kOptComPort}), "");
  // Negotiation stays between the two Telnet ends, so the line has heard nothing.
  EXPECT_TRUE(heard.events.empty());
}

// Every client command N is answered with 100 + N and what the line keeps.
TEST(Rfc2217Session, AnswersEveryCommandByItsNumber) {
  // An empty answer means that the server must stay silent.
  struct Case {
    const char* what;
    Bytes request;
    const char* answer;
  };
  // The order of the rows matters, because one session runs through them all and each answer shows
  // what earlier rows left behind. Baud 38400 (0x9600) is set first, so the query and the refused
  // 230400 (0x038400) both return 00 00 96 00. In the same way data size 9 is answered with the 7
  // kept from the row before, and 1.5 stop bits with 2. The flow control requests change nothing:
  // they are answered with 1 for outbound and 0e for inbound.
  const Case cases[] = {
      {"signature query", Sub(kSignature), "ff fa 2c 64 73 6f 6e 61 72 69 61 2d 73 69 6d 20 31 2e 30 ff f0"},
      {"a client's signature", Sub(kSignature, {'p', 'y'}), ""},
      {"baud 38400", Sub(kSetBaudRate, {0, 0, 0x96, 0}), "ff fa 2c 65 00 00 96 00 ff f0"},
      {"baud query", Sub(kSetBaudRate, {0, 0, 0, 0}), "ff fa 2c 65 00 00 96 00 ff f0"},
      {"baud no crystal gives", Sub(kSetBaudRate, {0, 3, 0x84, 0}), "ff fa 2c 65 00 00 96 00 ff f0"},
      {"data size 7", Sub(kSetDataSize, {7}), "ff fa 2c 66 07 ff f0"},
      {"data size 9", Sub(kSetDataSize, {9}), "ff fa 2c 66 07 ff f0"},
      {"parity even", Sub(kSetParity, {3}), "ff fa 2c 67 03 ff f0"},
      {"parity query", Sub(kSetParity, {0}), "ff fa 2c 67 03 ff f0"},
      {"stop bits 2", Sub(kSetStopSize, {2}), "ff fa 2c 68 02 ff f0"},
      {"stop bits 1.5", Sub(kSetStopSize, {3}), "ff fa 2c 68 02 ff f0"},
      {"outbound flow query", Sub(kSetControl, {0}), "ff fa 2c 69 01 ff f0"},
      {"outbound XON/XOFF", Sub(kSetControl, {2}), "ff fa 2c 69 01 ff f0"},
      {"outbound hardware", Sub(kSetControl, {3}), "ff fa 2c 69 01 ff f0"},
      {"break query", Sub(kSetControl, {4}), "ff fa 2c 69 06 ff f0"},
      {"break on", Sub(kSetControl, {5}), "ff fa 2c 69 05 ff f0"},
      {"break query while on", Sub(kSetControl, {4}), "ff fa 2c 69 05 ff f0"},
      {"break off", Sub(kSetControl, {6}), "ff fa 2c 69 06 ff f0"},
      {"DTR off", Sub(kSetControl, {9}), "ff fa 2c 69 09 ff f0"},
      {"DTR query", Sub(kSetControl, {7}), "ff fa 2c 69 09 ff f0"},
      {"DTR on", Sub(kSetControl, {8}), "ff fa 2c 69 08 ff f0"},
      {"RTS off", Sub(kSetControl, {12}), "ff fa 2c 69 0c ff f0"},
      {"RTS query", Sub(kSetControl, {10}), "ff fa 2c 69 0c ff f0"},
      {"RTS on", Sub(kSetControl, {11}), "ff fa 2c 69 0b ff f0"},
      {"inbound flow query", Sub(kSetControl, {13}), "ff fa 2c 69 0e ff f0"},
      {"inbound XON/XOFF", Sub(kSetControl, {15}), "ff fa 2c 69 0e ff f0"},
      {"inbound hardware", Sub(kSetControl, {16}), "ff fa 2c 69 0e ff f0"},
      {"DCD flow (outbound)", Sub(kSetControl, {17}), "ff fa 2c 69 01 ff f0"},
      {"DTR flow (inbound)", Sub(kSetControl, {18}), "ff fa 2c 69 0e ff f0"},
      {"DSR flow (outbound)", Sub(kSetControl, {19}), "ff fa 2c 69 01 ff f0"},
      {"no SET-CONTROL value", Sub(kSetControl, {20}), ""},
      {"line state poll", Sub(kNotifyLineState), "ff fa 2c 6a 00 ff f0"},
      {"modem state poll", Sub(kNotifyModemState), "ff fa 2c 6b 00 ff f0"},
      {"suspend", Sub(kFlowControlSuspend), ""},
      {"resume", Sub(kFlowControlResume), ""},
      {"line state mask", Sub(kSetLineStateMask, {0x1e}), "ff fa 2c 6e 1e ff f0"},
      {"modem state mask, IAC doubled", Sub(kSetModemStateMask, {0xff}), "ff fa 2c 6f ff ff ff f0"},
      {"purge received", Sub(kPurgeData, {1}), "ff fa 2c 70 01 ff f0"},
      {"purge to send", Sub(kPurgeData, {2}), "ff fa 2c 70 02 ff f0"},
      {"purge both", Sub(kPurgeData, {3}), "ff fa 2c 70 03 ff f0"},
      {"purge of nothing", Sub(kPurgeData, {4}), ""},
      {"a server's code", Sub(101, {0, 0, 0x25, 0x80}), ""},
      {"another option's subnegotiation", {kIac, kSb, 24, 1, kIac, kSe}, ""},
  };
  Fixture f;
  for (const Case& c : cases) EXPECT_EQ(Hex(f.feed(c.request)), c.answer) << c.what;
  // Only what took effect reaches the line: queries, polls, masks and refused values leave no
  // entry. The client's signature text is passed on, while its query for the server's is not. Each
  // control entry names both DTR and RTS, even though a request changes one of them.
  EXPECT_EQ(f.heard.events,
            (std::vector<std::string>{"signature py", "format 38400 8 0 1", "format 38400 7 0 1", "format 38400 7 2 1",
                                      "format 38400 7 2 2", "break on", "break off", "dtr 0 rts 1", "dtr 1 rts 1",
                                      "dtr 1 rts 0", "dtr 1 rts 1", "suspend", "resume", "purge received",
                                      "purge to-send", "purge received to-send"}));
  EXPECT_EQ(f.session.lineStateMask(), 0x1e);
  EXPECT_EQ(f.session.modemStateMask(), 0xff);
}

TEST(Rfc2217Session, ABaudRateOutsideTheSpeedsGivenIsRefused) {
  Fixture f({9600, 38400});
  // 0x4b00 is 19200, which is not in the list, so the answer carries the rate still in force,
  // 0x2580 or 9600.
  EXPECT_EQ(Hex(f.feed(Sub(kSetBaudRate, {0, 0, 0x4b, 0}))), "ff fa 2c 65 00 00 25 80 ff f0") << "19200";
  EXPECT_EQ(Hex(f.feed(Sub(kSetBaudRate, {0, 0, 0x96, 0}))), "ff fa 2c 65 00 00 96 00 ff f0");
  // The refused request raised no event, so the line was never told of 19200.
  EXPECT_EQ(f.heard.events, std::vector<std::string>{"format 38400 8 0 1"});
}

// Data reaches the line in order with the commands between it, IAC IAC as
// one 0xFF, however the bytes are cut into reads.
TEST(Rfc2217Session, DataAndCommandsKeepTheirOrderAcrossAnyCut) {
  Bytes in = {'a', kIac, kIac, 'b'};
  const Bytes dtrOff = Sub(kSetControl, {9});
  in.insert(in.end(), dtrOff.begin(), dtrOff.end());
  // The are-you-there command gets no reply and must not leak into the data. A Telnet BREAK has no
  // length of its own, so the line hears break on and then break off.
  in.insert(in.end(), {'c', kIac, 246 /* are you there */, 'd', kIac, kBreak, 'e'});
  // The input has 18 bytes, so the cuts run from single bytes, which part each IAC from what
  // follows it, to everything in one read.
  for (size_t cut = 1; cut <= in.size(); ++cut) {
    // A new session for each cut, since DTR and any half-read command would otherwise carry over
    // from the last one.
    Fixture f;
    Bytes out;
    for (size_t i = 0; i < in.size(); i += cut) {
      // The last part may be shorter: with a cut of 4, the 18 bytes go in as 4, 4, 4, 4 and 2.
      const Bytes part(in.begin() + static_cast<std::ptrdiff_t>(i),
                       in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), i + cut)));
      const Bytes o = f.feed(part);
      out.insert(out.end(), o.begin(), o.end());
    }
    EXPECT_EQ(f.heard.bytes, (Bytes{'a', 0xFF, 'b', 'c', 'd', 'e'})) << "cut " << cut;
    // Data entries are left out because their number changes with the cut; the data itself is
    // compared as bytes above.
    std::vector<std::string> order;
    for (const std::string& e : f.heard.events)
      if (e.rfind("data", 0) != 0) order.push_back(e);
    EXPECT_EQ(order, (std::vector<std::string>{"dtr 0 rts 1", "break on", "break off"})) << "cut " << cut;
    EXPECT_EQ(Hex(out), "ff fa 2c 69 09 ff f0") << "cut " << cut;
  }
}

// Errors are told within the client's mask, at most every 250 ms, and what
// comes meanwhile goes with the next report.
TEST(Rfc2217Session, LineErrorsAreToldWithinTheMaskAtMostAFewTimesASecond) {
  Fixture f;
  Bytes out;
  f.session.lineErrors(kLineFramingError, 0, out);
  EXPECT_EQ(Hex(out), "") << "no mask set: nothing is reported";
  f.feed(Sub(kSetLineStateMask, {kLineFramingError | kLineBreak}));
  // Of the two errors only framing (08) is in the mask, so parity is missing from the report. The
  // second argument is the time in milliseconds, and this report starts the 250 ms wait.
  f.session.lineErrors(kLineFramingError | kLineParityError, 1000, out);
  EXPECT_EQ(Hex(out), "ff fa 2c 6a 08 ff f0");
  out.clear();
  // 100 and 200 ms after the report is too soon, so both errors are held back and collected.
  f.session.lineErrors(kLineFramingError, 1100, out);
  f.session.lineErrors(kLineBreak, 1200, out);
  EXPECT_EQ(Hex(out), "");
  // Exactly 250 ms after the last report is late enough. The held framing error (08) and break
  // (10) go out together as 18.
  f.session.lineErrors(kLineFramingError, 1250, out);
  EXPECT_EQ(Hex(out), "ff fa 2c 6a 18 ff f0");
  out.clear();
  // The wait is long over by now, so only the mask can be what keeps this one silent.
  f.session.lineErrors(kLineParityError, 5000, out);
  EXPECT_EQ(Hex(out), "") << "outside the mask";
}

TEST(Rfc2217Session, NoErrorIsToldBeforeTheOptionIsAgreed) {
  pc::Rfc2217Session session(pc::LineFormat::Make(9600), {}, "x");
  Heard heard;
  Bytes out;
  const Bytes mask = Sub(kSetLineStateMask, {0xff});
  // Without start() the session has not asked for the option, so this request does not count as
  // agreement, unlike in the next test. The mask is kept all the same, or the report at the end
  // could not go out.
  session.feed(mask.data(), mask.size(), heard, out);
  out.clear();
  session.lineErrors(kLineFramingError, 0, out);
  EXPECT_EQ(Hex(out), "");
  const Bytes will = {kIac, kWill, kOptComPort};
  session.feed(will.data(), will.size(), heard, out);
  // Drops the modem state that the agreement brings, so that only the error report is left to
  // compare.
  out.clear();
  // A call with no new error still sends what is pending. The 250 ms wait does not apply at 10 ms,
  // since nothing has been reported yet.
  session.lineErrors(0, 10, out);
  EXPECT_EQ(Hex(out), "ff fa 2c 6a 08 ff f0") << "the error that came before goes with the first report";
}

// The Python serial library may use the option without ever offering it.
TEST(Rfc2217Session, AClientThatUsesTheOptionAskedForHasAgreedToIt) {
  pc::Rfc2217Session session(pc::LineFormat::Make(9600), {}, "x");
  Heard heard;
  Bytes out;
  session.start(out);
  out.clear();
  const Bytes query = Sub(kSetDataSize);
  session.feed(query.data(), query.size(), heard, out);
  // The agreement comes first, with its modem state (6b), and only then the answer to the request
  // (66) with the data size in force, 8. The request carried no value, so it reads the size and
  // changes nothing.
  EXPECT_EQ(Hex(out), "ff fa 2c 6b 00 ff f0 ff fa 2c 66 08 ff f0");
  EXPECT_TRUE(session.comPortAgreed());
}

TEST(Rfc2217Session, DataForTheClientHasItsIacDoubled) {
  Bytes out;
  const Bytes data = {1, 0xFF, 2, 0xFF, 0xFF};
  pc::Rfc2217Session::AppendData(data.data(), data.size(), out);
  // Each 0xFF is doubled by itself, even next to another, so five bytes become eight; the rest
  // pass unchanged.
  EXPECT_EQ(Hex(out), "01 ff ff 02 ff ff ff ff");
}

}  // namespace
