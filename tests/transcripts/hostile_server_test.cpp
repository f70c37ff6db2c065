// The whole program, in paced time, against network servers that do not
// behave: each behaviour on COM2 (the CD drive: the higher-level menu's
// insert reads its first answer line from it) and, for the ones that are
// noise, on COM1 (the module bus, whose start-up scan resynchronises after
// every failed probe), over tcp:// and rfc2217://. Every run ends by itself,
// within its bound, with its exit code.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

using testing_support::MonotonicMs;
using testing_support::Program;

namespace {

enum class Behaviour { Garbage, Zeros, EndlessSubnegotiation, NeverAnswering, ClosingAtOnce, OneByteASecond, Flood };

const char* Name(Behaviour b) {
  switch (b) {
    case Behaviour::Garbage: return "garbage";
    case Behaviour::Zeros: return "zeros";
    case Behaviour::EndlessSubnegotiation: return "endless subnegotiation";
    case Behaviour::NeverAnswering: return "never answering";
    case Behaviour::ClosingAtOnce: return "closing at once";
    case Behaviour::OneByteASecond: return "one byte a second";
    case Behaviour::Flood: return "flood";
  }
  return "?";
}

// A server on a free port of 127.0.0.1 that treats every client the same
// way; what the client sends is read and dropped.
class HostileServer {
 public:
  explicit HostileServer(Behaviour behaviour) : behaviour_(behaviour) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 4) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }

 private:
  void run() {
    int client = -1;
    uint64_t sent = 0;
    uint32_t noise = 12345;
    int64_t next = 0;
    bool started = false;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      if (client >= 0)
        fds.push_back({client, static_cast<short>(POLLIN | (wantsToWrite(sent, next) ? POLLOUT : 0)), 0});
      if (::poll(fds.data(), fds.size(), 20) < 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0 && (client >= 0 || behaviour_ == Behaviour::ClosingAtOnce)) {
          close(c);
        } else if (c >= 0) {
          client = c;
          sent = 0;
          started = false;
          next = MonotonicMs() + 1000;
        }
      }
      if (client < 0 || fds.size() < 2) continue;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = read(client, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          close(client);
          client = -1;
          continue;
        }
      }
      if (!(fds[1].revents & POLLOUT)) continue;
      std::string out;
      switch (behaviour_) {
        case Behaviour::Garbage:  // bursts of random bytes, ten times a line's speed
          for (int i = 0; i < 2048; ++i) {
            noise = noise * 1103515245u + 12345u;
            auto b = static_cast<uint8_t>(noise >> 24);
            // Never a CR, and never a hex digit worth 4 (the probe's echo), so
            // that no stretch of it is taken for a line or for a module.
            if ((b & 0x0F) == 4) b ^= 1;
            if (b == '\r') b = '\n';
            out.push_back(static_cast<char>(b));
          }
          next = MonotonicMs() + 50;
          break;
        case Behaviour::Zeros: out.assign(65536, '\0'); break;
        case Behaviour::EndlessSubnegotiation:  // IAC SB COM-PORT-OPTION, and never IAC SE
          if (!started) out = "\xFF\xFA\x2C";
          out.append(1024, 'x');
          next = MonotonicMs() + 50;
          break;
        case Behaviour::OneByteASecond:
          out = "x";
          next = MonotonicMs() + 1000;
          break;
        case Behaviour::Flood: out.assign(65536, 'U'); break;
        case Behaviour::NeverAnswering:
        case Behaviour::ClosingAtOnce: break;
      }
      started = true;
      const ssize_t n = write(client, out.data(), out.size());
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
    if (client >= 0) close(client);
  }

  bool wantsToWrite(uint64_t sent, int64_t next) const {
    switch (behaviour_) {
      case Behaviour::Zeros: return true;
      case Behaviour::Flood: return sent < size_t{100} * 1024 * 1024;
      case Behaviour::Garbage:
      case Behaviour::EndlessSubnegotiation:
      case Behaviour::OneByteASecond: return MonotonicMs() >= next;
      case Behaviour::NeverAnswering:
      case Behaviour::ClosingAtOnce: return false;
    }
    return false;
  }

  Behaviour behaviour_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Row {
  int com;
  const char* scheme;
  Behaviour behaviour;
  int exitCode;
  int boundMs;       // from the start to the end of the program
  const char* note;  // a line stderr holds once, or nullptr
};

const char* const kBusNoise = "sonaria: COM1: the line does not go quiet (noise?)\n";
const char* const kCdNoise = "sonaria: COM2: no line end in 1024 bytes (noise?)\n";
const char* const kCdTrickle = "sonaria: COM2: no line end in 30 s, the bytes only trickle (noise?)\n";

// The scan over a bus that never goes quiet: fifteen resynchronisations of
// 1.9 s, then "Keine Hardware gefunden !" (255). The CD drive's insert:
// no answer line in 10 s of silence, in 1024 bytes or in 30 s ends it (255).
const Row kRows[] = {
    {2, "tcp", Behaviour::Garbage, 255, 15000, kCdNoise},
    {2, "tcp", Behaviour::Zeros, 255, 15000, kCdNoise},
    {2, "tcp", Behaviour::EndlessSubnegotiation, 255, 15000, kCdNoise},
    {2, "tcp", Behaviour::NeverAnswering, 255, 20000, nullptr},
    {2, "tcp", Behaviour::ClosingAtOnce, 2, 5000, nullptr},  // gone before the start: a bad device
    {2, "tcp", Behaviour::OneByteASecond, 255, 40000, kCdTrickle},
    {2, "tcp", Behaviour::Flood, 255, 15000, kCdNoise},
    {2, "rfc2217", Behaviour::Garbage, 255, 15000, kCdNoise},
    {2, "rfc2217", Behaviour::Zeros, 255, 15000, kCdNoise},
    {2, "rfc2217", Behaviour::EndlessSubnegotiation, 255, 20000, nullptr},
    {2, "rfc2217", Behaviour::NeverAnswering, 255, 20000, nullptr},
    {2, "rfc2217", Behaviour::ClosingAtOnce, 2, 5000, nullptr},
    {2, "rfc2217", Behaviour::OneByteASecond, 255, 40000, kCdTrickle},
    {2, "rfc2217", Behaviour::Flood, 255, 15000, kCdNoise},
    {1, "tcp", Behaviour::Garbage, 255, 40000, kBusNoise},
    {1, "tcp", Behaviour::Zeros, 255, 40000, kBusNoise},
    {1, "tcp", Behaviour::EndlessSubnegotiation, 255, 40000, kBusNoise},
    {1, "tcp", Behaviour::Flood, 255, 40000, kBusNoise},
    {1, "rfc2217", Behaviour::Garbage, 255, 40000, kBusNoise},
    {1, "rfc2217", Behaviour::Zeros, 255, 40000, kBusNoise},
    {1, "rfc2217", Behaviour::Flood, 255, 40000, kBusNoise},
};

TEST(NetLineHostileServer, EveryBehaviourEndsWithinItsBound) {
  std::vector<std::unique_ptr<HostileServer>> servers;
  std::vector<std::unique_ptr<Program>> consoles;
  std::vector<int64_t> ended(std::size(kRows), -1);
  const int64_t start = MonotonicMs();
  for (const Row& row : kRows) {
    servers.push_back(std::make_unique<HostileServer>(row.behaviour));
    ASSERT_GT(servers.back()->port(), 0);
    const std::string url = std::string(row.scheme) + "://127.0.0.1:" + std::to_string(servers.back()->port());
    testing_support::RunOptions options;
    options.deadlineMs = row.boundMs + 20000;
    consoles.push_back(std::make_unique<Program>(
        SONARIA_BINARY, std::vector<std::string>{row.com == 1 ? "--com1" : "--com2", url}, options));
    // COM1: every missing module's "Weitermachen (j/n)" answered; COM2:
    // the higher-level menu, insert, CD 3.
    consoles.back()->write(row.com == 1 ? "jjjjjjjjjjjjjjjjjjjj\x1b" : "223\n");
    consoles.back()->closeInput();
  }
  for (bool running = true; running;) {
    running = false;
    for (size_t i = 0; i < consoles.size(); ++i) {
      consoles[i]->poll(i == 0 ? 10 : 0);
      if (consoles[i]->done() && ended[i] < 0) ended[i] = MonotonicMs() - start;
      running = running || !consoles[i]->done();
    }
  }
  for (size_t i = 0; i < consoles.size(); ++i) {
    const Row& row = kRows[i];
    const std::string what = std::string("COM") + std::to_string(row.com) + " " + row.scheme + "://, " +
                             Name(row.behaviour) + ": " + consoles[i]->err();
    EXPECT_EQ(consoles[i]->exitCode(), row.exitCode) << what;
    EXPECT_LE(ended[i], row.boundMs) << what;
    const std::string& err = consoles[i]->err();
    if (row.note) {
      const size_t at = err.find(row.note);
      EXPECT_NE(at, std::string::npos) << what;
      EXPECT_EQ(err.find(row.note, at + 1), std::string::npos) << "said once: " << what;
    } else {
      EXPECT_EQ(err.find("(noise?)"), std::string::npos) << what;
    }
  }
}

}  // namespace
