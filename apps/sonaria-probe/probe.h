#pragma once
// The probe's work, apart from HTTP: one check per machine at a time, a
// bounded number at once, each a sonaria --check child with a time limit,
// and the counters /metrics gives.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "sonaria-probe/machines.h"

namespace probe {

struct Answer {
  int status = 200;
  std::string type = "text/plain; version=0.0.4; charset=utf-8";
  std::string body;
  std::string retryAfter;  // seconds, for a 503
};

struct ProbeConfig {
  std::string sonaria;         // the console program the checks run
  std::string tmpDir;          // private: the checks' metrics files
  unsigned maxChecks = 32;     // at once, over all machines
  double timeoutSeconds = 50;  // a check's limit unless the scrape allows less
};

class Probe {
 public:
  Probe(MachinesFile machines, ProbeConfig config);

  // GET /probe?machine=NAME[&plan=PLAN]; `scrapeTimeout` from Prometheus's
  // header (0: none given).
  Answer probe(const std::string& machine, const std::string& plan, double scrapeTimeout);
  // GET /metrics
  Answer metrics() const;

  // The checks under way are told to end (SIGTERM): the probe is stopping.
  void stopAll();

  // The time a check of this probe gets: its own limit, or less than the scrape allows.
  double limitFor(double scrapeTimeout) const;

 private:
  struct Run {
    int exitCode = -1;  // -1: no exit of its own (killed at its limit, could not start)
    bool timedOut = false;
    std::string line;  // the status line it wrote
    std::string metrics;
    std::string error;
  };
  Run runCheck(const Machine& m, const std::string& plan, double limit);

  const MachinesFile machines_;
  const ProbeConfig config_;
  mutable std::mutex mutex_;
  std::set<std::string> busy_;
  std::set<pid_t> children_;
  unsigned running_ = 0;
  unsigned maxRunning_ = 0;
  std::map<std::string, uint64_t> requests_;  // by result
  std::map<int, uint64_t> checks_;            // by exit code
  uint64_t timeouts_ = 0;
  double checkSecondsSum_ = 0;
  uint64_t checkCount_ = 0;
  std::atomic<uint64_t> serial_{0};
  double startedAt_;
};

}  // namespace probe
