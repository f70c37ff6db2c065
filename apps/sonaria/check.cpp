/*
 * Plays a scripted operator at the console, records what happens meanwhile, and turns the record
 * into a status, one line of text and files for monitoring. The Operator is both input and tap of
 * the console: readKey and readLineKeys hand out the plan's script, and a request for a key also
 * ends the running phase, as it shows the menu is back. BusTap and DriveTap add to the same
 * Operator, under its current phase. finish closes a phase still open, Judge weighs the record and
 * the global PresenceFlags into a Result, and Report writes it out. Without a run, NotStarted
 * supplies the Result.
 */
#include "sonaria/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/cp437.h"
#include "system/bus/bus_protocol.h"
#include "system/sequences/scan.h"

namespace check {

namespace {

using pc::literals::operator""_cp;

constexpr int kKeyEsc = 27;
// Bounds the memory a long run takes. Lines past it are left out of the record, but seeLine still
// reads them for a phase's outcome.
constexpr size_t kScreenLinesKept = 20000;

// Machine seconds on the simulated machine in order, each phase measured
// from the key that starts it to the menu shown again (the scan: from the
// start to the main menu).
constexpr double kScanSeconds = 1.3;
// So short that the extra second in SlowAfter decides: with a margin of 20 % the limit is 0.05 *
// 1.2 + 1 = 1.06 s.
constexpr double kDriveSeconds = 0.05;

// Machine time is counted in nanoseconds.
double Seconds(pc::Time t) { return static_cast<double>(t) / 1e9; }

std::string Fixed(double v, int digits = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Utf8(const std::string& cp437) { return pc::Cp437ToUtf8(cp437); }

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Ties a module's bus address to its presence flag. The flag is a pointer to member, so that one
// loop in Judge can read each of them from the global PresenceFlags.
struct ModuleName {
  ModuleId id;
  bool PresenceFlagsRecord::*flag;
  const char* name;
};
// The names go out as they stand in the JSON, in the metrics' module label and in the list of
// missing modules, so renaming one changes what a monitoring system sees. The order here is the
// order of those lists.
const ModuleName kModules[] = {
    {ModuleId::Plate, &PresenceFlagsRecord::Plate, "plate"},
    {ModuleId::SwivelArm, &PresenceFlagsRecord::SwivelArm, "swivel_arm"},
    {ModuleId::Rotator, &PresenceFlagsRecord::Rotator, "rotator"},
    {ModuleId::Gripper, &PresenceFlagsRecord::Gripper, "gripper"},
    {ModuleId::Lifter, &PresenceFlagsRecord::Lifter, "lifter"},
    {ModuleId::LampUpperLeft, &PresenceFlagsRecord::LampUpperLeft, "lamp_upper_left"},
    {ModuleId::LampUpperRight, &PresenceFlagsRecord::LampUpperRight, "lamp_upper_right"},
    {ModuleId::MixerRed, &PresenceFlagsRecord::MixerRed, "mixer_red"},
    {ModuleId::MixerGreen, &PresenceFlagsRecord::MixerGreen, "mixer_green"},
    {ModuleId::MixerBlue, &PresenceFlagsRecord::MixerBlue, "mixer_blue"},
    {ModuleId::MixerYellow, &PresenceFlagsRecord::MixerYellow, "mixer_yellow"},
    {ModuleId::MainDisplay, &PresenceFlagsRecord::Display, "display"},
    {ModuleId::KeyboardModule, &PresenceFlagsRecord::KeyboardModule, "keyboard"},
    {ModuleId::IoModule, &PresenceFlagsRecord::IoModule, "io"},
};
// Taken from the table, so a row added there also raises the number of modules a complete machine
// must show.
constexpr int kModuleCount = static_cast<int>(std::size(kModules));

// Two upper-case digits with the leading zero kept, as 0A. Exchange::faulty compares replies with
// these digits, so the case matters beyond display.
std::string Hex(uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += Hex(b);
  }
  return out;
}

// "insert 5" -> {"insert", "5"}
std::pair<std::string, std::string> PhaseKind(const std::string& name) {
  // Split at the first space. A name without one, such as "home", comes back whole with an empty
  // argument.
  const size_t space = name.find(' ');
  if (space == std::string::npos) return {name, ""};
  return {name.substr(0, space), name.substr(space + 1)};
}

}  // namespace

// The names go with the enum's numbers, which serve as exit code and as order of severity: 0 OK, 1
// WARNING, 2 CRITICAL, 3 UNKNOWN. A value outside the enum also ends as UNKNOWN.
const char* StatusName(Status status) {
  switch (status) {
    case Status::Ok: return "OK";
    case Status::Warning: return "WARNING";
    case Status::Critical: return "CRITICAL";
    case Status::Unknown: break;
  }
  return "UNKNOWN";
}

// Measured on the simulated machine (sonaria --fast --check full --check-json):
// each slot further from the reference costs the plate's travel. Homing
// from the start positions takes 0.3 s; from where an insert left off
// nearly 3 s, and that is what a machine in use meets.
constexpr double kHomeSeconds = 3.0;
// Slot 5 is four steps from the first: inserting takes 9.9 + 4 * 0.14 = 10.46 s, removing 9.8 + 4
// * 0.14 = 10.36 s.
constexpr double kInsertFirstSlot = 9.9, kRemoveFirstSlot = 9.8, kPerSlot = 0.14;
// Looks the phase up by its kind, and by its slot for insert and remove. 0 means that nothing is
// known to expect, and Judge and Figures then set no limit. An argument that is no number becomes
// 0 in atoi and ends there too, as does a slot outside 1 to 12.
double ExpectedSeconds(const std::string& phase) {
  const auto [kind, arg] = PhaseKind(phase);
  if (kind == "scan") return kScanSeconds;
  if (kind == "drive") return kDriveSeconds;
  if (kind == "home") return kHomeSeconds;
  const int cd = std::atoi(arg.c_str());
  if (cd < 1 || cd > 12) return 0;
  if (kind == "insert") return kInsertFirstSlot + kPerSlot * (cd - 1);
  if (kind == "remove") return kRemoveFirstSlot + kPerSlot * (cd - 1);
  return 0;
}

// A short phase gets a second besides: a network line's round trips alone
// would make a scan of two seconds "slow".
double SlowAfter(double expected, double marginPercent) { return expected * (1 + marginPercent / 100) + 1.0; }

// Three times the expected run, rounded up, plus two minutes. Scan and drive alone give 1.35 * 3 =
// 4.05, so 5 + 120 = 125 s; with homing and CD 1 it is 24.05 * 3 = 72.15, so 73 + 120 = 193 s.
int DefaultTimeout(const Plan& plan) {
  double total = ExpectedSeconds("scan") + ExpectedSeconds("drive");
  if (plan.home) total += ExpectedSeconds("home");
  for (int cd : plan.cds)
    total += ExpectedSeconds("insert " + std::to_string(cd)) + ExpectedSeconds("remove " + std::to_string(cd));
  return static_cast<int>(std::ceil(total * 3)) + 120;
}

// ---- Exchanges --------------------------------------------------------------

bool Exchange::complete() const { return frame.size() >= 4 && frame.size() == 4u + frame[2]; }

// Compares a reply with the frame it answers. A frame that starts with A3 41 needs a reply that
// starts with the characters 'A' and '3' and has '1' at index 5; index 4 must be an upper-case hex
// digit. Silence is not faulty here: an empty reply returns false, and Json shows it as "silent".
bool Exchange::faulty() const {
  if (reply.empty() || frame.size() < 2) return false;
  if (reply.size() != kReplySize) return true;
  const std::string want = Hex(frame[0]);
  auto digit = [](char c) { return static_cast<uint8_t>(c); };
  if (reply[0] != digit(want[0]) || reply[1] != digit(want[1])) return true;
  // The status byte's low digit echoes the command.
  const uint8_t echo = digit(Hex(frame[1])[1]);
  return reply[5] != echo || !std::isxdigit(reply[4]) || std::islower(reply[4]) || std::islower(reply[5]);
}

void Operator::BusTap::sent(uint8_t byte, pc::Time at) {
  auto& list = op_.exchanges_;
  // The frame's third byte gives its length: with 2 there, the frame is complete at 4 + 2 = 6
  // bytes, and the seventh byte sent opens a new exchange.
  if (list.empty() || list.back().complete()) {
    Exchange e;
    e.start = e.end = at;
    const Phase* p = op_.current();
    // The name is copied when the exchange opens, so a frame keeps the phase it began in; between
    // phases it is empty.
    e.phase = p ? p->name : "";
    list.push_back(std::move(e));
  }
  list.back().frame.push_back(byte);
  list.back().end = at;
}

// The bus carries no mark that pairs a reply with its frame, so bytes received belong to the
// latest exchange. Each one moves its end, which makes the exchange's duration run to the last
// byte of the reply.
void Operator::BusTap::received(uint8_t byte, pc::Time at) {
  auto& list = op_.exchanges_;
  if (list.empty()) return;  // noise before the first frame
  list.back().reply.push_back(byte);
  list.back().end = at;
}

void Operator::BusTap::modemLines(bool dtr, bool, pc::Time) {
  // The pulse that brings the bus back into step after a reply that failed.
  if (dtr_ && !dtr && !op_.exchanges_.empty()) op_.exchanges_.back().resync = true;
  // Kept for the next call, as only the change from on to off counts as the pulse; a line that
  // stays off marks nothing further.
  dtr_ = dtr;
}

// Each byte sent is a command of its own, a single letter, so no framing is needed as on the bus.
void Operator::DriveTap::sent(uint8_t byte, pc::Time at) {
  DriveCommand c;
  c.start = c.end = at;
  c.letter = static_cast<char>(byte);
  const Phase* p = op_.current();
  c.phase = p ? p->name : "";
  op_.driveCommands_.push_back(std::move(c));
}

void Operator::DriveTap::received(uint8_t byte, pc::Time at) {
  auto& list = op_.driveCommands_;
  // A carriage return closes the answer. What comes after it, such as a line feed, is dropped
  // until the next command and does not lengthen this one's time.
  if (list.empty() || list.back().answered) return;
  DriveCommand& c = list.back();
  c.end = at;
  if (byte == '\r') {
    c.answered = true;
  } else if (byte != '\n' && c.reply.size() < 200) {
    c.reply.push_back(static_cast<char>(byte));
  }
}

// ---- The operator -----------------------------------------------------------

Operator::Operator(const Plan& plan, const pc::Clock& clock) : clock_(clock) {
  // The script has two kinds of step: single keys, which readKey takes, and typed numbers, which
  // readLineKeys takes. A phase name on a key makes that key the start of the phase.
  auto key = [this](int k, std::string phase = "") { script_.push_back({false, k, "", std::move(phase)}); };
  auto typed = [this](int n) { script_.push_back({true, 0, std::to_string(n), ""}); };
  if (!plan.home) {
    // The debug menu's CD control asks the drive how it stands: nothing moves.
    key('1');
    // These keys must follow the console's menus exactly, as nothing on the screen is checked
    // before a key is given. The phase hangs on the last digit, the one that asks the drive, so
    // the way through the menus is not timed.
    key('5');
    key('3', "drive");
    key(kKeyEsc);
    key(kKeyEsc);
  } else {
    key('2');
    key('1', "home");
    // Each CD is put in and taken out again before the next. Homing and CD 5 give the steps 2, 1,
    // 2, "5", 3, "5", ESC.
    for (int cd : plan.cds) {
      key('2', "insert " + std::to_string(cd));
      typed(cd);
      key('3', "remove " + std::to_string(cd));
      typed(cd);
    }
    key(kKeyEsc);
  }
  phases_.push_back({"scan", clock_.now(), -1, ""});
}

// The console holds plain pointers to this object, so they must be taken back before it goes.
Operator::~Operator() { uninstall(); }

void Operator::install() {
  // Must be read before the next line sets the tap: otherwise before_ would be this object, and
  // wrote would call itself without end.
  before_ = pc::ConTap();
  pc::ConSetTap(this);
  pc::ConSetInput(this);
  installed_ = true;
}

void Operator::uninstall() {
  // Makes a second call harmless, as when the destructor follows an explicit uninstall; without it
  // an old tap could replace one set since.
  if (!installed_) return;
  pc::ConSetInput(nullptr);
  pc::ConSetTap(before_);
  installed_ = false;
}

// A negative end marks a phase as running. Only the last phase can be, so nullptr means that the
// console is between phases.
Phase* Operator::current() {
  if (phases_.empty() || phases_.back().end >= 0) return nullptr;
  return &phases_.back();
}

void Operator::startPhase(const std::string& name) { phases_.push_back({name, clock_.now(), -1, ""}); }

// Does nothing between phases. The outcome given here replaces the interim word seeLine left in
// the phase.
void Operator::endPhase(const std::string& outcome) {
  Phase* p = current();
  if (!p) return;
  p->end = clock_.now();
  p->outcome = outcome;
}

// Looks at the step without taking it. The callers advance next_ themselves once they know the
// step is of the kind asked for.
const Operator::Action* Operator::next() { return next_ < script_.size() ? &script_[next_] : nullptr; }

// Works in a fixed order: answer a warning, close the running phase, then hand out the next
// scripted key. The warning's answer returns early, since its prompt comes in the middle of a
// phase and must neither end it nor use up a step.
int Operator::readKey() {
  // A missing motor's warning asks whether to go on: the check goes on, so
  // that the rest of the machine is seen too.
  if (partial_.find("Weitermachen (j/n)"_cp) != std::string::npos) {
    ++continued_;
    // Cleared so that the next request is not taken for the same question and answered with 'j'
    // again.
    partial_.clear();
    return 'j';
  }
  partial_.clear();
  Phase* p = current();
  if (p && p->name == "scan") {
    // The scan runs from construction without a key of its own, so the first request for a key
    // other than the warning's is the main menu, and the scan is over.
    scanDone_ = true;
    endPhase("ok");
  } else if (p) {
    // The menu is back: the phase's last line says how it went.
    const auto kind = PhaseKind(p->name).first;
    // seeLine has left "reached", "TRUE" or "FALSE" in outcome if the line came. For the drive it
    // is enough that a status line was seen: driveLoaded_ is tested for holding a value, so an
    // empty drive is "ok" too.
    if (kind == "home")
      endPhase(p->outcome == "reached" ? "ok" : "no end line");
    else if (kind == "insert" || kind == "remove")
      endPhase(p->outcome == "TRUE" ? "ok" : p->outcome == "FALSE" ? "refused" : "no result");
    else if (kind == "drive")
      endPhase(driveLoaded_ ? "ok" : "no status");
  }
  const Action* a = next();
  if (!a || a->typed) {
    // Past the plan, or a key where a number was meant: ESC leaves every menu.
    if (a) outOfStep_ = true;
    // Twenty ESCs are given in all, and the next request halts the run, so a dialogue that never
    // ends cannot keep the check going.
    if (++escapes_ > 20) {
      outOfStep_ = true;
      pc::HaltWithMessage("sonaria: --check: the dialogue did not end where the plan does");
    }
    return kKeyEsc;
  }
  ++next_;
  // The phase starts as its key is handed over, after the one before was closed above, so two
  // phases never overlap.
  if (!a->phase.empty()) startPhase(a->phase);
  return a->key;
}

// Hands out the number the plan has ready. If none is due, the halt must end the run: the lines
// below use the step without testing it again.
std::vector<int> Operator::readLineKeys() {
  partial_.clear();
  const Action* a = next();
  if (!a || !a->typed) {
    outOfStep_ = true;
    pc::HaltWithMessage("sonaria: --check: the dialogue asked for a number the plan does not give");
  }
  ++next_;
  // The digits as single keys, then Enter: 12 becomes '1', '2' and a carriage return.
  std::vector<int> keys(a->line.begin(), a->line.end());
  keys.push_back('\r');
  return keys;
}

// Keeps the line with its time and picks out the few that tell how a phase went. Empty lines arise
// between the CR and the LF of one line end and are dropped.
void Operator::seeLine(const std::string& line) {
  if (line.empty()) return;
  if (screen_.size() < kScreenLinesKept) screen_.push_back({clock_.now(), line});
  // Noted before the test for a running phase, so the latest status line counts whenever it comes.
  // Until one is seen the value stays unset, which readKey reports as "no status".
  if (StartsWith(line, "CD eingelegt : "_cp)) driveLoaded_ = line.ends_with("TRUE");
  // The lines that say how a phase ended, kept until the menu is back.
  Phase* p = current();
  if (!p) return;
  if (line == "Startpositionen erreicht"_cp && p->name == "home") p->outcome = "reached";
  // Tied to insert and remove, as a bare TRUE or FALSE elsewhere is no result of theirs. If
  // several come in one phase, the last one stands.
  if ((line == "TRUE" || line == "FALSE") && (StartsWith(p->name, "insert") || StartsWith(p->name, "remove")))
    p->outcome = line;
}

void Operator::wrote(std::string_view cp437) {
  if (before_) before_->wrote(cp437);
  // Lines end in CR LF or LF CR; what follows the last end is a partial line
  // (a prompt) shown before a wait.
  std::string text(cp437);
  // "TRUE\r\nWeiter" gives the line "TRUE", then an empty one between CR and LF, and leaves
  // "Weiter" as the partial line.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      seeLine(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Replaced with each write, not added to: readKey finds a prompt only if it stands in the last
  // write, after its last line end.
  partial_ = text.substr(start);
  // A "Bytes : ..." line that a text follows shows the text alone as its line.
}

// This and the three calls below are only passed on, so that a tap set earlier still gets them
// while the check is installed.
void Operator::keyRead(int key) {
  if (before_) before_->keyRead(key);
}
void Operator::lineRead(std::string_view text, const std::vector<int>& keys) {
  if (before_) before_->lineRead(text, keys);
}
void Operator::beforeWait() {
  if (before_) before_->beforeWait();
}
void Operator::writing() {
  if (before_) before_->writing();
}

// Closes the phase in which the run broke off. "stopped" keeps Judge from reporting it a second
// time, as the reason for the end is a problem already.
void Operator::finish(pc::Time now) {
  if (Phase* p = current()) {
    p->end = now;
    p->outcome = "stopped";
  }
}

// ---- Judgement --------------------------------------------------------------

namespace {

std::string PhaseWords(const std::string& name) {
  const auto [kind, cd] = PhaseKind(name);
  if (kind == "insert") return "inserting CD " + cd;
  if (kind == "remove") return "removing CD " + cd;
  if (kind == "home") return "homing";
  if (kind == "drive") return "the drive's status";
  return "the scan";
}

const Phase* LastPhase(const Operator& op) { return op.phases().empty() ? nullptr : &op.phases().back(); }

}  // namespace

// For a check that never got as far as a run. The remaining fields keep their defaults, and there
// need be no Operator, which the output functions accept as a null pointer.
Result NotStarted(const std::string& why) {
  Result r;
  r.status = Status::Unknown;
  r.problems.push_back(why);
  return r;
}

// Gathers each finding with its severity, then sorts them: the worst sets the status and comes
// first. The end of the run is judged first, then modules, phase times and outcomes, and last the
// lines' own faults.
Result Judge(const Settings& settings, const Operator& op, const RunEnd& end) {
  Result r;
  r.reachable = true;
  r.scanned = op.scanDone();
  std::vector<std::pair<Status, std::string>> found;
  auto problem = [&found](Status s, std::string text) { found.emplace_back(s, std::move(text)); };

  const pc::StopReason& why = end.halt.reason;
  const Phase* last = LastPhase(op);
  const std::string during = last ? PhaseWords(last->name) : "the start";
  // At most one branch speaks for the end of the run, and the time limit goes before any reason
  // the halt gives.
  if (end.timedOut) {
    problem(Status::Critical,
            "no answer within the time limit of " + std::to_string(end.timeoutSeconds) + " s, during " + during);
  } else if (why.cause == pc::StopCause::Signal) {
    // An end from outside the machine is Unknown, not Critical: it says nothing of the machine's
    // state.
    problem(Status::Unknown, "check ended by a signal (" + why.message + ") during " + during);
  } else if (why.cause == pc::StopCause::Line) {
    problem(Status::Unknown, "line lost during " + during + ": " + Utf8(why.message));
  } else if (why.cause == pc::StopCause::Input || op.outOfStep()) {
    // Tested before the halt's code, so that a halt which readKey or readLineKeys called is told
    // as a dialogue that lost the plan, not as a machine that stopped.
    problem(Status::Unknown, "the dialogue went out of step with the plan during " + during);
  } else if (end.halt.code == 255) {
    // The reason's own message is preferred to the halt's. The prefixes below are matched against
    // the unconverted text; only what is printed is turned into UTF-8.
    const std::string text = Utf8(why.message.empty() ? end.halt.message : why.message);
    if (StartsWith(why.message, "Keine Antwort"))
      problem(Status::Critical, "CD drive silent (" + text + ")");
    else if (StartsWith(why.message, "Motorfehler"))
      problem(Status::Critical, "motor failed during " + during + " (" + text + ")");
    else if (!text.empty())
      problem(Status::Critical, "stopped during " + during + ": " + text);
    else
      problem(Status::Critical, "stopped during " + during);
  } else if (end.halt.code != 0) {
    problem(Status::Unknown, "the console ended with code " + std::to_string(end.halt.code));
  }
  if (!end.extraProblem.empty()) problem(Status::Warning, end.extraProblem);

  // The scan's own word on each module.
  if (r.scanned) {
    int present = 0;
    std::string missing;
    for (const ModuleName& m : kModules) {
      // The flags are the scan's result in a global, so they are read only when the scan was
      // finished.
      const bool here = PresenceFlags.*m.flag;
      r.modules.push_back({m.name, AddressOf(m.id), here});
      present += here;
      if (!here) missing += (missing.empty() ? "" : ", ") + std::string(m.name) + " (" + Hex(AddressOf(m.id)) + ")";
    }
    // With 12 of the table's 14 modules present this says "2 modules missing:" and then names each
    // with its address.
    if (present < kModuleCount)
      problem(Status::Critical, std::to_string(kModuleCount - present) + " module" +
                                    (kModuleCount - present == 1 ? "" : "s") + " missing: " + missing);
    r.facts.push_back(std::to_string(present) + " of " + std::to_string(kModuleCount) + " modules");
  }

  // Each missing module costs the scan its time-outs: no slowness of its own.
  bool modulesMissing = false;
  for (const Module& m : r.modules) modulesMissing = modulesMissing || !m.present;
  for (const Phase& p : op.phases()) {
    // A phase still running has no duration, so there is nothing to judge.
    if (p.end < 0) continue;
    const double s = Seconds(p.end - p.start);
    const auto [kind, cd] = PhaseKind(p.name);
    if (p.ok()) {
      const double expected = ExpectedSeconds(p.name);
      // Inserting CD 5 with a margin of 20 % may take 10.46 * 1.2 + 1 = 13.55 s before it counts
      // as slow.
      if (expected > 0 && s > SlowAfter(expected, settings.marginPercent) && !(kind == "scan" && modulesMissing))
        problem(Status::Warning, PhaseWords(p.name) + " took " + Fixed(s) + " s, expected " + Fixed(expected) +
                                     " s (+" + Fixed(settings.marginPercent, 0) + " %)");
      if (kind == "home") r.facts.push_back("homed in " + Fixed(s) + " s");
      if (kind == "insert") r.facts.push_back("CD " + cd + " in " + Fixed(s) + " s");
      if (kind == "remove") r.facts.push_back("out " + Fixed(s) + " s");
      if (kind == "drive") r.facts.push_back(op.driveLoaded().value_or(false) ? "drive holds a CD" : "drive empty");
    } else if (p.outcome == "refused") {
      // Only insert and remove can be refused, so whatever is not an insert is a removal here.
      problem(Status::Critical, kind == "insert" ? "CD " + cd + " not inserted: the drive holds a CD already"
                                                 : "CD " + cd + " not removed: the drive saw no CD");
    } else if (p.outcome != "stopped") {
      problem(Status::Critical, PhaseWords(p.name) + " ended without its result (" + p.outcome + ")");
    }
  }

  // Replies that failed their check, from modules the scan found.
  for (const Exchange& e : op.exchanges()) {
    if (e.faulty()) ++r.faultyReplies;
    if (e.resync) ++r.resyncs;
  }
  // Resyncs during the scan raise no warning, but they stay in r.resyncs and so in the figures.
  int resyncsAfterScan = 0;
  for (const Exchange& e : op.exchanges())
    if (e.resync && e.phase != "scan") ++resyncsAfterScan;
  // One exchange can be both faulty and followed by a resync, so the larger count is used; a sum
  // would count it twice. Three faulty replies and two resyncs give "3 replies".
  if (r.faultyReplies > 0 || resyncsAfterScan > 0)
    problem(Status::Warning, std::to_string(std::max(r.faultyReplies, resyncsAfterScan)) + " repl" +
                                 (std::max(r.faultyReplies, resyncsAfterScan) == 1 ? "y" : "ies") +
                                 " faulty or missing, the bus resynchronised");
  r.lineReturns = op.lineReturns();
  if (r.lineReturns > 0)
    problem(Status::Warning, "a line went away and came back " + std::to_string(r.lineReturns) + " time" +
                                 (r.lineReturns == 1 ? "" : "s"));

  // Stable, so that findings of equal severity stay in the order they were made and the reason for
  // the run's end leads its group.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return static_cast<int>(a.first) > static_cast<int>(b.first); });
  r.status = found.empty() ? Status::Ok : found.front().first;
  // A check cut short says so first; its findings before that stand.
  for (auto& [s, text] : found) r.problems.push_back(std::move(text));
  return r;
}

// ---- Output -----------------------------------------------------------------

namespace {

// The limits are text because an empty one means that there is none; a number could not say that.
struct Figure {
  std::string label;
  double value;
  std::string unit;
  std::string warn, crit, min, max;
};

std::vector<Figure> Figures(const Settings& settings, const Operator* op, const Result& r) {
  std::vector<Figure> f;
  if (r.scanned) {
    int present = 0;
    for (const Module& m : r.modules) present += m.present;
    // In the plugins' notation a range of "14:" is critical when the value falls below 14.
    f.push_back({"modules", static_cast<double>(present), "", "", std::to_string(kModuleCount) + ":", "0",
                 std::to_string(kModuleCount)});
  }
  if (op) {
    for (const Phase& p : op->phases()) {
      if (p.end < 0) continue;
      const auto [kind, cd] = PhaseKind(p.name);
      // "insert 5" becomes cd5_in and "remove 5" cd5_out; the other kinds serve as their own
      // label.
      const std::string label = kind == "insert" ? "cd" + cd + "_in" : kind == "remove" ? "cd" + cd + "_out" : kind;
      const double expected = ExpectedSeconds(p.name);
      f.push_back({label, Seconds(p.end - p.start), "s",
                   expected > 0 ? Fixed(SlowAfter(expected, settings.marginPercent), 2) : "", "", "0", ""});
    }
  }
  f.push_back({"faulty_replies", static_cast<double>(r.faultyReplies), "", "", "", "0", ""});
  f.push_back({"resyncs", static_cast<double>(r.resyncs), "", "", "", "0", ""});
  // Taken from the Result, not added up from the phases, so it is there even when no phase ran.
  f.push_back({"time", r.seconds, "s", "", "", "0", ""});
  return f;
}

// Drops the empty fields at the end only: ";13.55;;0;" becomes ";13.55;;0". Those in the middle
// must stay, as a field is known by its position.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// A backslash, a quote or a line break in a name would otherwise end or split the quoted label
// value.
std::string MetricEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Problems come before facts, so a reader that cuts the line short still shows what is wrong. A
// run in order reads like "SONARIA OK - 14 of 14 modules, drive empty | modules=14;;14:;0;14".
std::string StatusLine(const Settings& settings, const Operator* op, const Result& r) {
  std::string line = std::string("SONARIA ") + StatusName(r.status) + " - ";
  std::vector<std::string> words = r.problems;
  words.insert(words.end(), r.facts.begin(), r.facts.end());
  // With neither problems nor facts, the plan fills the place, so the text is never empty.
  if (words.empty()) words.push_back("plan " + settings.plan.spelling);
  for (size_t i = 0; i < words.size(); ++i) line += (i ? ", " : "") + words[i];
  // The plugins' form keeps '|' for the figures.
  std::replace(line.begin(), line.end(), '|', '/');
  // Added only after the replacement above, which would have turned this bar into a slash too.
  line += " |";
  for (const Figure& f : Figures(settings, op, r)) {
    const int digits = f.unit == "s" ? 2 : 0;
    line += " " + f.label + "=" + Fixed(f.value, digits) + f.unit +
            Trimmed(";" + f.warn + ";" + f.crit + ";" + f.min + ";" + f.max);
  }
  return line;
}

std::string Json(const Settings& settings, const Operator* op, const Result& r) {
  nlohmann::ordered_json j;
  j["plan"] = settings.plan.spelling;
  if (!settings.machine.empty()) j["machine"] = settings.machine;
  j["status"] = StatusName(r.status);
  j["exit_code"] = static_cast<int>(r.status);
  j["line"] = StatusLine(settings, op, r);
  j["problems"] = r.problems;
  j["started"] = r.startedAt;
  j["seconds"] = r.seconds;
  j["reachable"] = r.reachable;
  j["margin_percent"] = settings.marginPercent;
  auto& modules = j["modules"] = nlohmann::ordered_json::array();
  for (const Module& m : r.modules)
    modules.push_back({{"name", m.name}, {"address", Hex(m.address)}, {"present", m.present}});
  auto& phases = j["phases"] = nlohmann::ordered_json::array();
  auto& exchanges = j["exchanges"] = nlohmann::ordered_json::array();
  auto& drive = j["drive"] = nlohmann::ordered_json::array();
  auto& screen = j["screen"] = nlohmann::ordered_json::array();
  if (op) {
    for (const Phase& p : op->phases()) {
      nlohmann::ordered_json o = {{"name", p.name}, {"start", Seconds(p.start)}};
      // null while the phase has no end, so that it is not mistaken for one that took no time.
      o["seconds"] = p.end >= 0 ? nlohmann::ordered_json(Seconds(p.end - p.start)) : nlohmann::ordered_json();
      const double expected = ExpectedSeconds(p.name);
      o["expected"] = expected;
      o["slow_after"] = SlowAfter(expected, settings.marginPercent);
      o["outcome"] = p.outcome.empty() ? "running" : p.outcome;
      phases.push_back(std::move(o));
    }
    for (const Exchange& e : op->exchanges()) {
      // Stays empty for a frame whose address belongs to no known module.
      std::string name;
      if (const BusModule* m = e.frame.empty() ? nullptr : ModuleAtAddress(e.frame[0]))
        name = Utf8(std::string(m->Name));
      exchanges.push_back({{"at", Seconds(e.start)},
                           {"seconds", Seconds(e.end - e.start)},
                           {"phase", e.phase},
                           {"module", name},
                           {"frame", HexBytes(e.frame)},
                           {"reply", HexBytes(e.reply)},
                           {"faulty", e.faulty()},
                           {"silent", e.reply.empty()},
                           {"resync", e.resync}});
    }
    for (const DriveCommand& c : op->driveCommands())
      drive.push_back({{"at", Seconds(c.start)},
                       {"seconds", Seconds(c.end - c.start)},
                       {"phase", c.phase},
                       {"command", std::string(1, c.letter)},
                       {"reply", Utf8(c.reply)},
                       {"answered", c.answered}});
    // The conversion is more than looks: dump throws on text that is not valid UTF-8, which CP437
    // bytes above 7F can be.
    for (const ScreenLine& l : op->screen()) screen.push_back({{"at", Seconds(l.at)}, {"text", Utf8(l.text)}});
  }
  return j.dump(1) + "\n";
}

std::string Metrics(const Settings& settings, const Operator* op, const Result& r) {
  std::ostringstream out;
  const std::string base = settings.machine.empty() ? "" : "machine=\"" + MetricEscape(settings.machine) + "\"";
  // Joins the machine's label with the sample's own: {machine="a",plan="b"}. With neither, the
  // braces are left out as well.
  auto labels = [&base](const std::string& more = "") {
    std::string all = base;
    if (!more.empty()) all += (all.empty() ? "" : ",") + more;
    return all.empty() ? std::string() : "{" + all + "}";
  };
  // Must come once per metric and before its first sample.
  auto head = [&out](const char* name, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n";
  };
  auto num = [](double v) { return Fixed(v, 3); };
  const std::string plan = "plan=\"" + MetricEscape(settings.plan.spelling) + "\"";

  head("sonaria_check_status", "How the last check ended: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.");
  out << "sonaria_check_status" << labels(plan) << ' ' << static_cast<int>(r.status) << '\n';
  head("sonaria_check_reachable", "1 when both lines to the machine could be opened.");
  out << "sonaria_check_reachable" << labels() << ' ' << (r.reachable ? 1 : 0) << '\n';
  head("sonaria_check_duration_seconds", "Wall time of the last check.");
  out << "sonaria_check_duration_seconds" << labels() << ' ' << num(r.seconds) << '\n';
  head("sonaria_check_timestamp_seconds", "When the last check started (Unix time).");
  out << "sonaria_check_timestamp_seconds" << labels() << ' ' << Fixed(r.startedAt, 0) << '\n';
  // Without a finished scan these metrics are absent. Zeros would claim that the modules had been
  // looked for and not found.
  if (r.scanned) {
    int present = 0;
    for (const Module& m : r.modules) present += m.present;
    head("sonaria_check_modules_present", "Modules that answered the start-up scan.");
    out << "sonaria_check_modules_present" << labels() << ' ' << present << '\n';
    head("sonaria_check_modules_expected", "Modules a complete machine has.");
    out << "sonaria_check_modules_expected" << labels() << ' ' << kModuleCount << '\n';
    head("sonaria_check_module_present", "1 when the module answered the start-up scan.");
    for (const Module& m : r.modules)
      out << "sonaria_check_module_present" << labels("module=\"" + m.name + "\",address=\"" + Hex(m.address) + "\"")
          << ' ' << (m.present ? 1 : 0) << '\n';
  }
  // Three loops over the same phases, because the format wants the samples of one metric together
  // under their head.
  if (op && !op->phases().empty()) {
    head("sonaria_check_phase_seconds", "Machine seconds each phase of the check took.");
    for (const Phase& p : op->phases()) {
      if (p.end < 0) continue;
      const auto [kind, cd] = PhaseKind(p.name);
      out << "sonaria_check_phase_seconds"
          << labels("phase=\"" + kind + "\"" + (cd.empty() ? "" : ",cd=\"" + cd + "\"")) << ' '
          << num(Seconds(p.end - p.start)) << '\n';
    }
    head("sonaria_check_phase_expected_seconds", "Machine seconds the phase takes on a machine in order.");
    // Unlike the durations above, this includes a phase without an end; it then shows 0 in the
    // phase_ok metric below.
    for (const Phase& p : op->phases()) {
      const auto [kind, cd] = PhaseKind(p.name);
      out << "sonaria_check_phase_expected_seconds"
          << labels("phase=\"" + kind + "\"" + (cd.empty() ? "" : ",cd=\"" + cd + "\"")) << ' '
          << num(ExpectedSeconds(p.name)) << '\n';
    }
    head("sonaria_check_phase_ok", "1 when the phase ended as it should.");
    for (const Phase& p : op->phases()) {
      const auto [kind, cd] = PhaseKind(p.name);
      out << "sonaria_check_phase_ok" << labels("phase=\"" + kind + "\"" + (cd.empty() ? "" : ",cd=\"" + cd + "\""))
          << ' ' << (p.ok() ? 1 : 0) << '\n';
    }
  }
  head("sonaria_check_faulty_replies", "Module replies in the last check that failed their check.");
  out << "sonaria_check_faulty_replies" << labels() << ' ' << r.faultyReplies << '\n';
  head("sonaria_check_bus_resyncs", "Times the bus was brought back into step in the last check.");
  out << "sonaria_check_bus_resyncs" << labels() << ' ' << r.resyncs << '\n';
  return out.str();
}

// Writes a temporary file beside the target and renames it over it, so a reader sees the old
// content or the new, never a part. It must lie in the same directory, as rename does not cross
// file systems. On failure the temporary file is removed and the target is left as it was.
bool WriteAtomically(const std::string& path, const std::string& text, std::string& error) {
  const size_t slash = path.rfind('/');
  // A file directly under the root gives an empty directory, and the slash added below makes that
  // right: "/x" leads to "/.x.XXXXXX".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  // Puts the chosen name into tmp itself. The file is created readable by its owner alone, hence
  // the change of mode below.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Read by a collector running as another user.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what is done.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so a full disk is assumed for the message.
      error = path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close is checked as well, since some file systems report a failed write only there. The rename
  // comes last, so an incomplete file never takes the target's name.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    // Read before unlink, which may change errno.
    error = path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Writes the files first and prints the line last, so that the line and the exit code can still
// tell of a file that failed. It changes the Result for that, and so comes after everything else
// that reads it.
int Report(const Settings& settings, const Operator* op, Result& r) {
  std::string error;
  // Each file's path with the function that makes its text. A path that is not set is skipped, and
  // both are tried even if the first fails.
  const std::pair<const std::optional<std::string>*, std::string (*)(const Settings&, const Operator*, const Result&)>
      files[] = {{&settings.json, &Json}, {&settings.metrics, &Metrics}};
  std::vector<std::string> failed;
  for (const auto& [path, make] : files)
    if (*path && !WriteAtomically(**path, make(settings, op, r), error)) failed.push_back(error);
  // A result that could not be written is not one the monitoring sees.
  if (!failed.empty()) {
    // Put in front, ahead of what the check found, as the line shows the problems in this order.
    for (const std::string& f : failed) r.problems.insert(r.problems.begin(), "cannot write " + f);
    r.status = Status::Unknown;
  }
  std::printf("%s\n", StatusLine(settings, op, r).c_str());
  std::fflush(stdout);
  return static_cast<int>(r.status);
}

}  // namespace check
