// sonaria-sim --listen as an RFC 2217 client that spells out every byte
// meets it: a client at the wrong speed is told of framing errors and its
// bytes are traced as what they are, a break resets the module bus's
// receivers, and the sim says who it is and notes who the client says it is.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/tcp_segments.h"
#include "support/telnet_client.h"
#include "support/temp_file.h"

using testing_support::Program;
using testing_support::TelnetClient;
using testing_support::TempFile;

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 2217 command codes as the client sends them; the server's replies use the same code plus
// 100.
constexpr uint8_t kSignature = 0, kBaud = 1, kControl = 5, kLineMask = 10;
const Bytes kProbe = {0xA0, 0x04, 0x00, 0x02};  // module A0, read status

// Runs one sim as a child process and finds out which port it took. Tests send through a
// TelnetClient, wait for reply bytes with until() and for log lines with saidLine(), and call
// stop() before they judge the whole log or the trace.
class Sim {
 public:
  // Port 0 leaves the choice of port to the system, so the real number is read back from the first
  // line. The checks are EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  explicit Sim(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--listen", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Program>(SONARIA_SIM_BINARY, args);
    const std::string marker = "ready: COM1 rfc2217://127.0.0.1:";
    // Waiting for the line's end, not just its start, ensures that the port number is complete
    // when it is parsed.
    EXPECT_TRUE(sim_->until([&] { return sim_->out().find('\n') != std::string::npos; }, 5000)) << sim_->err();
    // rfind at position 0 is a prefix test. If the line starts differently, port_ stays 0 and the
    // next check fails.
    if (sim_->out().rfind(marker, 0) == 0) port_ = std::atoi(sim_->out().c_str() + marker.size());
    EXPECT_GT(port_, 0) << sim_->out() << sim_->err();
  }
  // COM ports sit on consecutive TCP ports: COM1 is on port_ itself, COM2 on port_ + 1.
  int port(int com) const { return port_ + com - 1; }
  // Serves the sim's output while the client waits for `bytes`.
  bool until(TelnetClient& client, const Bytes& bytes, size_t from = 0) {
    // `from` is an index into client.received. Callers take its size before they send, so that an
    // earlier, equal reply does not satisfy the wait.
    return client.until(
        bytes, 5000, [&] { sim_->poll(0); }, from);
  }
  // Looks through the whole log from its start, so a line printed before the call counts as well.
  bool saidLine(const std::string& text) {
    return sim_->until([&] { return events().find(text) != std::string::npos; }, 5000);
  }
  void stop() {
    sim_->sendSignal(SIGTERM);
    EXPECT_TRUE(sim_->until([&] { return sim_->done(); }, 5000));
  }
  const std::string& events() const { return sim_->out(); }

 private:
  std::unique_ptr<Program> sim_;
  int port_ = 0;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// For example, Answer(kBaud, v) is subnegotiation 101 with the value v. The sum is an int, hence
// the cast back to a byte.
Bytes Answer(uint8_t code, const Bytes& value) {
  Bytes b = TelnetClient::Sub(static_cast<uint8_t>(code + 100), value);
  return b;
}

TEST(Rfc2217ServerSim, AClientAtTheWrongSpeedIsToldFramingErrorsAndItsBytesAreTracedRaw) {
  TempFile trace;
  Sim sim({"--trace", trace.path()});
  TelnetClient client(sim.port(1));
  ASSERT_TRUE(client.ok());
  client.offerComPort();
  // The mask 0x0C is 0x08 for framing errors plus 0x04 for parity errors, so the sim may report
  // these line states to the client.
  client.send(TelnetClient::Sub(kLineMask, {0x0C}));
  // The speed travels as four bytes, highest first: 0x12C0 is 18 * 256 + 192 = 4800.
  client.send(TelnetClient::Sub(kBaud, {0, 0, 0x12, 0xC0}));  // 4800
  ASSERT_TRUE(sim.until(client, Answer(kBaud, {0, 0, 0x12, 0xC0})));
  ASSERT_TRUE(
      sim.saidLine("COM1 client at 4800 8N1 while the machine speaks 9600 8N1: what it sends arrives damaged\n"));
  // Two probes go out in one send, and the raw trace record is expected to hold all eight bytes
  // together.
  Bytes twice = kProbe;
  twice.insert(twice.end(), kProbe.begin(), kProbe.end());
  client.send(twice);
  // Code 6 becomes 106 in the reply, the line state notice, and 0x08 is its framing error bit.
  EXPECT_TRUE(sim.until(client, Answer(6, {0x08}))) << "a framing error, within the mask";
  client.send(TelnetClient::Sub(kBaud, {0, 0, 0x25, 0x80}));  // 9600
  // The damaged bytes left the receivers inside some frame: DTR brings them back.
  client.send(TelnetClient::Sub(kControl, {9}));
  // Value 9 drops DTR and 8 raises it. Waiting for the answer to 8 makes sure the drop and the
  // rise are both done before the next probe is sent.
  client.send(TelnetClient::Sub(kControl, {8}));
  ASSERT_TRUE(sim.until(client, Answer(kControl, {8})));
  const size_t from = client.received.size();
  client.send(kProbe);
  EXPECT_TRUE(sim.until(client, Bytes{'A', '0', 'M', 'O'}, from)) << "the machine answers at its own speed";
  sim.stop();
  const std::string& e = sim.events();
  // The return to 9600 is logged as "client set", without this phrase, so it does not add to the
  // count.
  EXPECT_EQ(Count(e, "while the machine speaks"), 1u) << "once per change, not per byte:\n" << e;
  EXPECT_NE(e.find("COM1 client set 9600 8N1\n"), std::string::npos) << e;

  // Read only after stop(), when the sim has ended and can write no more to its trace.
  std::ifstream in(trace.path());
  std::string line, raw;
  size_t frames = 0;
  while (std::getline(in, line)) {
    // Only the first raw record is kept, the one from the time at 4800.
    if (line.find("\"ev\":\"raw\"") != std::string::npos && raw.empty()) raw = line;
    if (line.find("\"ev\":\"frame\"") != std::string::npos) ++frames;
  }
  EXPECT_NE(raw.find("\"dir\":\"tx\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"hex\":\"A0040002A0040002\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"why\":\"sent at 4800 8N1, read at 9600 8N1\""), std::string::npos) << raw;
  EXPECT_EQ(frames, 1u) << "only the probe at the machine's speed is a frame";
}

// The machine's reply, sent back to back, reaches the client in one TCP
// segment, so that a lost segment delays it but never splits it.
TEST(Rfc2217ServerSim, AReplyLeavesInOneSegment) {
  Sim sim;
  TelnetClient client(sim.port(1));
  ASSERT_TRUE(client.ok());
  client.send(TelnetClient::Sub(kLineMask, {0x0C}));
  ASSERT_TRUE(sim.until(client, Answer(kLineMask, {0x0C})));
  // The condition is never true, so this simply keeps reading for 200 ms. Late negotiation bytes
  // would otherwise be counted as segments of the reply.
  client.until([] { return false; }, 200);  // the negotiation over
  const int64_t before = testing_support::DataSegmentsIn(client.fd());
  // A negative count means that the kernel gives no figure, so the test is skipped rather than
  // failed.
  if (before < 0) GTEST_SKIP() << "the kernel does not count segments";
  const size_t from = client.received.size();
  client.send(kProbe);
  ASSERT_TRUE(sim.until(client, Bytes{'A', '0', 'M', 'O', '0', '4', '0', '0'}, from));
  // Another quiet wait, so that stray bytes or a second segment would show up in the two checks
  // below.
  client.until([] { return false; }, 100);
  EXPECT_EQ(client.received.size() - from, 8u);
  EXPECT_EQ(testing_support::DataSegmentsIn(client.fd()) - before, 1);
  sim.stop();
}

TEST(Rfc2217ServerSim, ABreakResetsTheBusReceiversAndIsKeptAsTheClientSetIt) {
  Sim sim;
  TelnetClient client(sim.port(1));
  ASSERT_TRUE(client.ok());
  client.offerComPort();
  // Without a reset the receivers would take the next probe's first bytes as the rest of this
  // frame, and the module would not answer it.
  client.send({0xA0, 0x04});  // half a frame
  // For this command 5 turns the break on, 6 turns it off and 4 asks for its present state.
  client.send(TelnetClient::Sub(kControl, {5}));
  ASSERT_TRUE(sim.until(client, Answer(kControl, {5})));
  client.send(TelnetClient::Sub(kControl, {4}));
  ASSERT_TRUE(sim.until(client, Answer(kControl, {5}))) << "asked, it is still on";
  client.send(kProbe);  // lost in the break
  client.send(TelnetClient::Sub(kControl, {6}));
  ASSERT_TRUE(sim.until(client, Answer(kControl, {6})));
  // Taken after the break has ended, so only an answer to the probe sent next can match.
  size_t from = client.received.size();
  client.send(kProbe);
  EXPECT_TRUE(sim.until(client, Bytes{'A', '0', 'M', 'O'}, from));
  EXPECT_TRUE(sim.saidLine("receivers reset (break)\n"));
  // The four lost bytes are the whole probe sent during the break.
  EXPECT_TRUE(sim.saidLine("COM1 break off (4 bytes the client sent meanwhile lost)\n"));

  // The trailing 0x1B is an escape character, which the log is expected to show as '?'.
  client.send(TelnetClient::Sub(kSignature, {'p', 'r', 'o', 'b', 'e', 0x1B}));
  from = client.received.size();
  // A signature command with no text asks the sim for its own; the one with text above told it the
  // client's.
  client.send(TelnetClient::Sub(kSignature));
  const std::string sig = std::string("sonaria-sim ") + SONARIA_VERSION;
  EXPECT_TRUE(sim.until(client, Answer(kSignature, Bytes(sig.begin(), sig.end())), from));
  EXPECT_TRUE(sim.saidLine("COM1 client says it is probe?\n")) << "control characters are not shown";
  sim.stop();
}

}  // namespace
