/*
 * Feeds argument lists straight to ParseOptions, without starting a program, and checks the
 * options or the error that come back. An empty error means the list was accepted, so tests look
 * at it before trusting the parsed fields. The usage text is checked for its exit codes as well.
 */
#include "sonaria/options.h"

#include <gtest/gtest.h>

TEST(Options, MachineWiring) {
  const auto r = ParseOptions({"--fast", "--absent", "A2,c4", "--fault", "A0=extra,D0=echo:01", "--keys", "3,7",
                               "--motion", "--loaded", "12", "--drive-silent", "--sim-state", "--cp437"});
  ASSERT_EQ(r.error, "");
  const auto& o = r.options;
  EXPECT_TRUE(o.fast && o.simState && o.cp437 && o.machine.motion && o.machine.driveSilent);
  // Addresses are hexadecimal in either case: c4 gives 0xC4.
  EXPECT_EQ(o.machine.absent, (std::set<uint8_t>{0xA2, 0xC4}));
  ASSERT_EQ(o.machine.faults.at(0xA0).size(), 1u);
  EXPECT_EQ(o.machine.faults.at(0xA0)[0].kind, sim::FaultKind::Extra);
  // A fault without a command part leaves `command` empty, whereas echo:01 sets it to 0x01.
  EXPECT_FALSE(o.machine.faults.at(0xA0)[0].command.has_value());
  EXPECT_EQ(o.machine.faults.at(0xD0)[0].kind, sim::FaultKind::Echo);
  EXPECT_EQ(o.machine.faults.at(0xD0)[0].command, 0x01);
  EXPECT_EQ(o.machine.keys, (std::vector<uint8_t>{3, 7}));
  EXPECT_EQ(o.machine.loaded, 12);
}

TEST(Options, BadCommandLinesAreRefused) {
  // These rows only require some error text. Among the limits they mark are keys up to 15 and CDs
  // 1 to 12, with nothing trailing the number.
  const std::vector<std::vector<std::string>> bad = {
      {"--absent", "A7"},
      {"--absent", ""},
      {"--absent", "A2,"},
      {"--absent"},
      {"--fault", "A0=slow"},
      {"--fault", "A9=echo"},
      {"--fault", "A0"},
      {"--fault", "A0=echo:1G"},
      {"--keys", "16"},
      {"--keys", "x"},
      {"--loaded", "0"},
      {"--loaded", "13"},
      {"--loaded", "5x"},
      {"--frobnicate"},
      {"fast"},
      {"--fast", "--com1", "/dev/ttyS0"},
      {"--com2"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_NE(ParseOptions(args).error, "") << joined;
  }
}

TEST(Options, LongOptionsTakeTheirValueAfterAnEqualsSign) {
  // Only the first equals sign parts option from value: --fault=A0=echo passes on A0=echo.
  const auto r = ParseOptions({"--loaded=5", "--keys=3,7", "--com1=/dev/ttyUSB0", "--absent=A2", "--fault=A0=echo"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.machine.loaded, 5);
  EXPECT_EQ(r.options.machine.keys, (std::vector<uint8_t>{3, 7}));
  EXPECT_EQ(r.options.com1, "/dev/ttyUSB0");
  EXPECT_EQ(r.options.machine.absent, (std::set<uint8_t>{0xA2}));
  EXPECT_EQ(r.options.machine.faults.at(0xA0)[0].kind, sim::FaultKind::Echo);
}

TEST(Options, RefusalsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--fault", "A0"}, "--fault: 'A0' needs =KIND (echo, address, extra, late or lowercase)"},
      {{"--fault", "A9=echo"}, "--fault: no module in 'A9=echo'"},
      {{"--keys", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,0,1"},
       "--keys: at most 16 keys, as many as the keyboard module's buffer holds"},
      {{"--fast=yes"}, "--fast takes no value"},
      {{"--motion=1"}, "--motion takes no value"},
      {{"--com2="}, "--com2 needs a device or URL"},
      {{"--loaded="}, "--loaded needs a CD number 1..12"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOptions(c.args).error, c.error) << c.args[0];
  // The refused list above has seventeen keys, one more than this.
  EXPECT_EQ(ParseOptions({"--keys", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,0"}).error, "") << "sixteen fit";
}

TEST(Options, HelpListsTheExitCodes) {
  const std::string usage = UsageText("sonaria");
  const size_t at = usage.find("Exit codes:\n");
  ASSERT_NE(at, std::string::npos) << usage;
  // Each search starts at the heading, so a match earlier in the text does not count. The
  // heading's own newline serves as the one in front of code 0.
  for (const char* code :
       {"\n  0    normal end\n", "\n  1    ",
        "\n  2    bad command line or device; --help or --version cannot be written\n", "\n  3    ",
        "\n  4    --trace or --sim-state is incomplete", "\n  5    out of memory", "\n  255  stopped"})
    EXPECT_NE(usage.find(code, at), std::string::npos) << code;
}
