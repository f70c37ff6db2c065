/*
 * Feeds whole argument lists to ParseOptions: a good list must leave error empty and fill options,
 * a bad one must set error.
 */
#include "options.h"

#include <gtest/gtest.h>

TEST(Options, MachineWiring) {
  const auto r = ParseOptions({"--fast", "--absent", "A2,c4", "--fault", "A0=extra,D0=echo:01", "--keys", "3,7",
                               "--motion", "--loaded", "12", "--drive-silent", "--sim-state", "--cp437"});
  ASSERT_EQ(r.error, "");
  const auto& o = r.options;
  EXPECT_TRUE(o.fast && o.simState && o.cp437 && o.machine.motion && o.machine.driveSilent);
  // Addresses are hex in either case, so "c4" gives 0xC4, while "12" for --loaded is decimal.
  EXPECT_EQ(o.machine.absent, (std::set<uint8_t>{0xA2, 0xC4}));
  ASSERT_EQ(o.machine.faults.at(0xA0).size(), 1u);
  EXPECT_EQ(o.machine.faults.at(0xA0)[0].kind, sim::FaultKind::Extra);
  // Without a ":" part the fault has no command; "D0=echo:01" sets it to 0x01.
  EXPECT_FALSE(o.machine.faults.at(0xA0)[0].command.has_value());
  EXPECT_EQ(o.machine.faults.at(0xD0)[0].kind, sim::FaultKind::Echo);
  EXPECT_EQ(o.machine.faults.at(0xD0)[0].command, 0x01);
  EXPECT_EQ(o.machine.keys, (std::vector<uint8_t>{3, 7}));
  EXPECT_EQ(o.machine.loaded, 12);
}

TEST(Options, BadCommandLinesAreRefused) {
  // A7 and A9 are valid hex but no accepted addresses. --loaded ends at 12, and --com1 is refused
  // beside --fast even with its value.
  const std::vector<std::vector<std::string>> bad = {
      {"--absent", "A7"},      {"--absent", ""},           {"--absent", "A2,"},     {"--absent"},
      {"--fault", "A0=slow"},  {"--fault", "A9=echo"},     {"--fault", "A0"},       {"--fault", "A0=echo:1G"},
      {"--keys", "16"},        {"--keys", "x"},            {"--loaded", "0"},       {"--loaded", "13"},
      {"--loaded", "5x"},      {"--frobnicate"},           {"fast"},                {"--fast", "--com1", "/dev/ttyS0"},
      {"--com2"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_NE(ParseOptions(args).error, "") << joined;
  }
}
