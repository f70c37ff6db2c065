#pragma once
// --check PLAN: the console run with nobody at the keys. A scripted operator
// answers the system's own menus and prompts (the same start-up, scan, start
// positions and CD sequences a technician runs) and watches the screen and
// both lines; at the end the run is judged and told in the monitoring
// plugins' form, with a JSON account and Prometheus metrics beside it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/check_plan.h"
#include "platform/console/console.h"
#include "platform/exit/exit_chain.h"
#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"

namespace check {

// The monitoring plugins' exit codes.
enum class Status : int { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
const char* StatusName(Status status);

constexpr double kDefaultMarginPercent = 50;

struct Settings {
  Plan plan;
  std::optional<std::string> json;               // the whole account, every step
  std::optional<std::string> metrics;            // Prometheus text exposition format
  std::optional<std::string> screen;             // what the console showed, as a terminal would get it
  std::string machine;                           // a machine="..." label on every metric, if given
  double marginPercent = kDefaultMarginPercent;  // slower than expected by more: WARNING
  int timeoutSeconds = 0;                        // 0: the plan's own (DefaultTimeout)
};

// Machine seconds a phase takes on a machine in order; 0 for none known.
// Phases: "scan", "drive", "home", "insert N", "remove N".
double ExpectedSeconds(const std::string& phase);
// A slower step is one that takes longer than this.
double SlowAfter(double expected, double marginPercent);
// Generous: every phase at its expected time three times over, and two
// minutes for a scan that finds modules missing.
int DefaultTimeout(const Plan& plan);

// One command frame on the module bus and what came back.
struct Exchange {
  pc::Time start = 0, end = 0;
  std::vector<uint8_t> frame, reply;
  bool resync = false;  // the DTR pulse followed: the reply failed the check
  std::string phase;
  bool complete() const;
  // Some reply came, but not the eight bytes that name the module and echo the command.
  bool faulty() const;
};

// One command letter to the CD drive and the line it answered.
struct DriveCommand {
  pc::Time start = 0, end = 0;
  char letter = 0;
  std::string reply;  // CP437, without the CR
  bool answered = false;
  std::string phase;
};

struct Phase {
  std::string name;  // scan, drive, home, insert 5, remove 5
  pc::Time start = 0, end = -1;
  std::string outcome;  // "" while it runs; ok, or what went wrong
  bool ok() const { return outcome == "ok"; }
};

struct ScreenLine {
  pc::Time at;
  std::string text;  // CP437, line breaks taken off
};

// The scripted operator: keys and typed lines from the plan, the screen and
// both lines watched. Install after any other console tap (a --trace), which
// still sees everything.
class Operator : public pc::ConsoleInput, public pc::ConsoleTap {
 public:
  Operator(const Plan& plan, const pc::Clock& clock);
  ~Operator() override;
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  void install();  // as the console's input and tap
  void uninstall();
  pc::LineTap& bus() { return bus_; }
  pc::LineTap& drive() { return drive_; }

  // The run has ended at `now`.
  void finish(pc::Time now);

  // pc::ConsoleInput
  int readKey() override;
  std::vector<int> readLineKeys() override;
  // pc::ConsoleTap: handed on to the tap that was there before.
  void keyRead(int key) override;
  void lineRead(std::string_view text, const std::vector<int>& keys) override;
  void beforeWait() override;
  void wrote(std::string_view cp437) override;
  void writing() override;

  const std::vector<Phase>& phases() const { return phases_; }
  const std::vector<Exchange>& exchanges() const { return exchanges_; }
  const std::vector<DriveCommand>& driveCommands() const { return driveCommands_; }
  const std::vector<ScreenLine>& screen() const { return screen_; }
  int continuedWarnings() const { return continued_; }
  int lineReturns() const { return lineReturns_; }
  std::optional<bool> driveLoaded() const { return driveLoaded_; }
  bool scanDone() const { return scanDone_; }
  bool outOfStep() const { return outOfStep_; }

 private:
  struct Action {
    bool typed = false;  // a typed line rather than one key
    int key = 0;
    std::string line;
    std::string phase;  // the phase this input starts, if any
  };
  class BusTap : public pc::LineTap {
   public:
    explicit BusTap(Operator& op) : op_(op) {}
    void sent(uint8_t byte, pc::Time at) override;
    void received(uint8_t byte, pc::Time at) override;
    void modemLines(bool dtr, bool rts, pc::Time at) override;
    void formatChanged(const pc::LineFormat&, pc::Time) override {}
    void gone(const std::string&, pc::Time) override {}
    void back(const std::string&, pc::Time) override { ++op_.lineReturns_; }

   private:
    Operator& op_;
    bool dtr_ = true;
  };
  class DriveTap : public pc::LineTap {
   public:
    explicit DriveTap(Operator& op) : op_(op) {}
    void sent(uint8_t byte, pc::Time at) override;
    void received(uint8_t byte, pc::Time at) override;
    void modemLines(bool, bool, pc::Time) override {}
    void formatChanged(const pc::LineFormat&, pc::Time) override {}
    void gone(const std::string&, pc::Time) override {}
    void back(const std::string&, pc::Time) override { ++op_.lineReturns_; }

   private:
    Operator& op_;
  };

  void startPhase(const std::string& name);
  void endPhase(const std::string& outcome);
  Phase* current();
  void seeLine(const std::string& line);
  const Action* next();

  const pc::Clock& clock_;
  std::vector<Action> script_;
  size_t next_ = 0;
  int escapes_ = 0;
  pc::ConsoleTap* before_ = nullptr;
  bool installed_ = false;
  std::string partial_;  // the last text written that did not end its line
  std::vector<Phase> phases_;
  std::vector<Exchange> exchanges_;
  std::vector<DriveCommand> driveCommands_;
  std::vector<ScreenLine> screen_;
  int continued_ = 0;
  int lineReturns_ = 0;
  std::optional<bool> driveLoaded_;
  bool scanDone_ = false;
  bool outOfStep_ = false;
  BusTap bus_{*this};
  DriveTap drive_{*this};
};

struct Module {
  std::string name;  // plate, lamp_upper_left, ...
  uint8_t address;
  bool present;
};

// What the check found: its state, the words that say why, and the figures.
struct Result {
  Status status = Status::Unknown;
  std::vector<std::string> problems;  // worst first
  std::vector<std::string> facts;
  bool reachable = false;  // both lines opened
  bool scanned = false;
  std::vector<Module> modules;
  int faultyReplies = 0, resyncs = 0, lineReturns = 0;
  double seconds = 0;    // wall time of the run
  double startedAt = 0;  // Unix time
};

// How the run ended, for the judgement.
struct RunEnd {
  pc::HaltException halt;
  bool timedOut = false;  // the check's own time limit
  int timeoutSeconds = 0;
  std::string extraProblem;  // e.g. the trace could not be written whole
};

// Judges a run that got as far as the console.
Result Judge(const Settings& settings, const Operator& op, const RunEnd& end);
// A run that never started: a line that could not be opened, a bad trace file.
Result NotStarted(const std::string& why);

std::string StatusLine(const Settings& settings, const Operator* op, const Result& result);
std::string Json(const Settings& settings, const Operator* op, const Result& result);
std::string Metrics(const Settings& settings, const Operator* op, const Result& result);

// `text` to `path` through a temporary file beside it and a rename, so a
// reader sees the old file or the new one, never half of one.
bool WriteAtomically(const std::string& path, const std::string& text, std::string& error);

// Writes the line on stdout and the files asked for; returns the exit code.
int Report(const Settings& settings, const Operator* op, Result& result);

}  // namespace check
