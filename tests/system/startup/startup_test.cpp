#include "system/startup/startup.h"

#include <gtest/gtest.h>

#include "sim/sim_machine.h"
#include "support/console_capture.h"
#include "support/pc_fixture.h"
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/display/display.h"
#include "system/sequences/scan.h"

using testing_support::ConsoleCapture;
using testing_support::PcTest;

namespace {

class StartupTest : public PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    sim.plugInto(machine());
  }
  sim::SimMachine sim{sim::SimConfig{}};
};

}  // namespace

TEST_F(StartupTest, ExitHooksRunBusFirstThenTheSerialDriver) {
  ConsoleCapture con("\x1b");
  const pc::Handler bootVector0C = pc::GetVector(0x0C);
  const pc::Handler bootVector0B = pc::GetVector(0x0B);
  machine().setTrace(true);
  const int code = haltCode([] { SystemMain(); });
  EXPECT_EQ(code, 0);
  const auto& t = machine().trace();
  // The banner comes before anything is sent on the bus.
  EXPECT_EQ(con.output().rfind("\x1b[H\x1b[2JSonaria 1.0\n\r\r\n", 0), 0u);
  // BusClose ends the bus's accesses (mask IRQ 4, drop a byte), then COM2 is deactivated.
  long com2Ier = -1, lastCom1 = -1, busMask = -1;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].port == 0x2F9 && t[i].write && t[i].value == 0) com2Ier = static_cast<long>(i);
    if (t[i].port >= 0x3F8 && t[i].port <= 0x3FF) lastCom1 = static_cast<long>(i);
  }
  for (long i = lastCom1; i >= 0; --i)
    if (t[static_cast<size_t>(i)].port == 0x21 && t[static_cast<size_t>(i)].write) {
      busMask = i;
      break;
    }
  ASSERT_GE(lastCom1, 0);
  ASSERT_GE(busMask, 0);
  // Whatever byte the drop finds, the last access to COM1 is that read of its receiver.
  EXPECT_EQ(t[static_cast<size_t>(lastCom1)].port, 0x3F8);
  EXPECT_FALSE(t[static_cast<size_t>(lastCom1)].write);
  EXPECT_NE(t[static_cast<size_t>(busMask)].value & 0x10, 0);
  EXPECT_GT(com2Ier, lastCom1);
  EXPECT_EQ(pc::GetVector(0x0C), bootVector0C);
  EXPECT_EQ(pc::GetVector(0x0B), bootVector0B);
  EXPECT_EQ(pc::PortIn(0x21) & 0x18, 0x18);  // IRQ 3 and 4 masked again
  EXPECT_EQ(pc::GetExitHook(), nullptr);
}

// A program's worth of state, left behind by a run, all back as initialised.
TEST_F(StartupTest, ResetSystemStateClearsEveryModulesGlobals) {
  ReplyValue = 0x70;
  BusPort.BusBasePort = 0x2F8;
  BusRing.Dropped = 3;
  PresenceFlags.Display = true;
  AxisPositions[2] = 40;
  DisplayShadow.SentText[5][1] = 'x';
  SerialPortTable.Irq[2] = 9;
  CdStatus.Playing = true;
  TrackTable.TrackCount = 7;
  ResetSystemState();
  EXPECT_EQ(ReplyValue, 0);
  EXPECT_EQ(BusPort.BusBasePort, 0);
  EXPECT_EQ(BusRing.Dropped, 0u);
  EXPECT_FALSE(PresenceFlags.Display);
  EXPECT_EQ(AxisPositions[2], 0);
  EXPECT_EQ(DisplayShadow.SentText[5][1], ' ');
  EXPECT_EQ(SerialPortTable.Irq[2], 3);
  EXPECT_FALSE(CdStatus.Playing);
  EXPECT_EQ(TrackTable.TrackCount, 0);
}
