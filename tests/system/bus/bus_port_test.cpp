/*
 * Checks the serial port layer of the bus against the emulated PC, from two starting points. The
 * BusPortTest cases choose a port and vector, call BusInstall themselves and then compare the
 * recorded port accesses, vectors and exit hook. The BusTest cases work on a line with a far end:
 * bytes sent from there pass through the interrupt into BusRing and are taken out by the calls
 * under test. BusPort, BusRing and the machine's trace are shared state, so a loop that installs
 * or opens repeatedly has to reset or clear them between passes.
 */
#include "system/bus/bus_port.h"

#include <gtest/gtest.h>

#include "platform/chips/uart16550.h"
#include "platform/pc/pc.h"
#include "support/bus_fixture.h"
#include "support/console_capture.h"
#include "support/time_print.h"

using testing_support::BusTest;
using testing_support::PcTest;

namespace {

using testsupport::Ms;

// Drops the reads but keeps the order, so an index into the result counts writes alone.
std::vector<pc::PortAccess> Writes(const std::vector<pc::PortAccess>& trace) {
  std::vector<pc::PortAccess> w;
  for (const auto& a : trace)
    if (a.write) w.push_back(a);
  return w;
}

pc::PortAccess W(uint16_t port, uint8_t v) { return {port, v, true, 0}; }
pc::PortAccess R(uint16_t port, uint8_t v) { return {port, v, false, 0}; }

class BusPortTest : public PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    // Both must be set before BusInstall. 0x0C is IRQ 4 (0x08 + 4), the line that belongs to the
    // port at 0x3F8.
    BusPort.BusBasePort = 0x3F8;
    BusPort.BusVector = 0x0C;
  }
};

}  // namespace

TEST_F(BusPortTest, OpenProgramsDivisorFormatAndInterrupts) {
  BusInstall();
  // Switched on after BusInstall, so the list below holds BusOpen's accesses alone.
  machine().setTrace(true);
  // 115200 / 9600 = 12, hence 0x0C and 0x00 in the divisor bytes. Writing 0x80 to 0x3FB opens the
  // divisor latch and 0x03 closes it again with 8N1. The mask goes from 0xB8 to 0xA8: bit 4, IRQ
  // 4, is cleared.
  BusOpen(9600, 8, 1, 0);
  // Reads as the fresh PC answers them: the master IMR as booted (0xB8, IRQ 4
  // already masked), an empty receiver, no modem inputs, an idle transmitter.
  const std::vector<pc::PortAccess> expected = {
      R(0x21, 0xB8),  W(0x21, 0xB8),  W(0x3FB, 0x80), W(0x3F8, 0x0C), W(0x3F9, 0x00), W(0x3FB, 0x03), W(0x3F9, 0x01),
      W(0x3FC, 0x0B), R(0x3F8, 0x00), R(0x21, 0xB8),  W(0x21, 0xA8),  R(0x3FE, 0x00), R(0x3FD, 0x60)};
  EXPECT_EQ(machine().trace(), expected);
  EXPECT_EQ(machine().uart(1).format(), pc::LineFormat::Make(9600));
}

TEST_F(BusPortTest, OpenDivisorAndLineControlCases) {
  struct Case {
    double baud;
    uint8_t data, stop, parity;
    uint8_t dll, dlm, lcr;
  };
  // 300 baud gives 384 = 0x0180, so both divisor bytes count. In 0x1E the bits are 7 data bits
  // (0x02), two stop bits (0x04) and even parity (0x18). Parity 2 sets 0x08, odd; the unknown
  // value 7 sets no parity bits.
  const Case cases[] = {
      {115200, 8, 1, 0, 0x01, 0x00, 0x03},
      {300, 7, 2, 1, 0x80, 0x01, 0x1E},
      {1200, 6, 1, 2, 0x60, 0x00, 0x09},
      {9600, 5, 1, 7, 0x0C, 0x00, 0x00},
  };
  BusInstall();
  for (const auto& c : cases) {
    machine().trace().clear();
    machine().setTrace(true);
    BusOpen(c.baud, c.data, c.stop, c.parity);
    const auto w = Writes(machine().trace());
    // Guards the indexes below. w[0] is the write to the interrupt mask, which is not compared
    // here.
    ASSERT_GE(w.size(), 5u);
    EXPECT_EQ(w[1], W(0x3FB, 0x80)) << c.baud;
    EXPECT_EQ(w[2], W(0x3F8, c.dll)) << c.baud;
    EXPECT_EQ(w[3], W(0x3F9, c.dlm)) << c.baud;
    EXPECT_EQ(w[4], W(0x3FB, c.lcr)) << c.baud;
  }
}

TEST_F(BusPortTest, InstallRefusesAVectorOutsideTheTable) {
  testing_support::ConsoleCapture con;
  BusPort.BusVector = 0x0E;
  pc::ExitHook before = pc::GetExitHook();
  // The refusal is a program halt with code 1, not a return value.
  EXPECT_EQ(haltCode([] { BusInstall(); }), 1);
  EXPECT_EQ(con.output(), " falscher IRQ ! \r\n");
  EXPECT_EQ(BusPort.SavedBusExitHook, nullptr);
  (void)before;
}

TEST_F(BusPortTest, InstallHooksVectorAndExitHookAndMasks) {
  pc::Handler old = pc::GetVector(0x0C);
  BusInstall();
  EXPECT_EQ(pc::GetVector(0x0C), &BusReceiveHandler);
  EXPECT_EQ(pc::GetExitHook(), &BusClose);
  EXPECT_EQ(BusPort.SavedBusVector, old);
  // Installing leaves IRQ 4 masked; it is BusOpen that clears this bit.
  EXPECT_NE(pc::PortIn(0x21) & 0x10, 0);
  BusClose();
  EXPECT_EQ(pc::GetVector(0x0C), old);
  EXPECT_EQ(pc::GetExitHook(), nullptr);
  EXPECT_NE(pc::PortIn(0x21) & 0x10, 0);
}

TEST_F(BusPortTest, HandlerSendsEndOfInterruptSlaveFirst) {
  struct Case {
    uint8_t vector;
    std::vector<uint16_t> eoiPorts;
  };
  // Vectors from 0x70 belong to the slave controller, which reaches the CPU through the master, so
  // both need the end of interrupt. 0x0C and 0x0D are the master's own.
  const Case cases[] = {{0x0C, {0x20}}, {0x0D, {0x20}}, {0x72, {0xA0, 0x20}}, {0x74, {0xA0, 0x20}}};
  for (const auto& c : cases) {
    BusPortReset();
    BusPort.BusBasePort = 0x3F8;
    BusPort.BusVector = c.vector;
    BusInstall();
    machine().trace().clear();
    machine().setTrace(true);
    BusReceiveHandler();
    machine().setTrace(false);
    std::vector<uint16_t> eoi;
    for (const auto& a : machine().trace())
      if (a.write && a.value == 0x20) eoi.push_back(a.port);
    EXPECT_EQ(eoi, c.eoiPorts) << int(c.vector);
    BusClose();
  }
}

TEST_F(BusTest, BytesArriveThroughTheInterruptInOrderAcrossTheWrap) {
  // The ring has 1025 slots, 0 to 1024: five bytes fill 1020 to 1024, five more fill 0 to 4, and
  // the write index stops at 5.
  BusRing.RingWriteIndex = 1020;
  BusRing.RingReadIndex = 1020;
  std::string bytes = "ABCDEFGHIJ";
  farEnd().send(bytes);
  pc::Delay(20);
  EXPECT_EQ(BusRing.RingWriteIndex.load(), 5);  // 1020 + 10 across 1024 -> 0
  std::string got;
  bool available = true;
  while (true) {
    uint8_t b = BusTakeByte(available);
    if (!available) break;
    got.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(got, bytes);
}

TEST_F(BusTest, HoldsTenTwentyFourUnreadBytesAndCountsTheOneTooMany) {
  std::string bytes;
  // Multiples of 7 modulo 256 repeat only after 256 bytes, so a lost or swapped byte shows. The
  // one dropped is the last to arrive; the 1024 before it stay intact.
  for (int i = 0; i < 1025; ++i) bytes.push_back(static_cast<char>(i * 7));
  farEnd().send(bytes);
  pc::Delay(1200);
  EXPECT_EQ(BusRing.Dropped, 1u);
  bool available = false;
  for (int i = 0; i < 1024; ++i) {
    const uint8_t b = BusTakeByte(available);
    ASSERT_TRUE(available) << i;
    ASSERT_EQ(b, static_cast<uint8_t>(i * 7)) << i;
  }
  BusTakeByte(available);
  EXPECT_FALSE(available);
}

TEST_F(BusTest, ReceiveByteCountsAttemptsOfOneMillisecond) {
  bool timedOut = false;
  pc::Time t0 = now();
  BusReceiveByte(100, timedOut);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(Ms(now() - t0), Ms(pc::Milliseconds(100)));
  EXPECT_LT(Ms(now() - t0), Ms(pc::Milliseconds(101)));

  farEnd().send("x");
  pc::Delay(5);
  t0 = now();
  EXPECT_EQ(BusReceiveByte(100, timedOut), 'x');
  EXPECT_FALSE(timedOut);
  // A byte that is already waiting still costs one attempt of a millisecond.
  EXPECT_GE(Ms(now() - t0), Ms(pc::Milliseconds(1)));
  EXPECT_LT(Ms(now() - t0), Ms(pc::Milliseconds(2)));
}

TEST_F(BusTest, DtrPulseRestoresModemControl) {
  BusDtrLow();
  // Only bit 0, DTR, goes; RTS and OUT2 (0x0A) stay set, and OUT2 is what lets the UART's
  // interrupt through on a PC.
  EXPECT_EQ(pc::PortIn(0x3FC), 0x0A);
  BusDtrHigh();
  EXPECT_EQ(pc::PortIn(0x3FC), 0x0B);
  ASSERT_GE(farEnd().modemChanges().size(), 2u);
  // Indexed from the end, because opening the port may have recorded changes of its own.
  EXPECT_FALSE(farEnd().modemChanges()[farEnd().modemChanges().size() - 2].first);
  EXPECT_TRUE(farEnd().modemChanges().back().first);
}

TEST_F(BusTest, SendByteWaitsUntilTheLineIsEmpty) {
  BusSendByte(0xA0);
  BusSendByte(0x04);
  pc::Delay(5);
  ASSERT_EQ(farEnd().sent().size(), 2u);
  // The second byte is handed over only after the first left the farEnd().
  const pc::Time charTime = pc::LineFormat::Make(9600).charTime();
  EXPECT_GE(farEnd().sent()[1].time - farEnd().sent()[0].time, charTime);
}
