#include "net/gensio_loop.h"

#include <gensio/gensio.h>
#include <gensio/gensio_unix.h>
#include <gensio/selector.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>

namespace pc {

namespace {

// The library's log is its internal text, never shown; the last line is
// kept for the code that tells a failure's cause (its ssl layer says why a
// handshake failed only there).
thread_local std::string t_lastLog;

// Only one loop runs at a time; set on the first one's start.
gensio_os_funcs* g_firstOs = nullptr;

void KeepLastLog(gensio_os_funcs*, gensio_log_levels, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  t_lastLog = text;
}

}  // namespace

std::string TakeLibraryLog() {
  std::string last = std::move(t_lastLog);
  t_lastLog.clear();
  return last;
}

WakeFd::WakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::wake() const {
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeFd::drain() const {
  uint64_t n = 0;
  while (::read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
  }
}

// ---- The loop ------------------------------------------------------------------

namespace {
// One thread for every line, so that the library's callbacks never run two
// at a time (its address checks on accepting are not thread-safe).
std::mutex g_sharedMutex;
std::weak_ptr<GensioLoop> g_shared;
}  // namespace

bool GensioLoop::InUse() {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  return !g_shared.expired();
}

std::shared_ptr<GensioLoop> GensioLoop::Shared(std::string& error) {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  auto& shared = g_shared;
  if (auto loop = shared.lock()) return loop;
  std::shared_ptr<GensioLoop> loop = Start(error);
  shared = loop;
  return loop;
}

std::unique_ptr<GensioLoop> GensioLoop::Start(std::string& error) {
  std::unique_ptr<GensioLoop> loop(new GensioLoop);
  loop->core_.reset(new Core);
  Core& core = *loop->core_;
  if (core.wake_.fd() < 0) {
    error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
    return nullptr;
  }
  // One thread makes every library call, so the selector needs neither
  // locks nor a wake-up signal.
  int rv = sel_alloc_selector_nothread(&core.sel_);
  if (rv == 0) rv = gensio_unix_funcs_alloc(core.sel_, 0, &core.os_);
  if (rv != 0) {
    error = std::string("cannot set up the network library: ") + gensio_err_to_str(rv);
    return nullptr;
  }
  if (!g_firstOs) g_firstOs = core.os_;
  gensio_os_funcs_set_vlog(core.os_, KeepLastLog);
  rv = sel_set_fd_handlers(
      core.sel_, core.wake_.fd(), &core,
      [](int, void* data) {
        auto* c = static_cast<Core*>(data);
        c->wake_.drain();
        c->runPosted();
      },
      nullptr, nullptr, nullptr);
  if (rv != 0) {
    error = std::string("cannot set up the network library: ") + std::strerror(rv);
    return nullptr;
  }
  sel_set_fd_read_handler(core.sel_, core.wake_.fd(), SEL_FD_HANDLER_ENABLED);

  // The thread takes no signals: they are the wait loop's business.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    loop->thread_ = std::thread([core = loop->core_] { core->run(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    error = std::string("cannot start the network thread: ") + e.what();
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return loop;
}

GensioLoop::~GensioLoop() {
  if (!thread_.joinable()) return;
  if (core_->stop(kLetGoWaitMs)) {
    thread_.join();
  } else {
    // The library still holds a connection it has not reported closed: the
    // thread keeps serving it and frees everything when it is let go.
    thread_.detach();
  }
}

gensio_os_funcs* GensioLoop::os() const { return core_->os(); }

void GensioLoop::post(LoopTask task) { core_->post(std::move(task)); }

bool GensioLoop::call(LoopTask task, int timeoutMs) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  return ran.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

GensioLoop::Core::~Core() {
  // The library keeps the first OS handle it was ever given for its own
  // locks, for the rest of the process: that one (and its selector) stays.
  if (os_ == g_firstOs) return;
  if (os_) gensio_os_funcs_free(os_);
  if (sel_) sel_free_selector(sel_);
}

void GensioLoop::Core::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && posted_.empty() && held_ == 0) break;
    }
    gensio_os_funcs_service(os_, nullptr);
  }
  // The selector lets go of an fd's handler data on its next round.
  sel_clear_fd_handlers(sel_, wake_.fd());
  gensio_time none = {0, 0};
  gensio_os_funcs_service(os_, &none);
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  done_ = true;
  ended_.notify_all();
}

void GensioLoop::Core::runPosted() {
  std::vector<LoopTask> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void GensioLoop::Core::post(LoopTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    posted_.push_back(std::move(task));
  }
  wake_.wake();
}

bool GensioLoop::Core::stop(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  lock.unlock();
  wake_.wake();
  lock.lock();
  return ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

bool OutBuffer::add(const uint8_t* bytes, size_t n, size_t limit) {
  if (bytes_.size() + n > limit) return false;
  bytes_.insert(bytes_.end(), bytes, bytes + n);
  return true;
}

int OutBuffer::flush(gensio* io) {
  if (!bytes_.empty()) {
    gensiods count = 0;
    const int rv = gensio_write(io, &count, bytes_.data(), bytes_.size(), nullptr);
    if (rv != 0) return rv;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  gensio_set_write_callback_enable(io, !bytes_.empty());
  return 0;
}

namespace {
bool NameError(int rv) { return rv >= GE_UNKNOWN_NAME_ERROR && rv <= GE_NAME_NET_NOT_UP; }
}  // namespace

std::string NetErrorText(int rv) {
  // The library reports a failed system call as a general error (and says
  // more only in a log): whether a descriptor can be had tells the usual one.
  if (rv == GE_OSERR || rv == GE_INVAL || rv == GE_NOMEM || rv == GE_NOTSUP || rv == GE_IOERR || NameError(rv)) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE) return std::string("no file descriptor left (") + std::strerror(err) + ")";
      return std::strerror(err);
    }
    ::close(fd);
    if (rv == GE_NOMEM) return std::strerror(ENOMEM);
  }
  return gensio_err_to_str(rv);
}

}  // namespace pc
