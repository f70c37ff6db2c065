#pragma once
// Several programs a test started, served together.
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "program.h"

namespace testing_support {

// Serves `programs` (a server's event lines fill its pipe unless read) until
// `done` holds (true) or `timeoutMs` passed (false).
inline bool ServeUntil(std::initializer_list<Program*> programs, const std::function<bool()>& done, int timeoutMs) {
  const int64_t end = MonotonicMs() + timeoutMs;
  while (!done()) {
    if (MonotonicMs() > end) return false;
    bool first = true;
    for (Program* p : programs) {
      p->poll(first ? 10 : 0);
      first = false;
    }
  }
  return true;
}

}  // namespace testing_support
