/*
 * Runs the gensio library on a thread of its own and carries tasks between it and other threads.
 * Both directions work alike: a task is appended to a vector under a mutex and an eventfd is
 * written; the woken side empties the eventfd, swaps the vector out and runs the tasks unlocked.
 * GensioLoop::Start sets up the selector, the library's handle and the wake-up handler before the
 * thread begins, and the destructor joins the thread before freeing them. OutBuffer keeps what a
 * write left over for a later flush.
 */
#include "platform/lines/gensio_loop.h"

#include <gensio/gensio.h>
#include <gensio/gensio_unix.h>
#include <gensio/selector.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>

namespace pc {

namespace {

void LogNothing(gensio_os_funcs*, gensio_log_levels, const char*, va_list) {}

// Wakes add up in the eventfd's counter, so several before the next read make one wake-up.
void Wake(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  uint64_t n = 0;
  while (::read(fd, &n, sizeof n) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- Owner queues -------------------------------------------------------------

OwnerQueue::OwnerQueue() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

OwnerQueue::~OwnerQueue() {
  if (fd_ >= 0) ::close(fd_);
}

void OwnerQueue::push(LoopTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  Wake(fd_);
}

void OwnerQueue::run() {
  // Emptied before the swap: a push in between costs an empty run at worst. The other way round,
  // its wake could be swallowed and its task left waiting.
  Drain(fd_);
  std::vector<LoopTask> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void OwnerQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.clear();
}

// ---- The loop ------------------------------------------------------------------

std::shared_ptr<GensioLoop> GensioLoop::Shared(std::string& error) {
  // One thread for every line, so that the library's callbacks never run
  // two at a time (its address checks on accepting are not thread-safe).
  static std::mutex mutex;
  static std::weak_ptr<GensioLoop> shared;
  // Held through Start(), so two first callers cannot each start a loop.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto loop = shared.lock()) return loop;
  std::shared_ptr<GensioLoop> loop = Start(error);
  shared = loop;
  return loop;
}

std::unique_ptr<GensioLoop> GensioLoop::Start(std::string& error) {
  std::unique_ptr<GensioLoop> loop(new GensioLoop);
  loop->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->wakeFd_ < 0) {
    error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
    return nullptr;
  }
  // One thread makes every library call, so the selector needs neither
  // locks nor a wake-up signal.
  int rv = sel_alloc_selector_nothread(&loop->sel_);
  if (rv == 0) rv = gensio_unix_funcs_alloc(loop->sel_, 0, &loop->os_);
  if (rv != 0) {
    error = std::string("cannot set up the network library: ") + gensio_err_to_str(rv);
    return nullptr;
  }
  gensio_os_funcs_set_vlog(loop->os_, LogNothing);
  rv = sel_set_fd_handlers(
      loop->sel_, loop->wakeFd_, loop.get(),
      [](int fd, void* data) {
        Drain(fd);
        static_cast<GensioLoop*>(data)->runPosted();
      },
      nullptr, nullptr, nullptr);
  if (rv != 0) {
    error = std::string("cannot set up the network library: ") + std::strerror(rv);
    return nullptr;
  }
  sel_set_fd_read_handler(loop->sel_, loop->wakeFd_, SEL_FD_HANDLER_ENABLED);

  // The thread takes no signals: they are the wait loop's business.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so signals are blocked before it exists; the
  // caller's mask is put back on both paths.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    loop->thread_ = std::thread([l = loop.get()] { l->run(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    error = std::string("cannot start the network thread: ") + e.what();
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return loop;
}

GensioLoop::~GensioLoop() {
  stop();
  if (os_) gensio_os_funcs_free(os_);
  if (sel_) sel_free_selector(sel_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void GensioLoop::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && posted_.empty()) break;
    }
    // Null means no time limit: this sleeps until there is something to serve, which is why stop()
    // has to write wakeFd_.
    gensio_os_funcs_service(os_, nullptr);
  }
  // The selector lets go of an fd's handler data on its next round.
  sel_clear_fd_handlers(sel_, wakeFd_);
  gensio_time none = {0, 0};
  gensio_os_funcs_service(os_, &none);
}

void GensioLoop::runPosted() {
  std::vector<LoopTask> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void GensioLoop::post(LoopTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    posted_.push_back(std::move(task));
  }
  Wake(wakeFd_);
}

bool GensioLoop::call(LoopTask task, int timeoutMs) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  // The promise is shared because the task may run after call() has given up; what the task
  // captures must live that long too.
  post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  return ran.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

void GensioLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
  }
  Wake(wakeFd_);
  // Joined without the lock, which run() needs in order to see stopping_.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

bool OutBuffer::add(const uint8_t* bytes, size_t n, size_t limit) {
  // All or nothing: with 8 bytes held and a limit of 10, 2 more fit and 3 are refused whole.
  if (bytes_.size() + n > limit) return false;
  bytes_.insert(bytes_.end(), bytes, bytes + n);
  return true;
}

int OutBuffer::flush(gensio* io) {
  if (!bytes_.empty()) {
    gensiods count = 0;
    const int rv = gensio_write(io, &count, bytes_.data(), bytes_.size(), nullptr);
    if (rv != 0) return rv;
    // After a partial write the rest stays in order: of 10 bytes with a count of 4, the last 6
    // remain and keep the write callback enabled.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  gensio_set_write_callback_enable(io, !bytes_.empty());
  return 0;
}

}  // namespace pc
