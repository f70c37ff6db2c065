// The machine's state object: the parts in a fixed order, then "time", then
// whatever the caller adds, all inside the one object.
#include "sim/sim_machine.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/time/clock.h"
#include "sim/cd_drive.h"
#include "sim/module_bus.h"

namespace {

TEST(SimMachineState, ExtraFieldsFollowTheTimeInsideTheObject) {
  sim::SimConfig config;
  config.loaded = 4;
  pc::Clock clock;
  sim::SimMachine machine(config);
  machine.runOn(clock);
  clock.advanceTo(pc::Milliseconds(1500));

  const std::string plain = machine.stateJson();
  EXPECT_EQ(plain.rfind("{\"drive\":{\"tray\":\"closed\",\"disc\":4,", 0), 0u) << plain;
  EXPECT_NE(plain.find("},\"slots\":[1,2,3,null,5,"), std::string::npos) << plain;
  EXPECT_NE(plain.find(",\"axes\":{\"A5\":0,\"A2\":0,\"A0\":0,\"A3\":0,\"A1\":0},\"lamps\":{\"C0\":0,"),
            std::string::npos)
      << plain;
  ASSERT_EQ(plain.substr(plain.size() - 14), ",\"time\":1.500}");

  const std::string extra = machine.stateJson({{"ports", "{\"com1\":\"held\"}"}, {"n", "1"}});
  EXPECT_EQ(extra, plain.substr(0, plain.size() - 1) + ",\"ports\":{\"com1\":\"held\"},\"n\":1}");
}

// Both devices run on the clock they were given: a command to each is answered.
TEST(SimMachineState, RunsTheBusAndTheDriveOnItsClock) {
  struct Sink : pc::LineEndpoint {
    void receive(uint8_t byte, const pc::LineFormat&) override { bytes += static_cast<char>(byte); }
    void setModemInputs(bool, bool, bool, bool) override {}
    std::string bytes;
  } com1, com2;
  pc::Clock clock;
  sim::SimMachine machine(sim::SimConfig{});
  machine.runOn(clock);
  machine.bus().attach(&com1);
  machine.drive().attach(&com2);
  for (uint8_t b : std::initializer_list<uint8_t>{0xA0, 0x04, 0x00, 0x02})
    machine.bus().transmit(b, sim::ModuleBus::kFormat);
  machine.drive().transmit('Q', sim::CdDrive::Format());
  clock.runUntilIdle();
  EXPECT_EQ(com1.bytes, "A0MO0400");
  EXPECT_EQ(com2.bytes, "Stop\r");
}

}  // namespace
