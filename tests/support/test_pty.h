#pragma once
// A kernel pty for tests that put a program or a host line on a real tty: the
// test keeps the master (non-blocking) and plays the far end there; the
// program opens the slave by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix.h"

namespace testing_support {

struct TestPty {
  // With `keepSlave` the test holds the slave open too, so the master sees no
  // hang-up when the program closes its side.
  explicit TestPty(bool keepSlave = true) {
    int m = -1, s = -1;
    EXPECT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master.reset(m);
    path = ttyname(s);
    if (keepSlave)
      slave.reset(s);
    else
      close(s);
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  }
  termios settings() const {
    termios t{};
    tcgetattr(master.get(), &t);
    return t;
  }
  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void write(const std::vector<uint8_t>& bytes) const {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Everything the program has written so far.
  std::vector<uint8_t> readAll() const {
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) return got;
      got.insert(got.end(), buf, buf + n);
    }
  }

  pc::UniqueFd master, slave;
  std::string path;
};

// The settings a terminal must be found with again.
inline void ExpectSameTerminal(const termios& after, const termios& before) {
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

}  // namespace testing_support
