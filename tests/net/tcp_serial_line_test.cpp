// Network lines over loopback: the console's client line against the RFC 2217
// server that sonaria-sim listens with, both in this process. Real sockets
// and real time, so each test is short.
#include "net/tcp_serial_line.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/chips/uart16550.h"
#include "platform/lines/rfc2217_server.h"
#include "platform/uart_regs.h"
#include "support/com_port_server.h"
#include "support/tcp_segments.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Entered {
  uint8_t byte;
  pc::LineFormat format;
  pc::Time at;
};
class Recorder : public pc::LineEndpoint {
 public:
  explicit Recorder(const pc::Clock& clock) : clock_(clock) {}
  void receive(uint8_t byte, const pc::LineFormat& format) override { got.push_back({byte, format, clock_.now()}); }
  void setModemInputs(bool, bool, bool, bool) override {}
  std::vector<Entered> got;

 private:
  const pc::Clock& clock_;
};

struct ServerSide;
// The servers of this process's tests, alive now.
std::vector<ServerSide*> g_sides;

// What the server side saw.
struct ServerSide {
  std::vector<std::string> events;
  Bytes data;
  pc::LineFormat format;
  std::unique_ptr<pc::Rfc2217Server> server;

  explicit ServerSide(std::vector<uint32_t> speeds = {}, const pc::LineFormat& initial = pc::LineFormat::Make(9600))
      : format(initial) {
    pc::Rfc2217Server::Handlers h;
    h.connected = [this](const std::string& peer) { events.push_back("connected " + peer); };
    h.refused = [this](const std::string& peer, const std::string& holder) {
      events.push_back("refused " + peer + " for " + holder);
    };
    h.gone = [this](const std::string& peer, const std::string& why) { events.push_back("gone " + peer + ": " + why); };
    h.data = [this](const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); };
    h.format = [this](const pc::LineFormat& f) { format = f; };
    h.control = [this](bool dtr, bool rts) {
      events.push_back(std::string("DTR ") + (dtr ? "high" : "low") + ", RTS " + (rts ? "high" : "low"));
    };
    std::string error;
    pc::LineUrl where;
    where.host = "127.0.0.1";
    server = pc::Rfc2217Server::Listen(where, initial, std::move(h), error, std::move(speeds));
    EXPECT_TRUE(server) << error;
    g_sides.push_back(this);
  }
  ~ServerSide() { g_sides.erase(std::find(g_sides.begin(), g_sides.end(), this)); }
  ServerSide(const ServerSide&) = delete;
  ServerSide& operator=(const ServerSide&) = delete;
  std::string url(const char* scheme = "rfc2217") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server->port());
  }
};

// Runs `open` (which waits for the server's answers) while a thread serves
// the servers on their own loop, as sonaria-sim's would; the test's thread
// touches none of them meanwhile.
std::unique_ptr<pc::TcpSerialLine> Served(const std::function<std::unique_ptr<pc::TcpSerialLine>()>& open) {
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      std::vector<pollfd> fds;
      std::vector<size_t> firsts;
      for (ServerSide* side : g_sides) {
        firsts.push_back(fds.size());
        if (side->server) side->server->watch(fds);
      }
      firsts.push_back(fds.size());
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (size_t i = 0; i < g_sides.size(); ++i)
        if (g_sides[i]->server) g_sides[i]->server->serve(fds.data() + firsts[i], firsts[i + 1] - firsts[i]);
    }
  });
  auto line = open();
  done = true;
  loop.join();
  return line;
}

std::unique_ptr<pc::TcpSerialLine> Connect(const std::string& text, std::vector<std::string>& notes, int com = 1) {
  std::string error;
  const auto url = pc::ParseLineUrl(text, error);
  EXPECT_TRUE(url) << error;
  if (!url) return nullptr;
  auto line = Served([&] { return pc::TcpSerialLine::Open(com, *url, error); });
  EXPECT_TRUE(line) << error;
  if (line) line->setNotes([&notes](const std::string& n) { notes.push_back(n); });
  return line;
}

using testing_support::ComPortServer;

// The threads this process runs now.
int Threads() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// Serves both ends until `done` holds (at most `ms` of wall time).
bool Until(const std::function<bool()>& done, const std::vector<pc::TcpSerialLine*>& lines, ServerSide* server,
           int ms = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::vector<pollfd> fds;
    fds.reserve(lines.size() + 1);
    for (auto* l : lines) fds.push_back({l->ownerFd(), POLLIN, 0});
    if (server) server->server->watch(fds);
    poll(fds.data(), fds.size(), 20);
    for (auto* l : lines) l->service();
    if (server) server->server->service();
  }
  return true;
}

TEST(TcpSerialLine, SettingsControlLinesAndEveryByteCrossRfc2217) {
  ServerSide side;
  std::vector<std::string> notes;
  auto line = Connect(side.url(), notes);
  ASSERT_TRUE(line);
  pc::Clock clock;
  Recorder uart(clock);
  line->setClock(&clock);
  line->attach(&uart);
  clock.attach(line.get());
  ASSERT_TRUE(Until([&] { return !side.events.empty(); }, {line.get()}, &side));
  EXPECT_EQ(side.events[0].rfind("connected 127.0.0.1:", 0), 0u) << side.events[0];

  const pc::LineFormat format = pc::LineFormat::Make(38400, 7, pc::Parity::Even, 2);
  line->formatChanged(format);
  EXPECT_TRUE(line->setModemLines(false, true));
  EXPECT_TRUE(line->setModemLines(true, true));
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  for (uint8_t b : all) line->transmit(b, format);
  ASSERT_TRUE(Until([&] { return side.data.size() >= all.size() && side.format == format; }, {line.get()}, &side))
      << side.data.size();
  EXPECT_EQ(side.data, all) << "0xFF is escaped on the wire and arrives once";
  EXPECT_EQ(side.events, (std::vector<std::string>{side.events[0], "DTR low, RTS high", "DTR high, RTS high"}));

  // The server's bytes come in one bundle and enter one character time apart.
  clock.advanceTo(pc::Milliseconds(5));
  side.server->send(all);
  ASSERT_TRUE(Until([&] { return line->pendingIn() == all.size(); }, {line.get()}, &side)) << line->pendingIn();
  clock.runUntilIdle();
  ASSERT_EQ(uart.got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(uart.got[i].byte, all[i]);
    EXPECT_EQ(uart.got[i].format, format);
    EXPECT_EQ(uart.got[i].at, pc::Milliseconds(5) + static_cast<pc::Time>(i) * format.charTime()) << i;
  }
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// An adapter that cannot run a speed keeps its own: said once, and the bytes
// come framed in what the server set, whatever the UART asks for later.
TEST(TcpSerialLine, ARefusedSpeedIsNotedOnceAndTheLineRunsAtWhatTheServerKept) {
  ServerSide side({9600, 38400});
  std::vector<std::string> notes;
  auto line = Connect(side.url(), notes);
  ASSERT_TRUE(line);
  pc::Clock clock;
  line->setClock(&clock);
  line->formatChanged(pc::LineFormat::Make(38400));
  ASSERT_TRUE(Until([&] { return side.format.baud() == 38400; }, {line.get()}, &side));
  line->formatChanged(pc::LineFormat{5, 8, 1, pc::Parity::None});  // 23040 baud
  ASSERT_TRUE(Until([&] { return !notes.empty(); }, {line.get()}, &side));
  EXPECT_EQ(notes, std::vector<std::string>{"COM1 (" + side.url() +
                                            "): the server refused 23040 baud and set 38400 baud; the line runs at "
                                            "38400 8N1"});
  EXPECT_EQ(line->lineFormat(), pc::LineFormat::Make(38400));

  // Refused again, not said again; what is taken still reaches the line.
  const pc::LineFormat sevenBits = pc::LineFormat::Make(300, 7, pc::Parity::Even);
  line->formatChanged(sevenBits);
  ASSERT_TRUE(
      Until([&] { return side.format.dataBits == 7 && side.format.parity == pc::Parity::Even; }, {line.get()}, &side));
  line->formatChanged(pc::LineFormat::Make(115200, 7, pc::Parity::Even));  // one more round trip
  line->formatChanged(sevenBits);
  ASSERT_TRUE(Until([&] { return line->lineFormat().divisor == 3; }, {line.get()}, &side));
  Until([] { return false; }, {line.get()}, &side, 100);
  EXPECT_EQ(line->lineFormat(), pc::LineFormat::Make(38400, 7, pc::Parity::Even));
  EXPECT_EQ(notes.size(), 1u);
}

TEST(TcpSerialLine, ASecondClientIsRefusedAndADropIsAnUnpluggedAdapter) {
  ServerSide side;
  std::vector<std::string> notes;
  auto first = Connect(side.url(), notes, 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Until([&] { return side.events.size() == 1; }, {first.get()}, &side));
  std::vector<std::string> gone;
  first->setOnGone([&](const std::string& m) { gone.push_back(m); });

  // The server takes the connection and closes it again, during the telnet
  // negotiation or just after it: either way the open fails.
  std::string error;
  auto second = Served([&] { return pc::TcpSerialLine::Open(2, *pc::ParseLineUrl(side.url(), error), error); });
  EXPECT_FALSE(second);
  EXPECT_EQ(error, "cannot connect COM2 to " + side.url() +
                       ": the server closed the connection at once (is the line in use?)");
  ASSERT_TRUE(Until([&] { return side.events.size() >= 2; }, {first.get()}, &side));
  EXPECT_EQ(side.events[1].rfind("refused 127.0.0.1:", 0), 0u) << side.events[1];
  EXPECT_EQ(side.events[1].substr(side.events[1].find(" for ") + 5), side.events[0].substr(10)) << "names the holder";
  EXPECT_TRUE(gone.empty()) << "the first client keeps its line";

  side.server->close();
  ASSERT_TRUE(Until([&] { return !gone.empty(); }, {first.get()}, nullptr));
  EXPECT_EQ(gone,
            std::vector<std::string>{"COM1 (" + side.url() + ") has gone away: the server closed the connection"});
  EXPECT_TRUE(first->gone());
  first->transmit(0x41, pc::LineFormat{});  // nowhere to go, and no harm
  EXPECT_FALSE(first->setModemLines(true, true));
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// Raw TCP carries the bytes as they are, 0xFF included, and nothing else.
TEST(TcpSerialLine, RawTcpPassesBytesUntouchedAndSaysOnceThatNoControlLinesCross) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<std::string> notes;
  auto line = Connect(url, notes);
  ASSERT_TRUE(line);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  close(listener);

  const pc::LineFormat format = pc::LineFormat::Make(38400);
  line->formatChanged(format);
  EXPECT_FALSE(line->setModemLines(false, true));
  EXPECT_FALSE(line->setModemLines(true, true));
  EXPECT_EQ(notes,
            std::vector<std::string>{"COM1 (" + url + ") is raw TCP: line settings, DTR and RTS are not passed on"});
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  for (uint8_t b : all) line->transmit(b, format);
  Bytes got(512);
  size_t have = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       have < all.size() && std::chrono::steady_clock::now() < deadline;) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(peer, got.data() + have, got.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
  }
  got.resize(have);
  EXPECT_EQ(got, all);
  ASSERT_EQ(write(peer, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  ASSERT_TRUE(Until([&] { return line->pendingIn() == all.size(); }, {line.get()}, nullptr)) << line->pendingIn();
  close(peer);
}

// Against a server that holds every answer back 0..700 ms: closing waits for
// none of them. The line runs on its owner's loop: it starts no thread.
TEST(TcpSerialLineLateServer, ClosingWhileAnswersAreOnTheirWayEndsAtOnceOnTheOwnersThread) {
  for (unsigned seed : {1u, 2u, 3u}) {
    ComPortServer server({700, false, true, seed});
    const int threads = Threads();
    ASSERT_GT(threads, 1) << "the test server's thread";
    std::vector<std::string> notes;
    auto line = Connect(server.url(), notes);
    ASSERT_TRUE(line);
    EXPECT_EQ(Threads(), threads) << "no thread of the line's own";
    pc::Clock clock;
    line->setClock(&clock);
    line->formatChanged(pc::LineFormat::Make(38400, 7, pc::Parity::Even));
    line->setModemLines(false, true);
    line->setModemLines(true, true);
    for (uint8_t b : Counting(64)) line->transmit(b, pc::LineFormat{});
    line.reset();  // answers still on their way
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(notes, std::vector<std::string>{});
  }
}

// Bytes handed over just before the close reach the server in order, as far
// as they got: never out of order, never anything else.
TEST(TcpSerialLineLateServer, ClosingWithDataInFlightLosesNothingBeforeWhatWasCut) {
  ComPortServer server({700, false, true, 7});
  std::vector<std::string> notes;
  auto line = Connect(server.url(), notes);
  ASSERT_TRUE(line);
  const Bytes sent = Counting(3000);
  for (uint8_t b : sent) line->transmit(b, pc::LineFormat{});
  line.reset();
  ASSERT_TRUE(Until([&] { return server.clientGone(); }, {}, nullptr));
  const Bytes got = server.data();
  ASSERT_LE(got.size(), sent.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << got.size();
}

// COM1 and COM2 on one loop: COM1 closing leaves COM2 as it was.
TEST(TcpSerialLineLateServer, ClosingOneLineLeavesTheOtherWorking) {
  ComPortServer first({700, false, true, 11}), second({700, false, true, 12});
  std::vector<std::string> notes;
  auto com1 = Connect(first.url(), notes, 1);
  auto com2 = Connect(second.url(), notes, 2);
  ASSERT_TRUE(com1 && com2);
  pc::Clock clock;
  com2->setClock(&clock);
  com1->setModemLines(true, true);
  com1.reset();
  com2->formatChanged(pc::LineFormat::Make(2400));
  const Bytes sent = Counting(500);
  for (uint8_t b : sent) com2->transmit(b, pc::LineFormat{});
  second.send(sent);
  ASSERT_TRUE(Until([&] { return second.data().size() == sent.size() && com2->pendingIn() == sent.size(); },
                    {com2.get()}, nullptr));
  EXPECT_EQ(second.data(), sent);
  ASSERT_TRUE(Until([&] { return second.requests().size() >= 4; }, {com2.get()}, nullptr));
  EXPECT_EQ(second.requests()[2], "1 2400") << "after the two masks";
  EXPECT_FALSE(com2->gone());
  com2.reset();
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// The line reads no more than it has room for (kInLimit bytes not yet in the
// UART) and reads on as bytes enter: a flood arrives whole and in order.
TEST(TcpSerialLine, AFloodIsReadAsFastAsTheUartTakesIt) {
  ComPortServer server;
  std::vector<std::string> notes;
  auto line = Connect(server.url(), notes);
  ASSERT_TRUE(line);
  pc::Clock clock;
  Recorder uart(clock);
  line->setClock(&clock);
  line->attach(&uart);
  clock.attach(line.get());
  const Bytes flood = Counting(5 * pc::TcpSerialLine::kInLimit + 123);
  server.send(flood);
  ASSERT_TRUE(Until([&] { return line->pendingIn() == pc::TcpSerialLine::kInLimit; }, {line.get()}, nullptr))
      << line->pendingIn();
  Until([] { return false; }, {line.get()}, nullptr, 200);
  EXPECT_EQ(line->pendingIn(), pc::TcpSerialLine::kInLimit) << "reading paused at the limit";
  ASSERT_TRUE(Until(
      [&] {
        clock.runUntilIdle();
        return uart.got.size() == flood.size();
      },
      {line.get()}, nullptr, 10000))
      << uart.got.size();
  for (size_t i = 0; i < flood.size(); ++i) ASSERT_EQ(uart.got[i].byte, flood[i]) << i;
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// A console busy elsewhere reads nothing: the UART keeps what its FIFO holds,
// in order, and counts the rest as overruns, as the chip would on a wire.
TEST(TcpSerialLine, BytesWhileTheConsoleIsBusyFillTheFifoAndTheRestOverrun) {
  ComPortServer server;
  std::vector<std::string> notes;
  auto line = Connect(server.url(), notes);
  ASSERT_TRUE(line);
  pc::Clock clock;
  pc::Uart16550 chip(clock, {}, [](bool) {});
  clock.attach(&chip);
  line->setClock(&clock);
  clock.attach(line.get());
  chip.attachLine(line.get());
  chip.write(pc::uart::FCR, pc::uart::FCR_ENABLE);
  const Bytes sent = Counting(100);
  server.send(sent);
  ASSERT_TRUE(Until(
      [&] {
        clock.runUntilIdle();
        return chip.rxCount() + chip.rxOverruns() == sent.size();
      },
      {line.get()}, nullptr))
      << chip.rxCount() << " " << chip.rxOverruns();
  EXPECT_EQ(chip.rxCount(), pc::Uart16550::kFifoSize);
  EXPECT_EQ(chip.rxOverruns(), sent.size() - pc::Uart16550::kFifoSize);
  for (size_t i = 0; i < pc::Uart16550::kFifoSize; ++i) EXPECT_EQ(chip.read(pc::uart::RBR), sent[i]) << i;
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// Bytes the UART sends back to back leave in one TCP segment, so that a
// lost segment delays a frame but never splits it; a pause ends the group.
TEST(TcpSerialLine, BytesSentBackToBackLeaveInOneSegment) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<std::string> notes;
  auto line = Connect("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), notes);
  ASSERT_TRUE(line);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  close(listener);
  const int64_t before = testing_support::DataSegmentsIn(peer);
  if (before < 0) GTEST_SKIP() << "the kernel does not count segments";

  pc::Clock clock;
  pc::Uart16550 chip(clock, {}, [](bool) {});
  clock.attach(&chip);
  line->setClock(&clock);
  clock.attach(line.get());
  chip.attachLine(line.get());
  chip.write(pc::uart::LCR, pc::uart::LCR_DLAB);
  chip.write(pc::uart::DLL, 3);  // 38400 baud
  chip.write(pc::uart::LCR, 0x03);
  Bytes got;
  auto receive = [&](size_t n) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         got.size() < n && std::chrono::steady_clock::now() < deadline;) {
      pollfd p{peer, POLLIN, 0};
      uint8_t buf[64];
      if (poll(&p, 1, 50) > 0) {
        const ssize_t r = read(peer, buf, sizeof buf);
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
      }
    }
  };
  // Two frames: one through the FIFO, one a byte at a time as the
  // transmitter empties (as the bus driver sends); a pause between them.
  chip.write(pc::uart::FCR, pc::uart::FCR_ENABLE);
  for (uint8_t b : Bytes{0xC0, 0x02, 0x03, 0x3C}) chip.write(pc::uart::THR, b);
  clock.runUntilIdle();
  receive(4);
  chip.write(pc::uart::FCR, 0);
  for (uint8_t b : Bytes{0xA0, 0x04, 0x00, 0x02}) {
    while ((chip.read(pc::uart::LSR) & pc::uart::LSR_TEMT) == 0) clock.advanceTo(clock.now() + 1000);
    chip.write(pc::uart::THR, b);
  }
  clock.runUntilIdle();
  receive(8);
  EXPECT_EQ(got, (Bytes{0xC0, 0x02, 0x03, 0x3C, 0xA0, 0x04, 0x00, 0x02}));
  EXPECT_EQ(testing_support::DataSegmentsIn(peer) - before, 2);
  close(peer);
}

// The round trip is measured at connect, on both kinds of line: on
// loopback about nothing, but never the 0 of a line without one. The time
// a lost segment waits is TCP's own (never under Linux's 200 ms floor).
TEST(TcpSerialLine, MeasuresTheRoundTripAtConnectAndTellsTcpsRetransmissionTime) {
  ComPortServer server;
  std::vector<std::string> notes;
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    const std::string url = std::string(scheme) + server.url().substr(server.url().find("://"));
    auto line = Connect(url, notes);
    ASSERT_TRUE(line);
    EXPECT_GE(line->roundTripMs(), 1u);
    EXPECT_LT(line->roundTripMs(), 1000u);
    EXPECT_GE(line->retransmitMs(), 200u);
    EXPECT_LT(line->retransmitMs(), 5000u);
    line->release();
    EXPECT_EQ(line->retransmitMs(), 0u) << "no connection, nothing resent";
    line.reset();
    ASSERT_TRUE(Until([&] { return server.clientGone(); }, {}, nullptr));
  }
}

// Answers matched by their code: a server that answers the masks by the
// RFC's numbers (110, 111) and SET-CONTROL leaves unanswered gives no note;
// one that declines the option is told apart at once.
TEST(TcpSerialLine, AnswersByTheirCodeAndAServerWithoutTheOption) {
  {
    ComPortServer server({0, false, false, 1});
    std::vector<std::string> notes;
    auto line = Connect(server.url(), notes);
    ASSERT_TRUE(line);
    pc::Clock clock;
    line->setClock(&clock);
    line->formatChanged(pc::LineFormat::Make(9600, 8));
    line->setModemLines(true, true);
    ASSERT_TRUE(Until([&] { return server.requests().size() >= 8; }, {line.get()}, nullptr));
    Until([] { return false; }, {line.get()}, nullptr, 100);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"11 255", "10 30", "1 9600", "2 8", "3 1", "4 1", "5 8", "5 11"}))
        << "the masks first, once the option is agreed";
    EXPECT_EQ(notes, std::vector<std::string>{});
  }
  ComPortServer server({0, true, true, 1});
  std::string error;
  EXPECT_FALSE(pc::TcpSerialLine::Open(1, *pc::ParseLineUrl(server.url(), error), error));
  EXPECT_EQ(error, "cannot connect COM1 to " + server.url() +
                       ": the server does not speak RFC 2217; use tcp:// for a raw TCP line");
}

// Out of descriptors, the system's own words.
TEST(TcpSerialLine, OutOfDescriptorsIsSaidSo) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  const int next = dup(0);  // the lowest free descriptor
  ASSERT_GE(next, 0);
  close(next);
  rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  std::string error;
  const auto url = pc::ParseLineUrl("rfc2217://127.0.0.1:7", error);
  auto line = pc::TcpSerialLine::Open(1, *url, error);
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_FALSE(line);
  EXPECT_EQ(error, "cannot connect COM1 to rfc2217://127.0.0.1:7: no file descriptor left (Too many open files)");
}

// Whether this process's socket connected to 127.0.0.1:`port` sends without
// Nagle's delay (-1: no such socket).
int NoDelayTowards(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (const dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    int on = 0;
    socklen_t size = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0) found = on != 0 ? 1 : 0;
  }
  closedir(dir);
  return found;
}

// A reply byte must not wait for company: the console's connections, raw
// and RFC 2217, go without Nagle's delay.
TEST(TcpSerialLine, TheConnectionSendsEachByteAtOnce) {
  ComPortServer server;
  std::vector<std::string> notes;
  for (const char* scheme : {"rfc2217", "tcp"}) {
    auto line = Connect(std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()), notes);
    ASSERT_TRUE(line);
    EXPECT_EQ(NoDelayTowards(server.port()), 1) << scheme;
    line.reset();
    ASSERT_TRUE(Until([&] { return server.clientGone(); }, {}, nullptr));
  }
}

// What the UART hears of a line going and coming back.
class LineEvents : public pc::LineEndpoint {
 public:
  void receive(uint8_t byte, const pc::LineFormat&) override { got.push_back(byte); }
  void setModemInputs(bool, bool, bool, bool) override {}
  void lineGone(const std::string& why) override { events.push_back("gone: " + why); }
  void lineBack(const std::string& what) override { events.push_back("back: " + what); }
  Bytes got;
  std::vector<std::string> events;
};

// With reconnection a dropped connection is a silent line until the server
// takes the next one: what was sent meanwhile is counted, the settings are
// asked again, and bytes cross as before.
TEST(TcpSerialLineReconnect, ADroppedConnectionIsMadeAgainAndTheLineGoesOn) {
  ComPortServer server;
  std::vector<std::string> notes;
  auto line = Connect(server.url(), notes);
  ASSERT_TRUE(line);
  pc::Clock clock;
  LineEvents uart;
  line->setClock(&clock);
  line->attach(&uart);
  clock.attach(line.get());
  line->setReconnect(30);
  std::vector<std::string> gone;
  line->setOnGone([&](const std::string& m) { gone.push_back(m); });
  line->formatChanged(pc::LineFormat::Make(38400));
  line->setModemLines(true, true);
  ASSERT_TRUE(Until([&] { return server.requests().size() == 8; }, {line.get()}, nullptr));

  server.drop();
  ASSERT_TRUE(Until([&] { return line->reconnecting(); }, {line.get()}, nullptr));
  EXPECT_EQ(notes, std::vector<std::string>{"COM1 lost, trying again for 30 s"});
  for (uint8_t b : Bytes{1, 2, 3}) line->transmit(b, pc::LineFormat{});
  auto step = [&] {
    clock.advanceTo(clock.now() + pc::Milliseconds(10));
    return !line->reconnecting();
  };
  ASSERT_TRUE(Until(step, {line.get()}, nullptr));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].rfind("COM1 back after 0.", 0), 0u) << notes[1];
  EXPECT_EQ(notes[1].substr(notes[1].size() - 16), "3 bytes not sent") << notes[1];
  ASSERT_EQ(uart.events.size(), 2u);
  EXPECT_EQ(uart.events[0], "gone: COM1 (" + server.url() + ") has gone away: the server closed the connection");
  EXPECT_EQ(uart.events[1], "back: " + notes[1]);

  ASSERT_TRUE(Until([&] { return server.requests().size() == 16; }, {line.get()}, nullptr));
  const auto asked = server.requests();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + 8, asked.end()),
            std::vector<std::string>(asked.begin(), asked.begin() + 8))
      << "everything asked again";
  line->transmit(0x42, pc::LineFormat{});
  server.send({0x43});
  ASSERT_TRUE(Until(
      [&] {
        clock.advanceTo(clock.now() + pc::Milliseconds(10));
        return server.data() == Bytes{0x42} && uart.got == Bytes{0x43};
      },
      {line.get()}, nullptr));
  EXPECT_TRUE(gone.empty());
}

// Not back within its time, the line is gone as without reconnection.
TEST(TcpSerialLineReconnect, AServerNotBackInTimeEndsTheLine) {
  auto server = std::make_unique<ComPortServer>();
  const std::string url = server->url();
  std::vector<std::string> notes;
  auto line = Connect(url, notes);
  ASSERT_TRUE(line);
  pc::Clock clock;
  line->setClock(&clock);
  clock.attach(line.get());
  line->setReconnect(1);
  std::vector<std::string> gone;
  line->setOnGone([&](const std::string& m) { gone.push_back(m); });
  server.reset();  // closes the connection and listens no more
  ASSERT_TRUE(Until(
      [&] {
        clock.advanceTo(clock.now() + pc::Milliseconds(20));
        return !gone.empty();
      },
      {line.get()}, nullptr, 5000));
  EXPECT_EQ(gone, std::vector<std::string>{"COM1 (" + url + ") has gone away: the server closed the connection"});
  EXPECT_GE(clock.now(), pc::Seconds(1));
  EXPECT_EQ(notes, std::vector<std::string>{"COM1 lost, trying again for 1 s"});
}

TEST(LineUrl, WhatCountsAsAUrlAndWhatItMeans) {
  struct Case {
    std::string text;
    bool ok;
    bool rfc2217;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:7000", true, true, "127.0.0.1", 7000},
      {"tcp://venue-pc.local:2001", true, false, "venue-pc.local", 2001},
      {"rfc2217://[::1]:7000", true, true, "::1", 7000},
      {"rfc2217://127.0.0.1:0", false, true, "", 0},
      {"rfc2217://127.0.0.1:65536", false, true, "", 0},
      {"rfc2217://127.0.0.1", false, true, "", 0},
      {"rfc2217://:7000", false, true, "", 0},
      {"rfc2217://a,b:7000", false, true, "", 0},  // would add to the library's description
      {"rfc2217://a(x):7000", false, true, "", 0},
      {"rfc2217://[::1,tcp]:7000", false, true, "", 0},
      {"ssh://127.0.0.1:22", false, true, "", 0},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto url = pc::ParseLineUrl(c.text, error);
    ASSERT_EQ(url.has_value(), c.ok) << c.text << ": " << error;
    EXPECT_TRUE(pc::IsLineUrl(c.text));
    if (!url) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(url->rfc2217, c.rfc2217) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
  }
  EXPECT_FALSE(pc::IsLineUrl("/dev/ttyUSB0"));
  std::string error;
  auto tls = pc::ParseLineUrl("rfc2217s://h:1", error);
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls && tls->rfc2217);
  EXPECT_TRUE(pc::ParseLineUrl("tcps://h:1", error)->tls);
  EXPECT_FALSE(pc::ParseLineUrl("tcp://h:1", error)->tls);
  const auto listen = pc::ParseListenAddress("7000", error);
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->host, "127.0.0.1") << "loopback unless a host is given";
  EXPECT_EQ(pc::ParseListenAddress("0.0.0.0:0", error)->host, "0.0.0.0");
  EXPECT_FALSE(pc::ParseListenAddress("x", error));
}

}  // namespace
