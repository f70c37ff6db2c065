#pragma once
// Runs a built program as a user would: input on standard input (a pipe, or
// a new pty that becomes its controlling terminal), standard output and
// standard error collected, extra environment, and a deadline after which it
// is killed, so a hang fails its test instead of stalling the suite.
//
// Every descriptor the test holds is closed in the child (close-on-exec pipes,
// everything above 2 closed before exec), so runs started from several
// threads at once, or a pty the test keeps, are never held open by a child.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

inline int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct RunOptions {
  std::vector<std::string> env;   // NAME=VALUE, added to the test's own or replacing an entry of it
  bool terminal = false;          // stdin and stdout on a pty instead of pipes
  bool outputOnPipe = false;      // with terminal: stdout on a pipe all the same (as in "| head")
  bool errorsOnTerminal = false;  // with terminal: stderr on the pty too
  int closed = -1;                // a standard descriptor (0..2) the program starts without
  int fdLimit = -1;               // RLIMIT_NOFILE for the program (-1: the test's own)
  int deadlineMs = 240000;
};

struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally (a signal, the deadline)
  bool hung = false;  // killed at the deadline
  std::string out;
  std::string err;
  // The last line of stderr that is a JSON object (--sim-state).
  std::string state() const {
    size_t end = err.size();
    while (end > 0) {
      const size_t nl = err.rfind('\n', end - 1);
      const size_t start = nl == std::string::npos ? 0 : nl + 1;
      if (start < end && err[start] == '{') return err.substr(start, end - start);
      if (start == 0) break;
      end = start - 1;
    }
    return {};
  }
};

class Program {
 public:
  // Starts `path` with `args`; started() tells whether it could.
  Program(const std::string& path, const std::vector<std::string>& args, const RunOptions& options = {})
      : deadline_(MonotonicMs() + options.deadlineMs) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that ends before reading all its input
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC) != 0) return;
    if (options.terminal) {
      if (openpty(&terminal_, &slave_, nullptr, nullptr, nullptr) != 0) {
        closeAll({err[0], err[1]});
        return;
      }
      fcntl(terminal_, F_SETFD, FD_CLOEXEC);
      fcntl(slave_, F_SETFD, FD_CLOEXEC);
      tcgetattr(slave_, &terminalAtStart_);
      in[0] = out[1] = slave_;
      in_ = out_ = terminal_;
      if (options.outputOnPipe && pipe2(out, O_CLOEXEC) == 0) out_ = out[0];
      if (options.errorsOnTerminal) errTo_ = slave_;
    } else {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        closeAll({err[0], err[1], in[0], in[1]});
        return;
      }
      in_ = in[1];
      out_ = out[0];
    }
    err_ = err[0];

    // Everything the child needs is made before fork: between fork and exec
    // of a threaded test only async-signal-safe calls are allowed.
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argStore.size() + 1);
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = Environment(options.env);
    std::vector<char*> envp;
    envp.reserve(envStore.size() + 1);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      if (options.terminal) {
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
      } else {
        // A group of its own: a test may stop it, and a stopped process in
        // a group that becomes orphaned (the runner's job ending) is hung up.
        setpgid(0, 0);
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(errTo_ >= 0 ? errTo_ : err[1], 2);
      if (options.closed >= 0) close(options.closed);
      if (close_range(3, ~0u, 0) != 0)
        for (int fd = 3; fd < 1024; ++fd) close(fd);
      if (options.fdLimit >= 0) {
        const rlimit limit{static_cast<rlim_t>(options.fdLimit), static_cast<rlim_t>(options.fdLimit)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(err[1]);
    if (!options.terminal) close(in[0]);
    if (out_ != terminal_) close(out[1]);
    if (pid_ < 0) return;
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    if (options.terminal) fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
  }

  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ != out_) closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    closeFd(slave_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Input, written as the program takes it.
  void write(std::string_view bytes) { pendingIn_.append(bytes); }
  // End of input once what was written has gone (a pipe; a terminal stays open).
  void closeInput() { closeIn_ = true; }
  // The reader of the output goes away, as head does after its bytes.
  void closeOutput() {
    if (out_ != terminal_) closeFd(out_);
  }

  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }
  void sendSignal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  bool exited() const { return reaped_; }
  int exitCode() const { return result_.exitCode; }
  // Exited, and all it wrote collected.
  bool done() const { return reaped_ && err_ < 0 && (terminal_mode() ? drained_ : out_ < 0); }

  // The terminal's settings now and as they were before the program started.
  termios terminalSettings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  const termios& terminalAtStart() const { return terminalAtStart_; }
  // Resizes the terminal, as a window does; the program gets SIGWINCH.
  void setTerminalSize(unsigned short rows, unsigned short cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    ioctl(terminal_, TIOCSWINSZ, &ws);
  }

  // Waits up to `waitMs` for the program (output, room for input, its end)
  // or for one of `extra` (the test's own descriptors, revents filled in).
  void poll(int waitMs, std::span<pollfd> extra = {}) {
    for (auto& p : extra) p.revents = 0;
    if (!started()) return;
    const bool endedBefore = reaped_;
    if (!reaped_ && MonotonicMs() >= deadline_) {
      kill(pid_, SIGKILL);
      result_.hung = true;
    }
    std::vector<pollfd> fds(extra.begin(), extra.end());
    const size_t own = fds.size();
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    const bool feeding = in_ >= 0 && !pendingIn_.empty();
    if (feeding && in_ != out_) fds.push_back({in_, POLLOUT, 0});
    if (feeding && in_ == out_) fds[own].events |= POLLOUT;
    // Once the output is closed only the end is left to wait for: check often.
    const int wait = fds.size() == own && !reaped_ ? std::min(waitMs, 5) : waitMs;
    const int ready = ::poll(fds.data(), fds.size(), reaped_ && fds.size() == own ? 0 : wait);
    for (size_t k = 0; k < own; ++k) extra[k].revents = fds[k].revents;
    bool got = false;
    for (size_t k = own; ready > 0 && k < fds.size(); ++k) {
      if (fds[k].revents & POLLOUT) feed();
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) got = take(fds[k].fd) || got;
    }
    if (in_ >= 0 && closeIn_ && pendingIn_.empty() && !terminal_mode()) closeFd(in_);
    reap();
    // A pty's master sees no end while the test holds the slave: after the
    // program ended, it is drained once nothing more comes.
    if (terminal_mode() && endedBefore && !got) drained_ = true;
  }

  // Serves the program until `condition` holds (true) or `timeoutMs` passed (false).
  bool until(const std::function<bool()>& condition, int timeoutMs) {
    const int64_t end = MonotonicMs() + timeoutMs;
    while (!condition()) {
      const int64_t left = end - MonotonicMs();
      if (left <= 0 || !started()) return false;
      poll(static_cast<int>(std::min<int64_t>(left, 20)));
    }
    return true;
  }

  // Runs it to its end (or the deadline) and returns what it did.
  RunResult finish() {
    closeInput();
    while (started() && !done()) poll(20);
    return result_;
  }

 private:
  static std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      const bool replaced = std::any_of(extra.begin(), extra.end(),
                                        [&](const std::string& x) { return x.compare(0, name.size(), name) == 0; });
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  static void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  static void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  bool terminal_mode() const { return terminal_ >= 0; }

  void feed() {
    const ssize_t n = ::write(in_, pendingIn_.data(), pendingIn_.size());
    if (n > 0) pendingIn_.erase(0, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) {  // the program stopped reading for good
      pendingIn_.clear();
      if (!terminal_mode()) closeFd(in_);
    }
  }
  bool take(int fd) {
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (fd == err_ ? result_.err : result_.out).append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (fd == err_) {
      closeFd(err_);
    } else if (fd != terminal_) {
      closeFd(out_);
    }
    return false;
  }
  void reap() {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return;
    reaped_ = true;
    if (WIFEXITED(status) && !result_.hung) result_.exitCode = WEXITSTATUS(status);
  }

  int64_t deadline_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int terminal_ = -1, slave_ = -1;  // the pty's master (input and output) and slave
  int errTo_ = -1;
  termios terminalAtStart_{};
  std::string pendingIn_;
  bool closeIn_ = false;
  bool reaped_ = false;
  bool drained_ = false;
  RunResult result_;
};

// Runs `path` with `input` (then the end of input) to its end.
inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, std::string_view input,
                            const RunOptions& options = {}) {
  Program program(path, args, options);
  program.write(input);
  return program.finish();
}

// The program under test, in fast mode unless the arguments say otherwise.
inline RunResult RunSonaria(const std::vector<std::string>& args, std::string_view input,
                            const RunOptions& options = {}) {
  return RunProgram(SONARIA_BINARY, args, input, options);
}

}  // namespace testing_support
