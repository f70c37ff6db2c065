// Paced mode against the wall clock: what the console shows happens when the
// machine does it, and a process that was stopped does not replay the gap
// into machine time. Real time, so these run with the slow tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/time/host_waiter.h"
#include "sim/modules.h"
#include "support/program.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The program on pipes, driven key by key while it runs.
class LiveRun {
 public:
  explicit LiveRun(const std::vector<std::string>& args) {
    int in[2], o[2], e[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC)) return;
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // stopped below: kept out of the runner's group (see Program)
      dup2(in[0], 0);
      dup2(o[1], 1);
      dup2(e[1], 2);
      std::vector<char*> argv{const_cast<char*>(SONARIA_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SONARIA_BINARY, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(o[1]);
    close(e[1]);
    in_ = in[1];
    out_ = o[0];
    err_ = e[0];
  }
  ~LiveRun() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(in_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads the console until `text` has appeared (true) or `seconds` went by.
  bool waitFor(const std::string& text, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (out.find(text, seen_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !readSome(out_, out, static_cast<int>(left))) return false;
    }
    seen_ = out.find(text, seen_) + text.size();
    return true;
  }
  // Closes the input and collects the rest; the exit code, -1 if it did not end in time.
  int finish(double seconds) {
    close(in_);
    in_ = -1;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
      if (outOpen) outOpen = readSome(out_, out, 10);
      if (errOpen) errOpen = readSome(err_, err, 10);
    }
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    wallSeconds = SecondsSince(started_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Machine time at the end, from --sim-state.
  double machineSeconds() const {
    const size_t at = err.rfind("\"time\":");
    return at == std::string::npos ? -1 : std::stod(err.substr(at + 7));
  }
  pid_t pid() const { return pid_; }

  std::string out, err;
  double wallSeconds = 0;  // from before the start to after the end

 private:
  // False at end of file.
  static bool readSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  size_t seen_ = 0;
  Clock::time_point started_;
};

const std::string kEsc = "\x1b";
constexpr double kLead = static_cast<double>(pc::HostWaiter::kPacedLead) * 1e-9;

TEST(PacedTime, AMotorMoveAnswersWhenTheMachineHasMadeIt) {
  constexpr int kSteps = 10000;
  const double move = static_cast<double>(kSteps * sim::MotorAxis::kStepTime) * 1e-9;  // 2.5 s
  LiveRun run({"--sim-state"});
  run.type("1132");  // debug menu, motors, plate, n steps forward
  ASSERT_TRUE(run.waitFor("schritte : ", 20)) << run.out;
  const auto enter = Clock::now();
  run.type(std::to_string(kSteps) + "\n");
  ASSERT_TRUE(run.waitFor("Schrittposition erreicht", 20)) << run.out;
  EXPECT_GE(SecondsSince(enter), move);
  run.type(kEsc + kEsc + kEsc);
  ASSERT_EQ(run.finish(20), 0) << run.err;
  EXPECT_GT(run.machineSeconds(), move);
  EXPECT_LE(run.machineSeconds(), run.wallSeconds + kLead) << run.err;
}

// Stopped for longer than a frame takes, twice, in the middle of an insert:
// machine and PC freeze together, so no frame breaks and the insert succeeds.
TEST(PacedTime, AStoppedProcessDoesNotBreakAnInsert) {
  LiveRun run({"--sim-state"});
  run.type("22");  // the higher-level menu, insert
  ASSERT_TRUE(run.waitFor("einlegen : ", 20)) << run.out;
  run.type("5\n");
  for (int stop = 0; stop < 2; ++stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  }
  // The sequence's lines come between "Funktion : " and its result; the menu follows.
  ASSERT_TRUE(run.waitFor("\r\nTRUE\r\n", 60)) << run.out;
  EXPECT_EQ(run.out.find("FALSE"), std::string::npos) << run.out;
  run.type(kEsc);
  ASSERT_EQ(run.finish(20), 0) << run.err;
  EXPECT_NE(run.err.find("\"disc\":5,\"playing\":true"), std::string::npos) << run.err;
  // The 3 s spent stopped are not in machine time (but for what the process
  // would have slept through anyway when a stop came during a wait).
  EXPECT_LE(run.machineSeconds(), run.wallSeconds - 2.0) << run.err;
}

}  // namespace

// On a terminal the title tells of a wait longer than a second, and is
// cleared when the reply comes; a pipe and --no-status get none of it.
TEST(PacedTime, ALongWaitIsToldInTheTerminalTitleOnly) {
  constexpr int kSteps = 6000;  // 1.5 s
  const std::string title = "\x1b]2;Sonaria: Teller MotorForward 6000 - ";
  struct Case {
    std::vector<std::string> args;
    bool onPipe;
    bool titled;
  } cases[] = {{{}, false, true}, {{"--no-status"}, false, false}, {{}, true, false}};
  for (const Case& c : cases) {
    testing_support::RunOptions options;
    options.terminal = true;
    options.outputOnPipe = c.onPipe;
    testing_support::Program program(SONARIA_BINARY, c.args, options);
    ASSERT_TRUE(program.started());
    program.write("1132");
    ASSERT_TRUE(program.until([&] { return program.out().find("schritte : ") != std::string::npos; }, 20000));
    program.write(std::to_string(kSteps) + "\r");
    ASSERT_TRUE(
        program.until([&] { return program.out().find("Schrittposition erreicht") != std::string::npos; }, 20000));
    program.write(kEsc + kEsc + kEsc);
    const auto r = program.finish();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With the built-in machine, where the axis stands meanwhile too.
    const size_t first = r.out.find(title + "1.0 s, Position ");
    if (!c.titled) {
      EXPECT_EQ(r.out.find("\x1b]2;"), std::string::npos);
      continue;
    }
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(title + "1.4 s, Position "), std::string::npos);
    const size_t at = first + title.size() + std::string("1.0 s, Position ").size();
    const int position = std::atoi(r.out.c_str() + at);
    EXPECT_GT(position, 0);
    EXPECT_LT(position, kSteps) << "on its way";
    const size_t cleared = r.out.find("\x1b]2;\x07");
    const size_t reached = r.out.find("Schrittposition erreicht");
    EXPECT_LT(first, cleared);
    EXPECT_LT(cleared, reached) << "cleared as the reply comes, before the console writes what it says";
  }
}
