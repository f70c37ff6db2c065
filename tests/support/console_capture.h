#pragma once
// Opens the console on a pipe (keys and lines given up front, then end of
// input) and a memory file that the test reads back.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/pc/pc.h"

namespace testing_support {

class ConsoleCapture {
 public:
  explicit ConsoleCapture(std::string_view input = {}, bool passCp437 = true) {
    int fds[2];
    if (pipe(fds) == 0) {
      inRead_ = fds[0];
      (void)!write(fds[1], input.data(), input.size());
      close(fds[1]);
    }
    outFd_ = memfd_create("console", 0);
    pc::ConOpen({inRead_, outFd_, passCp437, pc::WaitOnPc});
  }
  ~ConsoleCapture() {
    pc::ConClose();
    if (inRead_ >= 0) close(inRead_);
    if (outFd_ >= 0) close(outFd_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything written so far (CP437 bytes when passCp437, else UTF-8).
  std::string output() {
    pc::ConFlush();
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      const ssize_t n = pread(outFd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // Output since the last call of take().
  std::string take() {
    std::string all = output();
    std::string fresh = all.substr(taken_);
    taken_ = all.size();
    return fresh;
  }

 private:
  int inRead_ = -1;
  int outFd_ = -1;
  size_t taken_ = 0;
};

}  // namespace testing_support
