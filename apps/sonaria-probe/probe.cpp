/*
 * Runs sonaria as a child process for each accepted request and turns its exit code, output line
 * and metrics file into an answer for Prometheus. probe() checks the name and plan, reserves the
 * machine and a slot, runs the check and then books the result. The busy names, running count,
 * result counters and child pids are shared between requests and used under mutex_, which is not
 * held while a check runs. stopAll() signals the children, and the runCheck calls waiting on them
 * still reap them.
 */
#include "sonaria-probe/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/check_plan.h"

extern char** environ;

namespace probe {

namespace {

// Deadlines and durations use the monotonic clock, which setting the system time does not move;
// WallNow serves only the start time that metrics() reports.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Fixed(double v, int digits = 3) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

const char* StatusWord(int code) {
  switch (code) {
    case 0: return "ok";
    case 1: return "warning";
    case 2: return "critical";
    case 3: return "unknown";
    default: return "failed";
  }
}

// CPU seconds and resident bytes of this process, for the usual process_ metrics.
void ProcessFigures(double& cpu, double& rss) {
  // Zeroed first, so that a missing or short stat file reports 0 for both.
  cpu = rss = 0;
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one; close + 2 skips it and the space.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  // Fields from the state on (field 3): utime 14, stime 15, rss 24.
  if (f.size() < 22) return;
  // f starts at field 3, so field n is f[n - 3]: 14 is f[11], 15 is f[12] and 24 is f[21]. The
  // times are in clock ticks, 250 at 100 a second being 2.5 s, and rss is in pages.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
  rss = std::stod(f[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

Probe::Probe(MachinesFile machines, ProbeConfig config)
    : machines_(std::move(machines)), config_(std::move(config)), startedAt_(WallNow()) {}

// With a configured 60 s, a scrape timeout of 10 gives 9.5 and one of 1 gives the floor of 1. A
// timeout of 0 or less means none was given, and the configured limit holds alone.
double Probe::limitFor(double scrapeTimeout) const {
  // Half a second for the answer to travel and Prometheus to take it.
  if (scrapeTimeout > 0) return std::max(1.0, std::min(config_.timeoutSeconds, scrapeTimeout - 0.5));
  return config_.timeoutSeconds;
}

Probe::Run Probe::runCheck(const Machine& m, const std::string& plan, double limit) {
  Run run;
  // The serial number gives each check a file of its own, so that checks running at once do not
  // mix their metrics.
  const std::string metricsPath = config_.tmpDir + "/check-" + std::to_string(++serial_) + ".prom";
  std::vector<std::string> args = {config_.sonaria};
  const auto more = CheckArguments(m, plan);
  args.insert(args.end(), more.begin(), more.end());
  // The check's own limit ends it as CRITICAL with its account; ours, a
  // second later, only stops one that does not end.
  const int own = std::max(1, static_cast<int>(std::floor(limit)) - 1);
  args.insert(args.end(), {"--check-metrics", metricsPath, "--check-timeout", std::to_string(own)});
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into the strings of args, so args must not change or go away before
  // posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the pipe out of checks that other requests start meanwhile; one that
  // inherited the write end would hold back the end of file here. The copy that dup2 puts on
  // descriptor 1 lacks the flag, so this child keeps its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the signal mask and the ignored signals. Clearing both lets SIGTERM reach the
  // check even if the probe blocks or ignores it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so that the probe's end or a stop reaches it alone.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, config_.sonaria.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to go, or read would never return 0 once the child has closed its
  // own.
  close(out[1]);
  // posix_spawn returns its error number, so rc goes to strerror rather than errno. No pid is
  // listed yet, and the pipe's read end is all that is left to close.
  if (rc != 0) {
    close(out[0]);
    run.error = "cannot start " + config_.sonaria + ": " + std::strerror(rc);
    return run;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.insert(pid);
  }
  const double deadline = Now() + limit;
  bool termed = false, open = true;
  int status = 0;
  for (;;) {
    // The stop has two stages: at the deadline SIGTERM, and SIGKILL 2 s later if the child is
    // still there. With a limit of 9.5 s that is at 9.5 and 11.5 s.
    const double left = (termed ? deadline + 2 : deadline) - Now();
    if (left <= 0) {
      if (!termed) {
        kill(pid, SIGTERM);
        termed = run.timedOut = true;
        continue;
      }
      kill(pid, SIGKILL);
      // This wait may block, as SIGKILL cannot be caught or ignored; without it the child would
      // remain a zombie.
      waitpid(pid, &status, 0);
      break;
    }
    if (open) {
      pollfd p{out[0], POLLIN, 0};
      // Waits about 0.2 s at most, so that waitpid below gets its turn while the child is silent.
      // The added millisecond keeps the last fraction before the deadline from becoming a busy
      // loop of zero waits.
      const int n = poll(&p, 1, static_cast<int>(std::min(left, 0.2) * 1000) + 1);
      if (n > 0) {
        char buf[4096];
        const ssize_t got = read(out[0], buf, sizeof buf);
        // Beyond 64 KiB the output is still read but dropped, because a full pipe would block the
        // child in its write.
        if (got > 0 && run.line.size() < 65536) run.line.append(buf, static_cast<size_t>(got));
        if (got == 0) open = false;
      }
    } else {
      // The child has closed its stdout but still runs. Polling the pipe would return at once each
      // time, so a short sleep paces the loop.
      usleep(20000);
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  close(out[0]);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.erase(pid);
  }
  // A child ended by a signal has no exit code, so exitCode keeps the value it began with.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  while (!run.line.empty() && run.line.back() == '\n') run.line.pop_back();
  // A check stopped before it wrote its metrics leaves no file; metrics then stays empty and the
  // unlink below has no effect.
  std::ifstream in(metricsPath);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    run.metrics = text.str();
  }
  unlink(metricsPath.c_str());
  return run;
}

Answer Probe::probe(const std::string& name, const std::string& planAsked, double scrapeTimeout) {
  Answer a;
  a.type = "text/plain; charset=utf-8";
  // m points into machines_ and is used until the check is over, so the list must not change while
  // requests run.
  const Machine* m = machines_.find(name);
  // Takes the lock itself, so it must not be called with mutex_ held; the block that reserves a
  // slot raises requests_ directly instead.
  auto count = [this](const std::string& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[result];
  };
  if (name.empty() || !m) {
    count("unknown_machine");
    a.status = name.empty() ? 400 : 404;
    a.body =
        name.empty() ? "machine= is needed: /probe?machine=NAME\n" : "no machine '" + name + "' in the machines file\n";
    return a;
  }
  const std::string plan = planAsked.empty() ? m->plan : planAsked;
  if (std::string why; !check::ParsePlan(plan, why)) {
    count("bad_request");
    a.status = 400;
    a.body = why + "\n";
    return a;
  }
  {
    // The tests and the reservation share one lock. Split in two, a pair of requests could both
    // find the machine free, or both take the last slot.
    std::lock_guard<std::mutex> lock(mutex_);
    // The lines are the machine's alone: a second check would find them taken.
    if (busy_.count(name)) {
      ++requests_["busy"];
      a.status = 503;
      a.retryAfter = "5";
      a.body = "machine '" + name + "' is being checked already\n";
      return a;
    }
    if (running_ >= config_.maxChecks) {
      ++requests_["full"];
      a.status = 503;
      a.retryAfter = "5";
      a.body = "the probe runs " + std::to_string(running_) + " checks, its limit\n";
      return a;
    }
    busy_.insert(name);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
  }
  const double limit = limitFor(scrapeTimeout);
  const double start = Now();
  // Runs without the lock, as it can last the limit and about 2 s more; other machines' checks and
  // metrics() go on meanwhile.
  Run run = runCheck(*m, plan, limit);
  const double seconds = Now() - start;
  {
    // Gives the machine and the slot back for every outcome. A run that could not be started has
    // come this far too and counts as "checked".
    std::lock_guard<std::mutex> lock(mutex_);
    busy_.erase(name);
    --running_;
    ++requests_["checked"];
    ++checks_[run.exitCode];
    if (run.timedOut) ++timeouts_;
    checkSecondsSum_ += seconds;
    ++checkCount_;
  }
  const bool success = run.exitCode == 0 || run.exitCode == 1;
  std::ostringstream body;
  // Left out when it spans several lines: the '#' would cover only the first, and the others would
  // be read as metrics.
  if (!run.line.empty() && run.line.find('\n') == std::string::npos) body << "# " << run.line << "\n";
  if (!run.error.empty()) body << "# " << run.error << "\n";
  if (run.timedOut) body << "# the check did not end within " << Fixed(limit, 1) << " s and was stopped\n";
  body << run.metrics;
  body << "# HELP sonaria_probe_success 1 when the check ended OK or WARNING.\n"
          "# TYPE sonaria_probe_success gauge\n"
       << "sonaria_probe_success " << (success ? 1 : 0) << "\n"
       << "# HELP sonaria_probe_exit_code The check's exit code (-1: stopped at the probe's limit).\n"
          "# TYPE sonaria_probe_exit_code gauge\n"
       << "sonaria_probe_exit_code " << run.exitCode << "\n"
       << "# HELP sonaria_probe_duration_seconds Wall time the probe took for the check.\n"
          "# TYPE sonaria_probe_duration_seconds gauge\n"
       << "sonaria_probe_duration_seconds " << Fixed(seconds) << "\n"
       << "# HELP sonaria_probe_timed_out 1 when the probe stopped the check at its limit.\n"
          "# TYPE sonaria_probe_timed_out gauge\n"
       << "sonaria_probe_timed_out " << (run.timedOut ? 1 : 0) << "\n";
  a.type = "text/plain; version=0.0.4; charset=utf-8";
  a.body = body.str();
  return a;
}

// Only sends the signal. Each runCheck notices the end of its child, reaps it and takes the pid
// off the list, for which it needs this same lock.
void Probe::stopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (pid_t pid : children_) kill(pid, SIGTERM);
}

Answer Probe::metrics() const {
  std::ostringstream out;
  double cpu = 0, rss = 0;
  // Done before the lock is taken, so that reading /proc does not hold up the requests.
  ProcessFigures(cpu, rss);
  std::lock_guard<std::mutex> lock(mutex_);
  out << "# HELP sonaria_probe_requests_total Probe requests by what became of them.\n"
         "# TYPE sonaria_probe_requests_total counter\n";
  // A fixed list makes each result appear from the first scrape, with 0 until it happens. find()
  // is used because this method is const and operator[] would insert.
  for (const char* r : {"checked", "busy", "full", "unknown_machine", "bad_request"}) {
    const auto it = requests_.find(r);
    out << "sonaria_probe_requests_total{result=\"" << r << "\"} " << (it == requests_.end() ? 0 : it->second) << "\n";
  }
  out << "# HELP sonaria_probe_checks_total Checks run, by how they ended.\n"
         "# TYPE sonaria_probe_checks_total counter\n";
  // -1 is no exit status a process can return; it stands for runs without one and gets the word
  // "failed" from StatusWord.
  for (int code : {0, 1, 2, 3, -1}) {
    const auto it = checks_.find(code);
    out << "sonaria_probe_checks_total{status=\"" << StatusWord(code) << "\"} "
        << (it == checks_.end() ? 0 : it->second) << "\n";
  }
  out << "# HELP sonaria_probe_check_timeouts_total Checks the probe stopped at its time limit.\n"
         "# TYPE sonaria_probe_check_timeouts_total counter\n"
      << "sonaria_probe_check_timeouts_total " << timeouts_ << "\n"
      << "# HELP sonaria_probe_check_duration_seconds Wall time of the checks.\n"
         "# TYPE sonaria_probe_check_duration_seconds summary\n"
      << "sonaria_probe_check_duration_seconds_sum " << Fixed(checkSecondsSum_) << "\n"
      << "sonaria_probe_check_duration_seconds_count " << checkCount_ << "\n"
      << "# HELP sonaria_probe_checks_running Checks under way now.\n"
         "# TYPE sonaria_probe_checks_running gauge\n"
      << "sonaria_probe_checks_running " << running_ << "\n"
      << "# HELP sonaria_probe_checks_running_max The most checks under way at once since the start.\n"
         "# TYPE sonaria_probe_checks_running_max gauge\n"
      << "sonaria_probe_checks_running_max " << maxRunning_ << "\n"
      << "# HELP sonaria_probe_checks_limit Checks the probe runs at once at most.\n"
         "# TYPE sonaria_probe_checks_limit gauge\n"
      << "sonaria_probe_checks_limit " << config_.maxChecks << "\n"
      << "# HELP sonaria_probe_machines Machines in the machines file.\n"
         "# TYPE sonaria_probe_machines gauge\n"
      << "sonaria_probe_machines " << machines_.machines.size() << "\n"
      << "# HELP process_cpu_seconds_total User and system CPU time of the probe.\n"
         "# TYPE process_cpu_seconds_total counter\n"
      << "process_cpu_seconds_total " << Fixed(cpu, 2) << "\n"
      << "# HELP process_resident_memory_bytes Resident memory of the probe.\n"
         "# TYPE process_resident_memory_bytes gauge\n"
      << "process_resident_memory_bytes " << Fixed(rss, 0) << "\n"
      << "# HELP process_start_time_seconds When the probe started (Unix time).\n"
         "# TYPE process_start_time_seconds gauge\n"
      << "process_start_time_seconds " << Fixed(startedAt_, 0) << "\n";
  Answer a;
  a.body = out.str();
  return a;
}

}  // namespace probe
