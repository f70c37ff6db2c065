// What the three programs say about a command line they cannot take: one
// line naming what is wrong (and what was most likely meant), then a line
// pointing to --help, never the whole usage.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/suggest.h"
#include "sonaria/options.h"
#include "support/program.h"

namespace {

// Runs the real programs. A suggestion is expected for swapped or missing letters, wrong case, a
// single dash and an unfinished name, and none where nothing is near. The --loaded case has a
// known option with a value out of range, which must be reported in the same two-line form.
TEST(CommandLine, UnknownOptionsGetOneLineWithTheNearestOptionAndAPointerToHelp) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string line;  // the first line of stderr
  } cases[] = {
      {SONARIA_BINARY, {"--fsat"}, "sonaria: unknown option '--fsat'; did you mean --fast?"},
      {SONARIA_BINARY, {"-fast"}, "sonaria: unknown option '-fast'; did you mean --fast?"},
      {SONARIA_BINARY, {"--Trace", "t.jsonl"}, "sonaria: unknown option '--Trace'; did you mean --trace?"},
      {SONARIA_BINARY, {"--replay-wire"}, "sonaria: unknown option '--replay-wire'; did you mean --replay-wire-only?"},
      {SONARIA_BINARY, {"--vresion"}, "sonaria: unknown option '--vresion'; did you mean --version?"},
      {SONARIA_BINARY, {"--frobnicate"}, "sonaria: unknown option '--frobnicate'"},
      {SONARIA_BINARY, {"--tls"}, "sonaria: unknown option '--tls'"},  // the start of three
      {SONARIA_BINARY, {"--loaded", "13"}, "sonaria: --loaded needs a CD number 1..12"},
      {SONARIA_SIM_BINARY, {"--lnik", "/tmp/x"}, "sonaria-sim: unknown option '--lnik'; did you mean --link?"},
      {SONARIA_SIM_BINARY, {"--motoin"}, "sonaria-sim: unknown option '--motoin'; did you mean --motion?"},
      {SONARIA_SIM_BINARY,
       {"--link", "/tmp/x", "--absnet", "A2"},
       "sonaria-sim: unknown option '--absnet'; did you mean --absent?"},
      {SONARIA_TRACE_BINARY, {"--folow", "t.jsonl"}, "sonaria-trace: unknown option '--folow'; did you mean --follow?"},
      {SONARIA_TRACE_BINARY,
       {"t.jsonl", "--no-scren"},
       "sonaria-trace: unknown option '--no-scren'; did you mean --no-screen?"},
  };
  for (const auto& c : cases) {
    const auto r = testing_support::RunProgram(c.program, c.args, "");
    // The name before the first colon, so "sonaria-sim: unknown option ..." expects the pointer
    // "see sonaria-sim --help".
    const std::string program = std::string(c.line, 0, std::string(c.line).find(':'));
    EXPECT_EQ(r.exitCode, 2) << c.line;
    // Compares all of stderr, so one extra line, let alone the usage, fails the case.
    EXPECT_EQ(r.err, c.line + "\nsee " + program + " --help\n");
    EXPECT_EQ(r.out, "") << c.line;
  }
}

// Each value is checked twice: by the function that finds the likely URL, and through
// ParseOptions, which has to put that URL into its message. The repairs concern the scheme and its
// slashes; host and port come back unchanged.
TEST(CommandLine, AMistypedLineUrlNamesTheUrlItLooksLike) {
  const struct {
    std::string value;
    std::string meant;  // empty: taken as it is (a device path or a good URL)
  } cases[] = {
      {"rfc2217:/127.0.0.1:7001", "rfc2217://127.0.0.1:7001"},
      {"rfc2217//127.0.0.1:7001", "rfc2217://127.0.0.1:7001"},
      {"rfc2217:127.0.0.1:7001", "rfc2217://127.0.0.1:7001"},
      {"RFC2217://127.0.0.1:7001", "rfc2217://127.0.0.1:7001"},
      {"rfc2271://127.0.0.1:7001", "rfc2217://127.0.0.1:7001"},
      {"rfc2217s:/venue-pc:7001", "rfc2217s://venue-pc:7001"},
      {"tcp:/[::1]:7001", "tcp://[::1]:7001"},
      {"tcps:///127.0.0.1:7001", "tcps://127.0.0.1:7001"},
      {"rfc2217://127.0.0.1:7001", ""},
      {"/dev/ttyUSB0", ""},
      {"ttyUSB0", ""},
      {"tty:/x", ""},  // no scheme of ours
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::LineUrlLookAlike(c.value), c.meant) << c.value;
    const auto r = ParseOptions({"--com1", c.value});
    // With nothing better to suggest, the value must be accepted without an error, even one like
    // "tty:/x".
    if (c.meant.empty())
      EXPECT_EQ(r.error, "") << c.value;
    else
      EXPECT_EQ(r.error, "--com1: '" + c.value + "' is neither a device nor a line URL; did you mean " + c.meant + "?");
  }
}

// The usage text is the source of the option list, so a change in its layout can alter which
// options are known.
TEST(CommandLine, TheOptionsAreReadFromTheUsageAndEachNoteStandsUnderItsOption) {
  const std::string usage = UsageText("sonaria");
  const auto options = app::UsageOptions(usage);
  for (const char* o : {"--fast", "--com1", "--tls-key", "--absent", "--motion", "--sim-state", "--help", "--version"})
    EXPECT_NE(std::find(options.begin(), options.end(), o), options.end()) << o;
  EXPECT_EQ(std::find(options.begin(), options.end(), "--name"), options.end()) << "--name=value is no option";
  // The TLS schemes are a form of --com1/--com2's URL, not of --reconnect.
  const size_t tls = usage.find("(rfc2217s:// and tcps:// the same inside TLS)");
  // Stops the test here if the note is missing, since npos as a starting point would make the
  // searches below cover the whole text.
  ASSERT_NE(tls, std::string::npos);
  // Also fails when no --com1 stands before the note, because rfind then gives npos, the largest
  // value.
  EXPECT_LT(usage.rfind("  --com1 ", tls), tls);
  // The last line before the note that starts an option must be the --com1 line itself. Another
  // option in between would make the first search end at a later position than the second.
  EXPECT_EQ(usage.rfind("\n  --", tls), usage.rfind("\n  --com1 ", tls));
}

}  // namespace
