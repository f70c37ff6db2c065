#include "platform/chips/pic8259.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using pc::PicPair;
constexpr int kMaster = 0;
constexpr int kSlave = 1;

class PicTest : public ::testing::Test {
 protected:
  // Opens the given IRQs (and, for slave IRQs, nothing else: the cascade is open already).
  void unmask(std::initializer_list<int> irqs) {
    for (int irq : irqs) {
      const uint16_t port = irq < 8 ? pc::pic::kMasterData : pc::pic::kSlaveData;
      pic.write(port, static_cast<uint8_t>(pic.read(port) & ~(1u << (irq & 7))));
    }
  }
  void eoi(uint16_t port) { pic.write(port, pc::pic::OCW2_EOI); }
  PicPair pic;
};

TEST_F(PicTest, StartsAsTheBiosLeavesItWithSerialIrqsMasked) {
  EXPECT_EQ(pic.read(0x21), 0xB8);
  EXPECT_EQ(pic.read(0xA1), 0x8F);
  EXPECT_EQ(pic.vectorBase(kMaster), 0x08);
  EXPECT_EQ(pic.vectorBase(kSlave), 0x70);
  pic.setIrq(4, true);
  pic.setIrq(3, true);
  EXPECT_FALSE(pic.interruptPending());
  EXPECT_EQ(pic.acknowledge(), -1);
  // The requests are latched while masked and come through once unmasked.
  EXPECT_EQ(pic.irr(kMaster), 0x18);
  unmask({4});
  EXPECT_EQ(pic.read(0x21), 0xA8);  // read-modify-write kept the other bits
  EXPECT_TRUE(pic.interruptPending());
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  EXPECT_EQ(pic.isr(kMaster), 0x10);
  EXPECT_EQ(pic.irr(kMaster), 0x08);
}

TEST_F(PicTest, InServiceBlocksEqualAndLowerPriorityUntilEoi) {
  unmask({3, 4, 5});
  pic.setIrq(4, true);
  pic.setIrq(5, true);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  EXPECT_EQ(pic.acknowledge(), -1);  // IRQ 5 waits behind IRQ 4 in service
  pic.setIrq(3, true);
  EXPECT_EQ(pic.acknowledge(), 0x0B);  // higher priority nests
  EXPECT_EQ(pic.isr(kMaster), 0x18);
  eoi(0x20);  // non-specific: the highest in service, IRQ 3
  EXPECT_EQ(pic.isr(kMaster), 0x10);
  EXPECT_EQ(pic.acknowledge(), -1);
  pic.write(0x20, pc::pic::OCW2_SPECIFIC_EOI + 4);
  EXPECT_EQ(pic.isr(kMaster), 0x00);
  EXPECT_EQ(pic.acknowledge(), 0x0D);
}

TEST_F(PicTest, EdgeLatchesOnceAndARequestThatFallsBeforeAcknowledgeIsLost) {
  unmask({4});
  pic.setIrq(4, true);
  pic.setIrq(4, false);
  EXPECT_EQ(pic.acknowledge(), -1);
  pic.setIrq(4, true);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  eoi(0x20);
  pic.setIrq(4, true);  // still high: no new edge
  EXPECT_EQ(pic.acknowledge(), -1);
  pic.setIrq(4, false);
  pic.setIrq(4, true);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
}

TEST_F(PicTest, SlaveRequestsGoThroughIr2AndNeedBothEois) {
  unmask({10, 11});
  pic.setIrq(11, true);
  pic.setIrq(10, true);
  EXPECT_EQ(pic.irr(kMaster) & 0x04, 0x04);
  EXPECT_EQ(pic.acknowledge(), 0x72);
  EXPECT_EQ(pic.isr(kMaster), 0x04);
  EXPECT_EQ(pic.isr(kSlave), 0x04);
  EXPECT_EQ(pic.acknowledge(), -1);
  // Master first: the slave still has IRQ 10 in service, so IRQ 11 stays blocked.
  eoi(0x20);
  EXPECT_EQ(pic.acknowledge(), -1);
  eoi(0xA0);
  EXPECT_EQ(pic.acknowledge(), 0x73);
  eoi(0xA0);
  eoi(0x20);
  EXPECT_EQ(pic.isr(kMaster), 0);
  EXPECT_EQ(pic.isr(kSlave), 0);
  EXPECT_EQ(pic.acknowledge(), -1);
  // A masked cascade hides every slave IRQ.
  pic.write(0x21, static_cast<uint8_t>(pic.read(0x21) | 0x04));
  pic.setIrq(10, false);
  pic.setIrq(10, true);
  EXPECT_EQ(pic.acknowledge(), -1);
  pic.write(0x21, static_cast<uint8_t>(pic.read(0x21) & ~0x04));
  EXPECT_EQ(pic.acknowledge(), 0x72);
}

TEST_F(PicTest, Ocw3SelectsIrrOrIsrOnTheCommandPort) {
  unmask({4});
  pic.setIrq(4, true);
  pic.setIrq(3, true);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  EXPECT_EQ(pic.read(0x20), 0x08);  // IRR by default
  pic.write(0x20, 0x0B);            // OCW3: read ISR
  EXPECT_EQ(pic.read(0x20), 0x10);
  pic.write(0x20, 0x0A);  // read IRR
  EXPECT_EQ(pic.read(0x20), 0x08);
  EXPECT_EQ(pic.unhandledAccesses(), 0u);
}

TEST_F(PicTest, InitialisationSequenceSetsBaseAndClearsState) {
  unmask({4});
  pic.setIrq(4, true);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  // ICW1 (edge, cascade, ICW4), ICW2 base 0x50, ICW3 slave on IR2, ICW4 8086.
  for (uint8_t v : std::to_array<uint8_t>({0x11, 0x50, 0x04, 0x01})) pic.write(v == 0x11 ? 0x20 : 0x21, v);
  EXPECT_EQ(pic.vectorBase(kMaster), 0x50);
  EXPECT_EQ(pic.isr(kMaster), 0);
  EXPECT_EQ(pic.imr(kMaster), 0);    // ICW1 clears the mask
  EXPECT_EQ(pic.acknowledge(), -1);  // a line already high needs a new edge
  pic.setIrq(4, false);
  pic.setIrq(1, true);
  pic.setIrq(4, true);
  EXPECT_EQ(pic.acknowledge(), 0x51);
  EXPECT_EQ(pic.acknowledge(), -1);
  eoi(0x20);
  EXPECT_EQ(pic.acknowledge(), 0x54);
  EXPECT_EQ(pic.unhandledAccesses(), 0u);
  pic.write(0x20, 0xC0);  // priority rotation: not modelled, counted
  EXPECT_EQ(pic.unhandledAccesses(), 1u);
  pic.reset();
  EXPECT_EQ(pic.read(0x21), 0xB8);
  EXPECT_EQ(pic.vectorBase(kMaster), 0x08);
}

TEST_F(PicTest, AutoEoiAndLevelTriggeredMode) {
  // Master re-initialised level-triggered with auto-EOI.
  for (uint8_t v : std::to_array<uint8_t>({0x19, 0x08, 0x04, 0x03})) pic.write(v == 0x19 ? 0x20 : 0x21, v);
  pic.write(0x21, 0xEF);
  pic.setIrq(4, true);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  EXPECT_EQ(pic.isr(kMaster), 0);
  EXPECT_EQ(pic.acknowledge(), 0x0C);  // the level is still there
  pic.setIrq(4, false);
  EXPECT_EQ(pic.acknowledge(), -1);
}

}  // namespace
