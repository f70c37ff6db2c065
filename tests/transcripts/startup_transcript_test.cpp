// The whole program, driven as a script or a terminal would drive it.
#include <termios.h>

#include <gtest/gtest.h>

#include <string>

#include "support/program.h"
#include "support/test_pty.h"

using testing_support::RunSonaria;

namespace {

// Runs the built programs as child processes and checks exit code, standard output and standard
// error. Most cases feed all the input at once through RunSonaria and compare what comes back. The
// signal case holds a Program on a terminal instead, because it must look at the terminal settings
// while the program still runs.
const std::string kClear = "\x1b[H\x1b[2J";
const std::string kBanner = "Sonaria 1.0\n\r\r\n";
// The literal is split after \x9C because a hex escape takes every hex digit that follows, and the
// "be" of the next word would be read as part of it.
const std::string kMainMenu = "\n\rHauptmen\xC3\xBC\n\r\r\n1. Debug-Funktionen\r\n2. \xC3\x9C"
                              "bergeordnete Steuerung\r\n";

}  // namespace

TEST(StartupTranscript, EscAtTheMainMenuEndsWithCodeZero) {
  const auto r = RunSonaria({"--fast"}, "\x1b");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // rfind with position 0 can match only at index 0, so this is a prefix test.
  EXPECT_EQ(r.out.rfind(kClear + kBanner, 0), 0u) << r.out.substr(0, 80);
  // Fatal on purpose: with shorter output the unsigned subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(r.out.size(), kMainMenu.size());
  EXPECT_EQ(r.out.substr(r.out.size() - kMainMenu.size()), kMainMenu);
}

TEST(StartupTranscript, OtherKeysAtTheMainMenuWriteNothing) {
  const auto plain = RunSonaria({"--fast"}, "\x1b");
  // Cursor up (ESC [ A) and F1 (ESC O P) begin with the byte that ends the program, so they must
  // be taken as whole sequences; only the last, lone ESC ends the run.
  const auto keys = RunSonaria({"--fast"}, "x39a\x1b[A\x1bOP\t\x1b");
  EXPECT_EQ(keys.exitCode, 0);
  EXPECT_EQ(keys.out, plain.out);
}

TEST(StartupTranscript, EndOfInputEndsWith255AndAMessage) {
  const auto r = RunSonaria({"--fast"}, "");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("end of input"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - kMainMenu.size()), kMainMenu);
}

TEST(StartupTranscript, CommandLineErrorsGetOneLineAPointerToHelpAndCodeTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--absent", "77"}, {"--fault", "A0=soon"}}) {
    const auto r = RunSonaria(args, "");
    EXPECT_EQ(r.exitCode, 2) << args[0];
    // The first newline must be the one that opens the 20-character tail, so the message itself is
    // one line: a 30-character message gives size 50 and a newline at 30.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - std::string("\nsee sonaria --help\n").size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n')), "\nsee sonaria --help\n") << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto help = RunSonaria({"--help"}, "");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--sim-state"), std::string::npos);
  const auto version = RunSonaria({"--version"}, "");
  EXPECT_EQ(version.out, "sonaria 1.0\n");
}

// A terminal: raw mode while running, and exactly the old settings after a signal.
TEST(StartupTranscript, SignalEndsWith255AndRestoresTheTerminal) {
  testing_support::RunOptions onTerminal;
  onTerminal.terminal = true;
  testing_support::Program program(SONARIA_BINARY, {"--fast"}, onTerminal);
  ASSERT_TRUE(program.started());
  // Seeing the last menu line shows that start-up is over, so the settings read next are those of
  // the running program.
  ASSERT_TRUE(program.until(
      [&] {
        return program.out().find("2. \xC3\x9C"
                                  "bergeordnete Steuerung") != std::string::npos;
      },
      20000))
      << program.out();
  const termios during = program.terminalSettings();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  // ISIG must stay on, or the terminal would deliver Ctrl-C as a plain byte instead of raising
  // SIGINT.
  EXPECT_NE(during.c_lflag & ISIG, 0u);
  // Ctrl-C typed at the terminal.
  program.write("\x03");
  const auto r = program.finish();
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.exitCode, 255);
  const termios before = program.terminalAtStart();
  const termios after = program.terminalSettings();
  testing_support::ExpectSameTerminal(after, before);
}

// A program whose job is to show something fails at once when standard output
// is closed; a closed standard input is only the end of input.
TEST(StartupTranscript, AClosedStandardOutputIsAnErrorAClosedInputTheEndOfInput) {
  testing_support::RunOptions noOutput;
  // The number is the file descriptor: 1 is standard output, 0 below is standard input.
  noOutput.closed = 1;
  const struct {
    std::string path, name;
    std::vector<std::string> args;
  } programs[] = {{SONARIA_BINARY, "sonaria", {"--fast"}},
                  {SONARIA_SIM_BINARY, "sonaria-sim", {"--listen", "127.0.0.1:0"}},
                  {SONARIA_TRACE_BINARY, "sonaria-trace", {"/dev/null"}}};
  for (const auto& p : programs) {
    // The ESC would end sonaria with code 0, so code 2 can only come from the closed output.
    const auto r = testing_support::RunProgram(p.path, p.args, "\x1b", noOutput);
    EXPECT_EQ(r.exitCode, 2) << p.name;
    EXPECT_EQ(r.err, p.name + ": standard output is closed\n");
  }
  testing_support::RunOptions noInput;
  noInput.closed = 0;
  const auto r = RunSonaria({"--fast"}, "", noInput);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.err, "sonaria: end of input\n");
  EXPECT_EQ(r.out.substr(r.out.size() - kMainMenu.size()), kMainMenu);
}
