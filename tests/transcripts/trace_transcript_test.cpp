// Sessions traced in paced time, over real ttys against sonaria-sim or on
// the built-in machine, then run again from the trace in fast mode; a run
// stopped by a signal; the follower beside a running session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/temp_file.h"
#include "support/test_pty.h"
#include "trace/reader.h"

using testing_support::MonotonicMs;
using testing_support::Program;
using testing_support::RunResult;
using testing_support::RunSonaria;
using testing_support::TempFile;

namespace {

// Runs the console program as a child process with a trace file, drives it with keys, signals or a
// vanishing pty, and checks the records that end up in the file. Records turns the trace's lines
// into records and FrameHex picks the sent frames out of them. Where a test plays the trace again
// through Replay, the output and exit code have to match the first run. The session's exit code
// comes from finish(), and a closing End record is looked for after that, since the program writes
// it as it stops.
const std::string kEsc = "\x1b";

// Every line of a trace is a whole record.
std::vector<trace::Record> Records(const std::vector<std::string>& lines) {
  // Keeps one record for each line, so records[i] and lines[i] stay the same entry. The tests rely
  // on this when they print or search lines[i] beside a record.
  std::vector<trace::Record> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    trace::Record r;
    std::string error;
    // A line that does not parse fails the test without stopping it, and its record is still added
    // so that later indexes do not shift. Numbers in messages count from 1, as the replay's do.
    EXPECT_TRUE(trace::ParseRecord(lines[i], i + 1, r, error)) << "line " << i + 1 << ": " << error << "\n" << lines[i];
    out.push_back(std::move(r));
  }
  return out;
}

// Returns the frames in trace order. A frame without a hex field gives an empty string rather than
// being left out, so a comparison or count still notices it.
std::vector<std::string> FrameHex(const std::vector<trace::Record>& records) {
  std::vector<std::string> frames;
  for (const auto& r : records)
    if (r.kind == trace::RecordKind::Frame) frames.push_back(r.fields.value("hex", ""));
  return frames;
}

// The replay gets no typed input, so whatever the session was told has to come out of the trace.
RunResult Replay(const TempFile& trace) { return RunSonaria({"--replay", trace.path()}, ""); }

// The test owns both trace files here, so they can still be read, edited and replayed after
// TraceOverPtys has ended both programs.
struct PtySession {
  RunResult run;
  TempFile trace, simTrace;
};

// The program over a fresh sonaria-sim's ptys, both tracing.
void TraceOverPtys(const std::string& input, PtySession& s) {
  // mkdtemp writes the final name into this array, so it has to be writable and cannot be a string
  // literal.
  char dirTemplate[] = "/tmp/sonaria-sim-test-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  Program sim(SONARIA_SIM_BINARY, {"--link", dir + "/links", "--trace", s.simTrace.path()});
  // The console is started after the sim reports ready, because it is given device paths under the
  // sim's links directory.
  EXPECT_TRUE(sim.until([&] { return sim.out().find("ready:") != std::string::npos; }, 5000)) << sim.err();
  Program program(SONARIA_BINARY,
                  {"--com1", dir + "/links/com1", "--com2", dir + "/links/com2", "--trace", s.trace.path()});
  program.write(input);
  program.closeInput();
  while (!program.done()) {  // both served, so neither waits on output not read
    program.poll(10);
    sim.poll(0);
  }
  s.run = program.finish();
  // The sim is ended after the console and waited for, so its trace is finished when the caller
  // reads it.
  sim.sendSignal(SIGTERM);
  EXPECT_TRUE(sim.until([&] { return sim.done(); }, 5000));
  EXPECT_EQ(sim.exitCode(), 0) << sim.err();
  // rmdir removes just an empty directory and its result is not checked: links may already be
  // gone.
  rmdir((dir + "/links").c_str());
  rmdir(dir.c_str());
}

TEST(TraceTranscript, ALampAndADisplayTextOverPtysRunAgainInFastMode) {
  PtySession s;
  TraceOverPtys("12"
                "1"
                "1"
                "50\n" +
                    kEsc + kEsc +
                    "33"
                    "0\n"
                    "Hallo\n" +
                    kEsc + kEsc + kEsc,
                s);
  ASSERT_EQ(s.run.exitCode, 0) << s.run.err;
  const auto records = Records(s.trace.lines());
  // Stops here on an empty trace, since front() and back() below need at least one record.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().fields.value("mode", ""), "paced");
  EXPECT_TRUE(records.back().fields.contains("wall")) << "paced records carry the wall time";
  const auto frames = FrameHex(records);
  // The value typed as 50 is 0x32 in the frame: C1, 01, a length of 01, the data byte 32 and the
  // closing 02.
  EXPECT_NE(std::find(frames.begin(), frames.end(), "C101013202"), frames.end()) << "LampSet 50";
  // The length 07 covers a 00, the five letters of Hallo (48 61 6C 6C 6F) and another 00; 02
  // closes the frame.
  EXPECT_NE(std::find(frames.begin(), frames.end(), "B001070048616C6C6F0002"), frames.end()) << "DisplayText";

  const RunResult again = Replay(s.trace);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, s.run.out);
}

TEST(TraceTranscript, InsertAndRemoveOverPtysRunAgainAndAnEditedReplyStopsAtIt) {
  PtySession s;
  TraceOverPtys("22"
                "5\n"
                "3"
                "5\n" +
                    kEsc,
                s);
  ASSERT_EQ(s.run.exitCode, 0) << s.run.err;
  const auto records = Records(s.trace.lines());
  const auto simRecords = Records(s.simTrace.lines());
  ASSERT_FALSE(simRecords.empty());
  EXPECT_EQ(simRecords.front().fields.value("program", ""), "sonaria-sim");
  EXPECT_EQ(FrameHex(simRecords), FrameHex(records)) << "both ends saw the same frames";
  EXPECT_GT(FrameHex(records).size(), 60u);

  const RunResult again = Replay(s.trace);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, s.run.out);

  // The reply to the plate's first move, its echo made wrong.
  std::vector<std::string> lines = s.trace.lines();
  // Counts from 1, as the replay's messages do, so 0 can mean that nothing was found yet.
  size_t reply = 0;
  for (size_t i = 0, frame = 0; i < lines.size() && !reply; ++i) {
    const auto j = nlohmann::json::parse(lines[i]);
    // Remembers that a MotorForward frame has passed; the first reply after it ends the search
    // through the loop's !reply condition.
    if (j.value("ev", "") == "frame" && j.value("name", "") == "MotorForward") frame = i + 1;
    if (frame && j.value("ev", "") == "reply") reply = i + 1;
  }
  ASSERT_GT(reply, 0u);
  auto j = nlohmann::json::parse(lines[reply - 1]);
  std::string hex = j["hex"];
  // Two hex digits make a byte, so index 11 is the low digit of the sixth byte, the second
  // character of the echoed command. An echo of "02" (30 32) becomes "03" (30 33). Choosing
  // between 2 and 3 makes sure the digit changes whatever it was.
  hex[11] = hex[11] == '2' ? '3' : '2';
  j["hex"] = hex;
  lines[reply - 1] = j.dump();
  TempFile edited;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  edited.write(text);
  const RunResult stopped = Replay(edited);
  // A difference from the trace has an exit code of its own, 3, apart from the 255 of a trace that
  // ends with a signal or a lost line.
  EXPECT_EQ(stopped.exitCode, 3);
  // It stops where what the console printed of that reply differs first.
  size_t shown = 0;
  // Because reply counts from 1, index reply is already the record after it. If no such screen
  // record follows, shown stays 0 and the message check below fails.
  for (size_t i = reply; i < lines.size() && !shown; ++i)
    if (lines[i].find("\"ev\":\"screen\"") != std::string::npos && lines[i].find("Bytes : ") != std::string::npos)
      shown = i + 1;
  EXPECT_NE(stopped.err.find("replay: record " + std::to_string(shown) + " differs: the trace has screen \"Bytes : "),
            std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("; the last the machine sent was record " + std::to_string(reply) + ", COM1 reply"),
            std::string::npos)
      << stopped.err;
}

TEST(TraceTranscript, SigtermInTheMiddleOfAnInsertLeavesWholeRecordsEndingWithThatExchange) {
  TempFile trace;
  Program run(SONARIA_BINARY, {"--trace", trace.path()});  // paced, on the built-in machine
  run.write("22"
            "5\n");
  // The gripper's long move (8800 steps, about two seconds) has begun.
  const std::string move = "\"hex\":\"A10202226002\"";
  // The step count is in the frame as 22 60, and 0x2260 is 8800. Seeing it in the file means the
  // signal arrives after the frame was recorded; the long timeout allows for the paced moves
  // before it.
  ASSERT_TRUE(run.until([&] { return trace.read().find(move) != std::string::npos; }, 30000)) << trace.read();
  run.sendSignal(SIGTERM);
  const RunResult stopped = run.finish();
  EXPECT_EQ(stopped.exitCode, 255) << stopped.err;

  const std::vector<std::string> lines = trace.lines();
  EXPECT_EQ(trace.read().back(), '\n') << "no partial last line";
  const auto records = Records(lines);
  ASSERT_GE(records.size(), 2u);
  const trace::Record& end = records.back();
  EXPECT_EQ(end.kind, trace::RecordKind::End);
  EXPECT_EQ(end.code, 255);
  EXPECT_EQ(end.fields.value("cause", ""), "signal");
  EXPECT_EQ(end.fields.value("message", ""), "stopped by SIGTERM");
  // The last frame is the move's; after it only what the gripper answered.
  size_t frame = records.size() - 1;
  while (frame > 0 && records[frame].kind != trace::RecordKind::Frame) --frame;
  EXPECT_NE(lines[frame].find(move), std::string::npos) << lines[frame];
  // The bound i + 1 < size leaves out the End record. Each record between must be received, not
  // sent, and on COM1; there may be none if the signal came before an answer.
  for (size_t i = frame + 1; i + 1 < records.size(); ++i) {
    EXPECT_FALSE(records[i].sent) << lines[i];
    EXPECT_EQ(records[i].line, 1) << lines[i];
  }

  // Played again, it ends where the signal came, as the signal ended it.
  const RunResult again = Replay(trace);
  EXPECT_EQ(again.exitCode, 255);
  EXPECT_NE(again.err.find("replay: the trace ends here: stopped by SIGTERM (exit code 255)"), std::string::npos)
      << again.err;
  EXPECT_EQ(again.out, stopped.out);
}

TEST(TraceTranscript, TheFollowerShowsTheTrafficWhileTheSessionRuns) {
  TempFile trace;
  // Creating the TempFile may leave a file at the path, so it is removed to make the follower
  // start without one.
  unlink(trace.path().c_str());  // the follower waits for it
  Program follower(SONARIA_TRACE_BINARY, {trace.path(), "--follow"});
  Program run(SONARIA_BINARY, {"--trace", trace.path()});
  // Waits on the follower while also polling the session, whose output would otherwise go unread
  // and could fill its pipe and block it. It searches all output so far, so text shown earlier
  // counts too.
  auto showing = [&](const std::string& text) {
    return follower.until(
        [&] {
          run.poll(0);
          return follower.out().find(text) != std::string::npos;
        },
        15000);
  };
  // Module 90 is the last one asked in the start-up scan, so this line means the scan's traffic
  // has come through.
  EXPECT_TRUE(showing("COM1 <- reply from 90, status 04, expected")) << follower.out() << follower.err();
  EXPECT_FALSE(run.exited()) << "the session still runs, at its main menu";
  run.write(kEsc);
  const RunResult ended = run.finish();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_TRUE(showing("end, exit code 0")) << follower.out();
  // The follower is still running after the End record and is stopped by the signal, which it
  // answers with exit code 0.
  follower.sendSignal(SIGTERM);
  EXPECT_EQ(follower.finish().exitCode, 0);
}

TEST(TraceTranscript, ALineThatGoesAwayIsRecordedAndEndsTheReplayThere) {
  TempFile trace;
  // Held by pointer so the test can destroy this pty in mid-run, while com2 stays open to the end.
  auto com1 = std::make_unique<testing_support::TestPty>();
  testing_support::TestPty com2;
  Program run(SONARIA_BINARY, {"--com1", com1->path, "--com2", com2.path, "--trace", trace.path()});
  ASSERT_TRUE(run.until([&] { return trace.read().find("\"hex\":\"A0040002\"") != std::string::npos; }, 10000))
      << trace.read() << run.err();
  // Copied before the reset, which destroys the object holding it; the messages below name this
  // path.
  const std::string path = com1->path;
  com1.reset();  // unplugged while the plate's probe waits for its answer
  const RunResult ended = run.finish();
  EXPECT_EQ(ended.exitCode, 255);

  const auto records = Records(trace.lines());
  ASSERT_GE(records.size(), 2u);
  // The lost line leaves two records at the end: Gone, then End with the cause.
  const trace::Record& gone = records[records.size() - 2];
  EXPECT_EQ(gone.kind, trace::RecordKind::Gone);
  EXPECT_EQ(gone.line, 1);
  const std::string why = "COM1 (" + path + ") has gone away: ";
  // rfind from position 0 tests for a prefix, because the system's reason that follows is left
  // open.
  EXPECT_EQ(gone.fields.value("why", "").rfind(why, 0), 0u) << gone.fields.dump();
  EXPECT_EQ(records.back().fields.value("cause", ""), "line");
  EXPECT_EQ(records.back().fields.value("message", "").rfind(why, 0), 0u);

  const RunResult again = Replay(trace);
  EXPECT_EQ(again.exitCode, 255);
  EXPECT_NE(again.err.find("replay: the trace ends here: " + why), std::string::npos) << again.err;
  EXPECT_EQ(again.out, ended.out);
}

// At a menu the program sleeps until a key comes; a line that goes away
// meanwhile is recorded at the moment it went, not when the wait began.
TEST(TraceTranscript, ALineGoneWhileAMenuWaitsIsRecordedWhenItWent) {
  TempFile trace;
  auto com2 = std::make_unique<testing_support::TestPty>();
  Program run(SONARIA_BINARY, {"--com2", com2->path, "--trace", trace.path()});
  ASSERT_TRUE(run.until([&] { return run.out().find("Hauptmen") != std::string::npos; }, 20000)) << run.out();
  // The last record so far serves as the time mark. The pty goes 400 ms later, so a Gone record
  // stamped with the start of the wait would lie close to this mark and miss the 390 ms required
  // below.
  const size_t before = trace.lines().size();
  constexpr int kAwayMs = 400;
  const int64_t away = MonotonicMs() + kAwayMs;
  while (MonotonicMs() < away) run.poll(static_cast<int>(away - MonotonicMs()));
  com2.reset();
  EXPECT_EQ(run.finish().exitCode, 255);

  const auto records = Records(trace.lines());
  ASSERT_GE(records.size(), before + 1);
  const trace::Record& gone = records[records.size() - 2];
  ASSERT_EQ(gone.kind, trace::RecordKind::Gone) << gone.fields.dump();
  EXPECT_EQ(gone.line, 2);
  // Machine time follows the wall clock there, but for a wake-up's slack.
  EXPECT_GE(gone.t - records[before - 1].t, pc::Milliseconds(kAwayMs - 10)) << gone.fields.dump();
}

TEST(TraceTranscript, AFastRunsRecordsAreInTheFileWhileItWaitsAndASignalEndsThemWhole) {
  TempFile trace;
  Program run(SONARIA_BINARY, {"--fast", "--trace", trace.path()});
  // At the main menu, waiting for a key: the start-up is in the file.
  ASSERT_TRUE(run.until([&] { return trace.read().find("\"ev\":\"modem\",\"t\":1.2") != std::string::npos; }, 10000))
      << trace.read();
  // A snapshot taken while the program still runs, to be compared with the file after the signal.
  const auto waiting = Records(trace.lines());
  EXPECT_EQ(waiting.back().kind, trace::RecordKind::Screen) << "the main menu, shown last";
  // Trailing screen records are dropped from a copy, so its last entry is the last event on the
  // lines, and waiting keeps its full size for the count below.
  auto wire = waiting;
  while (!wire.empty() && wire.back().kind == trace::RecordKind::Screen) wire.pop_back();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back().kind, trace::RecordKind::Modem) << "COM2 opened last";
  EXPECT_EQ(trace.read().back(), '\n');
  run.sendSignal(SIGTERM);
  EXPECT_EQ(run.finish().exitCode, 255);
  const auto records = Records(trace.lines());
  // The signal may add the End record and nothing else. Records held back until the exit would
  // make this count larger.
  ASSERT_EQ(records.size(), waiting.size() + 1);
  EXPECT_EQ(records.back().kind, trace::RecordKind::End);
  EXPECT_EQ(records.back().fields.value("cause", ""), "signal");
}

TEST(TraceTranscript, AStrayByteAfterTheLastExchangeShowsWhileTheProgramWaits) {
  TempFile trace;
  Program run(SONARIA_BINARY, {"--fault", "C1=extra:01", "--trace", trace.path()});
  run.write("12"
            "1"
            "1"
            "50\n");  // the upper right lamp set: a ninth byte after its reply
  // The search for the stray byte begins at the LampSet frame, so a 2A received earlier does not
  // count. No key follows the lamp value until the byte has shown, so it is recorded without a
  // later exchange to bring it out.
  auto strayAfterLampSet = [&] {
    const std::string t = trace.read();
    const size_t set = t.find("\"name\":\"LampSet\"");
    return set != std::string::npos && t.find("\"dir\":\"rx\",\"hex\":\"2A\"", set) != std::string::npos;
  };
  EXPECT_TRUE(run.until(strayAfterLampSet, 15000)) << trace.read();
  EXPECT_FALSE(run.exited()) << "the program waits for the next key";
  run.write(kEsc + kEsc + kEsc + kEsc);
  EXPECT_EQ(run.finish().exitCode, 0);
}

}  // namespace
