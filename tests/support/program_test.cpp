/*
 * Runs real system commands through the program runner to check what a child gets and gives back
 * over pipes and on a pty, and how a run past its deadline is reported.
 */
#include "support/program.h"

#include <gtest/gtest.h>

namespace {

using testing_support::RunOptions;
using testing_support::RunProgram;

TEST(ProgramRunner, InputEnvironmentOutputsAndExitCodeOverPipesAndOnATerminal) {
  RunOptions options;
  // HOME is normally inherited, so this covers replacing an entry as well as adding one.
  options.env = {"SONARIA_TEST_WORD=!", "HOME=/nowhere"};
  const auto piped =
      RunProgram("/bin/sh", {"-c", "read x; echo \"$x$SONARIA_TEST_WORD$HOME\"; echo e >&2; exit 3"}, "hi\n", options);
  EXPECT_EQ(piped.out, "hi!/nowhere\n");
  EXPECT_EQ(piped.err, "e\n");
  EXPECT_EQ(piped.exitCode, 3);
  EXPECT_FALSE(piped.hung);

  options.terminal = true;
  // Opening /dev/tty succeeds only with a controlling terminal, which the two descriptor tests
  // alone would not prove.
  const auto onTerminal =
      RunProgram("/bin/sh", {"-c", "test -t 0 && test -t 1 && : </dev/tty && echo tty"}, "", options);
  EXPECT_EQ(onTerminal.out, "tty\r\n") << "output processing of a terminal as found";
  EXPECT_EQ(onTerminal.exitCode, 0);
}

TEST(ProgramRunner, AProgramThatDoesNotEndIsKilledAtTheDeadline) {
  RunOptions options;
  // Far shorter than the 30 second sleep, so the kill ends the run.
  options.deadlineMs = 50;
  const auto r = RunProgram("/bin/sleep", {"30"}, "", options);
  EXPECT_TRUE(r.hung);
  EXPECT_EQ(r.exitCode, -1);
}

}  // namespace
