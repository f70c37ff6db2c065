// sonaria --check on the built-in machine in fast time: each plan's line and
// exit code, each fault of the simulated machine judged as the monitoring
// plugins would have it, and the files beside the line.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "sonaria/check.h"
#include "support/program.h"
#include "support/temp_file.h"

using testing_support::RunSonaria;
using testing_support::TempFile;

namespace {

// One row of the table: the arguments, the expected exit code and the start of the result line.
// The status word and the code go together in the table: OK is 0, WARNING 1, CRITICAL 2 and
// UNKNOWN 3, so a new row has to keep both in step.
struct Case {
  std::vector<std::string> args;
  int exit;
  std::string line;  // the start of the line, up to what matters
};

TEST(Check, EachPlanAndEachFaultGivesItsLineAndExitCode) {
  // Rows differ in how far they pin the line. Some stop at the bar before the performance data,
  // others break off in mid-phrase, so that later figures may change freely. The two rows with
  // A5=late:01 show the margin at work: the same fault gives 4.3 s against an expected 3.0 s,
  // which is a WARNING with margin 0 and OK with margin 2000.
  const Case cases[] = {
      {{"--check", "scan"}, 0, "SONARIA OK - 14 of 14 modules, drive empty | modules=14;;14:;0;14 scan=1.26s;"},
      {{"--check", "home"}, 0, "SONARIA OK - 14 of 14 modules, homed in 0.3 s | "},
      {{"--check", "cds=5"}, 0, "SONARIA OK - 14 of 14 modules, homed in 0.3 s, CD 5 in 10.1 s, out 10.3 s | "},
      {{"--check", "full"}, 0, "SONARIA OK - 14 of 14 modules, homed in 0.3 s, CD 1 in 9.9 s, out 9.8 s, CD 2 in"},
      {{"--check", "scan", "--loaded", "3"}, 0, "SONARIA OK - 14 of 14 modules, drive holds a CD |"},
      // CRITICAL: a module missing, a motor that fails, the drive silent, an insert refused.
      {{"--check", "scan", "--absent", "C2"}, 2, "SONARIA CRITICAL - 1 module missing: mixer_red (C2), 13 of 14"},
      {{"--check", "home", "--absent", "A0"},
       2,
       "SONARIA CRITICAL - motor failed during homing (Motorfehler Teller), 1 module missing: plate (A0),"},
      {{"--check", "scan", "--drive-silent"},
       2,
       "SONARIA CRITICAL - CD drive silent (Keine Antwort Statusabfrage), 14 of 14 modules |"},
      {{"--check", "cds=2", "--drive-silent"}, 2, "SONARIA CRITICAL - CD drive silent (Keine Antwort schliessen),"},
      {{"--check", "cds=5", "--loaded", "5"},
       2,
       "SONARIA CRITICAL - CD 5 not inserted: the drive holds a CD already, 14 of 14 modules, homed in 0.3 s, out"},
      {{"--check", "scan", "--absent", "A0,A1,A2,A3,A5,C0,C1,C2,C3,C4,C5,B0,D0,90"},
       2,
       "SONARIA CRITICAL - stopped during the scan: Keine Hardware gefunden ! |"},
      // WARNING: a reply that came back faulty, a step slower than its margin.
      {{"--check", "home", "--fault", "C0=echo:01"},
       1,
       "SONARIA WARNING - 1 reply faulty or missing, the bus resynchronised, 14 of 14 modules, homed in 1.3 s |"},
      {{"--check", "home", "--fault", "A5=late:01", "--check-margin", "0"},
       1,
       "SONARIA WARNING - homing took 4.3 s, expected 3.0 s (+0 %), 14 of 14 modules, homed in 4.3 s | "},
      {{"--check", "home", "--fault", "A5=late:01", "--check-margin", "2000"}, 0, "SONARIA OK - 14 of 14 modules"},
      // UNKNOWN: no check at all.
      {{"--check", "cds=13"}, 3, "SONARIA UNKNOWN - --check cds=LIST: '13' is outside the CDs 1..12"},
      {{"--check", "scan", "--check-margin", "x"}, 3, "SONARIA UNKNOWN - --check-margin needs a percentage"},
      {{"--check", "scan", "--com1", "/dev/null/none"}, 3, "SONARIA UNKNOWN - machine unreachable: cannot open COM1"},
  };
  for (const Case& c : cases) {
    // The table is const, so the row's arguments are copied before --fast may be put in front of
    // them.
    std::vector<std::string> args = c.args;
    // The fast clock alone needs the built-in machine on both lines.
    if (std::find(args.begin(), args.end(), "--com1") == args.end()) args.insert(args.begin(), "--fast");
    const auto r = RunSonaria(args, "");
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
    // rfind with position 0 can only match at the very start, so this is a starts-with test: 0 on
    // a match, npos otherwise.
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    // One line on stdout, nothing of the screen.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // Standard error is pinned only for OK runs, where it must stay empty. For the other codes it
    // is merely printed when the exit code differs.
    if (c.exit == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// Names in `dir` without the two dot entries. They are sorted because readdir promises no order,
// which lets a caller compare the whole list. A directory that cannot be opened gives an empty
// list, just like an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A directory that lives as long as the object. mkdtemp writes the final name over the X's, so the
// template has to be a writable array. Clean-up handles plain files only: a subdirectory would
// survive unlink and keep rmdir from removing the directory.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/sonaria-check-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    for (const auto& e : Entries(path)) unlink((path + "/" + e).c_str());
    rmdir(path.c_str());
  }
  std::string path;
};

// Two runs share one metrics path: the first, a clean scan, leaves the older file, and the second
// replaces it with a CRITICAL result. The checks below concern the second run, so a value left
// over from the first would show up as a wrong status or plan.
TEST(Check, JsonAndMetricsAreWrittenWholeAndSayWhatTheLineSays) {
  TempDir dir;
  const std::string json = dir.path + "/m.json", prom = dir.path + "/m.prom", screen = dir.path + "/screen";
  // Over an older file, as a timer's second run finds it.
  ASSERT_EQ(RunSonaria({"--fast", "--check", "scan", "--check-metrics", prom}, "").exitCode, 0);
  // The quotes in the machine name are there to exercise label escaping, and the absent C4 gives
  // every output a fault to report.
  const auto r = RunSonaria({"--fast", "--check", "cds=5", "--absent", "C4", "--check-json", json, "--check-metrics",
                             prom, "--check-machine", "venue \"7\"", "--check-screen", screen},
                            "");
  ASSERT_EQ(r.exitCode, 2) << r.out;
  EXPECT_EQ(Entries(dir.path), (std::vector<std::string>{"m.json", "m.prom", "screen"})) << "no temporary file left";
  struct stat st {};
  ASSERT_EQ(stat(prom.c_str(), &st), 0);
  // Masking with 0777 leaves the permission bits alone: the owner may write, everybody may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the textfile collector reads it as another user";

  TempFile reader;
  std::ifstream jf(json);
  const auto j = nlohmann::json::parse(jf);
  EXPECT_EQ(j["status"], "CRITICAL");
  // The line is stored in the JSON without its newline, which standard output has.
  EXPECT_EQ(j["line"].get<std::string>() + "\n", r.out);
  std::vector<std::string> phases;
  for (const auto& p : j["phases"])
    phases.push_back(p["name"].get<std::string>() + ":" + p["outcome"].get<std::string>());
  // All phases end ok although the status is CRITICAL: a missing module weighs on the verdict
  // without failing a phase.
  EXPECT_EQ(phases, (std::vector<std::string>{"scan:ok", "home:ok", "insert 5:ok", "remove 5:ok"}));
  // The absent module must account for exactly one silent exchange, the frame C4 04 00 02. A
  // second silence, or one from another address, fails the test.
  int silent = 0, frames = 0;
  for (const auto& e : j["exchanges"]) {
    ++frames;
    if (e["silent"].get<bool>()) {
      ++silent;
      EXPECT_EQ(e["frame"], "C4 04 00 02");
    }
  }
  EXPECT_EQ(silent, 1);
  EXPECT_GT(frames, 60);
  // The insert's first two drive commands: close the tray, ask how it stands.
  EXPECT_EQ(j["drive"][0]["command"], "C");
  EXPECT_EQ(j["drive"][1]["command"], "S");
  EXPECT_EQ(j["drive"][1]["phase"], "insert 5");

  std::ifstream pf(prom);
  std::string text((std::istreambuf_iterator<char>(pf)), std::istreambuf_iterator<char>());
  // Every sample line in the exposition format, every metric with its HELP and TYPE.
  const std::regex sample(R"(^[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)+\})? -?[0-9.]+$)");
  std::istringstream lines(text);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    // The HELP and TYPE lines start with a hash and a space. They are not samples and would fail
    // the pattern.
    if (line.rfind("# ", 0) == 0) continue;
    ++samples;
    // The pattern takes a backslash together with the character after it, so an escaped quote does
    // not end a label value. An exponent or NaN as the value would not match.
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
    // A name ends at its brace, or at the space before the value when the sample has no labels.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_NE(text.find("# TYPE " + name + " gauge\n"), std::string::npos) << name;
  }
  EXPECT_GT(samples, 20);
  // In the file the label reads venue \"7\", with one backslash before each quote. The value 2
  // equals the run's exit code.
  EXPECT_NE(text.find("sonaria_check_status{machine=\"venue \\\"7\\\"\",plan=\"cds=5\"} 2\n"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("sonaria_check_module_present{machine=\"venue \\\"7\\\"\",module=\"mixer_yellow\",address=\"C4\"} 0\n"),
      std::string::npos);
  EXPECT_NE(text.find("sonaria_check_phase_ok{machine=\"venue \\\"7\\\"\",phase=\"insert\",cd=\"5\"} 1\n"),
            std::string::npos);

  std::ifstream sf(screen);
  std::string shown((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
  EXPECT_NE(shown.find("Startpositionen erreicht"), std::string::npos) << "the screen goes where it is asked to";
}

// The scan itself finds nothing wrong, yet the failed write decides the exit code. The reason
// comes first in the line and the module count still follows it.
TEST(Check, AResultThatCannotBeWrittenIsUnknown) {
  const auto r = RunSonaria({"--fast", "--check", "scan", "--check-metrics", "/nonexistent-dir/m.prom"}, "");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out.rfind("SONARIA UNKNOWN - cannot write /nonexistent-dir/m.prom: No such file or directory, 14 of", 0),
            0u)
      << r.out;
}

TEST(Check, TheTraceOfACheckIsItsEvidenceAndPlaysAgain) {
  TempFile trace;
  const auto r = RunSonaria({"--fast", "--check", "cds=3", "--trace", trace.path(), "--trace-overwrite"}, "");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string text = trace.read();
  EXPECT_NE(text.find("Startpositionen erreicht"), std::string::npos);
  // Standard input was empty, so these key events can only come from the check itself.
  EXPECT_NE(text.find("\"ev\":\"key\""), std::string::npos) << "the scripted operator's keys are in it";
  // The replay is given the trace and nothing else, neither the plan nor --fast.
  const auto replay = RunSonaria({"--replay", trace.path()}, "");
  EXPECT_EQ(replay.exitCode, 0) << replay.err;
}

TEST(CheckPlan, Spellings) {
  // For a refused spelling `home` and `cds` are mere fillers: the loop goes on to the next row
  // before comparing them.
  struct P {
    const char* text;
    bool ok;
    bool home;
    std::vector<int> cds;
  };
  // Ranges include both ends, so 1,3-5,12 becomes 1, 3, 4, 5, 12. Each accepted plan except scan
  // includes homing, also when only CDs are named. Refused are an empty list or item, a CD outside
  // 1..12, a falling range, a sign and a capital letter.
  const P plans[] = {
      {"scan", true, false, {}},
      {"home", true, true, {}},
      {"cds=5", true, true, {5}},
      {"cds=1,3-5,12", true, true, {1, 3, 4, 5, 12}},
      {"full", true, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"cds=", false, false, {}},
      {"cds=0", false, false, {}},
      {"cds=13", false, false, {}},
      {"cds=5,", false, false, {}},
      {"cds=5-3", false, false, {}},
      {"cds=a", false, false, {}},
      {"cds=5--6", false, false, {}},
      {"Scan", false, false, {}},
      {"cds=+5", false, false, {}},
      {"", false, false, {}},
  };
  for (const P& p : plans) {
    std::string error;
    const auto plan = check::ParsePlan(p.text, error);
    EXPECT_EQ(plan.has_value(), p.ok) << p.text;
    if (!plan) {
      // A refusal has to come with a reason, and the empty optional must not be dereferenced
      // below.
      EXPECT_NE(error, "") << p.text;
      continue;
    }
    EXPECT_EQ(plan->home, p.home) << p.text;
    EXPECT_EQ(plan->cds, p.cds) << p.text;
  }
}

}  // namespace
