// Whole sessions traced in fast mode and run again from their trace: the
// same console bytes and exit code, and at a difference exit code 3 with
// the record named.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/temp_file.h"

using testing_support::RunResult;
using testing_support::RunSonaria;
using testing_support::TempFile;

namespace {

// A std::string and not a char pointer, so that the joined literals in front of it can be added
// with +.
const std::string kEsc = "\x1b";

// One finished run and the trace it left, kept apart from the file so that a test can edit a copy
// of the lines and replay that.
struct Traced {
  RunResult run;
  std::vector<std::string> lines;  // the trace, line by line
};

// The trace goes to a temporary file without --trace-overwrite: only a file that already holds
// bytes is refused for that. The caller's options come first, the trace options after them.
Traced RunTraced(std::vector<std::string> args, const std::string& input) {
  TempFile file;
  args.insert(args.end(), {"--fast", "--trace", file.path()});
  Traced t{RunSonaria(args, input), {}};
  // Read only after the program has ended, when the end record is in the file too.
  t.lines = file.lines();
  return t;
}

// Each line gets its line end back, but `tail` is added as it is, so a caller can leave a last
// line without one. The program's input is empty: keys and typed lines have to come from the
// trace.
RunResult Replay(const std::vector<std::string>& lines, const std::string& tail = "",
                 std::vector<std::string> options = {}) {
  TempFile file;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  file.write(text + tail);
  // Put in front, so that the file name directly follows --replay and the caller's options come
  // after the pair.
  options.insert(options.begin(), {"--replay", file.path()});
  return RunSonaria(options, "");
}

// The number (from 1) of the first trace line for which `pick` holds, 0 if none.
size_t Find(const std::vector<std::string>& lines, const std::function<bool(const nlohmann::json&)>& pick,
            size_t from = 0) {
  // `from` counts from 0 but the result counts from 1, so an earlier result passed as `from`
  // starts on the line after the one found: a frame at index 6 gives 7, and the search for its
  // reply begins at index 7. Each line passed over has to be JSON, as parse throws otherwise.
  for (size_t i = from; i < lines.size(); ++i)
    if (pick(nlohmann::json::parse(lines[i]))) return i + 1;
  // No line has the number 0. Callers index with n - 1, which would wrap around for 0, so they
  // assert on the result first.
  return 0;
}

// A field that is absent reads as "" and does not match. One that is there but is no string makes
// value() throw, so `key` is for string fields such as "name". `key` and `value` are given
// together or not at all.
bool Is(const nlohmann::json& j, const char* ev, const char* key = nullptr, const char* value = nullptr) {
  return j.value("ev", "") == ev && (!key || j.value(key, "") == value);
}

// One run from start to exit. `input` mixes single keys, which the menus take at once, with lines
// that end in \n; the literals in the table are split where one prompt's input ends and the next
// begins.
struct Session {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  int exitCode;
};

// The sessions range from a plain exit to module faults and fatal stops, so replay has to
// reproduce exit code 255 as faithfully as 0. A difference would show as 3.
TEST(Replay, SessionsRunAgainWithTheSameConsoleBytesAndExitCode) {
  const Session sessions[] = {
      {"escape at the main menu", {}, kEsc, 0},
      {"insert and remove CD 5",
       {},
       "22"
       "5\n"
       "3"
       "5\n" +
           kEsc,
       0},
      {"a lamp, a display text typed with a correction",
       {},
       "12"
       "1"
       "1"
       "50\n" +
           kEsc + kEsc +
           "33"
           "0\n"
           "Grüx\x7fü\n" +
           kEsc + kEsc + kEsc,
       0},
      {"an absent motor, acknowledged", {"--absent", "A2"}, "j" + kEsc, 0},
      {"a ninth byte", {"--fault", "A0=extra"}, "j" + kEsc, 0},
      {"a late module and a wrong echo", {"--fault", "C0=late,D0=echo"}, kEsc, 0},
      {"the drive falls silent: a fatal stop",
       {"--drive-silent"},
       "22"
       "5\n",
       255},
      {"the end of input", {}, "1", 255},
  };
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.what);
    const Traced traced = RunTraced(s.args, s.input);
    // Without the expected session there is nothing worth comparing, so a wrong first run ends the
    // test here.
    ASSERT_EQ(traced.run.exitCode, s.exitCode) << traced.run.err;
    // The session's own options are not passed again. Faults and absent modules are already in the
    // trace as the replies that came or did not come, and --replay refuses --absent.
    const RunResult again = Replay(traced.lines);
    EXPECT_EQ(again.exitCode, s.exitCode) << again.err;
    EXPECT_EQ(again.out, traced.run.out);
    EXPECT_EQ(again.err.find("differs"), std::string::npos) << again.err;
  }
}

// The tests of this suite share one traced session, the insertion of CD 5, and each breaks its own
// copy of the lines in one way to see what the replay reports.
class ReplayDifference : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test, so the program is traced a single time however many
  // tests use the result.
  static void SetUpTestSuite() {
    insert_ = new Traced(RunTraced({}, "22"
                                       "5\n" +
                                           kEsc));
  }
  static void TearDownTestSuite() { delete insert_; }
  // Const, so a test has to copy the lines before editing them and cannot change what the next
  // test sees.
  static const std::vector<std::string>& lines() { return insert_->lines; }
  static Traced* insert_;
};
// Null until SetUpTestSuite has run; lines() may be used only from then until TearDownTestSuite.
Traced* ReplayDifference::insert_ = nullptr;

// The trace is edited, not the program, so the program still sends the original step count and the
// message must show the edited value as the trace's and the original as the program's.
TEST_F(ReplayDifference, AFrameTheProgramDoesNotSendStopsThereWithBothValues) {
  std::vector<std::string> edited = lines();
  const size_t n = Find(edited, [](const auto& j) { return Is(j, "frame", "name", "MotorForward"); });
  ASSERT_GT(n, 0u);
  auto j = nlohmann::json::parse(edited[n - 1]);
  const std::string hex = j["hex"];  // A0 02 02 04 6F 02: 1135 steps
  // Two hex digits a byte: characters 8 and 9 are the fifth byte, the low half of the step count.
  // A00202046F02 becomes A00202047002, 1136 steps for 1135.
  j["hex"] = hex.substr(0, 8) + "70" + hex.substr(10);
  edited[n - 1] = j.dump();
  const RunResult r = Replay(edited);
  // Exit code 3 is kept for a difference. Find counts lines from 1, as the message counts records,
  // so n can be used in it unchanged.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("replay: record " + std::to_string(n) +
                       " differs: the trace has COM1 frame A0 02 02 04 70 02 "
                       "(MotorForward to Teller), the program sent A0 02 02 04 6F"),
            std::string::npos)
      << r.err;
}

TEST_F(ReplayDifference, AnEditedReplyByteStopsWhereTheProgramGoesAnotherWay) {
  std::vector<std::string> edited = lines();
  // The reply is looked for from the frame on, so it is the one that answers MotorReference and
  // not an earlier module's.
  const size_t frame = Find(edited, [](const auto& j) { return Is(j, "frame", "name", "MotorReference"); });
  const size_t reply = Find(
      edited, [](const auto& j) { return Is(j, "reply"); }, frame);
  ASSERT_GT(frame, 0u);
  auto j = nlohmann::json::parse(edited[reply - 1]);
  std::string hex = j["hex"];
  // Index 11 is the low digit of the sixth byte: 31 becomes 32, so the console prints that byte as
  // 50 where the trace has 49.
  hex[11] = '2';  // status digit "1" becomes "2": a wrong command echo
  j["hex"] = hex;
  edited[reply - 1] = j.dump();
  // What the program shows of the reply differs first.
  const RunResult r = Replay(edited);
  EXPECT_EQ(r.exitCode, 3);
  // The first screen record after the reply still matches; the one on the line below it shows the
  // reply's bytes and is the first to differ, hence shown + 1 in the message.
  const size_t shown = Find(
      edited, [](const auto& k) { return Is(k, "screen"); }, reply);
  // The trace's line is quoted whole, but the program's stops after the bytes: it never gets to
  // print that the reference position was found.
  EXPECT_NE(r.err.find("replay: record " + std::to_string(shown + 1) +
                       " differs: the trace has screen \"Bytes : 65 "
                       "48 77 79 48 49 48 48 Referenzposition Teller gefunden\\r\\n\", the program wrote \"Bytes : "
                       "65 48 77 79 48 50 48 48 \"; the last the machine sent was record " +
                       std::to_string(reply)),
            std::string::npos)
      << r.err;
  // On the wire alone: the program resynchronises where the trace goes on with the next frame.
  const RunResult wire = Replay(edited, "", {"--replay-wire-only"});
  EXPECT_EQ(wire.exitCode, 3);
  // With screen records left out of the comparison, the changed reply goes unnoticed until the
  // program has to act on the line, which in the trace is the next frame.
  const size_t next = Find(
      edited, [](const auto& k) { return Is(k, "frame"); }, reply);
  EXPECT_NE(wire.err.find("replay: record " + std::to_string(next) + " differs: the trace has COM1 frame"),
            std::string::npos)
      << wire.err;
  // The program lowers DTR in place of sending that frame. The message also names the reply as the
  // last thing the machine sent, which leads to the edited record.
  EXPECT_NE(wire.err.find("the program set COM1 DTR low, RTS high; the last the machine sent was record " +
                          std::to_string(reply) + ", COM1 reply"),
            std::string::npos)
      << wire.err;
}

// A reply's status digit edited so that only what the console prints
// differs: caught at the screen record, and not at all on the wire alone,
// nor in a trace without screen records (as written before there were any).
TEST_F(ReplayDifference, WhatTheConsoleShowsIsCheckedWhenTheTraceHasIt) {
  std::vector<std::string> edited = lines();
  const size_t frame = Find(edited, [](const auto& j) { return Is(j, "frame", "name", "MotorForward"); });
  const size_t reply = Find(
      edited, [](const auto& j) { return Is(j, "reply"); }, frame);
  ASSERT_GT(reply, 0u);
  auto j = nlohmann::json::parse(edited[reply - 1]);
  std::string hex = j["hex"];
  // The fifth byte is an ASCII digit, 30 to 39 in hex, so its upper hex digit has to be 3. This
  // makes sure that the edit below hits a digit of the reply.
  ASSERT_EQ(hex[8], '3');
  // 0 turns into 1 and anything else into 0, so the byte surely changes and is still an ASCII
  // digit.
  hex[9] = hex[9] == '0' ? '1' : '0';  // the status's upper digit: a value, not the echo
  j["hex"] = hex;
  edited[reply - 1] = j.dump();
  const RunResult r = Replay(edited);
  EXPECT_EQ(r.exitCode, 3) << r.err;
  const size_t shown = Find(
      edited, [](const auto& k) { return Is(k, "screen"); }, reply);
  EXPECT_NE(r.err.find("replay: record " + std::to_string(shown + 1) + " differs: the trace has screen \"Bytes : "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" erreicht\\r\\n\", the program wrote \"Bytes : "), std::string::npos)
      << "both lines whole: " << r.err;
  // The same edited trace passes here, which shows that the edit alters no byte the program sends
  // and that the failure above came from the screen alone.
  const RunResult wire = Replay(edited, "", {"--replay-wire-only"});
  EXPECT_EQ(wire.exitCode, 0) << wire.err;
  EXPECT_NE(wire.err.find("records matched"), std::string::npos) << wire.err;
  // No option is given for this one: a trace without screen records has nothing to hold the
  // console output against, so the edit passes.
  std::vector<std::string> old;
  for (const auto& l : edited)
    if (!Is(nlohmann::json::parse(l), "screen")) old.push_back(l);
  EXPECT_EQ(Replay(old).exitCode, 0);
  // Extra and missing output: a line the trace does not have, one it has that is not written.
  std::vector<std::string> extra = lines();
  // `shown` counts from 1, so as an index it means the line below, the one that failed above. It
  // fits the unedited lines too, because the edit replaced a line and moved none. The program's
  // output then has no record of its own and meets the next screen record.
  extra.erase(extra.begin() + static_cast<std::ptrdiff_t>(shown));
  const RunResult more = Replay(extra);
  EXPECT_EQ(more.exitCode, 3);
  EXPECT_NE(more.err.find(" differs: the trace has screen "), std::string::npos) << more.err;
  std::vector<std::string> missing = lines();
  // Placed before the end record, so the program has already written all it has and ends with this
  // text outstanding. That is why the message gives its output as "" and adds the exit code.
  missing.insert(missing.end() - 1, R"({"ev":"screen","t":9,"text":"Auf Wiedersehen\r\n"})");
  const RunResult fewer = Replay(missing);
  EXPECT_EQ(fewer.exitCode, 3);
  EXPECT_NE(fewer.err.find("differs: the trace has screen \"Auf Wiedersehen\\r\\n\", the program wrote \"\" and ended "
                           "with exit code 0"),
            std::string::npos)
      << fewer.err;
}

// Records with their fields in another order and spaces between them, or in
// forms that only the full JSON parse reads (a nested value), replay as the
// recorder's own do and differ with the same message.
TEST_F(ReplayDifference, RecordsWrittenOtherwiseReplayAsTheRecordersOwn) {
  // Takes the lines by value and returns them rewritten, so the shared trace stays as it is.
  auto rewrite = [](std::vector<std::string> lines, bool nested) {
    for (auto& l : lines) {
      auto j = nlohmann::json::parse(l);
      // The braces make an object that holds an array, {"by":"hand","n":[1,2]}. The extra field
      // has to be ignored by the comparison as well as read.
      if (nested) j["note"] = {{"by", "hand"}, {"n", {1, 2}}};
      // dump(1) breaks lines between fields, and a record has to stay on one line, so the breaks
      // become spaces. Line ends inside texts are not touched: dump writes them as the two
      // characters \n.
      l = j.dump(1);  // sorted keys, one field a line
      std::replace(l.begin(), l.end(), '\n', ' ');
    }
    return lines;
  };
  std::vector<std::string> edited = lines();
  const size_t n = Find(edited, [](const auto& j) { return Is(j, "frame", "name", "MotorForward"); });
  ASSERT_GT(n, 0u);
  auto j = nlohmann::json::parse(edited[n - 1]);
  const std::string hex = j["hex"];
  j["hex"] = hex.substr(0, 8) + "70" + hex.substr(10);
  edited[n - 1] = j.dump();
  // Both results from the recorder's own form are the yardstick: one trace that matches and one
  // with a changed step count.
  const RunResult plain = Replay(lines()), differs = Replay(edited);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_EQ(differs.exitCode, 3) << differs.err;
  const std::string matched = "sonaria: replay: " + std::to_string(lines().size()) + " records matched, ";
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "with a nested value" : "reordered, with spaces");
    const RunResult r = Replay(rewrite(lines(), nested));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    // Only the start of the summary is compared, up to the record count. The difference message
    // below is compared whole, as are both console outputs.
    EXPECT_EQ(r.err.rfind(matched, 0), 0u) << r.err;
    const RunResult d = Replay(rewrite(edited, nested));
    EXPECT_EQ(d.exitCode, 3);
    EXPECT_EQ(d.err, differs.err);
    EXPECT_EQ(d.out, differs.out);
  }
}

// The summary counts the trace's machine time, which runs on while the
// operator thinks (a paced trace); the replay itself does not wait there.
TEST_F(ReplayDifference, TheSummaryGivesTheTracesMachineTime) {
  // Simulates a long think by moving times in the trace, so the test itself does not have to wait.
  std::vector<std::string> paused = lines();
  const size_t key = Find(paused, [](const auto& j) { return Is(j, "key"); });
  ASSERT_GT(key, 0u);
  double last = 0;
  // `key` counts from 1, so the loop starts at the key record itself. It and all records after it
  // move 100 seconds later, as if the operator had waited that long before pressing it.
  for (size_t i = key - 1; i < paused.size(); ++i) {
    auto j = nlohmann::json::parse(paused[i]);
    // `t` and `te` move together, so a record of several bytes keeps its length and only the gap
    // before the key grows.
    for (const char* field : {"t", "te"})
      if (j.contains(field)) j[field] = j[field].get<double>() + 100;
    last = std::max(last, j["t"].get<double>());
    paused[i] = j.dump();
  }
  const RunResult r = Replay(paused);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  char expected[64];
  // Printed with one decimal from the latest shifted `t`, so a summary that left out the added 100
  // seconds would not match.
  std::snprintf(expected, sizeof expected, " records matched, the trace's %.1f s of machine time in ", last);
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

// A replay that matches says so, in one line, unless told to be quiet.
TEST_F(ReplayDifference, AMatchingReplaySaysSoInOneLine) {
  const RunResult r = Replay(lines());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string count = std::to_string(lines().size());
  EXPECT_EQ(r.err.rfind("sonaria: replay: " + count + " records matched, ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" s of machine time in "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // The first line end is also the last character, which rules out a second line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  const RunResult quiet = Replay(lines(), "", {"--quiet"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
}

// Each case edits a fresh copy of the trace in one place and gives the start of what the message
// must say the trace has.
TEST_F(ReplayDifference, InputTheEndAndAProgramThatStallsAreCheckedToo) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    std::string message;  // after "replay: record N differs: the trace has "
  };
  const Case cases[] = {
      {"a key where the program wants a line",
       [](auto& l) {
         // The typed line's record is replaced by a single key; 53 is the character code of 5,
         // which the message shows as '5'.
         const size_t n = Find(l, [](const auto& j) { return Is(j, "typed"); });
         l[n - 1] = R"({"ev":"key","t":1.3,"key":53})";
       },
       "key '5', the program waits for a typed line"},
      {"another exit code at the end",
       [](auto& l) {
         // The end record is the last line. Only its code changes, so the whole session matches
         // first and the difference comes at the very end.
         auto j = nlohmann::json::parse(l.back());
         j["code"] = 1;
         l.back() = j.dump();
       },
       "the end with exit code 1, the program ended with exit code 0"},
      {"a motor's reply that never comes: the program gives up once the move is surely over",
       [](auto& l) {
         // The frame's number counted from 1 is the index of the line after it, so this erases the
         // reply and leaves the frame. The program then has no bytes to print, and the trace's
         // screen line for them is what it fails to match.
         const size_t frame = Find(l, [](const auto& j) { return Is(j, "frame", "name", "MotorForward"); });
         l.erase(l.begin() + static_cast<std::ptrdiff_t>(frame));  // the reply right after it
       },
       "screen \"Bytes : 65 48 77 79 48 50 48 50 Schrittposition Teller erreicht"},
      {"a record the program never gets to",
       [](auto& l) { l.insert(l.end() - 1, R"({"ev":"letter","t":99,"line":"com2","letter":"P","hex":"50"})"); },
       "COM2 letter P, the program ended with exit code 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> edited = lines();
    c.edit(edited);
    const RunResult r = Replay(edited);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find(" differs: the trace has " + c.message), std::string::npos) << r.err;
  }
}

// Lines that cannot be read are reported and passed over, and a trace without an end record is no
// difference: the replay runs as far as the records go and ends with 255, not 3.
TEST_F(ReplayDifference, ATraceCutOffEndsWhereItEndsAndItsBrokenLinesAreSkipped) {
  std::vector<std::string> cut(lines().begin(), lines().begin() + static_cast<std::ptrdiff_t>(lines().size() / 2));
  cut.insert(cut.begin() + 3, "{not json");
  const RunResult r = Replay(cut, R"({"ev":"reply","t":3.1)");  // and a last line cut short
  EXPECT_EQ(r.exitCode, 255) << r.err;
  EXPECT_NE(r.err.find(" line 4, column 3: not JSON (unexpected 'o') (skipped)"), std::string::npos) << r.err;
  // cut.size() already counts the broken line put in above, so the unfinished tail is the line
  // after that.
  EXPECT_NE(r.err.find(" line " + std::to_string(cut.size() + 1) + ": incomplete (no line end) (skipped)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("replay: the trace ends here without the program's end (exit code 255)"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("differs"), std::string::npos) << r.err;
}

// Each case must end with exit code 2 and nothing on the console, which shows that the session
// never began.
TEST(ReplayOptions, WhatCannotBeReplayedStopsBeforeAnythingStarts) {
  TempFile trace, simTrace, fifoName;
  const std::string& fifo = fifoName.path();
  // Only the name is wanted: mkfifo fails if something already exists at the path.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A session record alone is enough here, as it names the program that wrote the trace. The
  // second trace names the simulator and is refused for that.
  trace.write(R"({"ev":"session","t":0,"program":"sonaria","version":"1.0","mode":"fast"})"
              "\n");
  simTrace.write(R"({"ev":"session","t":0,"program":"sonaria-sim","version":"1.0","mode":"paced"})"
                 "\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first three are options that contradict --replay, the rest paths that cannot serve as a
  // trace. Opening a FIFO normally waits for its other end, so the two FIFO cases also show that
  // the program reports an error where it could have hung.
  const Case cases[] = {
      {{"--replay", trace.path(), "--com1", "/dev/null"}, "--replay answers both lines from the trace"},
      {{"--replay", trace.path(), "--absent", "A2"}, "--absent does not go with it"},
      {{"--replay", trace.path(), "--trace", trace.path()}, "would overwrite the trace being replayed"},
      {{"--replay", simTrace.path()}, "is a trace of sonaria-sim, not of sonaria"},
      {{"--replay", "/nonexistent/trace"}, "cannot open the trace /nonexistent/trace"},
      {{"--replay", "/tmp"}, "sonaria: cannot open the trace /tmp: Is a directory\n"},
      {{"--replay", "/dev/zero"}, "sonaria: cannot open the trace /dev/zero: a device, not a trace file\n"},
      {{"--replay", fifo}, "sonaria: cannot open the trace " + fifo + ": a FIFO, not a file to read again\n"},
      {{"--trace", "/nonexistent/dir/trace"}, "cannot create the trace /nonexistent/dir/trace"},
      {{"--fast", "--trace", fifo},
       "sonaria: cannot create the trace " + fifo + ": it is a FIFO that nobody reads (start its reader first)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunSonaria(c.args, "");
    EXPECT_EQ(r.exitCode, 2) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked after all cases, since the one that gives the same file to --replay and --trace could
  // have emptied it.
  EXPECT_NE(trace.read().find("sonaria"), std::string::npos) << "the trace to replay is left as it was";
}

// A difference message quotes the trace: its texts come with their control
// characters shown, not sent to the terminal.
TEST(ReplayDifferences, TextsOfTheTraceAreShownWithTheirControlsVisible) {
  // The escapes are JSON's, so the trace file holds no control bytes; they appear when the text is
  // parsed. Sent raw, the sequence would clear the terminal and set its title.
  const RunResult r = Replay({R"({"ev":"session","t":0,"program":"sonaria","version":"1.0","mode":"fast"})",
                              R"({"ev":"typed","t":1,"text":"\u001b[2J\u001b]0;x\u0007"})"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(
      r.err.find("replay: record 2 differs: the trace has the typed line \"\\x1b[2J\\x1b]0;x\\x07\", the program "),
      std::string::npos)
      << r.err;
  // The whole of the error output is searched, so an escape byte outside the quoted text would be
  // caught too.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

}  // namespace

TEST(TraceOptions, ATraceAlreadyThereIsRefusedAndKeptUnlessOverwriteIsGiven) {
  TempFile trace;
  const RunResult first = RunSonaria({"--fast", "--trace", trace.path()}, kEsc);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string recorded = trace.read();
  ASSERT_FALSE(recorded.empty());
  // The refusal has to give the file's size, so the expected text is built from what the first run
  // really wrote.
  const std::string refused = "the file exists and holds " + std::to_string(recorded.size()) + " bytes";
  // Both programs have to refuse in the same way. The simulator also gets a link path that does
  // not exist, and the refusal of the trace must be reported all the same.
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {SONARIA_BINARY, {"--fast", "--trace", trace.path()}},
      {SONARIA_SIM_BINARY, {"--link", "/nonexistent/links", "--trace", trace.path()}},
  };
  for (const auto& c : cases) {
    const RunResult r = testing_support::RunProgram(c.program, c.args, kEsc);
    EXPECT_EQ(r.exitCode, 2) << c.program;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--trace-overwrite"), std::string::npos) << r.err;
    EXPECT_EQ(trace.read(), recorded) << c.program << " left the first trace as it was";
  }
  // One more key than in the first run, so the new trace has a record the old one lacks and the
  // two cannot be equal.
  const RunResult again = RunSonaria({"--fast", "--trace", trace.path(), "--trace-overwrite"}, "1" + kEsc);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(trace.read(), recorded) << "--trace-overwrite replaces it";
  // A device is written as given, however much it "holds".
  EXPECT_EQ(RunSonaria({"--fast", "--trace", "/dev/null"}, kEsc).exitCode, 0);
  // Each of these options needs a partner, --trace for the first and --replay for the other two,
  // and alone is a usage error.
  EXPECT_EQ(RunSonaria({"--fast", "--trace-overwrite"}, kEsc).exitCode, 2);
  EXPECT_EQ(RunSonaria({"--fast", "--replay-wire-only"}, kEsc).exitCode, 2);
  EXPECT_EQ(RunSonaria({"--fast", "--quiet"}, kEsc).exitCode, 2);
}

// --trace-overwrite of a regular file makes a new one under its name (ext4
// would write a truncated one out at close): its mode stays, and a link or
// a file with a second name is written where it points, as before.
TEST(TraceOptions, OverwriteKeepsTheModeAndWritesThroughLinks) {
  TempFile target;
  const std::string link = target.path() + ".link", hard = target.path() + ".hard";
  ASSERT_EQ(RunSonaria({"--fast", "--trace", target.path(), "--trace-overwrite"}, kEsc).exitCode, 0);
  const std::string first = target.read();
  ASSERT_EQ(chmod(target.path().c_str(), 0600), 0);
  // The runs of this test change between Esc alone and 1 with Esc, so that a trace can be told
  // from the one before by its contents.
  ASSERT_EQ(RunSonaria({"--fast", "--trace", target.path(), "--trace-overwrite"}, "1" + kEsc).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(stat(target.path().c_str(), &st), 0);
  // The mask drops the file type from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(target.read(), first);
  // An old trace of some tens of megabytes is let go of on a thread of its
  // own: the new one is whole all the same, and the mode stays.
  target.write(std::string(20 << 20, 'x') + "\n");
  ASSERT_EQ(RunSonaria({"--fast", "--trace", target.path(), "--trace-overwrite"}, "1" + kEsc).exitCode, 0);
  ASSERT_EQ(stat(target.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::vector<std::string> records = target.lines();
  ASSERT_FALSE(records.empty());
  // A session record first and an end record last show that the new trace is complete and that
  // nothing stands before or after it.
  EXPECT_EQ(records.front().rfind(R"({"ev":"session")", 0), 0u) << records.front().substr(0, 80);
  EXPECT_EQ(records.back().rfind(R"({"ev":"end")", 0), 0u) << records.back().substr(0, 80);
  // The old file was 20 MiB and this limit is 1 MiB, so a tail left over from it would show in the
  // size.
  EXPECT_LT(st.st_size, 1 << 20) << "nothing of the old one is left";
  const std::string second = target.read();
  ASSERT_EQ(symlink(target.path().c_str(), link.c_str()), 0);
  ASSERT_EQ(RunSonaria({"--fast", "--trace", link, "--trace-overwrite"}, kEsc).exitCode, 0);
  struct stat ls {};
  // lstat looks at the link itself, where stat would follow it and report the target.
  EXPECT_EQ(lstat(link.c_str(), &ls), 0);
  EXPECT_TRUE(S_ISLNK(ls.st_mode)) << "the link stays a link";
  EXPECT_NE(target.read(), second) << "and its target has the new trace";
  const std::string third = target.read();
  // The leading :: is needed because the local string `link` hides the function of that name.
  ASSERT_EQ(::link(target.path().c_str(), hard.c_str()), 0);
  // Written through one name and read through the other: a new file made under `hard` alone would
  // leave `target` with the third trace.
  ASSERT_EQ(RunSonaria({"--fast", "--trace", hard, "--trace-overwrite"}, "1" + kEsc).exitCode, 0);
  EXPECT_NE(target.read(), third) << "both names have the new trace";
  unlink(link.c_str());
  unlink(hard.c_str());
}

// A trace that cannot be written whole: a full device, or a file that
// reaches the size limit part-way through a record. The session goes on,
// the failure is said once when it happens, the file ends with its last
// whole record, and a run that was fine otherwise ends with exit code 4.
TEST(TraceOptions, ATraceThatCannotBeWrittenEndsWithItsLastWholeRecordAndExitCode4) {
  TempFile small, links;
  unlink(links.path().c_str());
  // bash counts this limit in units of 1024 bytes, so 4 means 4096. The first argument after the
  // command string arrives as $0 and the others as $@, and exec puts the program in the shell's
  // place with the limit still in force.
  const std::string limited = "ulimit -f 4; exec \"$0\" \"$@\"";  // 4 KB
  // Inserts CD 5 and removes it again. The cases put a 2 before it to reach the menu where this
  // input applies.
  const std::string cycle = "25\n35\n";
  const struct {
    const char* what;
    std::string program;
    // The two size-limited cases write to the same file, so they pass --trace-overwrite. For the
    // simulator, a background subshell sends SIGTERM after a second: $$ is the main shell's
    // process number even there, and exec hands that number on to the simulator.
    std::vector<std::string> args;
    std::string input;
    // 4 stands only where the run was otherwise fine. The case that runs out of input keeps its
    // own 255 although its trace failed too.
    int exitCode;
    std::string file;  // checked line by line, if given
  } cases[] = {
      {"fast on a full device", SONARIA_BINARY, {"--fast", "--trace", "/dev/full"}, "2" + cycle + kEsc + kEsc, 4, ""},
      {"fast past the size limit",
       "/bin/bash",
       {"-c", limited, SONARIA_BINARY, "--fast", "--trace", small.path(), "--trace-overwrite"},
       "2" + cycle + kEsc + kEsc,
       4,
       small.path()},
      {"paced past the size limit, ended by the end of input",
       "/bin/bash",
       {"-c", limited, SONARIA_BINARY, "--trace", small.path(), "--trace-overwrite"},
       "2",
       255,
       small.path()},
      {"the simulator on a full device",
       "/bin/bash",
       {"-c", "(sleep 1; kill -TERM $$) & exec \"$0\" \"$@\"", SONARIA_SIM_BINARY, "--link", links.path(), "--trace",
        "/dev/full"},
       "",
       4,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = testing_support::RunProgram(c.program, c.args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // In the cases run through bash the third argument is the real program. The others have at
    // least three arguments as well, so the index is in range.
    const std::string program =
        c.program == SONARIA_SIM_BINARY || c.args[2] == SONARIA_SIM_BINARY ? "sonaria-sim" : "sonaria";
    const std::string note = program + ": cannot write the trace ";
    const size_t at = r.err.find(note);
    EXPECT_NE(at, std::string::npos) << r.err;
    // A search from one character past the first hit finds a second note if there is one; each
    // further failed write could have produced it.
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said once: " << r.err;
    EXPECT_NE(r.err.find("; it ends with the last whole record, and the session goes on without it\n", at),
              std::string::npos)
        << r.err;
    // Nothing can be read back from the full device, so those cases end here.
    if (c.file.empty()) continue;
    const std::string text = small.read();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "no half record at the end";
    EXPECT_LE(text.size(), 4096u);
    size_t lines = 0;
    for (const std::string& line : small.lines()) {
      ++lines;
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    // More than five whole records show that the limit was met part-way through the session and
    // not at its first write.
    EXPECT_GT(lines, 5u);
    EXPECT_EQ(text.find("\"ev\":\"end\""), std::string::npos) << "the end did not fit either";
  }
}

namespace {

// The fields docs/traces.md's table gives each kind: every `name` in its row's last column.
std::map<std::string, std::set<std::string>> DocumentedFields() {
  // The path starts from a directory fixed at build time, so the working directory does not
  // matter. If the file cannot be opened, the map comes back empty and the caller's check on its
  // size fails.
  std::ifstream in(std::string(SONARIA_SOURCE_DIR) + "/docs/traces.md");
  std::map<std::string, std::set<std::string>> fields;
  for (std::string row; std::getline(in, row);) {
    if (row.rfind("| `", 0) != 0) continue;
    // The row's opening takes three characters, so the kind starts at index 3 and runs to the next
    // backtick.
    const std::string ev = row.substr(3, row.find('`', 3) - 3);
    // The last " | " opens the last column; the bar that closes the row has no space after it and
    // is not found. For "| `key` | a key | `key`, `char` |" this leaves the part with `key` and
    // `char`.
    const std::string names = row.substr(row.rfind(" | "));
    // `at` stands on an opening backtick, the inner find gives the closing one and the outer the
    // next opening one. A kind whose last column has no name in backticks gets no entry in the
    // map.
    for (size_t at = names.find('`'); at != std::string::npos; at = names.find('`', names.find('`', at + 1) + 1))
      fields[ev].insert(names.substr(at + 1, names.find('`', at + 1) - at - 1));
  }
  return fields;
}

}  // namespace

// What the recorder writes and what the format's docs say agree: each
// record's fields are the ones its kind's row names (or those every record
// of bytes has), `wall` in fast mode only on the session record, `te` only
// for more than one byte, `char` only for a printable key.
TEST(TraceFormat, TheDocsNameEveryFieldTheRecordsCarry) {
  // The check goes one way: a field in a record has to be in the docs, but a documented field that
  // these runs do not produce is not reported.
  const auto documented = DocumentedFields();
  // Guards against a table that was moved or laid out differently, of which the parser would find
  // only a part or nothing.
  ASSERT_GE(documented.size(), 15u) << "the table of kinds in docs/traces.md";
  const std::set<std::string> common = {"ev", "t", "line", "hex", "te", "dt"};
  // Two sessions chosen for the kinds they produce: the first has the extra byte, keys, typed
  // lines and display text, the second a drive that does not answer.
  const Traced runs[] = {
      RunTraced({"--fault", "A0=extra"}, "j"
                                         "22"
                                         "5\n"
                                         "3"
                                         "5\n" +
                                             kEsc +
                                             "33"
                                             "0\n"
                                             "Grüx\x7fü\n" +
                                             kEsc + kEsc + kEsc),
      RunTraced({"--drive-silent"}, "22"
                                    "5\n"),
  };
  std::set<std::string> seen;
  for (const Traced& run : runs) {
    ASSERT_FALSE(run.lines.empty());
    for (const std::string& line : run.lines) {
      const auto j = nlohmann::json::parse(line);
      const std::string ev = j["ev"];
      seen.insert(ev);
      ASSERT_TRUE(documented.count(ev)) << "kind not in the docs: " << line;
      for (const auto& [name, value] : j.items()) {
        if (name == "wall") {
          EXPECT_EQ(ev, "session") << "wall in a fast trace: " << line;
          continue;
        }
        EXPECT_TRUE(common.count(name) || documented.at(ev).count(name)) << "field " << name << ": " << line;
      }
      // Two hex digits a byte, so more than two characters mean more than one byte; a single byte
      // has no separate end time.
      if (j.contains("te")) {
        EXPECT_GT(j["hex"].get<std::string>().size(), 2u) << line;
      }
      if (ev == "key") {
        const int key = j["key"];
        // Checked in both directions: key 49 must have a `char`, while ESC (27) and DEL (127) must
        // not. Codes from 0x80 to 0xFF count as printable.
        EXPECT_EQ(j.contains("char"), key >= 0x20 && key <= 0xFF && key != 0x7F) << line;
      }
    }
  }
  // Without this a kind that the sessions no longer produce would pass unchecked.
  for (const char* ev : {"session", "frame", "reply", "letter", "answer", "raw", "key", "typed", "screen", "end"})
    EXPECT_TRUE(seen.count(ev)) << "no " << ev << " record to check";
}
