// Every program's output that cannot be written (standard output, --sim-state
// on standard error, a page, a replay's screen) is said once with the stream
// it was, and the run ends with the documented code, never 0.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program.h"
#include "support/temp_file.h"

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempFile;

namespace {

// Typed input for the console runs. It ends in two Escape bytes, and the recording run below must
// end with 0 on it.
const std::string kSession = "225\n35\n\x1b\x1b";

// Counts matches from every position, overlapping ones too: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WriteFailure, EachProgramSaysOnceWhichOutputFailedAndEndsWithItsCode) {
  TempFile trace, links;
  // Only the name is wanted here: the file goes before a sim is given the path with --link.
  unlink(links.path().c_str());
  // This run must succeed first, since the reader and replay cases take its trace as their input.
  ASSERT_EQ(RunProgram(SONARIA_BINARY, {"--fast", "--trace", trace.path(), "--trace-overwrite"}, kSession).exitCode, 0);
  // The program runs with one of its streams on /dev/full; a sim is ended after a second.
  const std::string toFull = "exec \"$0\" \"$@\" >/dev/full";
  // After bash -c the first argument becomes $0 and the rest "$@". exec puts the program in the
  // shell's place, so the exit code seen is the program's own.
  const std::string errToFull = "exec \"$0\" \"$@\" 2>/dev/full";
  // Inside the parentheses $$ is still the main shell's process id, which exec hands on to the
  // sim, so the signal reaches it.
  const std::string simToFull = "(sleep 1; kill -TERM $$) & exec \"$0\" \"$@\" >/dev/full";
  const std::string simErrToFull = "(sleep 1; kill -TERM $$) & exec \"$0\" \"$@\" >/dev/null 2>/dev/full";
  // Writes to /dev/full fail with ENOSPC. The text is taken from strerror so that it matches the C
  // library in use.
  const std::string full = std::string(": ") + std::strerror(ENOSPC);
  const struct {
    const char* what;
    std::string shell;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string said;  // on stderr exactly once, when stderr is there
  } cases[] = {
      {"the timeline",
       toFull,
       {SONARIA_TRACE_BINARY, trace.path()},
       "",
       2,
       "sonaria-trace: cannot write standard output" + full + "\n"},
      {"the page",
       toFull,
       {SONARIA_TRACE_BINARY, "--html", trace.path()},
       "",
       2,
       "sonaria-trace: cannot write the page to standard output" + full + "\n"},
      {"the reader's help",
       toFull,
       {SONARIA_TRACE_BINARY, "--help"},
       "",
       2,
       "sonaria-trace: cannot write standard output" + full + "\n"},
      {"the console's version",
       toFull,
       {SONARIA_BINARY, "--version"},
       "",
       2,
       "sonaria: cannot write standard output" + full + "\n"},
      {"the sim's help",
       toFull,
       {SONARIA_SIM_BINARY, "--help"},
       "",
       2,
       "sonaria-sim: cannot write standard output" + full + "\n"},
      {"the console's screen",
       toFull,
       {SONARIA_BINARY, "--fast"},
       kSession,
       255,
       "sonaria: cannot write standard output" + full + "\n"},
      {"a replay's screen is no difference",
       toFull,
       {SONARIA_BINARY, "--replay", trace.path()},
       "",
       255,
       "sonaria: cannot write standard output" + full + "\n"},
      {"the console's --sim-state", errToFull, {SONARIA_BINARY, "--fast", "--sim-state"}, kSession, 4, ""},
      {"the sim's log",
       simToFull,
       {SONARIA_SIM_BINARY, "--link", links.path()},
       "",
       4,
       "sonaria-sim: cannot write standard output" + full + "; the machine goes on without its log\n"},
      {"the sim's --sim-state", simErrToFull, {SONARIA_SIM_BINARY, "--link", links.path(), "--sim-state"}, "", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-c", c.shell};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram("/bin/bash", args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // With standard error itself on /dev/full there is no message to read, so the exit code is the
    // whole test.
    if (c.said.empty()) continue;
    // The part before the first colon is the program's name, such as sonaria-sim. Counting it with
    // its colon catches a second message of whatever wording.
    const std::string said = c.said.substr(0, c.said.find(':'));
    EXPECT_EQ(Count(r.err, c.said), 1u) << r.err;
    EXPECT_EQ(Count(r.err, said + ":"), 1u) << "said once, nothing else: " << r.err;
  }
}

}  // namespace
