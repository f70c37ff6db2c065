#pragma once
// Runs the built program as a user would from a script: keys and lines on
// standard input (then end of input), console bytes and stderr captured.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
  // The last line of stderr that is a JSON object (--sim-state).
  std::string state() const {
    size_t end = err.size();
    while (end > 0) {
      size_t start = err.rfind('\n', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      std::string line = err.substr(start, end - start);
      if (!line.empty() && line.front() == '{') return line;
      if (start == 0) break;
      end = start - 1;
    }
    return {};
  }
};

// A run that has not ended after `deadlineSeconds` is killed (exitCode -1),
// so a hang fails its test instead of stalling the suite.
inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, std::string_view input,
                            int deadlineSeconds = 240) {
  RunResult r;
  int in[2], out[2], err[2];
  // Close-on-exec, so a program started at the same time by another thread
  // does not hold these pipes open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  bool inOpen = true;
  if (input.empty()) {
    close(in[1]);
    inOpen = false;
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  bool killed = false;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { fds[n] = {out[0], POLLIN, 0}; outIdx = n++; }
    if (errOpen) { fds[n] = {err[0], POLLIN, 0}; errIdx = n++; }
    if (inOpen) { fds[n] = {in[1], POLLOUT, 0}; inIdx = n++; }
    if (poll(fds, static_cast<nfds_t>(n), killed ? -1 : static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    if (inIdx >= 0 && fds[inIdx].revents) {
      const ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
    for (auto [idx, fd, open, dst] : {std::tuple{outIdx, out[0], &outOpen, &r.out}, std::tuple{errIdx, err[0], &errOpen, &r.err}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) {
        close(fd);
        *open = false;
      } else {
        dst->append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (inOpen) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

// The program under test, in fast mode unless the arguments say otherwise.
inline RunResult RunSonaria(std::vector<std::string> args, std::string_view input) {
  return RunProgram(SONARIA_BINARY, args, input);
}

}  // namespace testing_support
