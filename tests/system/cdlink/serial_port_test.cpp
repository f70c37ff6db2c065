/*
 * Runs the COM port driver on an emulated PC and checks it from two sides: the port trace shows
 * which registers are touched in which order, while SerialPortTable, the interrupt vectors, the
 * console text and the scripted far end show the outcome. A typical receive test calls PortOpen
 * for the line format, then PortActivate to hook the interrupt and allocate the ring. Bytes arrive
 * while pc::Delay lets time pass, the handler stores them and PortReadByte takes them out.
 */
#include "system/cdlink/serial_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cdlink_fixture.h"
#include "platform/pc/pc.h"
#include "support/scripted_line.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::ScriptedLine;

namespace {

// COM2 uses IRQ 3, and the first interrupt controller's lines start at vector 0x08 on a PC: 0x08 +
// 3 = 0x0B.
constexpr uint8_t kCom2Vector = 0x0B;

std::vector<std::string> hookLog;
// Notes whether COM2 is still active when the earlier hook runs, which is how the exit test proves
// that ports are released before control is handed on.
void RecordingHook() { hookLog.push_back(SerialPortTable.Active[2] ? "prev:com2-active" : "prev:com2-released"); }

void DefaultVectorProbe() {}

class SerialPortTest : public cdlink_test::PcFixture {
 protected:
  void SetUp() override {
    BootPc();
    hookLog.clear();
  }
  // Received bytes, read until the ring is empty.
  static std::string Drain(ComPort port) {
    std::string out;
    uint8_t b;
    while (PortReadByte(port, b)) out.push_back(static_cast<char>(b));
    return out;
  }
};

struct OpenCase {
  int32_t baud;
  uint8_t parity, dataBits, stopBits;
  const char* dll;
  const char* dlm;
  const char* lcr;
  pc::LineFormat format;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.baud << " baud, parity " << int(c.parity) << ", " << int(c.dataBits) << " data, " << int(c.stopBits)
      << " stop";
}

class SerialPortOpenTest : public SerialPortTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SerialPortOpenTest, ProgramsDivisorAndLineFormat) {
  const OpenCase& c = GetParam();
  ScriptedLine& far = Far(c.format);
  StartTrace();
  PortOpen(2, c.baud, c.parity, c.dataBits, c.stopBits);
  // Bit 7 of the line control register turns 2F8 and 2F9 into the divisor bytes, so it has to be
  // set first; writing the real format clears it again. The closing read of 2F8 empties the
  // receive buffer.
  EXPECT_THAT(Trace(), ElementsAre("W 2FB 80", std::string("W 2F8 ") + c.dll, std::string("W 2F9 ") + c.dlm,
                                   std::string("W 2FB ") + c.lcr, "W 2FC 0B", "R 2F8"));
  // The chip really took the format: what leaves the wire is in it.
  PortSendByte(2, 0x55);
  pc::Delay(100);
  ASSERT_EQ(far.sent().size(), 1u);
  EXPECT_EQ(far.sent()[0].format, c.format);
  EXPECT_EQ(Console(), "");
}

// The divisor is 115200 / baud: 300 gives 384 = 0x180, hence low byte 80 and high byte 01. The
// format byte is (data bits - 5), plus 4 for a second stop bit, plus parity * 8, so 7 data bits
// with parity 3 give 2 + 24 = 0x1A.
INSTANTIATE_TEST_SUITE_P(
    Formats, SerialPortOpenTest,
    ::testing::Values(OpenCase{38400, 0, 8, 1, "03", "00", "03", pc::LineFormat::Make(38400)},
                      OpenCase{300, 0, 8, 1, "80", "01", "03", pc::LineFormat::Make(300)},
                      OpenCase{9600, 3, 7, 1, "0C", "00", "1A", pc::LineFormat::Make(9600, 7, pc::Parity::Even)},
                      OpenCase{38400, 0, 8, 2, "03", "00", "07", pc::LineFormat::Make(38400, 8, pc::Parity::None, 2)},
                      OpenCase{115200, 1, 5, 1, "01", "00", "08", pc::LineFormat::Make(115200, 5, pc::Parity::Odd)}));

TEST_F(SerialPortTest, OpenRefusesValuesOutsideTheirRange) {
  struct Bad {
    ComPort port;
    int32_t baud;
    uint8_t parity, dataBits, stopBits;
  };
  // One field is out of range per entry. Baud 1 is refused as well as 0: its divisor, 115200,
  // would not fit in the two divisor bytes.
  const Bad bad[] = {{2, 0, 0, 8, 1},    {2, 1, 0, 8, 1},    {2, 115201, 0, 8, 1}, {2, -9600, 0, 8, 1},
                     {2, 9600, 8, 8, 1}, {2, 9600, 0, 4, 1}, {2, 9600, 0, 9, 1},   {2, 9600, 0, 8, 0},
                     {2, 9600, 0, 8, 3}, {5, 9600, 0, 8, 1}};
  std::string expected;
  StartTrace();
  for (const Bad& b : bad) {
    PortOpen(b.port, b.baud, b.parity, b.dataBits, b.stopBits);
    expected += "UART Fehler: Schnittstelle " + std::to_string(b.port) + " Einstellung ungültig!\r\n";
  }
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(Console(), expected);
}

TEST_F(SerialPortTest, ActivateAndDeactivateWithoutFifo) {
  const uint8_t mask = pc::PortIn(0x21);
  const pc::Handler before = pc::GetVector(kCom2Vector);
  PortOpen(2, 38400, 0, 8, 1);
  StartTrace();
  PortActivate(2, 1000, false);
  // Enables the chip's receive interrupt, clears bit 3 of the controller mask to let IRQ 3
  // through, then reads data, line status and modem status to drop stale conditions. The final 20
  // to port 20 is the end-of-interrupt command.
  EXPECT_THAT(Trace(),
              ElementsAre("W 2F9 01", "R 21", "W 21 " + Hex(mask & ~0x08), "R 2F8", "R 2FD", "R 2FE", "W 20 20"));
  EXPECT_TRUE(SerialPortTable.Active[2]);
  EXPECT_EQ(pc::GetVector(kCom2Vector), &PortReceiveHandler<2>);
  EXPECT_EQ(SerialPortTable.SavedVector[2], before);
  ASSERT_NE(SerialPortTable.RingBuffer[2], nullptr);
  EXPECT_EQ(SerialPortTable.RingSize[2], 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(SerialPortTable.RingBuffer[2][i], 0) << i;

  StartTrace();
  PortDeactivate(2);
  // The reverse of activation, with the interrupt masked again. The FIFO control register is
  // cleared even though this activation never enabled a FIFO.
  EXPECT_THAT(Trace(), ElementsAre("W 2F9 00", "R 21", "W 21 " + Hex(mask | 0x08), "W 2FA 00", "R 2F8", "R 2FD",
                                   "R 2FE", "W 20 20"));
  EXPECT_FALSE(SerialPortTable.Active[2]);
  EXPECT_EQ(pc::GetVector(kCom2Vector), before);
  EXPECT_EQ(SerialPortTable.RingBuffer[2], nullptr);
  // Equal to the starting value only because IRQ 3 was already masked after boot; deactivation
  // sets that bit in the current mask.
  EXPECT_EQ(pc::PortIn(0x21), mask);
  EXPECT_EQ(Console(), "");
}

TEST_F(SerialPortTest, FifoIsUsedWhenTheChipHasOne) {
  PortOpen(2, 38400, 0, 8, 1);
  StartTrace();
  PortActivate(2, 100, true);
  const std::vector<std::string> t = Trace();
  ASSERT_GE(t.size(), 3u);
  // The FIFO is switched on first, then 2FA is read back to see whether the chip has one; only
  // after that is the receive interrupt enabled.
  EXPECT_EQ(t[0], "W 2FA C7");
  EXPECT_EQ(t[1], "R 2FA");
  EXPECT_EQ(t[2], "W 2F9 01");
  EXPECT_EQ(pc::GetVector(kCom2Vector), &PortFifoReceiveHandler<2>);
}

TEST_F(SerialPortTest, FifoRequestFallsBackOnAPlain8250) {
  TearDown();
  BootPc(/*com2Fifo=*/false);
  const uint8_t mask = pc::PortIn(0x21);
  PortOpen(2, 38400, 0, 8, 1);
  StartTrace();
  PortActivate(2, 100, true);
  EXPECT_THAT(Trace(), ElementsAre("W 2FA C7", "R 2FA", "W 2FA 00", "W 2F9 01", "R 21", "W 21 " + Hex(mask & ~0x08),
                                   "R 2F8", "R 2FD", "R 2FE", "W 20 20"));
  EXPECT_EQ(pc::GetVector(kCom2Vector), &PortReceiveHandler<2>);
}

TEST_F(SerialPortTest, SlaveControllerPathMasksAndAcknowledgesBoth) {
  // COM3 rewired to IRQ 10 shows the second controller's handling.
  SerialPortTable.Irq[3] = 10;
  SerialPortTable.PicMask[3] = 0x04;
  SerialPortTable.OnSlavePic[3] = true;
  EXPECT_EQ(PortVector(3), 0x72);
  EXPECT_EQ(PortVector(1), 0x0C);
  EXPECT_EQ(PortVector(2), 0x0B);
  const uint8_t mask = pc::PortIn(0xA1);
  const pc::Handler before = pc::GetVector(0x72);
  StartTrace();
  PortActivate(3, 16, false);
  // The second controller reports through the first, so an interrupt from it is in service in both
  // and needs an end-of-interrupt to A0 and to 20.
  EXPECT_THAT(Trace(), ElementsAre("W 3E9 01", "R A1", "W A1 " + Hex(mask & ~0x04), "R 3E8", "R 3ED", "R 3EE",
                                   "W A0 20", "W 20 20"));
  EXPECT_EQ(pc::GetVector(0x72), &PortReceiveHandler<3>);
  StartTrace();
  PortDeactivate(3);
  EXPECT_THAT(Trace(), ElementsAre("W 3E9 00", "R A1", "W A1 " + Hex(mask | 0x04), "W 3EA 00", "R 3E8", "R 3ED",
                                   "R 3EE", "W A0 20", "W 20 20"));
  EXPECT_EQ(pc::GetVector(0x72), before);
}

TEST_F(SerialPortTest, RefusalsReportAndChangeNothing) {
  pc::SetVector(0x0C, &DefaultVectorProbe);
  PortOpen(2, 38400, 0, 8, 1);
  PortActivate(2, 1000, false);
  uint8_t* const firstRing = SerialPortTable.RingBuffer[2];
  ASSERT_NE(firstRing, nullptr);

  StartTrace();
  // Ports 3 and 4 have no IRQ in the initial table, so they are refused just like port 0. The
  // second activation of port 2 asks for another size and a FIFO, so accepting any part of it
  // would show below.
  PortActivate(3, 1000, false);
  PortActivate(4, 1000, false);
  PortActivate(0, 1000, false);
  PortActivate(2, 500, true);
  PortDeactivate(1);
  PortDeactivate(7);
  // Makes ring allocation fail until it is cleared again. The size 0 call after it ends in the
  // same message without the flag.
  SerialRingAllocationFails = true;
  PortActivate(1, 1000, false);
  SerialRingAllocationFails = false;
  PortActivate(1, 0, false);

  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(Console(), "UART Fehler: Schnittstelle 3 (noch) nicht unterstützt!\r\n"
                       "UART Fehler: Schnittstelle 4 (noch) nicht unterstützt!\r\n"
                       "UART Fehler: Schnittstelle 0 (noch) nicht unterstützt!\r\n"
                       "UART Fehler: Schnittstelle 2 bereits aktiviert!\r\n"
                       "UART Fehler: Schnittstelle 1 nicht aktiv!\r\n"
                       "UART Fehler: Schnittstelle 7 nicht aktiv!\r\n"
                       "UART Fehler: Schnittstelle 1 kein Speicher für Empfangspuffer!\r\n"
                       "UART Fehler: Schnittstelle 1 kein Speicher für Empfangspuffer!\r\n");
  EXPECT_TRUE(SerialPortTable.Active[2]);
  EXPECT_EQ(SerialPortTable.RingBuffer[2], firstRing);
  EXPECT_EQ(SerialPortTable.RingSize[2], 1000);
  EXPECT_EQ(pc::GetVector(kCom2Vector), &PortReceiveHandler<2>);
  for (ComPort p : std::to_array<ComPort>({1, 3, 4})) {
    EXPECT_FALSE(SerialPortTable.Active[p]) << int(p);
    EXPECT_EQ(SerialPortTable.RingBuffer[p], nullptr) << int(p);
    EXPECT_EQ(SerialPortTable.RingSize[p], 0) << int(p);
  }
  EXPECT_EQ(pc::GetVector(0x0C), &DefaultVectorProbe);

  // After the heap failure the port can still be activated normally.
  PortActivate(1, 10, false);
  EXPECT_TRUE(SerialPortTable.Active[1]);
}

TEST_F(SerialPortTest, ReceivesInOrderAndLeavesValueOnEmpty) {
  ScriptedLine& far = Far(pc::LineFormat::Make(38400));
  PortOpen(2, 38400, 0, 8, 1);
  PortActivate(2, 1000, false);
  uint8_t b = 0xA5;
  EXPECT_FALSE(PortReadByte(2, b));
  EXPECT_EQ(b, 0xA5);
  far.send("Hallo\r");
  pc::Delay(10);
  EXPECT_EQ(Drain(2), "Hallo\r");
  b = 0x5A;
  EXPECT_FALSE(PortReadByte(2, b));
  EXPECT_EQ(b, 0x5A);
  // Ports that have no ring hand out nothing.
  EXPECT_FALSE(PortReadByte(1, b));
  EXPECT_FALSE(PortReadByte(0, b));
  EXPECT_FALSE(PortReadByte(9, b));
  EXPECT_EQ(b, 0x5A);
}

TEST_F(SerialPortTest, PlainHandlerAcknowledgesBeforeReading) {
  ScriptedLine& far = Far(pc::LineFormat::Make(38400));
  PortOpen(2, 38400, 0, 8, 1);
  PortActivate(2, 1000, false);
  far.send("x");
  StartTrace();
  pc::Delay(5);
  const std::vector<std::string> t = Trace();
  // The end-of-interrupt goes out before the data register is read, the opposite of the FIFO
  // handler, which acknowledges last.
  EXPECT_THAT(t, ElementsAre("W 20 20", "R 2F8"));
  EXPECT_EQ(Drain(2), "x");
}

TEST_F(SerialPortTest, RingWrapsFromTheLastPositionToTheFirst) {
  ScriptedLine& far = Far(pc::LineFormat::Make(38400));
  PortOpen(2, 38400, 0, 8, 1);
  PortActivate(2, 1000, false);
  std::string first;
  // 999 bytes are the most a ring of 1000 can hold; they fill positions 0 to 998 and leave both
  // indexes at 999 after the drain. X then lands at 999 and Y wraps to 0, so the write index ends
  // at 1.
  for (int i = 0; i < 999; ++i) first.push_back(static_cast<char>('a' + i % 26));
  far.send(first);
  pc::Delay(500);
  EXPECT_EQ(Drain(2), first);
  EXPECT_EQ(SerialPortTable.WriteIndex[2].load(), 999);
  EXPECT_EQ(SerialPortTable.ReadIndex[2].load(), 999);
  far.send("XY");
  pc::Delay(5);
  EXPECT_EQ(SerialPortTable.RingBuffer[2][999], 'X');
  EXPECT_EQ(SerialPortTable.RingBuffer[2][0], 'Y');
  EXPECT_EQ(SerialPortTable.WriteIndex[2].load(), 1);
  uint8_t b = 0;
  ASSERT_TRUE(PortReadByte(2, b));
  EXPECT_EQ(b, 'X');
  EXPECT_EQ(SerialPortTable.ReadIndex[2].load(), 0);
  ASSERT_TRUE(PortReadByte(2, b));
  EXPECT_EQ(b, 'Y');
  EXPECT_EQ(SerialPortTable.ReadIndex[2].load(), 1);
  EXPECT_EQ(SerialPortTable.DroppedBytes[2].load(), 0u);
}

class SerialPortFullRingTest : public SerialPortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SerialPortFullRingTest, FullRingKeepsUnreadBytesAndCountsTheDropped) {
  const bool fifo = GetParam();
  ScriptedLine& far = Far(pc::LineFormat::Make(38400));
  PortOpen(2, 38400, 0, 8, 1);
  PortActivate(2, 8, fifo);
  EXPECT_EQ(pc::GetVector(kCom2Vector), fifo ? &PortFifoReceiveHandler<2> : &PortReceiveHandler<2>);
  far.send("ABCDEFGHIJKL");
  pc::Delay(20);
  // One position stays free to tell a full ring from an empty one, so a size of 8 holds 7 bytes.
  // Of the 12 sent, A to G are kept and the 5 newest are lost.
  EXPECT_EQ(SerialPortTable.DroppedBytes[2].load(), 5u);
  EXPECT_EQ(Drain(2), "ABCDEFG");
  // Room again once the bytes are taken out.
  far.send("mn");
  pc::Delay(20);
  EXPECT_EQ(Drain(2), "mn");
  // The counter is a running total; draining the ring does not reset it.
  EXPECT_EQ(SerialPortTable.DroppedBytes[2].load(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Handlers, SerialPortFullRingTest, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Fifo" : "Plain"; });

TEST_F(SerialPortTest, FifoHandlerDrainsEveryWaitingByte) {
  ScriptedLine& far = Far(pc::LineFormat::Make(38400));
  PortOpen(2, 38400, 0, 8, 1);
  PortActivate(2, 1000, true);
  // Fourteen bytes reach the trigger level: one interrupt takes them all.
  const std::string text = "0123456789abcd";
  far.send(text);
  StartTrace();
  pc::Delay(100);
  // The handler reads the interrupt cause once, then alternates data and line status, where the
  // status tells whether another byte waits. Fourteen bytes give 1 + 28 + 1 = 30 accesses.
  std::vector<std::string> expected = {"R 2FA"};
  for (size_t i = 0; i < text.size(); ++i) {
    expected.push_back("R 2F8");
    expected.push_back("R 2FD");
  }
  expected.push_back("W 20 20");
  EXPECT_THAT(Trace(), ElementsAreArray(expected));
  EXPECT_EQ(Drain(2), text);
  // A shorter burst comes by the character time-out, drained the same way.
  far.send("xyz");
  pc::Delay(100);
  EXPECT_EQ(Drain(2), "xyz");
}

TEST_F(SerialPortTest, SendWaitsForTheTransmitter) {
  ScriptedLine& far = Far(pc::LineFormat::Make(300));
  PortOpen(2, 300, 0, 8, 1);
  for (uint8_t b : {'a', 'b', 'c'}) PortSendByte(2, b);
  pc::Delay(200);
  EXPECT_THAT(far.sentBytes(), ElementsAre('a', 'b', 'c'));
  // Each byte waits for the one before it: roughly one character time apart.
  const pc::Time gap = far.sent()[2].time - far.sent()[1].time;
  EXPECT_GE(gap, pc::LineFormat::Make(300).charTime());
}

TEST_F(SerialPortTest, ExitHookReleasesActivePortsThenHandsOn) {
  pc::SetExitHook(&RecordingHook);
  const pc::Handler before = pc::GetVector(kCom2Vector);
  // Has to follow SetExitHook, because it saves the hook installed at that moment and puts
  // SerialExitHook in its place.
  SerialInit();
  EXPECT_EQ(pc::GetExitHook(), &SerialExitHook);
  EXPECT_EQ(SerialPortTable.SavedExitHook, &RecordingHook);
  PortOpen(2, 38400, 0, 8, 1);
  PortActivate(2, 1000, false);
  try {
    // Runs the exit hooks and then throws HaltException instead of ending the process, so the
    // checks below can still look at the released port.
    pc::Halt(0);
    FAIL() << "Halt returned";
  } catch (const pc::HaltException& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_THAT(hookLog, ElementsAre("prev:com2-released"));
  EXPECT_FALSE(SerialPortTable.Active[2]);
  EXPECT_EQ(pc::GetVector(kCom2Vector), before);
  EXPECT_EQ(SerialPortTable.RingBuffer[2], nullptr);
  EXPECT_EQ(Console(), "");
}

TEST_F(SerialPortTest, ExitHookWithNoActivePortOnlyHandsOn) {
  pc::SetExitHook(&RecordingHook);
  SerialInit();
  StartTrace();
  // Called directly rather than through Halt, so the handing on shows as RecordingHook being the
  // installed exit hook again.
  SerialExitHook();
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(pc::GetExitHook(), &RecordingHook);
  EXPECT_EQ(Console(), "");
}

TEST_F(SerialPortTest, ResetRestoresTheInitialisedTable) {
  // Table entries, ring, saved hook and allocation flag are all changed before the reset. The flag
  // is set after PortActivate, which would otherwise get no ring.
  SerialPortTable.Irq[3] = 10;
  SerialPortTable.BasePort[1] = 0x123;
  PortActivate(2, 10, false);
  SerialInit();
  SerialRingAllocationFails = true;
  SerialPortReset();
  const SerialPortTableRecord fresh;
  EXPECT_THAT(SerialPortTable.BasePort, ElementsAre(0, 0x3F8, 0x2F8, 0x3E8, 0x2E8));
  EXPECT_THAT(SerialPortTable.Irq, ElementsAre(0, 4, 3, 0, 0));
  EXPECT_THAT(SerialPortTable.PicMask, ElementsAre(0, 0x10, 0x08, 0x00, 0x00));
  EXPECT_THAT(SerialPortTable.Active, ElementsAreArray(fresh.Active));
  EXPECT_EQ(SerialPortTable.RingBuffer[2], nullptr);
  EXPECT_EQ(SerialPortTable.SavedExitHook, nullptr);
  EXPECT_FALSE(SerialRingAllocationFails);
}

}  // namespace
