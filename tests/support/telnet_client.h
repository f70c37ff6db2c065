#pragma once
// A bare Telnet client on 127.0.0.1 for tests of RFC 2217 servers: it sends
// the bytes a test spells out and keeps every byte that comes back, so a
// test sees the server's answers exactly as they cross the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "program.h"

namespace testing_support {

class TelnetClient {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253, kComPort = 44;

  explicit TelnetClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~TelnetClient() { close(); }
  TelnetClient(const TelnetClient&) = delete;
  TelnetClient& operator=(const TelnetClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool eof() const { return eof_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // IAC SB COM-PORT code value IAC SE, IAC in the value doubled.
  static Bytes Sub(uint8_t code, const Bytes& value = {}) {
    Bytes b = {kIac, kSb, kComPort, code};
    for (uint8_t v : value) {
      b.push_back(v);
      if (v == kIac) b.push_back(kIac);
    }
    b.insert(b.end(), {kIac, kSe});
    return b;
  }

  void send(const Bytes& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno == EAGAIN)
        poll(nullptr, 0, 1);
      else
        return;
    }
  }
  // Offers the COM port option, as every RFC 2217 client does first.
  void offerComPort() { send({kIac, kWill, kComPort}); }

  // Reads until `done` holds (true) or `ms` passed (false), calling
  // `between` after each wait (to serve an in-process server meanwhile).
  bool until(const std::function<bool()>& done, int ms, const std::function<void()>& between = {}) {
    const int64_t end = MonotonicMs() + ms;
    while (!done()) {
      if (MonotonicMs() > end) return false;
      read(10);
      if (between) between();
    }
    return true;
  }
  // Until `bytes` came, counting from `from`.
  bool until(const Bytes& bytes, int ms, const std::function<void()>& between = {}, size_t from = 0) {
    return until([&] { return find(bytes, from) != npos; }, ms, between);
  }

  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t find(const Bytes& bytes, size_t from = 0) const {
    if (from > received.size()) return npos;
    const auto at =
        std::search(received.begin() + static_cast<std::ptrdiff_t>(from), received.end(), bytes.begin(), bytes.end());
    return at == received.end() ? npos : static_cast<size_t>(at - received.begin());
  }

  Bytes received;

 private:
  void read(int waitMs) {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return;
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        received.insert(received.end(), buf, buf + n);
        continue;
      }
      if (n == 0) eof_ = true;
      return;
    }
  }

  int fd_ = -1;
  bool eof_ = false;
};

}  // namespace testing_support
