// The client's telnet and COM port option as bytes: what it says, when, and
// how it reads a server's answers.
#include "net/com_port_client.h"
#include "net/rfc2217_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pc::Bytes;
using pc::ComPortClient;
using pc::ComPortEvent;
using pc::ComSetting;

// In the byte lists below, option 44 is the COM port option, 0 is binary and 3 is suppress
// go-ahead.
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// The body goes in as it stands: nothing here doubles a 0xFF, which is why the modem mask below is
// spelled {11, 0xFF, 0xFF}.
Bytes Sub(std::initializer_list<uint8_t> body) {
  Bytes b = {IAC, SB, 44};
  b.insert(b.end(), body);
  b.insert(b.end(), {IAC, SE});
  return b;
}

struct Fed {
  Bytes out;
  std::vector<ComPortEvent> events;
};
// Replies and events start empty on each call, so the result belongs to this input alone, while
// the client keeps its negotiation state from one call to the next.
Fed Feed(ComPortClient& c, const Bytes& in) {
  Fed f;
  c.receive(in.data(), in.size(), f.out, f.events);
  return f;
}

TEST(ComPortClient, SettingsWaitForTheOptionAndTheMasksGoFirst) {
  ComPortClient c;
  Bytes out;
  c.start(out);
  EXPECT_EQ(out, (Bytes{IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
  out.clear();
  // Two values for one setting before the agreement: only the later one is sent, so 7 goes out
  // below and 8 never does.
  c.ask(ComSetting::DataSize, 8, out);
  c.ask(ComSetting::DataSize, 7, out);
  EXPECT_TRUE(out.empty()) << "nothing of the option before the server agrees";
  const Fed f = Feed(c, {IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0});
  Bytes want = Sub({11, 0xFF, 0xFF});  // the modem mask, 0xFF doubled
  for (uint8_t b : Sub({10, 0x1E})) want.push_back(b);
  for (uint8_t b : Sub({2, 7})) want.push_back(b);
  EXPECT_EQ(f.out, want) << "answers to DO/WILL it asked for are not repeated";
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].kind, ComPortEvent::Agreed);
}

TEST(ComPortClient, AnswersAreMatchedByTheirCode) {
  ComPortClient c;
  Bytes out;
  c.start(out);
  // The result is dropped on purpose: the Agreed event and the masks sent here must not count
  // among the six events checked below.
  Feed(c, {IAC, DO, 44});
  c.ask(ComSetting::DataSize, 8, out);
  c.ask(ComSetting::Dtr, 8, out);
  // 11 asks for RTS on and the server will answer 12, RTS off. All SET-CONTROL answers share code
  // 105, so the value has to tell which setting is meant. DTR gets no answer and therefore no
  // event.
  c.ask(ComSetting::Rts, 11, out);
  c.ask(ComSetting::Baud, 38400, out);
  Bytes in;
  for (const Bytes& b : {Sub({110, 30}), Sub({111, 255}), Sub({112, 1}), Sub({199, 1}), Sub({105, 1}), Sub({105, 12}),
                         Sub({102, 8}), Sub({101, 0, 0, 0x4B, 0}), Sub({107, 0x30})})
    in.insert(in.end(), b.begin(), b.end());
  const Fed f = Feed(c, in);
  // The masks answered as masks (not as the data size asked meanwhile);
  // purge, unknown codes and SET-CONTROL values never asked pass over.
  ASSERT_EQ(f.events.size(), 6u);
  // The order is that of the server's frames, not of the requests. An answer's code is the
  // request's plus 100, so 102 belongs to data size (2) and 101 to baud (1), whose bytes 0, 0,
  // 0x4B, 0 read high byte first as 19200.
  const std::pair<ComSetting, unsigned> answers[] = {{ComSetting::LineMask, 30},
                                                     {ComSetting::ModemMask, 255},
                                                     {ComSetting::Rts, 12},
                                                     {ComSetting::DataSize, 8},
                                                     {ComSetting::Baud, 19200}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.events[i].kind, ComPortEvent::Answer) << i;
    EXPECT_EQ(f.events[i].setting, answers[i].first) << i;
    EXPECT_EQ(f.events[i].got, answers[i].second) << i;
  }
  // The answer also carries what was asked for, so a caller can tell that 38400 was wanted and
  // 19200 was set.
  EXPECT_EQ(f.events[4].asked, 38400u);
  // Code 107 is a notice the server sends unasked, so it comes as its own kind, with the state
  // byte in value.
  EXPECT_EQ(f.events[5].kind, ComPortEvent::ModemState);
  EXPECT_EQ(f.events[5].value, 0x30u);
}

TEST(ComPortClient, DataEscapesNoiseAndRefusals) {
  ComPortClient c;
  Bytes out;
  c.start(out);
  // Data with an escaped 0xFF, an unknown option offered and asked for,
  // another option's subnegotiation, a NOP: data comes through whole.
  const Fed f = Feed(c, {'a', IAC, IAC, 'b', IAC, WILL, 1, IAC, DO, 24, IAC, 241, 'c', IAC, SB, 24, 1, IAC, SE, 'd'});
  // The commands in between do not split the data: all five bytes of one receive come in a single
  // event.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].bytes, (Bytes{'a', IAC, 'b', 'c', 'd'}));
  EXPECT_EQ(f.out, (Bytes{IAC, DONT, 1, IAC, WONT, 24}));
  EXPECT_EQ(Feed(c, {IAC, WILL, 1}).out, (Bytes{IAC, DONT, 1})) << "refused again: a server must not be left waiting";
  out.clear();
  // The temporary Bytes lives until the end of the full expression, so its data() pointer stays
  // valid during the call.
  ComPortClient::encode(Bytes{1, IAC, 2}.data(), 3, out);
  EXPECT_EQ(out, (Bytes{1, IAC, IAC, 2}));

  ComPortClient declined;
  declined.start(out);
  const Fed d = Feed(declined, {IAC, DONT, 44});
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].kind, ComPortEvent::Declined);
  EXPECT_TRUE(declined.declined());
}

// The client and the server speak one codec: in one file, each side's
// bytes fed to the other until neither has more to say, the settings the
// client asks for reach the server's line and its answers the client.
TEST(ComPortClient, TalksToTheServersSession) {
  struct Heard : pc::Rfc2217Session::Events {
    Bytes bytes;
    pc::LineFormat format;
    // Starts as true so that the check for false at the end can only pass if controlChanged was
    // called.
    bool dtr = true;
    void data(const uint8_t* b, size_t n) override { bytes.insert(bytes.end(), b, b + n); }
    void formatChanged(const pc::LineFormat& f) override { format = f; }
    void controlChanged(bool d, bool) override { dtr = d; }
    void breakChanged(bool) override {}
    void signature(std::string_view) override {}
    void purge(bool, bool) override {}
    void flowSuspended(bool) override {}
  } heard;
  pc::Rfc2217Session server(pc::LineFormat::Make(1200), {}, "test");
  ComPortClient client;
  Bytes toServer, toClient;
  std::vector<ComPortEvent> events;
  client.start(toServer);
  server.start(toClient);
  // The server has not agreed yet, so these three requests write nothing now. The data encoded
  // after them therefore travels in the first round, ahead of the settings.
  client.ask(ComSetting::Baud, 9600, toServer);
  client.ask(ComSetting::Parity, pc::ParityCode(pc::Parity::Even), toServer);
  client.ask(ComSetting::Dtr, pc::rfc2217::kControlDtrOff, toServer);
  const Bytes data = {0x41, 0xFF, 0x42};
  ComPortClient::encode(data.data(), data.size(), toServer);
  // Swapping empties both queues first, so a round delivers only what was written before it and
  // replies wait for the next one. The limit of ten ends the test if the two sides never stop
  // answering each other.
  for (int round = 0; round < 10 && !(toServer.empty() && toClient.empty()); ++round) {
    Bytes a, b;
    a.swap(toServer);
    b.swap(toClient);
    server.feed(a.data(), a.size(), heard, toClient);
    client.receive(b.data(), b.size(), toServer, events);
  }
  EXPECT_TRUE(client.agreed());
  EXPECT_TRUE(server.comPortAgreed());
  EXPECT_EQ(heard.format, pc::LineFormat::Make(9600, 8, pc::Parity::Even));
  EXPECT_FALSE(heard.dtr);
  EXPECT_EQ(heard.bytes, data);
  std::vector<std::pair<ComSetting, unsigned>> answers;
  for (const ComPortEvent& e : events)
    if (e.kind == ComPortEvent::Answer) answers.push_back({e.setting, e.got});
  // The masks come first because the client sends them on agreement, before the settings that were
  // waiting; those follow in the order they were asked.
  EXPECT_EQ(answers, (std::vector<std::pair<ComSetting, unsigned>>{{ComSetting::ModemMask, 0xFF},
                                                                   {ComSetting::LineMask, 0x1E},
                                                                   {ComSetting::Baud, 9600},
                                                                   {ComSetting::Parity, pc::rfc2217::kParityEven},
                                                                   {ComSetting::Dtr, pc::rfc2217::kControlDtrOff}}));
}

}  // namespace
