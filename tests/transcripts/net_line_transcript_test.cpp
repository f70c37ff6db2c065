// The whole program on network lines, in paced time, against sonaria-sim
// serving its two lines as RFC 2217 servers on free ports of 127.0.0.1.
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_ports.h"
#include "support/program.h"
#include "support/serve.h"
#include "support/temp_file.h"

using testing_support::MonotonicMs;
using testing_support::Program;
using testing_support::RunSonaria;
using testing_support::TempFile;
using testing_support::UnusedPort;

namespace {

const std::string kEsc = "\x1b";
const std::string kMainMenu = "Hauptmen\xC3\xBC";

// sonaria-sim --listen 0: COM1 and COM2 on two free ports it names when ready.
class ListeningSim {
 public:
  explicit ListeningSim(const std::vector<std::string>& machine) {
    std::vector<std::string> args = {"--listen", "0", "--sim-state"};
    args.insert(args.end(), machine.begin(), machine.end());
    sim_ = std::make_unique<Program>(SONARIA_SIM_BINARY, args);
    const std::string marker = "ready: COM1 rfc2217://127.0.0.1:";
    EXPECT_TRUE(sim_->until([&] { return sim_->out().find('\n') != std::string::npos; }, 5000)) << sim_->err();
    if (sim_->out().rfind(marker, 0) == 0) port_ = std::atoi(sim_->out().c_str() + marker.size());
    EXPECT_GT(port_, 0) << sim_->out() << sim_->err();
  }

  std::string url(int com) const { return "rfc2217://127.0.0.1:" + std::to_string(port_ + com - 1); }
  // Serves the sim (its event lines go nowhere else) and `console` until `done`.
  bool serve(Program& console, const std::function<bool()>& done, int timeoutMs) {
    return testing_support::ServeUntil({&console, sim_.get()}, done, timeoutMs);
  }
  void signal(int sig) { sim_->sendSignal(sig); }
  // Ends it with `sig`; its exit code.
  int stop(int sig = SIGTERM) {
    sim_->sendSignal(sig);
    EXPECT_TRUE(sim_->until([&] { return sim_->done(); }, 5000));
    return sim_->exitCode();
  }
  const std::string& events() const { return sim_->out(); }
  const std::string& state() const { return sim_->err(); }

 private:
  std::unique_ptr<Program> sim_;
  int port_ = 0;
};

// The start-up's resynchronisation and the one after a reply with the wrong
// echo each pulse DTR, and the sim's modules see both: their receivers are
// reset by the line, not only brought back by the drain.
TEST(NetLineSimTranscript, AFailedReplyIsResynchronisedByADtrPulseTheSimSees) {
  const std::vector<std::string> fault = {"--fault", "A0=echo:04"};
  const std::string keys = "j" + kEsc;  // go on without the plate, then leave
  TempFile simTrace;
  std::vector<std::string> simArgs = fault;
  simArgs.insert(simArgs.end(), {"--trace", simTrace.path()});
  ListeningSim sim(simArgs);
  Program console(SONARIA_BINARY, {"--com1", sim.url(1), "--com2", sim.url(2)});
  console.write(keys);
  console.closeInput();
  ASSERT_TRUE(sim.serve(
      console, [&] { return console.done(); }, 60000));
  EXPECT_EQ(console.exitCode(), 0) << console.err();
  std::vector<std::string> fast = {"--fast"};
  fast.insert(fast.end(), fault.begin(), fault.end());
  EXPECT_EQ(console.out(), RunSonaria(fast, keys).out);
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(sim.stop(), 0);

  const std::string& e = sim.events();
  EXPECT_NE(e.find("COM1 client 127.0.0.1:"), std::string::npos) << e;
  EXPECT_NE(e.find("COM2 client set 38400 8N1\n"), std::string::npos) << e;
  const size_t startup = e.find("COM1 DTR low\n");
  ASSERT_NE(startup, std::string::npos) << e;
  const size_t failed = e.find(" reply A0", startup);
  ASSERT_NE(failed, std::string::npos) << e;
  const size_t low = e.find("COM1 DTR low\n", failed);
  ASSERT_NE(low, std::string::npos) << "no DTR pulse after the failed reply:\n" << e;
  const size_t reset = e.find("receivers reset (DTR low)\n", low);
  const size_t high = e.find("COM1 DTR high\n", low);
  EXPECT_NE(reset, std::string::npos) << e;
  ASSERT_NE(high, std::string::npos) << e;
  EXPECT_LT(reset, high);
  EXPECT_EQ(e.find(" frame ", low), e.find(" frame A2 04 00 02\n", high)) << "nothing reached the bus in the pulse";
  EXPECT_NE(e.find(" gone: closed the connection\n"), std::string::npos) << e;
  // The sim's trace has each client's leaving on its line.
  std::string gone;
  for (const std::string& record : simTrace.lines())
    if (record.find("\"ev\":\"gone\"") != std::string::npos) gone += record + "\n";
  for (const char* line : {"com1", "com2"})
    EXPECT_NE(gone.find("\"line\":\"" + std::string(line) + "\",\"why\":\"client 127.0.0.1:"), std::string::npos)
        << line << "\n"
        << gone << simTrace.read();
  EXPECT_NE(gone.find(" gone: closed the connection\""), std::string::npos) << gone;
}

// One console puts CD 5 into the drive and goes; the next finds the machine
// as the first left it, on a line that is its own again.
TEST(NetLineSimTranscript, TheNextClientFindsTheMachineAsTheLastLeftIt) {
  ListeningSim sim({});
  const std::string insert = "22"
                             "5\n" +
                             kEsc,
                    remove = "23"
                             "5\n" +
                             kEsc;
  for (const std::string* keys : {&insert, &remove}) {
    Program console(SONARIA_BINARY, {"--com1", sim.url(1), "--com2", sim.url(2)});
    console.write(*keys);
    console.closeInput();
    ASSERT_TRUE(sim.serve(
        console, [&] { return console.done(); }, 90000));
    EXPECT_EQ(console.exitCode(), 0) << console.err();
    if (keys == &remove) {
      EXPECT_EQ(console.out(), RunSonaria({"--fast", "--loaded", "5"}, *keys).out);
    }
  }
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_NE(sim.state().find("\"drive\":{\"tray\":\"closed\",\"disc\":null"), std::string::npos) << sim.state();
  EXPECT_NE(sim.state().find("\"slots\":[1,2,3,4,5,6,7,8,9,10,11,12]"), std::string::npos) << sim.state();
  const std::string& e = sim.events();
  EXPECT_NE(e.find("CD 5 put into slot 5"), std::string::npos) << e;
  size_t clients = 0;
  for (size_t at = e.find(" connected\n"); at != std::string::npos; at = e.find(" connected\n", at + 1)) ++clients;
  EXPECT_EQ(clients, 4u) << "two consoles, two lines each:\n" << e;
  EXPECT_EQ(e.find("refused"), std::string::npos) << e;
}

// A network that goes silent without closing (here the machine stops
// answering, its connection open): the exchange's own time-out and the
// resynchronisation carry the console on; nothing hangs.
TEST(NetLineSimTranscript, ASilentNetworkIsCoveredByTheExchangesTimeOut) {
  ListeningSim sim({});
  Program console(SONARIA_BINARY, {"--com1", sim.url(1), "--com2", sim.url(2)});
  console.write("14");  // the debug menu's IO functions
  ASSERT_TRUE(sim.serve(
      console, [&] { return console.out().find("2. Bewegungsmelder auslesen") != std::string::npos; }, 20000))
      << console.out();
  sim.signal(SIGSTOP);
  const size_t before = console.out().size();
  console.write("2");
  const bool failed =
      console.until([&] { return console.out().find("IO-fehler", before) != std::string::npos; }, 10000);
  sim.signal(SIGCONT);
  ASSERT_TRUE(failed) << console.out().substr(before);
  console.write(kEsc + kEsc + kEsc);
  console.closeInput();
  ASSERT_TRUE(sim.serve(
      console, [&] { return console.done(); }, 10000));
  EXPECT_EQ(console.exitCode(), 0) << console.err();
  EXPECT_EQ(sim.stop(), 0);
}

// A TCP server on a free port of its own thread that takes every connection
// and closes it at once.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd_, 8), 0) << std::strerror(errno);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    });
  }
  ~ClosingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string where() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(NetLineTranscript, ServersThatCannotBeUsedStopBeforeAnythingStarts) {
  const std::string refused = "127.0.0.1:" + std::to_string(UnusedPort());
  const ClosingServer closing;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // how stderr begins
  };
  const Case cases[] = {
      {{"--com1", "rfc2217://" + refused}, "sonaria: cannot connect COM1 to rfc2217://" + refused + ": "},
      {{"--com2", "tcp://" + refused}, "sonaria: cannot connect COM2 to tcp://" + refused + ": "},
      // Gone before the program started: a bad device, as over RFC 2217.
      {{"--com1", "tcp://" + closing.where()},
       "sonaria: cannot connect COM1 to tcp://" + closing.where() +
           ": the server closed the connection at once (is the line in use?)\n"},
      {{"--com1", "rfc2217://" + closing.where()},
       "sonaria: cannot connect COM1 to rfc2217://" + closing.where() +
           ": the server closed the connection at once (is the line in use?)\n"},
      {{"--com1", "rfc2217://nonexistent.invalid:7000"},
       "sonaria: cannot connect COM1 to rfc2217://nonexistent.invalid:7000: "},
      {{"--com1", "rfc2217://127.0.0.1"}, "sonaria: --com1: 'rfc2217://127.0.0.1' needs HOST:PORT"},
      {{"--com2", "rfc2217://a,b(c):7000"}, "sonaria: --com2: 'rfc2217://a,b(c):7000' needs HOST:PORT"},
      {{"--com1", "telnet://127.0.0.1:7000"}, "sonaria: --com1: 'telnet://127.0.0.1:7000' is no rfc2217://"},
      {{"--com1", "tcp://127.0.0.1:7000", "--com2", "tcp://127.0.0.1:7000"},
       "sonaria: --com1 and --com2 name the same server port\n"},
      {{"--fast", "--com1", "tcp://127.0.0.1:7000"}, "sonaria: --fast cannot be used with a host line"},
      {{"--com1", "rfc2217://127.0.0.1:7000", "--tls-ca", "ca.pem"},
       "sonaria: --tls-ca, --tls-cert and --tls-key go with an rfc2217s:// or tcps:// line\n"},
      {{"--com1", "tcps://127.0.0.1:7000", "--tls-cert", "me.pem"}, "sonaria: --tls-cert and --tls-key go together\n"},
      // A comma in a file name is only a character of the name.
      {{"--com1", "rfc2217s://127.0.0.1:7000", "--tls-ca", "a,clientauth"},
       "sonaria: cannot connect COM1 to rfc2217s://127.0.0.1:7000: cannot read the CA certificate file a,clientauth: "
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto r = RunSonaria(c.args, "");
    EXPECT_EQ(r.exitCode, 2) << c.args[1];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    const size_t usage = r.err.find("\nsee sonaria --help\n");
    EXPECT_EQ(r.err.find('\n'), usage == std::string::npos ? r.err.size() - 1 : usage) << "one line: " << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  // Out of descriptors: the line needs only its socket, so a limit on the
  // whole program cannot leave it without one and still start it; the
  // client line's own test sets the limit at what is in use
  // (TcpSerialLine.OutOfDescriptorsIsSaidSo).
}

// The sim goes away while the console waits at its main menu: the program
// ends at once, as with an unplugged adapter, and the terminal is as it was.
TEST(NetLineTranscript, ADroppedConnectionAtAMenuEndsTheProgramWith255) {
  ListeningSim sim({});
  testing_support::RunOptions onTerminal;
  onTerminal.terminal = true;
  Program console(SONARIA_BINARY, {"--com1", sim.url(1)}, onTerminal);
  ASSERT_TRUE(sim.serve(
      console, [&] { return console.out().find(kMainMenu) != std::string::npos; }, 20000))
      << console.out() << console.err();
  EXPECT_EQ(console.terminalSettings().c_lflag & ICANON, 0u) << "raw while it runs";

  sim.stop(SIGKILL);
  const int64_t dropped = MonotonicMs();
  ASSERT_TRUE(console.until([&] { return console.exited(); }, 5000)) << "still running";
  EXPECT_LE(MonotonicMs() - dropped, 2000);
  console.until([&] { return console.done(); }, 1000);
  EXPECT_EQ(console.exitCode(), 255);
  EXPECT_NE(console.err().find("sonaria: COM1 (" + sim.url(1) + ") has gone away: the server closed the connection\n"),
            std::string::npos)
      << console.err();
  const termios after = console.terminalSettings(), before = console.terminalAtStart();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

}  // namespace

namespace {

// An address beyond this computer is served all the same, with a warning
// first (192.0.2.1 is no address of this host, so nothing is listened on,
// and the refusal says so in the system's words).
TEST(NetLineTranscript, ListeningBeyondTheLoopbackAddressIsWarnedOf) {
  const auto r = testing_support::RunProgram(SONARIA_SIM_BINARY, {"--listen", "192.0.2.1:7000"}, "");
  EXPECT_EQ(r.err.rfind("sonaria-sim: warning: listening on 192.0.2.1: anyone who reaches it drives the machine", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("cannot listen on 192.0.2.1:7000: " + std::string(std::strerror(EADDRNOTAVAIL)) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.exitCode, 0) << r.err;
}

}  // namespace
