#pragma once
// The directory in which sonaria-sim makes its links (DIR/com1, DIR/com2).
//
// The sim that serves it holds a lock on DIR/.sonaria-sim.lock for as long as
// it runs, so a second sim is refused while the first lives, and the links of
// a sim that died (the kernel drops its lock) are known to be stale: their
// pty numbers are handed out again to unrelated terminals.
#include <string>

#include "platform/posix.h"

namespace sim {

class LinkDirLock {
 public:
  static constexpr const char* kFileName = ".sonaria-sim.lock";

  LinkDirLock() = default;
  ~LinkDirLock() { release(); }
  LinkDirLock(const LinkDirLock&) = delete;
  LinkDirLock& operator=(const LinkDirLock&) = delete;

  // Takes the lock of `dir` (which must exist). False with `error` set when
  // another sim holds it, or the lock file cannot be made.
  bool acquire(const std::string& dir, std::string& error);
  // Removes the lock file and lets go; idempotent.
  void release();

 private:
  pc::UniqueFd fd_;
  std::string path_;
};

// For a device given to the console: when `path` is a link in a directory a
// sim served and that sim has ended, why it must not be opened; else empty.
std::string StaleLinkReason(const std::string& path);
// Whether `path` is one of the links of a sim that runs now (a link in a
// directory whose lock a sim holds): the far end is that sim's pty, which
// has no modem lines, as both sides know.
bool ServedBySim(const std::string& path);

}  // namespace sim
