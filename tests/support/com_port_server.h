/*
 * The constructor starts a thread, and run() then does all the traffic with one client at a time,
 * from accept to close. Received bytes pass through parse(), which stores serial data and hands
 * negotiations to option() and requests to sub(); both queue their answers through later(). The
 * test's own calls only touch buffers under mutex_ or set atomic flags, then poke() the thread out
 * of its poll. Client bytes thus leave by two paths: delayed answers from answers_ and undelayed
 * serial data from out_, joined in run().
 */
#pragma once
// A small RFC 2217 server on a thread of its own, for the client line's
// tests: it agrees to the option (or declines it), answers every request
// with its 100+N code and the value asked, reports a modem state once the
// option is agreed, and can hold each answer back for a random 0..N ms
// (in order), as a server at the end of a slow network would.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ComPortBehaviour {
  int maxDelayMs = 0;         // each answer held back 0..this
  bool decline = false;       // DONT COM-PORT-OPTION
  bool answerControl = true;  // SET-CONTROL answered (ser2net leaves it)
  // The same seed gives the same sequence of delays.
  unsigned seed = 1;
};

class ComPortServer {
 public:
  using Bytes = std::vector<uint8_t>;
  using Behaviour = ComPortBehaviour;

  explicit ComPortServer(Behaviour b = {}) : b_(b), random_(b.seed) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(listen(listener_, 4), 0) << std::strerror(errno);
    // Binding to port 0 lets the system choose, so the real number has to be read back here.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Non-blocking at both ends: the drain loop in run() ends when the pipe is empty, and poke()
    // cannot stall on a full one.
    pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
    // Started in the body, when all members are initialised; thread_ is declared before stop_ and
    // mutex_, which run() uses.
    thread_ = std::thread([this] { run(); });
  }
  ~ComPortServer() {
    // The flag goes up before the poke so that the woken thread sees it, and the join comes before
    // the closes because run() still uses these descriptors.
    stop_ = true;
    poke();
    thread_.join();
    for (int fd : {listener_, client_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }
  int port() const { return port_; }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // Serial data to the client, as it is (escaped on the wire).
  void send(const Bytes& data) {
    {
      // The bytes stay in out_ until a client is connected. They skip the answer delay, so they
      // can overtake an answer still held back.
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint8_t b : data) {
        out_.push_back(b);
        if (b == 0xFF) out_.push_back(0xFF);
      }
    }
    poke();
  }
  // The client's serial data so far, and its requests ("1 9600", "5 8").
  Bytes data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Once true it stays true, even if another client connects.
  bool clientGone() const { return clientGone_; }
  // Closes the client's connection.
  void drop() {
    dropWanted_ = true;
    poke();
  }

 private:
  struct Answer {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
  };
  void poke() {
    const char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  // Draws a delay from 0 to maxDelayMs inclusive, but never lets an answer fall due before the one
  // queued ahead of it. If the first is due at 40 ms and the second draws 10 ms, both go out at 40
  // ms.
  void later(Bytes bytes) {
    auto due = std::chrono::steady_clock::now();
    if (b_.maxDelayMs > 0) due += std::chrono::milliseconds(random_() % (b_.maxDelayMs + 1));
    if (!answers_.empty()) due = std::max(due, answers_.back().due);  // in order
    answers_.push_back({due, std::move(bytes)});
  }
  void option(uint8_t verb, uint8_t opt) {
    if (opt == 44 && verb == 251) {  // WILL COM-PORT-OPTION
      later({255, static_cast<uint8_t>(b_.decline ? 254 : 253), 44});
      if (!b_.decline) later({255, 250, 44, 107, 0x30, 255, 240});
    } else if (verb == 251 || verb == 253) {  // binary, no go-ahead: fine
      // WILL is met with DO, and DO with WILL. WONT and DONT get no reply.
      later({255, static_cast<uint8_t>(verb == 251 ? 253 : 251), opt});
    }
  }
  // Takes the unescaped body: option, command, then the value with its high byte first. The bytes
  // 44, 1, 0, 0, 0x25, 0x80 are recorded as "1 9600" and answered with code 101 and the same four
  // value bytes.
  void sub(const Bytes& s) {
    if (s.size() < 3 || s[0] != 44) return;
    unsigned value = 0;
    for (size_t i = 2; i < s.size(); ++i) value = value << 8 | s[i];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::to_string(s[1]) + " " + std::to_string(value));
    }
    // The request is already recorded by now, so requests() shows it even when it goes unanswered.
    if (s[1] == 5 && !b_.answerControl) return;
    Bytes a = {255, 250, 44, static_cast<uint8_t>(s[1] + 100)};
    for (size_t i = 2; i < s.size(); ++i) {
      a.push_back(s[i]);
      // A 255 inside the value must be doubled, or the client would read it as the start of a
      // command.
      if (s[i] == 255) a.push_back(255);
    }
    a.insert(a.end(), {255, 240});
    later(std::move(a));
  }
  // The state lives in members, so a sequence split between two reads carries on where it stopped.
  // State 0 is plain data, 1 follows a 255, 2 awaits the option of a verb, 3 is inside a
  // subnegotiation and 4 follows a 255 there.
  void parse(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      switch (state_) {
        case 0:
          if (c == 255)
            state_ = 1;
          else {
            std::lock_guard<std::mutex> lock(mutex_);
            data_.push_back(c);
          }
          break;
        case 1:
          if (c == 255) {
            std::lock_guard<std::mutex> lock(mutex_);
            data_.push_back(c);
            state_ = 0;
          } else if (c >= 251) {
            verb_ = c;
            state_ = 2;
          } else if (c == 250) {
            sub_.clear();
            state_ = 3;
          } else {
            state_ = 0;
          }
          break;
        case 2:
          option(verb_, c);
          state_ = 0;
          break;
        case 3:
          if (c == 255)
            state_ = 4;
          else
            sub_.push_back(c);
          break;
        case 4:
          if (c == 240) {
            sub(sub_);
            state_ = 0;
          } else {
            sub_.push_back(c);
            state_ = 3;
          }
          break;
      }
    }
  }
  void run() {
    Bytes pending;  // on its way to the client
    while (!stop_) {
      int timeout = 200;
      const auto now = std::chrono::steady_clock::now();
      while (client_ >= 0 && !answers_.empty() && answers_.front().due <= now) {
        pending.insert(pending.end(), answers_.front().bytes.begin(), answers_.front().bytes.end());
        answers_.pop_front();
      }
      // The cast rounds down, so 2.7 ms becomes 2; adding one keeps poll from waking before the
      // answer is due.
      if (!answers_.empty())
        timeout = static_cast<int>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(answers_.front().due - now).count()) +
                  1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ >= 0) pending.insert(pending.end(), out_.begin(), out_.end());
        if (client_ >= 0) out_.clear();
      }
      if (client_ >= 0 && dropWanted_) {
        close(client_);
        client_ = -1;
        clientGone_ = true;
        dropWanted_ = false;
      }
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client_, POLLIN, 0}};
      // Asked for only when there is something to write; an idle socket is nearly always writable
      // and would make poll return at once every time.
      if (client_ >= 0 && !pending.empty()) fds[2].events |= POLLOUT;
      poll(fds, client_ >= 0 ? 3 : 2, timeout);
      if (fds[0].revents) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (client_ < 0 && (fds[1].revents & POLLIN)) {
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        continue;
      }
      if (client_ < 0) continue;
      if (fds[2].revents & POLLOUT) {
        const ssize_t n = write(client_, pending.data(), pending.size());
        // A write may take only part of the bytes; the rest stays for the next turn.
        if (n > 0) pending.erase(pending.begin(), pending.begin() + n);
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[4096];
        const ssize_t n = read(client_, buf, sizeof buf);
        if (n > 0) {
          parse(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(client_);
          client_ = -1;
          clientGone_ = true;
          // What was meant for this client must not reach the next one.
          pending.clear();
          answers_.clear();
        }
      }
    }
  }

  Behaviour b_;
  std::mt19937 random_;
  int listener_ = -1, client_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false}, clientGone_{false}, dropWanted_{false};
  std::mutex mutex_;
  Bytes out_, data_;
  std::vector<std::string> requests_;
  std::deque<Answer> answers_;  // the thread's own
  int state_ = 0;
  uint8_t verb_ = 0;
  Bytes sub_;
};

}  // namespace testing_support
