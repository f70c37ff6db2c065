// sonaria-trace: a trace as a timeline, one line per record, filtered by
// line or module; malformed lines reported and skipped.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program.h"
#include "support/temp_file.h"

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::RunSonaria;

namespace {

// A std::string and not a literal, so that "j" + kEsc concatenates.
const std::string kEsc = "\x1b";

// One real session is recorded for the whole suite, and tests reach it read-only through path_.
// Tests that need damaged, growing or odd content write a scratch file of their own.
class Timeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char name[] = "/tmp/sonaria-timeline-test-XXXXXX";
    // mkstemp fills in the X's in place, so name must be a writable array. It also creates the
    // file; only the name is needed, so the descriptor is closed at once.
    close(mkstemp(name));
    path_ = new std::string(name);
    // The start-up with a ninth byte after the plate's reply.
    RunSonaria({"--fast", "--fault", "A0=extra", "--trace", *path_}, "j" + kEsc);
  }
  static void TearDownTestSuite() {
    unlink(path_->c_str());
    delete path_;
  }
  static RunResult Show(std::vector<std::string> options) {
    options.insert(options.begin(), *path_);
    return RunProgram(SONARIA_TRACE_BINARY, options, "");
  }
  // getline drops the line ends, and a final one adds no empty entry: "a\n\nb\n" gives a, an empty
  // line and b.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static std::string* path_;
};
std::string* Timeline::path_ = nullptr;

// The wire alone, as --no-screen shows it.
TEST_F(Timeline, TheNinthByteIsARawRecordAndTheNextReplyUnexpected) {
  const RunResult r = Show({"--no-screen"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  size_t ninth = 0;
  while (ninth < lines.size() && lines[ninth].find("raw bytes") == std::string::npos) ++ninth;
  ASSERT_LT(ninth + 2, lines.size()) << r.out;
  EXPECT_NE(lines[ninth - 1].find(" COM1 <- reply from A0, status 04, expected  [41 30 4D 4F 30 34 30 30]"),
            std::string::npos)
      << lines[ninth - 1];
  // The reply before it is complete with eight bytes, so the surplus 2A belongs to no reply and
  // gets a record of its own.
  EXPECT_NE(lines[ninth].find(" COM1 <- raw bytes (no reply due)  [2A]"), std::string::npos) << lines[ninth];
  EXPECT_NE(lines[ninth + 1].find(" COM1 -> Schwenker MotorProbe  [A2 04 00 02]"), std::string::npos);
  // The left-over 2A is the first of the eight bytes the program reads, so everything shifts by
  // one: it gets 2A and the first seven bytes of the reply, without the last 30. The brackets hold
  // what came over the wire.
  EXPECT_NE(lines[ninth + 2].find(" COM1 <- reply from A2, status 04, UNEXPECTED (the program read 2A 41 32 4D 4F 30 "
                                  "34 30)  [41 32 4D 4F 30 34 30 30]"),
            std::string::npos)
      << lines[ninth + 2];
  EXPECT_NE(lines[ninth + 3].find(" COM1    DTR low, RTS high"), std::string::npos) << "the resynchronisation";
  EXPECT_NE(lines.front().find("session of sonaria 1.0, fast, COM1 simulated module bus"), std::string::npos);
  EXPECT_NE(lines.back().find("end, exit code 0"), std::string::npos) << lines.back();
}

TEST_F(Timeline, FiltersKeepOneLineOrOneModule) {
  // The session's own records (its start, the keys, the end) stay.
  auto sessionOwn = [](const std::string& l) {
    return l.find("session of") != std::string::npos || l.find(" key ") != std::string::npos ||
           l.find(" end, ") != std::string::npos;
  };
  const auto com2 = Lines(Show({"--line", "com2", "--no-screen"}).out);
  size_t own = 0;
  for (const auto& l : com2) {
    if (sessionOwn(l)) {
      ++own;
    } else {
      EXPECT_NE(l.find(" COM2 "), std::string::npos) << l;
    }
  }
  // One start, the two keys typed (j and ESC) and one end make four.
  EXPECT_EQ(own, 4u);
  // At least one COM2 record has to be there too, or the loop above would pass without having
  // checked any.
  EXPECT_GT(com2.size(), own);

  // The module is given by its address, in small letters. Only its probe and the reply are left,
  // and the reply counts although it was an unexpected one.
  const auto a2 = Lines(Show({"--module", "a2", "--no-screen"}).out);
  size_t frames = 0, replies = 0;
  for (const auto& l : a2) {
    if (sessionOwn(l)) continue;
    EXPECT_EQ(l.find(" COM2 "), std::string::npos) << l;
    EXPECT_EQ(l.find("DTR"), std::string::npos) << l;
    if (l.find(" -> ") != std::string::npos) {
      ++frames;
      EXPECT_NE(l.find("Schwenker"), std::string::npos) << l;
    }
    if (l.find("reply from") != std::string::npos) ++replies;
  }
  EXPECT_EQ(frames, 1u);
  EXPECT_EQ(replies, 1u);
  // Exit code 2 stands for no readable trace or a filter value that is not known. Schwenkerx below
  // shows that a known name at the beginning is not enough: the whole has to match.
  EXPECT_EQ(RunProgram(SONARIA_TRACE_BINARY, {"/tmp"}, "").exitCode, 2) << "a directory is no trace";
  EXPECT_EQ(RunProgram(SONARIA_TRACE_BINARY, {"/nonexistent/trace"}, "").exitCode, 2);
  EXPECT_EQ(Show({"--line", "com3", "--no-screen"}).exitCode, 2);
  EXPECT_EQ(Show({"--module", "A2B", "--no-screen"}).exitCode, 2);
  EXPECT_EQ(Show({"--module", "Schwenkerx", "--no-screen"}).exitCode, 2);
  // As the timeline writes them: COM2, a module by its name, in any case.
  EXPECT_EQ(Lines(Show({"--line", "COM2", "--no-screen"}).out), com2);
  EXPECT_EQ(Lines(Show({"--module", "Schwenker", "--no-screen"}).out), a2);
  EXPECT_EQ(Lines(Show({"--module", "schwenker", "--no-screen"}).out), a2);
}

// What the console wrote on a lane of its own, between the frames it led to
// and after the replies that made it.
TEST_F(Timeline, TheScreenIsALaneOfItsOwnBetweenTheFrames) {
  const auto all = Lines(Show({}).out);
  const auto screen = Lines(Show({"--screen"}).out);
  // Gives the index of the first line from `from` on that holds the text, or all.size() if there
  // is none. A missing probe or reply thus carries all.size() into the searches after it, and
  // reply < found fails because both are equal.
  auto at = [&](const std::string& text, size_t from = 0) {
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) return i;
    return all.size();
  };
  const size_t probe = at("COM1 -> Teller MotorProbe"), reply = at("COM1 <- reply from A0", probe);
  // The console prints the reply's bytes in decimal: 65 48 77 79 is 41 30 4D 4F on the wire. This
  // ties the screen line to the very reply found above.
  const size_t found = at("SCRN    | Bytes : 65 48 77 79 48 52 48 48 Teller gefunden", reply);
  const size_t next = at("COM1 -> Schwenker MotorProbe", probe);
  EXPECT_LT(reply, found);
  EXPECT_LT(found, next) << "the screen line before the frame that follows it";
  EXPECT_NE(all[0].find("session of sonaria"), std::string::npos);
  // The text shows ESC as ^[ and the brackets give the real bytes: 1B 5B 48 is ESC [ H, 1B 5B 32
  // 4A is ESC [ 2 J, and 53 is the S of Sonaria.
  EXPECT_NE(all[at("SCRN")].find("| ^[[H^[[2JSonaria 1.0  [1B 5B 48 1B 5B 32 4A 53"), std::string::npos)
      << "the clear screen made visible, and its bytes: " << all[at("SCRN")];
  ASSERT_FALSE(screen.empty());
  for (const auto& l : screen) EXPECT_NE(l.find(" SCRN    |"), std::string::npos) << l;
  size_t shown = 0;
  for (const auto& l : all) shown += l.find(" SCRN ") != std::string::npos;
  EXPECT_EQ(shown, screen.size());
  EXPECT_EQ(Show({"--screen", "--no-screen"}).exitCode, 2);
}

TEST_F(Timeline, MalformedLinesAreReportedWithTheirNumberAndSkipped) {
  char name[] = "/tmp/sonaria-timeline-bad-XXXXXX";
  const int fd = mkstemp(name);
  const std::string text = R"({"ev":"key","t":1,"key":49})"
                           "\n"
                           "{\"ev\":\"key\"\n"
                           "\n"
                           R"({"ev":"frame","t":2,"line":"com1","hex":"zz"})"
                           "\n"
                           R"({"ev":"key","t":3,"key":27})"
                           "\n"
                           R"({"ev":"key","t":4)";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const RunResult r = RunProgram(SONARIA_TRACE_BINARY, {name}, "");
  unlink(name);
  // 1 stands for a trace that was shown with lines skipped, as opposed to 2 for one that was not
  // shown.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"   1.000000         key '1'", "   3.000000         key ESC"}));
  const auto errors = Lines(r.err);
  ASSERT_EQ(errors.size(), 3u) << r.err;
  EXPECT_EQ(errors[0], "sonaria-trace: line 2, column 12: not JSON (the record is cut short) (skipped)");
  EXPECT_EQ(errors[1], "sonaria-trace: line 4: \"hex\" holds no bytes (skipped)");
  // The last line also lacks its closing brace, but the missing line end is what gets reported.
  EXPECT_EQ(errors[2], "sonaria-trace: line 6: incomplete (no line end) (skipped)");
}

// As in "sonaria-trace FILE | head": the reader goes away early. What is
// left unread is no malformed line, and the program says nothing about it.
TEST_F(Timeline, AReaderThatGoesAwayEndsItQuietly) {
  char name[] = "/tmp/sonaria-timeline-long-XXXXXX";
  const int fd = mkstemp(name);
  std::string text;
  // Far more than a pipe holds, so the output is still being written.
  for (int i = 0; i < 20000; ++i)
    text += R"({"ev":"key","t":1,"key":49})"
            "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  testing_support::Program show(SONARIA_TRACE_BINARY, {name});
  // Closing the reading end before finish leaves the program writing to a pipe without a reader;
  // finish then collects the exit code, which has to be 0.
  show.closeOutput();
  const RunResult r = show.finish();
  unlink(name);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A new session that writes the file anew, already longer than the old one
// and beginning alike (as two fast traces do): the follower starts over and
// takes none of it for a continuation.
TEST_F(Timeline, TheFollowerStartsOverOnAFileWrittenAnew) {
  char name[] = "/tmp/sonaria-timeline-follow-XXXXXX";
  const int fd = mkstemp(name);
  const std::string first = R"({"ev":"key","t":1,"key":49})"
                            "\n";
  const std::string old = first + R"({"ev":"key","t":2,"key":50})"
                                  "\n";
  ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  testing_support::Program follow(SONARIA_TRACE_BINARY, {name, "--follow"});
  // The old content has to be shown before it is overwritten; otherwise the follower might see
  // only the new text and have nothing to start over from.
  ASSERT_TRUE(follow.until([&] { return follow.out().find("key '2'") != std::string::npos; }, 5000)) << follow.err();
  const std::string again = first + R"({"ev":"key","t":3,"key":51})"
                                    "\n"
                                    R"({"ev":"key","t":4,"key":52})"
                                    "\n";
  // Written over the old bytes in place, without truncation: the file stays the same one, never
  // gets shorter and grows from 56 to 84 bytes with the first 28 unchanged. A follower that
  // compared only sizes would go on at byte 56 and show key '4' alone, missing key '3'.
  ASSERT_EQ(pwrite(fd, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  close(fd);
  EXPECT_TRUE(follow.until([&] { return follow.out().find("key '4'") != std::string::npos; }, 5000)) << follow.out();
  follow.sendSignal(SIGINT);
  const RunResult r = follow.finish();
  unlink(name);
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{"   1.000000         key '1'", "   2.000000         key '2'",
                                      std::string("-- ") + name + " starts again --", "   1.000000         key '1'",
                                      "   3.000000         key '3'", "   4.000000         key '4'"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace

// Removed and written again under its name, as a new session does: the
// follower takes the new file, as tail -F does.
TEST_F(Timeline, TheFollowerFollowsTheNameToANewFile) {
  char name[] = "/tmp/sonaria-timeline-rename-XXXXXX";
  int fd = mkstemp(name);
  const std::string old = R"({"ev":"key","t":1,"key":49})"
                          "\n";
  ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  close(fd);
  testing_support::Program follow(SONARIA_TRACE_BINARY, {name, "--follow"});
  ASSERT_TRUE(follow.until([&] { return follow.out().find("key '1'") != std::string::npos; }, 5000)) << follow.err();
  unlink(name);
  // A condition that is never true makes until wait out its whole time limit, so the follower gets
  // to look while the name is gone.
  follow.until([] { return false; }, 200);  // a while with no file of that name
  fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  // As long as the old record, 28 bytes, so the length alone would not show that the file is
  // another one.
  const std::string anew = R"({"ev":"key","t":9,"key":57})"
                           "\n";
  ASSERT_EQ(write(fd, anew.data(), anew.size()), static_cast<ssize_t>(anew.size()));
  close(fd);
  EXPECT_TRUE(follow.until([&] { return follow.out().find("key '9'") != std::string::npos; }, 5000)) << follow.out();
  follow.sendSignal(SIGINT);
  const RunResult r = follow.finish();
  unlink(name);
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{"   1.000000         key '1'", std::string("-- ") + name + " starts again --",
                                      "   9.000000         key '9'"}));
  EXPECT_EQ(r.exitCode, 0);
}

// Texts from the file reach the terminal with their control characters
// shown, not acted on; a line too long for any record is passed over.
TEST_F(Timeline, WhatTheFileSaysCannotDriveTheTerminal) {
  char name[] = "/tmp/sonaria-timeline-escapes-XXXXXX";
  const int fd = mkstemp(name);
  const std::string text =
      R"({"ev":"session","t":0,"program":"sonaria\u001b]0;owned\u0007","version":"1\u009b2J","mode":"fast","com1":"x\u001b[2J"})"
      "\n"
      R"({"ev":"raw","t":1,"line":"com1","dir":"rx","hex":"2A","why":"\u001b[31mred"})"
      "\n"
      R"({"ev":"format","t":1,"line":"com2","format":"\u001bc","divisor":3,"bits":8,"parity":"N","stop":1})"
      "\n"
      R"({"ev":"letter","t":2,"line":"com2","hex":"53","letter":"\u001b","name":"\u007f\u001b[H"})"
      "\n" +
      std::string(2 << 20, '{') + "\n" +
      R"({"ev":"end","t":3,"code":0,"cause":"\u001b[8m","message":"bye\u001b[?1049h"})"
      "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const RunResult r = RunProgram(SONARIA_TRACE_BINARY, {name}, "");
  unlink(name);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x7f'), std::string::npos) << r.out;
  // U+009B is the one-character form of ESC [ and is C2 9B in UTF-8, so the search for the ESC
  // byte would not find it.
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], R"(   0.000000         session of sonaria\x1b]0;owned\x07 1\x9b2J, fast, COM1 x\x1b[2J)");
  EXPECT_EQ(lines[1], R"(   1.000000 COM1 <- raw bytes (\x1b[31mred)  [2A])");
  EXPECT_EQ(lines[2], R"(   1.000000 COM2    line format \x1bc)");
  // The name is shown with \x escapes, the letter in quotes with its JSON escape.
  EXPECT_EQ(lines[3], R"(   2.000000 COM2 -> \x7f\x1b[H "\u001b"  [53])");
  EXPECT_EQ(lines[4], R"(   3.000000         end, exit code 0, by \x1b[8m: bye\x1b[?1049h)");
  EXPECT_EQ(r.err, std::string("sonaria-trace: line 5: longer than any record (over 1024 KB) (skipped)\n"));
  EXPECT_EQ(r.exitCode, 1);
}

// /dev/zero gives zero bytes without end and never a line end, so a search for its first line
// would not finish; it has to be turned down by its kind.
TEST_F(Timeline, ADirectoryOrADeviceIsNoTrace) {
  const struct {
    const char* path;
    const char* err;
  } cases[] = {{"/tmp", "sonaria-trace: cannot open /tmp: Is a directory\n"},
               {"/dev/zero", "sonaria-trace: cannot open /dev/zero: a device, not a trace file\n"}};
  for (const auto& c : cases) {
    const RunResult r = RunProgram(SONARIA_TRACE_BINARY, {c.path}, "");
    EXPECT_EQ(r.exitCode, 2) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A file that is no trace at all (a page, a log) is said to be one in one
// line, not line by line; a trace's lines taken out of it (grep) are still
// shown, and the page is refused the same.
TEST_F(Timeline, AFileWhoseFirstLineIsNoJsonIsNoTrace) {
  std::string page = "<!DOCTYPE html>\n";
  for (int i = 0; i < 200; ++i) page += "<p>line</p>\n";
  // The first line that is not blank decides. In the log case two blank lines are passed over, and
  // the good key record further down does not save the file. "hello" lacks its line end too, but
  // is refused as a whole and not reported as incomplete. In the last case the first line is a
  // record, though no session start, so only the bad line is skipped.
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> options;
    int exitCode;
    bool refused;
  } cases[] = {
      {"a page", page, {}, 2, true},
      {"a page, to a page", page, {"--html"}, 2, true},
      {"blank lines, then a log line",
       "\n\nsonaria: started\n"
       R"({"ev":"key","t":1,"key":49})"
       "\n",
       {},
       2,
       true},
      {"one line, no end", "hello", {}, 2, true},
      {"a trace's lines without its start",
       R"({"ev":"key","t":1,"key":49})"
       "\nnot json\n",
       {},
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempFile file;
    file.write(c.text);
    std::vector<std::string> args = c.options;
    // The file comes after the options here and before them in Show; the program takes both
    // orders.
    args.push_back(file.path());
    const RunResult r = RunProgram(SONARIA_TRACE_BINARY, args, "");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::string refusal = "sonaria-trace: " + file.path() + " is not a trace: its first line is no JSON";
    if (c.refused) {
      EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << r.err;
      EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.err.find(" is not a trace"), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("key '1'"), std::string::npos) << r.out;
    }
  }
}
