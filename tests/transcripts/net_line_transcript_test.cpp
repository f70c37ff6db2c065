// The whole program on network lines, in paced time, against sonaria-sim
// serving its two lines as RFC 2217 servers on free ports of 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/processes.h"
#include "support/transcript.h"

using testing_support::NowMs;
using testing_support::Pty;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunSonaria;
using testing_support::Spawn;
using testing_support::WaitExit;

namespace {

const std::string kEsc = "\x1b";
const std::string kMainMenu = "Hauptmen\xC3\xBC";

// sonaria-sim --listen 0: COM1 and COM2 on two free ports it names when ready.
class ListeningSim {
 public:
  explicit ListeningSim(const std::vector<std::string>& machine) {
    char dirTemplate[] = "/tmp/sonaria-net-test-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    std::vector<std::string> args = {"--listen", "0", "--sim-state"};
    args.insert(args.end(), machine.begin(), machine.end());
    const int devnull = open("/dev/null", O_RDONLY);
    const int out = open((dir_ + "/events").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir_ + "/errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = Spawn(SONARIA_SIM_BINARY, args, devnull, out, err);
    close(devnull);
    close(out);
    close(err);
    const std::string marker = "ready: COM1 rfc2217://127.0.0.1:";
    for (const int64_t deadline = NowMs() + 5000; NowMs() < deadline; usleep(10000)) {
      const std::string text = ReadFile(dir_ + "/events");
      const size_t at = text.find(marker);
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) continue;
      port_ = std::atoi(text.c_str() + at + marker.size());
      break;
    }
    EXPECT_GT(port_, 0) << ReadFile(dir_ + "/errors");
  }
  ~ListeningSim() {
    if (pid_ > 0) stop(SIGKILL);
    for (const char* f : {"/events", "/errors"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  std::string url(int com) const { return "rfc2217://127.0.0.1:" + std::to_string(port_ + com - 1); }
  // Ends it with `sig`; returns its exit code and keeps what it wrote.
  int stop(int sig = SIGTERM) {
    kill(pid_, sig);
    const int code = WaitExit(pid_, 5000);
    pid_ = -1;
    events = ReadFile(dir_ + "/events");
    state = ReadFile(dir_ + "/errors");
    return code;
  }

  std::string events, state;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port of 127.0.0.1 on which nobody listens (it was free a moment ago).
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// The start-up's resynchronisation and the one after a reply with the wrong
// echo each pulse DTR, and the sim's modules see both: their receivers are
// reset by the line, not only brought back by the drain.
TEST(NetLineSimTranscript, AFailedReplyIsResynchronisedByADtrPulseTheSimSees) {
  const std::vector<std::string> fault = {"--fault", "A0=echo:04"};
  ListeningSim sim(fault);
  const std::string keys = "j" + kEsc;  // go on without the plate, then leave
  const auto run = RunProgram(SONARIA_BINARY, {"--com1", sim.url(1), "--com2", sim.url(2)}, keys, 60);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> fast = {"--fast"};
  fast.insert(fast.end(), fault.begin(), fault.end());
  EXPECT_EQ(run.out, RunSonaria(fast, keys).out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(sim.stop(), 0);

  const std::string& e = sim.events;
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
  EXPECT_NE(e.find("COM1 client 127.0.0.1:"), std::string::npos);
  EXPECT_NE(e.find(" gone: closed the connection\n"), std::string::npos) << e;
}

TEST(NetLineTranscript, ServersThatCannotBeUsedStopBeforeAnythingStarts) {
  const std::string refused = "127.0.0.1:" + std::to_string(UnusedPort());
  struct Case {
    std::vector<std::string> args;
    std::string err;  // how stderr begins
  };
  const Case cases[] = {
      {{"--com1", "rfc2217://" + refused}, "sonaria: cannot connect COM1 to rfc2217://" + refused + ": "},
      {{"--com2", "tcp://" + refused}, "sonaria: cannot connect COM2 to tcp://" + refused + ": "},
      {{"--com1", "rfc2217://nonexistent.invalid:7000"}, "sonaria: cannot connect COM1 to rfc2217://nonexistent.invalid:7000: "},
      {{"--com1", "rfc2217://127.0.0.1"}, "sonaria: --com1: 'rfc2217://127.0.0.1' needs HOST:PORT"},
      {{"--com2", "rfc2217://a,b(c):7000"}, "sonaria: --com2: 'rfc2217://a,b(c):7000' needs HOST:PORT"},
      {{"--com1", "telnet://127.0.0.1:7000"}, "sonaria: --com1: 'telnet://127.0.0.1:7000' is no rfc2217://"},
      {{"--com1", "tcp://127.0.0.1:7000", "--com2", "tcp://127.0.0.1:7000"},
       "sonaria: --com1 and --com2 name the same server port\n"},
      {{"--fast", "--com1", "tcp://127.0.0.1:7000"}, "sonaria: --fast cannot be used with a host line"},
  };
  for (const Case& c : cases) {
    const auto r = RunSonaria(c.args, "");
    EXPECT_EQ(r.exitCode, 2) << c.args[1];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.find("\nusage:") == std::string::npos ? r.err.size() - 1 : r.err.find("\nusage:"))
        << "one line of its own: " << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
  }
}

// The sim goes away while the console waits at its main menu: the program
// ends at once, as with an unplugged adapter, and the terminal is as it was.
TEST(NetLineTranscript, ADroppedConnectionAtAMenuEndsTheProgramWith255) {
  ListeningSim sim({});
  Pty console;
  const termios before = console.settings();
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = Spawn(SONARIA_BINARY, {"--com1", sim.url(1)}, console.slave.get(), console.slave.get(), err[1]);
  close(err[1]);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  std::string out, errors;
  auto drain = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(console.master.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, static_cast<size_t>(n));
  };
  for (const int64_t deadline = NowMs() + 20000; out.find(kMainMenu) == std::string::npos && NowMs() < deadline;) {
    pollfd fds[2] = {{console.master.get(), POLLIN, 0}, {err[0], POLLIN, 0}};
    poll(fds, 2, 50);
    drain();
  }
  ASSERT_NE(out.find(kMainMenu), std::string::npos) << out << errors;
  EXPECT_EQ(console.settings().c_lflag & ICANON, 0u) << "raw while it runs";

  sim.stop(SIGKILL);
  const int64_t dropped = NowMs();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0 && NowMs() - dropped < 5000) {
    drain();
    usleep(5000);
  }
  const int64_t took = NowMs() - dropped;
  drain();
  close(err[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "still running after " << took << " ms";
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_LE(took, 2000);
  EXPECT_NE(errors.find("sonaria: COM1 (" + sim.url(1) + ") has gone away: the server closed the connection\n"),
            std::string::npos)
      << errors;
  const termios after = console.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

}  // namespace
