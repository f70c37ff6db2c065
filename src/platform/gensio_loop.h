#pragma once
// The network library's event loop on a thread of its own, beside the
// program's single wait loop.
//
// The library's own loop (a selector over epoll) gives no descriptor and no
// next-timer time that another loop could wait on, so it runs here on a
// bridging thread. Every library call happens on that thread: the owner
// hands work over with post(), and the loop hands results back with
// toOwner(); they run in serviceOwner(), which the owner calls when ownerFd()
// is readable (the PC's fd watch, or sonaria-sim's ppoll). Neither side ever
// waits for the other while holding anything, and the thread takes no signals.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct gensio;
struct gensio_os_funcs;
struct selector_s;

namespace pc {

// Bytes on their way into a connection, for the loop's thread: what the
// library does not take at once waits for its write-ready callback.
class OutBuffer {
 public:
  // Appends `n` bytes unless that would pass `limit`; false when dropped.
  bool add(const uint8_t* bytes, size_t n, size_t limit);
  // Writes what it can and asks for write-ready while anything is left.
  // Returns the library's error, 0 when all is well.
  int flush(gensio* io);
  void clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
};

class GensioLoop {
 public:
  using Task = std::function<void()>;

  // Starts the thread. On failure returns null and sets `error`.
  static std::unique_ptr<GensioLoop> Start(std::string& error);
  ~GensioLoop();
  GensioLoop(const GensioLoop&) = delete;
  GensioLoop& operator=(const GensioLoop&) = delete;

  // The library's OS handle; use it on the loop's thread only.
  gensio_os_funcs* os() const { return os_; }

  // Runs `task` on the loop's thread, soon.
  void post(Task task);
  // Runs `task` on the loop's thread and waits until it has run, at most
  // `timeoutMs`. False when it had not run by then (it may still run later).
  bool call(Task task, int timeoutMs);
  // From the loop's thread: `task` runs on the owner's thread in serviceOwner().
  void toOwner(Task task);

  // Readable while tasks for the owner are waiting.
  int ownerFd() const { return ownerFd_; }
  // Runs the tasks handed to the owner so far, in order.
  void serviceOwner();

  // Runs what was posted so far, then ends the thread; the owner's tasks
  // not yet run are dropped. Idempotent; must not be called on the loop.
  void stop();

 private:
  GensioLoop() = default;
  void run();
  void runPosted();
  static void Wake(int fd);

  gensio_os_funcs* os_ = nullptr;
  selector_s* sel_ = nullptr;
  int wakeFd_ = -1;   // owner -> loop
  int ownerFd_ = -1;  // loop -> owner
  std::thread thread_;

  std::mutex mutex_;
  std::vector<Task> posted_;
  std::vector<Task> forOwner_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace pc
