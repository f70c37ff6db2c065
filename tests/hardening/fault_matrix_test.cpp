// Every fault the simulated machine can show, driven through the whole
// program in fast mode: start-up, the menus that reach each module, and the
// automatic sequences. Whatever goes wrong, the program must end by itself
// with 0 or 255, write valid UTF-8, release both ports, and leave every CD
// somewhere: in a slot, in the gripper, in the drive or recorded as dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/program.h"

namespace {

using testing_support::RunResult;
using testing_support::RunSonaria;

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const int extra = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
    if (extra < 0 || s.size() - i <= static_cast<size_t>(extra)) return false;
    uint32_t cp = b & (0x7F >> (extra + 1));
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// ---- The machine state ---------------------------------------------------------

// The values of a flat field: "key":[1,null,3] or "key":5 / null.
std::vector<std::optional<int>> Values(const std::string& json, const std::string& key, bool& found) {
  std::vector<std::optional<int>> values;
  const size_t at = json.find("\"" + key + "\":");
  found = at != std::string::npos;
  if (!found) return values;
  size_t i = at + key.size() + 3;
  const bool list = json[i] == '[';
  if (list) ++i;
  for (;;) {
    if (json.compare(i, 4, "null") == 0) {
      values.push_back(std::nullopt);
      i += 4;
    } else if (i < json.size() && json[i] >= '0' && json[i] <= '9') {
      int v = 0;
      while (i < json.size() && json[i] >= '0' && json[i] <= '9') v = v * 10 + (json[i++] - '0');
      values.push_back(v);
    }
    if (!list || i >= json.size() || json[i] != ',') break;
    ++i;
  }
  return values;
}

// Where every CD is; empty when each of the twelve is in exactly one place.
std::string CdProblems(const std::string& json) {
  std::map<int, std::vector<std::string>> places;
  for (const char* key : {"slots", "gripper", "disc", "dropped"}) {
    bool found = false;
    const auto values = Values(json, key, found);
    if (!found) return std::string("no \"") + key + "\" in the state";
    for (size_t k = 0; k < values.size(); ++k)
      if (values[k])
        places[*values[k]].push_back(std::string(key) + (values.size() > 1 ? "[" + std::to_string(k) + "]" : ""));
  }
  std::string problems;
  for (int cd = 1; cd <= 12; ++cd) {
    const auto& p = places[cd];
    if (p.size() == 1) continue;
    problems += "CD " + std::to_string(cd) + (p.empty() ? " is nowhere" : " is in");
    for (const auto& where : p) problems += " " + where;
    problems += "; ";
  }
  for (const auto& [cd, p] : places)
    if (cd < 1 || cd > 12) problems += "unknown CD " + std::to_string(cd) + "; ";
  return problems;
}

// ---- What the operator types --------------------------------------------------

const std::string kEsc = "\x1b";
// Enough for every motor warning of the scan; the main menu ignores the rest.
const std::string kGoOn = "jjjjj";

struct Module {
  uint8_t address;
  const char* found;  // the scan's line when it answered (UTF-8)
  char key;           // its entry in the motor or lamp menu; 0 for the others
};

const Module kModules[] = {
    {0xA5, "Heber gefunden", '1'},
    {0xA2, "Schwenker gefunden", '2'},
    {0xA0, "Teller gefunden", '3'},
    {0xA3, "Dreher gefunden", '4'},
    {0xA1, "Greifer gefunden", '5'},
    {0xC1, "Lampe oben rechts gefunden", '1'},
    {0xC0, "Lampe oben links gefunden", '2'},
    {0xC2, "Mischerlampe rot gefunden", '3'},
    {0xC3, "Mischerlampe grün gefunden", '4'},
    {0xC5, "Mischerlampe blau gefunden", '5'},
    {0xC4, "Mischerlampe gelb gefunden", '6'},
    {0xB0, "Hauptdisplay gefunden", 0},
    {0xD0, "Keyboard gefunden", 0},
    {0x90, "IO gefunden", 0},
};

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

bool Found(const std::string& startup, const Module& m) { return startup.find(m.found) != std::string::npos; }

// Every screen of the debug menu whose module answered the scan, each entry
// once, and the CD control; then ESC back out, which ends the program.
std::string DebugTour(const std::string& startup) {
  std::string motors, lamps;
  for (const Module& m : kModules) {
    if (!m.key || !Found(startup, m)) continue;
    if (m.address < 0xB0)
      motors += std::string(1, m.key) + "1" + "2120\r" + "360\r" + kEsc;
    else
      lamps += std::string(1, m.key) + "1100\r" + "20 255 10\r" + "350 5\r" + kEsc;
  }
  auto found = [&](uint8_t address) {
    for (const Module& m : kModules)
      if (m.address == address) return Found(startup, m);
    return false;
  };
  std::string s = kGoOn + "1";
  if (!motors.empty()) s += "1" + motors + kEsc;
  if (!lamps.empty()) s += "2" + lamps + kEsc;
  if (found(0xB0))
    s += "3"
         "1"
         "2"
         "30\rHallo Welt\r"
         "40 12\r"
         "51\r5\rText\r"
         "6"
         "70\r1\r1\r"
         "82\r3\r" +
         kEsc;
  if (found(0x90))
    s += "4"
         "11\r"
         "2" +
         kEsc +
         "7"
         "2" +
         kEsc;
  if (found(0xD0))
    s += "6"
         "12\r"
         "2"
         "31\r"
         "4"
         "30\r" +
         kEsc;
  s += "5"
       "3"
       "1"
       "2"
       "4"
       "8"
       "9"
       "6"
       "7"
       "5" +
       kEsc;
  return s + kEsc;
}

// The higher-level menu: start positions, then a CD out of its slot into the
// drive and back (or, with CD 7 in the drive at start, back first).
std::string Sequences(bool loaded) {
  return kGoOn + "2" + "1" +
         (loaded ? "37\r"
                   "25\r"
                 : "23\r"
                   "33\r") +
         kEsc;
}

// A CD into the drive straight away, from wherever the motors stand.
std::string InsertAtOnce() { return kGoOn + "2" + "29\r" + kEsc; }

// ---- The matrix ----------------------------------------------------------------

struct Case {
  std::string name;
  std::vector<std::string> args;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Hex(uint8_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

std::vector<Case> AllCases() {
  std::vector<Case> cases = {{"healthy", {}}, {"drive_silent", {"--drive-silent"}}};
  for (const Module& m : kModules) {
    for (const char* kind : {"echo", "address", "extra", "late", "lowercase"})
      cases.push_back({Hex(m.address) + "_" + kind, {"--fault", Hex(m.address) + "=" + kind}});
    cases.push_back({Hex(m.address) + "_absent", {"--absent", Hex(m.address)}});
  }
  // Faults limited to one command code: only the probe, only the key read,
  // only one motor command, some of which first fail with a CD in the gripper.
  for (std::string f : {"A0=echo:04", "D0=echo:01", "B0=extra:03", "C0=address:04", "A1=late:01", "A5=extra:01",
                        "A5=echo:01", "A5=echo:02", "A2=echo:02", "A1=extra:02"}) {
    std::string name = f;
    for (char& c : name)
      if (c == '=' || c == ':') c = '_';
    cases.push_back({name, {"--fault", f}});
  }
  return cases;
}

class FaultMatrix : public ::testing::TestWithParam<Case> {
 protected:
  struct Scenario {
    std::string name;
    std::vector<std::string> extraArgs;
    std::string input;
  };

  RunResult Start(const Scenario& s) const {
    std::vector<std::string> args = {"--fast", "--sim-state"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.insert(args.end(), s.extraArgs.begin(), s.extraArgs.end());
    testing_support::RunOptions options;
    options.deadlineMs = 120000;
    return RunSonaria(args, s.input, options);
  }

  static void Check(const Scenario& s, const RunResult& r) {
    SCOPED_TRACE("scenario " + s.name);
    ASSERT_FALSE(r.hung) << "did not end by itself\n" << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 255) << "exit code " << r.exitCode << "\n" << r.err;
    // It ended its own way, through ESC or a stop that says so, not because
    // the script ran out in a menu it did not expect.
    EXPECT_EQ(r.err.find("end of input"), std::string::npos)
        << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    if (r.exitCode == 255) {
      EXPECT_NE(r.out.find("Programm abgebrochen mit Fehlercode 255"), std::string::npos);
    }
    EXPECT_TRUE(ValidUtf8(r.out));
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    const std::string state = r.state();
    ASSERT_FALSE(state.empty()) << "no machine state\n" << r.err;
    // The exit hooks ran: both ports' vectors are back and their IRQs masked.
    const std::string released = "\"ports\":{\"com1\":\"released\",\"com2\":\"released\"}";
    const size_t ports = state.find("\"ports\":");
    if (ports == std::string::npos)
      ADD_FAILURE() << "the state does not tell whether the ports were released\n" << state;
    else
      EXPECT_EQ(state.substr(ports, released.size()), released);
    EXPECT_EQ(CdProblems(state), "") << state;
  }
};

TEST_P(FaultMatrix, EndsCleanlyWithEveryCdAccountedFor) {
  // The start-up alone tells which modules the menus will offer.
  const Scenario startup{"start-up", {}, kGoOn + kEsc};
  const RunResult first = Start(startup);
  Check(startup, first);

  std::vector<Scenario> more = {
      {"debug menus", {}, DebugTour(first.out)},
      {"sequences", {}, Sequences(false)},
      {"sequences, CD 7 loaded", {"--loaded", "7"}, Sequences(true)},
      {"insert at once", {}, InsertAtOnce()},
  };
  if (first.out.find("Weitermachen") != std::string::npos) more.push_back({"stop at the warning", {}, "n"});

  std::vector<std::future<RunResult>> runs;
  runs.reserve(more.size());
  for (const Scenario& s : more) runs.push_back(std::async(std::launch::async, [this, &s] { return Start(s); }));
  for (size_t k = 0; k < more.size(); ++k) {
    const RunResult r = runs[k].get();
    Check(more[k], r);
    if (more[k].name == "stop at the warning") {
      EXPECT_EQ(r.exitCode, 255);
    }
    // Without faults every scenario runs to its end and leaves through ESC.
    if (GetParam().name == "healthy") {
      EXPECT_EQ(r.exitCode, 0) << more[k].name;
      if (more[k].name.rfind("sequences", 0) == 0) {
        // Both CD functions succeeded, and the CD they moved last is where it belongs.
        EXPECT_EQ(Count(r.out, "TRUE\r\n"), 2u) << r.out;
        const bool loaded = !more[k].extraArgs.empty();
        EXPECT_NE(r.state().find(loaded ? "\"disc\":5," : "\"disc\":null,"), std::string::npos) << r.err;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(AllCases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
