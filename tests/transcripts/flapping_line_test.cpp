// --reconnect against a far end that will not stay up: a proxy in front of
// sonaria-sim --listen forwards the first connection for a while, then takes
// every further one and closes it at once. The console must end within its
// --reconnect bound with 255 and the reason, telling of the loss when it
// happens, not at its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/program.h"

using testing_support::MonotonicMs;
using testing_support::Program;

namespace {

int Listener(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Forwards its first client to `target` for `forwardMs`, then closes that
// pair, and every connection it takes after a tenth of a second later
// (time enough for the client to count it as made).
class FlappingProxy {
 public:
  FlappingProxy(int target, int64_t forwardMs) : target_(target), forwardMs_(forwardMs) {
    listen_ = Listener(port_);
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~FlappingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }
  int refused() const { return refused_; }

 private:
  void run() {
    int a = -1, b = -1;
    int64_t cutAt = 0, dropAt = 0;
    while (!stop_) {
      pollfd p[3] = {{listen_, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 3, 20) < 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0 && first_) {
          first_ = false;
          a = c;
          b = ConnectTo(target_);
          cutAt = MonotonicMs() + forwardMs_;
        } else if (c >= 0) {
          dropping_ = c;
          dropAt = MonotonicMs() + 100;
        }
      }
      if (dropping_ >= 0 && MonotonicMs() >= dropAt) {
        close(dropping_);  // taken, and gone at once
        dropping_ = -1;
        ++refused_;
      }
      auto pass = [](int from, int to) {
        char buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) return false;
        return write(to, buf, static_cast<size_t>(n)) == n;
      };
      bool ok = true;
      if (a >= 0 && (p[1].revents & (POLLIN | POLLHUP))) ok = pass(a, b);
      if (ok && b >= 0 && (p[2].revents & (POLLIN | POLLHUP))) ok = pass(b, a);
      if (a >= 0 && (!ok || MonotonicMs() >= cutAt)) {
        close(a);
        close(b);
        a = b = -1;
      }
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (dropping_ >= 0) close(dropping_);
  }

  int target_;
  int64_t forwardMs_;
  int listen_ = -1, port_ = 0;
  bool first_ = true;
  int dropping_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FlappingLine, ALineThatDoesNotStayUpEndsTheSessionWithinTheReconnectBound) {
  Program sim(SONARIA_SIM_BINARY, {"--listen", "0"});
  const std::string marker = "ready: COM1 rfc2217://127.0.0.1:";
  ASSERT_TRUE(sim.until([&] { return sim.out().find('\n') != std::string::npos; }, 5000)) << sim.err();
  ASSERT_EQ(sim.out().rfind(marker, 0), 0u) << sim.out();
  const int simPort = std::atoi(sim.out().c_str() + marker.size());

  // Start-up takes about 1.5 s; the line goes 3 s in, while the console waits at its main menu.
  FlappingProxy proxy(simPort, 3000);
  ASSERT_GT(proxy.port(), 0);
  testing_support::RunOptions options;
  options.deadlineMs = 30000;
  Program console(SONARIA_BINARY, {"--com1", "tcp://127.0.0.1:" + std::to_string(proxy.port()), "--reconnect", "4"},
                  options);
  ASSERT_TRUE(console.started());
  // The loss is told when it happens, though the menu's prompt never ends its line.
  ASSERT_TRUE(console.until([&] { return console.err().find("COM1 lost") != std::string::npos; }, 10000))
      << console.err();
  const int64_t lostAt = MonotonicMs();
  EXPECT_TRUE(console.until([&] { return console.done(); }, 12000)) << "still trying: " << console.err();
  const int64_t took = MonotonicMs() - lostAt;
  const testing_support::RunResult r = console.finish();
  sim.sendSignal(SIGTERM);
  sim.finish();

  EXPECT_EQ(r.exitCode, 255) << r.err;
  EXPECT_LT(took, 4000 + 2500) << "within the bound (and the 2 s a note may wait)";
  EXPECT_GE(proxy.refused(), 2);
  EXPECT_NE(r.err.find("sonaria: COM1 lost, trying again for 4 s\n"), std::string::npos) << r.err;
  EXPECT_EQ(Count(r.err, "does not stay up"), 1u) << r.err;
  EXPECT_NE(r.err.find("has gone away: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("did not stay up when reached again"), std::string::npos) << r.err;
  EXPECT_LE(Count(r.err, "back after"), 1u) << "not a note for every time it was taken: " << r.err;
}

}  // namespace
