// sonaria --check against sonaria-sim in real time, over its ptys (--link)
// and over RFC 2217 (--listen): every plan's line, and the faults of the
// machine and of the line as CRITICAL, WARNING and UNKNOWN.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/test_certs.h"

using testing_support::Program;
using testing_support::RunOptions;

namespace {

// A sonaria-sim and the two --com arguments that reach it.
class Sim {
 public:
  Sim(bool listen, const std::vector<std::string>& faults) {
    // mkdtemp fills in the X's in place, so the template has to be a writable array. Only the pty
    // mode needs a directory; with --listen dir_ stays empty, which the destructor goes by.
    char name[] = "/tmp/sonaria-check-links-XXXXXX";
    if (!listen) dir_ = mkdtemp(name);
    std::vector<std::string> args =
        listen ? std::vector<std::string>{"--listen", "0"} : std::vector<std::string>{"--link", dir_};
    args.insert(args.end(), faults.begin(), faults.end());
    RunOptions options;
    options.deadlineMs = 600000;
    sim_ = std::make_unique<Program>(SONARIA_SIM_BINARY, args, options);
    // Nothing may connect before the sim has printed its first full line. With --listen that line
    // is also where the ports are read from.
    EXPECT_TRUE(sim_->until([&] { return sim_->out().find('\n') != std::string::npos; }, 10000)) << sim_->err();
    if (listen) {
      // ready: COM1 rfc2217[s]://127.0.0.1:PORT, COM2 ...
      const std::string& out = sim_->out();
      const size_t at = out.find("COM1 "), end = out.find(',', at);
      com1_ = at == std::string::npos || end == std::string::npos ? "" : out.substr(at + 5, end - at - 5);
      // The last colon is the one before the port; the scheme has one too.
      const size_t colon = com1_.rfind(':');
      const int port = colon == std::string::npos ? 0 : std::atoi(com1_.c_str() + colon + 1);
      EXPECT_GT(port, 0) << out;
      // COM2 is not parsed but taken to be one port above COM1, 40002 in the example.
      com2_ = com1_.substr(0, colon + 1) + std::to_string(port + 1);
    } else {
      com1_ = dir_ + "/com1";
      com2_ = dir_ + "/com2";
    }
  }
  ~Sim() {
    stop();
    // rmdir removes only an empty directory, so the sim must have ended and its links be gone by
    // now.
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  // May be called again after the sim has ended: it then returns without a signal.
  void stop() {
    if (!sim_ || sim_->done()) return;
    sim_->sendSignal(SIGTERM);
    sim_->until([&] { return sim_->done(); }, 10000);
  }
  std::vector<std::string> lines() const { return {"--com1", com1_, "--com2", com2_}; }
  // The sim serves its lines while the check runs; `signalAfterMs` > 0 sends
  // the check SIGTERM that long after its start.
  testing_support::RunResult check(std::vector<std::string> args, int signalAfterMs = 0) {
    const auto l = lines();
    args.insert(args.end(), l.begin(), l.end());
    RunOptions options;
    options.deadlineMs = 600000;
    Program console(SONARIA_BINARY, args, options);
    const int64_t start = testing_support::MonotonicMs();
    bool signalled = false;
    while (!console.done()) {
      // One thread serves both programs in turn. The wait is in the console's poll, the sim's is
      // given none, so a due signal is noticed within about one such round.
      console.poll(10);
      sim_->poll(0);
      if (signalAfterMs > 0 && !signalled && testing_support::MonotonicMs() - start > signalAfterMs) {
        console.sendSignal(SIGTERM);
        signalled = true;
      }
    }
    return console.finish();
  }

 private:
  std::unique_ptr<Program> sim_;
  std::string dir_, com1_, com2_;
};

struct PlanCase {
  const char* plan;
  const char* line;   // the line's start
  const char* later;  // further on in it
};

class CheckOverLines : public testing::TestWithParam<std::tuple<bool, PlanCase>> {};

TEST_P(CheckOverLines, ThePlanRunsToItsLine) {
  const auto& [listen, c] = GetParam();
  // Skipped before a Sim is made, so that a skipped case starts no process.
  if (std::string(c.plan) == "full" && !SONARIA_LONG_TESTS)
    GTEST_SKIP() << "minutes of real time: -DSONARIA_LONG_TESTS=ON";
  Sim sim(listen, {});
  const auto r = sim.check({"--check", c.plan});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // rfind with position 0 can match only at the start, which makes it a test for a prefix.
  EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
  EXPECT_NE(r.out.find(c.later), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Two transports by four plans make eight tests. The expected texts break off inside a measured
// time: "homed in 0." takes 0.4 as well as 0.9, and "CD 5 in 10." any time from 10 s to just under
// 11 s.
INSTANTIATE_TEST_SUITE_P(
    Plans, CheckOverLines,
    testing::Combine(
        testing::Bool(),
        testing::Values(PlanCase{"scan", "SONARIA OK - 14 of 14 modules, drive empty | modules=14;;14:;0;14 scan=1.",
                                 " drive=0.0"},
                        PlanCase{"home", "SONARIA OK - 14 of 14 modules, homed in 0.", " home=0."},
                        PlanCase{"cds=5", "SONARIA OK - 14 of 14 modules, homed in 0.", ", CD 5 in 10."},
                        PlanCase{"full", "SONARIA OK - 14 of 14 modules, homed in 0.", ", CD 11 in 1"})),
    [](const auto& param) {
      // googletest allows only letters, digits and underscores in these names, so "cds=5" becomes
      // Cds5, as in Ptys_Cds5.
      return std::string(std::get<0>(param.param) ? "Rfc2217_" : "Ptys_") +
             (std::string(std::get<1>(param.param).plan) == "cds=5" ? "Cds5" : std::get<1>(param.param).plan);
    });

TEST(CheckOverLines, HomeInsideTlsWithAClientCertificate) {
  const testing_support::TestCerts certs;
  ASSERT_TRUE(certs.made());
  Sim sim(true, {"--tls-cert", certs["server.pem"], "--tls-key", certs["server.key"], "--tls-ca", certs["ca.pem"]});
  // Element 1 is COM1's address. Without this check the run below could pass over a plain line.
  ASSERT_EQ(sim.lines()[1].rfind("rfc2217s://", 0), 0u) << sim.lines()[1];
  const auto r = sim.check({"--check", "home", "--tls-ca", certs["ca.pem"], "--tls-cert", certs["tech.pem"],
                            "--tls-key", certs["tech.key"]});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("SONARIA OK - 14 of 14 modules, homed in 0.", 0), 0u) << r.out;
}

TEST(CheckOverLines, AModuleMissingOverRfc2217IsCritical) {
  Sim sim(true, {"--absent", "C2"});
  const auto r = sim.check({"--check", "scan"});
  // The exit code follows the state word: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out.rfind("SONARIA CRITICAL - 1 module missing: mixer_red (C2), 13 of 14 modules, drive empty |", 0), 0u)
      << r.out;
}

TEST(CheckOverLines, ASilentDriveOnThePtysIsCritical) {
  Sim sim(false, {"--drive-silent"});
  const auto r = sim.check({"--check", "scan"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out.rfind("SONARIA CRITICAL - CD drive silent (Keine Antwort Statusabfrage)", 0), 0u) << r.out;
}

TEST(CheckOverLines, AFaultyReplyOnThePtysIsAWarning) {
  Sim sim(false, {"--fault", "C1=echo:01"});
  // The plan still gets through with all 14 modules, so one bad reply that was recovered from
  // warns and is not critical.
  const auto r = sim.check({"--check", "home"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out.rfind("SONARIA WARNING - 1 reply faulty or missing, the bus resynchronised, 14 of 14 modules", 0), 0u)
      << r.out;
}

TEST(CheckOverLines, AMachineNotThereIsUnknown) {
  std::vector<std::string> lines;
  {
    // The inner scope ends the sim, leaving addresses that were served a moment ago and no longer
    // are. The check then runs through RunSonaria, as Sim::check needs a living sim.
    Sim sim(true, {});
    lines = sim.lines();
  }
  std::vector<std::string> args = {"--check", "scan"};
  args.insert(args.end(), lines.begin(), lines.end());
  const auto r = testing_support::RunSonaria(args, "");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out.rfind("SONARIA UNKNOWN - machine unreachable: cannot connect COM1 to " + lines[1], 0), 0u) << r.out;
}

TEST(CheckOverLines, ASignalIsUnknownAndTheTimeLimitCritical) {
  // Each check gets a machine of its own, since the first is broken off in the middle of an insert
  // and may leave its drive and slots changed.
  Sim sim(true, {}), second(true, {});
  // Homing takes under 1 s and inserting CD 5 about 10 s, as the plans above expect, so 4 s falls
  // within the insert that the message names.
  const auto stopped = sim.check({"--check", "cds=5"}, 4000);
  EXPECT_EQ(stopped.exitCode, 3) << stopped.err;
  EXPECT_EQ(
      stopped.out.rfind("SONARIA UNKNOWN - check ended by a signal (stopped by SIGTERM) during inserting CD 5", 0), 0u)
      << stopped.out;
  // The same 4 s, now as the check's own limit: running out of time counts as CRITICAL, being
  // stopped from outside as UNKNOWN.
  const auto late = second.check({"--check", "cds=5", "--check-timeout", "4"});
  EXPECT_EQ(late.exitCode, 2) << late.err;
  EXPECT_EQ(late.out.rfind("SONARIA CRITICAL - no answer within the time limit of 4 s, during inserting CD 5", 0), 0u)
      << late.out;
}

}  // namespace
