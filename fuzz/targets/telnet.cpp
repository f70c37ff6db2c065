// A Telnet stream from the far end, as each end of a network line reads it:
// the shared codec, the console's COM port client and the sim's session.
// However the stream is cut into reads, each hears the same and answers the
// same; what the encoder writes reads back as it was; answers carry no data.
//
// Input: a cut position (two bytes), up to three settings the client asks
// for before anything arrives (a count, then a setting and a value each),
// then the stream.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/com_port_client.h"
#include "net/rfc2217_session.h"
#include "net/telnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every call, runs of data that follow each other as one.
struct Calls : pc::TelnetCodec::Handler {
  std::vector<std::string> said;
  void add(char kind, const uint8_t* b, size_t n) {
    if (kind == 'd' && !said.empty() && said.back()[0] == 'd') {
      said.back().append(reinterpret_cast<const char*>(b), n);
      return;
    }
    said.push_back(std::string(1, kind) + std::string(reinterpret_cast<const char*>(b), n));
  }
  void data(const uint8_t* b, size_t n) override { add('d', b, n); }
  void command(uint8_t code) override { add('c', &code, 1); }
  void negotiated(uint8_t verb, uint8_t option, pc::TelnetCodec::Change change) override {
    const uint8_t b[] = {verb, option, static_cast<uint8_t>(change)};
    add('n', b, 3);
  }
  void subnegotiation(const uint8_t* body, size_t n) override {
    FUZZ_CHECK(n <= pc::rfc2217::kSubnegotiationMax);
    add('s', body, n);
  }
};

struct SessionCalls : pc::Rfc2217Session::Events {
  Calls calls;
  void data(const uint8_t* b, size_t n) override { calls.add('d', b, n); }
  void formatChanged(const pc::LineFormat& f) override {
    const uint8_t b[] = {static_cast<uint8_t>(f.divisor), static_cast<uint8_t>(f.divisor >> 8), f.dataBits,
                         static_cast<uint8_t>(f.parity), f.stopBits};
    calls.add('f', b, sizeof b);
  }
  void controlChanged(bool dtr, bool rts) override {
    const uint8_t b[] = {dtr, rts};
    calls.add('m', b, 2);
  }
  void breakChanged(bool on) override {
    const uint8_t b = on;
    calls.add('b', &b, 1);
  }
  void signature(std::string_view text) override {
    calls.add('s', reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void purge(bool received, bool toSend) override {
    const uint8_t b[] = {received, toSend};
    calls.add('p', b, 2);
  }
  void flowSuspended(bool s) override {
    const uint8_t b = s;
    calls.add('x', &b, 1);
  }
};

// Telnet that carries only commands: no data when read.
void NoData(const Bytes& answers) {
  pc::TelnetCodec reader({}, {});
  Calls calls;
  Bytes ignored;
  reader.feed(answers.data(), answers.size(), calls, ignored);
  for (const std::string& c : calls.said) FUZZ_CHECK(c[0] != 'd');
}

struct Ask {
  pc::ComSetting setting;
  unsigned value;
};

struct ClientHeard {
  Bytes out;
  std::vector<pc::ComPortEvent> events;
};

ClientHeard Client(const std::vector<Ask>& asks, const Bytes& stream, size_t cut) {
  pc::ComPortClient client;
  ClientHeard h;
  client.start(h.out);
  for (const Ask& a : asks) client.ask(a.setting, a.value, h.out);
  client.receive(stream.data(), cut, h.out, h.events);
  client.receive(stream.data() + cut, stream.size() - cut, h.out, h.events);
  return h;
}

struct SessionHeard {
  Bytes out;
  std::vector<std::string> calls;
};

SessionHeard Session(const Bytes& stream, size_t cut) {
  pc::Rfc2217Session session(pc::LineFormat::Make(9600), {}, "fuzz");
  SessionCalls heard;
  SessionHeard h;
  session.start(h.out);
  session.feed(stream.data(), cut, heard, h.out);
  session.feed(stream.data() + cut, stream.size() - cut, heard, h.out);
  h.calls = heard.calls.said;
  return h;
}

bool SameEvents(const std::vector<pc::ComPortEvent>& a, const std::vector<pc::ComPortEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].bytes != b[i].bytes || a[i].setting != b[i].setting ||
        a[i].asked != b[i].asked || a[i].got != b[i].got || a[i].value != b[i].value)
      return false;
  return true;
}

}  // namespace

SONARIA_FUZZ_TARGET(FuzzTelnet) {
  fuzz::Input in(data, size);
  const uint16_t cutAt = in.word();
  std::vector<Ask> asks(in.byte() % 4);
  for (Ask& a : asks) {
    a.setting = static_cast<pc::ComSetting>(in.byte() % static_cast<unsigned>(pc::ComSetting::kCount));
    a.value = in.byte();
  }
  const std::string_view rest = in.rest();
  const Bytes stream(rest.begin(), rest.end());
  const size_t cut = stream.empty() ? 0 : cutAt % (stream.size() + 1);

  // The codec: the same whole and cut.
  Calls whole, parts;
  Bytes wholeOut, partsOut;
  pc::TelnetCodec a({pc::rfc2217::kOptBinary}, {pc::rfc2217::kOptComPort}), b = a;
  a.feed(stream.data(), stream.size(), whole, wholeOut);
  b.feed(stream.data(), cut, parts, partsOut);
  b.feed(stream.data() + cut, stream.size() - cut, parts, partsOut);
  FUZZ_CHECK(whole.said == parts.said);
  FUZZ_CHECK(wholeOut == partsOut);
  NoData(wholeOut);
  // An answer at most for each request, three bytes each.
  size_t requests = 0;
  for (const std::string& c : whole.said) requests += c[0] == 'n';
  FUZZ_CHECK(wholeOut.size() <= 3 * requests);

  // The client and the session: the same whole and cut, and no data in their answers.
  const ClientHeard c1 = Client(asks, stream, stream.size()), c2 = Client(asks, stream, cut);
  FUZZ_CHECK(c1.out == c2.out);
  FUZZ_CHECK(SameEvents(c1.events, c2.events));
  NoData(c1.out);
  const SessionHeard s1 = Session(stream, stream.size()), s2 = Session(stream, cut);
  FUZZ_CHECK(s1.out == s2.out);
  FUZZ_CHECK(s1.calls == s2.calls);
  NoData(s1.out);

  // The stream taken as data: written and read back, it is what it was.
  Bytes wire;
  pc::rfc2217::AppendData(stream.data(), stream.size(), wire);
  pc::TelnetCodec reader({}, {});
  Calls back;
  Bytes none;
  reader.feed(wire.data(), std::min(wire.size(), size_t{cutAt}), back, none);
  if (wire.size() > cutAt) reader.feed(wire.data() + cutAt, wire.size() - cutAt, back, none);
  FUZZ_CHECK(back.said.size() <= 1);
  FUZZ_CHECK((back.said.empty() ? std::string() : back.said[0].substr(1)) == rest);
  FUZZ_CHECK(none.empty());
  return 0;
}
