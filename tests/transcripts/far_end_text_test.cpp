// Text from the far end on the technician's terminal: a CD drive on
// --com2 tcp:// that answers every letter with terminal controls (set the
// title, clear the screen, colour it) has them shown as ^X, not obeyed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/program.h"

using testing_support::Program;

namespace {

constexpr std::string_view kAnswer = "\x1b]2;PWNED\x07\x1b[2J\x1b[31mINJECTED\r";

// A drive on a free port of 127.0.0.1 that answers each byte it gets so.
class InjectingDrive {
 public:
  InjectingDrive() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 1) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~InjectingDrive() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  InjectingDrive(const InjectingDrive&) = delete;
  InjectingDrive& operator=(const InjectingDrive&) = delete;
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    int client = -1;
    while (!stop_) {
      pollfd p{client >= 0 ? client : listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (client < 0) {
        client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char buf[64];
      const ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) (void)!send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
    if (client >= 0) close(client);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(FarEndText, ADrivesControlCharactersAreShownNotObeyed) {
  InjectingDrive drive;
  testing_support::RunOptions options;
  options.terminal = true;
  options.deadlineMs = 60000;
  // The debug menu's CD control: open the tray, close it (each echoes the
  // answer), back out of both menus.
  const auto r = testing_support::RunSonaria({"--com2", drive.url(), "--no-status"}, "1512\x1b\x1b", options);
  const std::string shown = "^[]2;PWNED^G^[[2J^[[31mINJECTED\r";
  const size_t first = r.out.find(shown);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(shown, first + 1), std::string::npos) << "both answers: " << r.out;
  EXPECT_EQ(r.out.find("\x1b]"), std::string::npos) << "no title set";
  EXPECT_EQ(r.out.find("\x1b[31m"), std::string::npos) << "no colour";
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << "no bell";
  // The console's own clear screen at the start is the only one.
  const size_t clear = r.out.find("\x1b[2J");
  EXPECT_NE(clear, std::string::npos);
  EXPECT_EQ(r.out.find("\x1b[2J", clear + 1), std::string::npos);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
