// The Telnet codec both ends of a line share: how it reads a stream (however
// it is cut into reads) and how it answers option requests.
#include "net/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using pc::TelnetCodec;
using Side = TelnetCodec::Side;
using namespace pc::rfc2217;

constexpr uint8_t kNop = 241;

std::string Hex(const uint8_t* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// What the codec told, one entry a call; runs of data that follow each
// other are one entry, as a cut into reads may split them anywhere.
struct Heard : TelnetCodec::Handler {
  std::vector<std::string> calls;
  void data(const uint8_t* b, size_t n) override {
    if (calls.empty() || calls.back().rfind("data ", 0) != 0) calls.push_back("data ");
    calls.back() += Hex(b, n);
  }
  void command(uint8_t code) override { calls.push_back("cmd " + Hex(&code, 1)); }
  void negotiated(uint8_t verb, uint8_t option, TelnetCodec::Change change) override {
    static const char* changes[] = {"", " on", " off"};
    calls.push_back("opt " + Hex(&verb, 1) + Hex(&option, 1) + changes[static_cast<int>(change)]);
  }
  void subnegotiation(const uint8_t* body, size_t n) override { calls.push_back("sub " + Hex(body, n)); }
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(TelnetCodec, ReadsTheStreamTheSameHoweverItIsCut) {
  struct Case {
    const char* what;
    Bytes in;
    std::vector<std::string> calls;
    const char* answers = "";
  };
  const std::string x62(size_t{62} * 2, '7');  // 62 'w' (0x77) in hex
  const Case cases[] = {
      {"data", {'a', 'b'}, {"data 6162"}},
      {"IAC IAC is one 0xFF", {'a', kIac, kIac, 'b'}, {"data 61ff62"}},
      {"commands without an option, a stray SE among them",
       {'a', kIac, kNop, kIac, kBreak, kIac, kSe, 'b'},
       {"data 61", "cmd f1", "cmd f3", "cmd f0", "data 62"}},
      {"option requests, refused",
       {kIac, kWill, 24, 'a', kIac, kDo, 1},
       {"opt fb18", "data 61", "opt fd01"},
       "fffe18fffc01"},
      {"a subnegotiation between data",
       Cat({{'a', kIac, kSb, kOptComPort, 5, 7, kIac, kSe, 'b'}}),
       {"data 61", "sub 2c0507", "data 62"}},
      {"IAC IAC inside one", {kIac, kSb, kOptComPort, 111, kIac, kIac, kIac, kSe}, {"sub 2c6fff"}},
      {"an empty one", {kIac, kSb, kIac, kSe}, {"sub "}},
      // The bound: what is past it is dropped up to IAC SE, and the stream goes on.
      {"an overlong one is cut",
       Cat({{kIac, kSb, kOptComPort, kSignature}, Bytes(200, 'w'), {kIac, kSe, 'z'}}),
       {"sub 2c00" + x62, "data 7a"}},
      {"IAC IAC at the bound",
       Cat({{kIac, kSb, kOptComPort}, Bytes(62, 1), {kIac, kIac, kIac, kIac, kIac, kSe, 'z'}}),
       {"sub 2c" + Hex(Bytes(62, 1)) + "ff", "data 7a"}},
      // An end that lost its SE: the subnegotiation ends there, and the IAC
      // is a command of its own, not swallowed up to some later IAC SE.
      {"IAC and an option request inside one",
       {kIac, kSb, kOptComPort, 5, 7, kIac, kWill, 24, 'a'},
       {"sub 2c0507", "opt fb18", "data 61"},
       "fffe18"},
      {"IAC SB inside one",
       {kIac, kSb, kOptComPort, 1, kIac, kSb, kOptComPort, 2, kIac, kSe},
       {"sub 2c01", "sub 2c02"}},
      {"IAC NOP inside one", {kIac, kSb, kOptComPort, 1, kIac, kNop, 'a'}, {"sub 2c01", "cmd f1", "data 61"}},
  };
  for (const Case& c : cases) {
    // Whole, and cut in two at every place.
    for (size_t cut = 0; cut < c.in.size(); ++cut) {
      TelnetCodec codec({}, {});
      Heard heard;
      Bytes out;
      codec.feed(c.in.data(), cut, heard, out);
      codec.feed(c.in.data() + cut, c.in.size() - cut, heard, out);
      EXPECT_EQ(heard.calls, c.calls) << c.what << ", cut at " << cut;
      EXPECT_EQ(Hex(out), c.answers) << c.what << ", cut at " << cut;
    }
  }
}

// RFC 1143's rules: what is already so is not answered, nor a refusal of
// what was asked; any other request is, every time (RFC 1123).
TEST(TelnetCodec, AnswersOnlyWhatChangesAnOption) {
  // Binary both ways, asked for; SGA both ways, asked for; the far end's COM port option.
  TelnetCodec codec({kOptBinary, kOptSga}, {kOptBinary, kOptSga, kOptComPort});
  Bytes out;
  for (uint8_t opt : {kOptBinary, kOptSga}) {
    codec.ask(Side::Us, opt, out);
    codec.ask(Side::Him, opt, out);
  }
  codec.ask(Side::Us, kOptBinary, out);
  EXPECT_EQ(Hex(out), "fffb00fffd00fffb03fffd03") << "asked once";
  struct Step {
    uint8_t verb, option;
    const char* answer;
    const char* heard;
  };
  const Step steps[] = {
      {kDo, kOptBinary, "", "opt fd00 on"},           // the answer to our WILL
      {kDo, kOptBinary, "", "opt fd00"},              // already on
      {kWill, kOptBinary, "", "opt fb00 on"},         // the answer to our DO
      {kWill, kOptComPort, "fffd2c", "opt fb2c on"},  // offered, taken
      {kWill, kOptComPort, "", "opt fb2c"},           // already on
      {kDo, kOptComPort, "fffc2c", "opt fd2c"},       // ours is not to do
      {kDo, kOptComPort, "fffc2c", "opt fd2c"},       // refused again, not left waiting
      {kWill, kOptEcho, "fffe01", "opt fb01"},
      {kWont, kOptEcho, "", "opt fc01"},              // off already
      {kDont, kOptBinary, "fffc00", "opt fe00 off"},  // turned off, and said so
      {kDont, kOptBinary, "", "opt fe00"},
      {kDo, kOptBinary, "fffb00", "opt fd00 on"},  // on again when asked
      {kWont, kOptComPort, "fffe2c", "opt fc2c off"},
      {kWont, kOptSga, "", "opt fc03 off"},       // our DO refused: no answer
      {kDont, kOptSga, "", "opt fe03 off"},       // our WILL refused
      {kWill, kOptSga, "fffd03", "opt fb03 on"},  // offered later after all
  };
  for (const Step& s : steps) {
    Heard heard;
    Bytes answer;
    const Bytes in = {kIac, s.verb, s.option};
    codec.feed(in.data(), in.size(), heard, answer);
    EXPECT_EQ(Hex(answer), s.answer) << Hex(in);
    EXPECT_EQ(heard.calls, std::vector<std::string>{s.heard}) << Hex(in);
  }
  EXPECT_TRUE(codec.enabled(Side::Us, kOptBinary));
  EXPECT_TRUE(codec.enabled(Side::Him, kOptBinary));
  EXPECT_FALSE(codec.enabled(Side::Him, kOptComPort));
  EXPECT_FALSE(codec.enabled(Side::Us, kOptSga));
  EXPECT_TRUE(codec.enabled(Side::Him, kOptSga));

  // A far end that acts on what was asked without saying yes.
  out.clear();
  codec.ask(Side::Him, kOptComPort, out);
  EXPECT_TRUE(codec.settle(Side::Him, kOptComPort));
  EXPECT_TRUE(codec.enabled(Side::Him, kOptComPort));
  EXPECT_FALSE(codec.settle(Side::Him, kOptComPort)) << "on already";
  EXPECT_FALSE(codec.settle(Side::Us, kOptEcho)) << "never asked";
}

// Two ends that ask for all they take, and take different options, fall
// silent once each has answered the other's requests, and agree on what is on.
TEST(TelnetCodec, TwoEndsNeverAnswerEachOthersAnswers) {
  const std::initializer_list<uint8_t> aUs = {0, 3, 44}, aHim = {0, 1, 3}, bUs = {0, 1, 3}, bHim = {3, 44, 200};
  TelnetCodec a(aUs, aHim), b(bUs, bHim);
  Bytes toA, toB;
  for (uint8_t o : aUs) a.ask(Side::Us, o, toB);
  for (uint8_t o : aHim) a.ask(Side::Him, o, toB);
  for (uint8_t o : bUs) b.ask(Side::Us, o, toA);
  for (uint8_t o : bHim) b.ask(Side::Him, o, toA);
  int rounds = 0;
  for (; rounds < 10 && !(toA.empty() && toB.empty()); ++rounds) {
    Heard heard;
    Bytes forA, forB;
    forA.swap(toA);
    forB.swap(toB);
    a.feed(forA.data(), forA.size(), heard, toB);
    b.feed(forB.data(), forB.size(), heard, toA);
  }
  EXPECT_EQ(rounds, 2) << "requests, then answers, then nothing";
  std::vector<std::pair<int, int>> on;  // (side of a, option)
  for (unsigned opt = 0; opt < 256; ++opt) {
    const auto o = static_cast<uint8_t>(opt);
    EXPECT_EQ(a.enabled(Side::Us, o), b.enabled(Side::Him, o)) << opt;
    EXPECT_EQ(a.enabled(Side::Him, o), b.enabled(Side::Us, o)) << opt;
    if (a.enabled(Side::Us, o)) on.emplace_back(0, opt);
    if (a.enabled(Side::Him, o)) on.emplace_back(1, opt);
  }
  // What both take: a does 3 and 44, b does 0, 1 and 3.
  EXPECT_EQ(on, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {0, 3}, {1, 3}, {0, 44}}));
}

// What the encoder writes, the parser reads back as it was.
TEST(TelnetCodec, ReadsBackWhatItWrites) {
  Bytes all(256);
  for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  Bytes wire;
  AppendData(all.data(), all.size(), wire);
  AppendSubnegotiation(kOptComPort, 111, all.data() + 250, 6, wire);
  AppendCommand(kWill, kOptComPort, wire);
  EXPECT_EQ(wire.size(), 257u + 13 + 3) << "IAC doubled in the data and in the value";
  TelnetCodec codec({}, {kOptComPort});
  Heard heard;
  Bytes out;
  codec.feed(wire.data(), wire.size(), heard, out);
  EXPECT_EQ(heard.calls, (std::vector<std::string>{"data " + Hex(all), "sub 2c6ffafbfcfdfeff", "opt fb2c on"}));
  EXPECT_EQ(Hex(out), "fffd2c");
}

}  // namespace
