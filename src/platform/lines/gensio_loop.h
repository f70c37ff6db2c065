#pragma once
// The network library's event loop on a thread of its own, beside the
// program's single wait loop.
//
// The library's own loop (a selector over epoll) gives no descriptor and no
// next-timer time that another loop could wait on, so it runs here on a
// bridging thread, one per process, shared by every network line. Every
// library call happens on that thread: an owner hands work over with post(),
// and the loop hands results back through the owner's OwnerQueue, whose
// tasks run on the owner's thread when its descriptor is readable (the PC's
// fd watch, or sonaria-sim's ppoll). Neither side waits for the other while
// holding anything, and the thread takes no signals.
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

using LoopTask = std::function<void()>;

// Tasks for one owner's thread, filled from the loop's.
class OwnerQueue {
 public:
  OwnerQueue();
  ~OwnerQueue();
  OwnerQueue(const OwnerQueue&) = delete;
  OwnerQueue& operator=(const OwnerQueue&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Readable while tasks are waiting.
  int fd() const { return fd_; }
  // From any thread.
  void push(LoopTask task);
  // On the owner's thread: runs what was pushed so far, in order.
  void run();
  // Drops what waits.
  void clear();

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<LoopTask> tasks_;
};

class GensioLoop {
 public:
  // The process's loop, started on first use and ended when the last line
  // lets go of it. On failure returns null and sets `error`.
  static std::shared_ptr<GensioLoop> Shared(std::string& error);
  ~GensioLoop();
  GensioLoop(const GensioLoop&) = delete;
  GensioLoop& operator=(const GensioLoop&) = delete;

  // The library's OS handle; use it on the loop's thread only.
  gensio_os_funcs* os() const { return os_; }

  // Runs `task` on the loop's thread, soon.
  void post(LoopTask task);
  // Runs `task` on the loop's thread and waits until it has run, at most
  // `timeoutMs`. False when it had not run by then (it may still run later).
  bool call(LoopTask task, int timeoutMs);

 private:
  GensioLoop() = default;
  static std::unique_ptr<GensioLoop> Start(std::string& error);
  void run();
  void runPosted();
  // Runs what was posted so far, then ends the thread.
  void stop();

  gensio_os_funcs* os_ = nullptr;
  selector_s* sel_ = nullptr;
  int wakeFd_ = -1;  // owners -> loop
  std::thread thread_;

  std::mutex mutex_;
  std::vector<LoopTask> posted_;
  bool stopping_ = false;
  bool stopped_ = false;
};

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

}  // namespace pc
