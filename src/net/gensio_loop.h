#pragma once
// The network library's event loop on a thread of its own, beside the
// program's single wait loop.
//
// The library's own loop (a selector over epoll) gives no descriptor and no
// next-timer time that another loop could wait on, so it runs here on a
// bridging thread, one per process, shared by every network line. Every
// library call happens on that thread: an owner hands work over with post(),
// and the loop hands results back through the owner's TaskQueue, whose
// tasks run on the owner's thread when its descriptor is readable (the PC's
// fd watch, or sonaria-sim's ppoll). Neither side waits for the other while
// holding anything, and the thread takes no signals.
//
// What the library holds (a connection it may still call back about) is
// counted with hold()/letGo() on the loop's thread; when the last owner lets
// go of the loop, its thread runs until nothing is held any more and is then
// joined, so no callback outlives the objects it reaches.
#include <condition_variable>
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

// On the loop's thread: the library's last log line since the last call
// (empty if none), for telling causes apart; never shown as it is.
std::string TakeLibraryLog();

// An eventfd that is readable while anything waits; shared by the queues.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void wake() const;
  void drain() const;

 private:
  int fd_ = -1;
};

// Tasks for one owner's thread, filled from the loop's. `Args` are what the
// owner hands each task when it runs them (itself, so that no task has to
// hold a pointer to it).
template <typename... Args>
class TaskQueue {
 public:
  using Task = std::function<void(Args...)>;
  bool ok() const { return wake_.fd() >= 0; }
  // Readable while tasks are waiting.
  int fd() const { return wake_.fd(); }
  // From any thread.
  void push(Task task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.wake();
  }
  // On the owner's thread: runs what was pushed so far, in order.
  void run(Args... args) {
    wake_.drain();
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(args...);
  }
  // Drops what waits.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.clear();
  }

 private:
  WakeFd wake_;
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

using OwnerQueue = TaskQueue<>;

class GensioLoop {
 public:
  // How long the end of the loop waits for the library to let go of what it
  // holds (a connection whose close has not been reported). Past that the
  // thread is left to finish on its own and what it holds stays allocated.
  static constexpr int kLetGoWaitMs = 5000;

  // The process's loop, started on first use and ended when the last owner
  // lets go of it. On failure returns null and sets `error`.
  static std::shared_ptr<GensioLoop> Shared(std::string& error);
  // Whether the loop's thread runs (some owner holds it).
  static bool InUse();
  ~GensioLoop();
  GensioLoop(const GensioLoop&) = delete;
  GensioLoop& operator=(const GensioLoop&) = delete;

  // The library's OS handle; use it on the loop's thread only.
  gensio_os_funcs* os() const;

  // Runs `task` on the loop's thread, soon.
  void post(LoopTask task);
  // Runs `task` on the loop's thread and waits until it has run, at most
  // `timeoutMs`. False when it had not run by then (it may still run later).
  bool call(LoopTask task, int timeoutMs);

  // On the loop's thread: the library holds one more (one less) object that
  // it may still call back about.
  class Core;
  Core& core() { return *core_; }

 private:
  GensioLoop() = default;
  static std::unique_ptr<GensioLoop> Start(std::string& error);

  std::shared_ptr<Core> core_;  // the thread holds it too, to its last instruction
  std::thread thread_;
};

class GensioLoop::Core {
 public:
  ~Core();
  gensio_os_funcs* os() const { return os_; }
  void hold() { ++held_; }
  void letGo() { --held_; }
  void post(LoopTask task);

 private:
  friend class GensioLoop;
  void run();
  void runPosted();
  // No new tasks; the thread ends once what was posted has run and nothing
  // is held. Returns once it has ended or `timeoutMs` passed (false).
  bool stop(int timeoutMs);

  gensio_os_funcs* os_ = nullptr;
  selector_s* sel_ = nullptr;
  WakeFd wake_;   // owners -> loop
  int held_ = 0;  // loop's thread only

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<LoopTask> posted_;
  bool stopping_ = false;
  bool stopped_ = false;  // takes no more tasks
  bool done_ = false;     // the thread has left its loop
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
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// What the network library's error `rv` means, in words: the system's own
// where a system call failed (no descriptors left, no memory), else the
// library's.
std::string NetErrorText(int rv);

}  // namespace pc
