/*
 * Drives an emulated serial chip through its registers on a simulated clock and checks what
 * software reads back, what the far end of the line receives and how the interrupt output moves.
 * Each test starts with a fresh chip joined to a scripted line. Register writes and scheduled line
 * bytes only queue timed work; characters finish or arrive when the clock is advanced. Reads have
 * side effects, such as clearing error bits or interrupt causes, so the order of reads within a
 * test matters. Where a test must look at the interrupt cause without disturbing it, it uses iir()
 * instead of a register read.
 */
#include "platform/chips/uart16550.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/chips/pic8259.h"
#include "support/scripted_line.h"

namespace {

using pc::LineFormat;
using pc::Parity;
using pc::Time;
using pc::Uart16550;
namespace U = pc::uart;

// The format expected of the chip after construction and after reset; arrive() also sends in it
// unless told otherwise.
const LineFormat k9600 = LineFormat::Make(9600);
const Time kChar9600 = k9600.charTime();

class UartTest : public ::testing::Test {
 protected:
  // Replaces chip and line but not the clock, so time runs on across builds and a test that builds
  // in a loop must derive its times from clock.now(). levels is emptied between the old chip's
  // destruction and the new one's construction, so it holds only changes reported by the new chip.
  void build(bool hasFifo = true) {
    line.reset();
    uart.reset();
    levels.clear();
    uart = std::make_unique<Uart16550>(clock, Uart16550::Config{pc::Com(1).base, hasFifo},
                                       [this](bool level) { levels.push_back(level); });
    line = std::make_unique<testing_support::ScriptedLine>(clock);
    uart->attachLine(line.get());
  }
  void SetUp() override { build(); }

  uint8_t rd(uint8_t reg) { return uart->read(reg); }
  void wr(uint8_t reg, uint8_t v) { uart->write(reg, v); }
  // `t` is absolute, in nanoseconds, and events due exactly at `t` have run on return. A time
  // already past leaves the clock where it is.
  void at(Time t) { clock.advanceTo(t); }
  // `n` bytes 0, 1, 2, ... arriving back to back from `start`; returns the last arrival.
  Time arrive(int n, Time start, LineFormat f = k9600) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(i);
    line->sendAt(start, bytes, f);
    // The first byte lands on `start` itself, so n bytes span n - 1 character times: three from
    // 1000 at 9600 baud end at 1000 + 2 * 1041666 = 2084332.
    return n > 0 ? start + (n - 1) * f.charTime() : start;
  }

  // Declared before the chip and the line, which are both constructed on it, so that it is
  // destroyed after them.
  pc::Clock clock;
  std::unique_ptr<Uart16550> uart;
  std::unique_ptr<testing_support::ScriptedLine> line;
  std::vector<bool> levels;  // every change of the IRQ output
};

TEST_F(UartTest, DivisorLatchAndLineControlMakeTheFormat) {
  ASSERT_EQ(line->formats().size(), 1u);  // told once when attached
  EXPECT_EQ(line->formats()[0], k9600);
  // IER and the divisor's high byte share a register offset. This value is read back once the
  // latch closes, to show that the DLM write did not land in IER.
  wr(U::IER, 0x05);
  wr(U::LCR, U::LCR_DLAB);
  wr(U::DLL, 0x80);
  wr(U::DLM, 0x01);
  EXPECT_EQ(rd(U::DLL), 0x80);
  EXPECT_EQ(rd(U::DLM), 0x01);
  // 0x01 in the high byte and 0x80 in the low one make 0x180 = 384, and 115200 / 384 gives the 300
  // baud expected below.
  EXPECT_EQ(uart->divisor(), 384);
  EXPECT_EQ(line->formats().size(), 1u) << "not while the latch is open";
  // Clearing DLAB is what tells the line about the new format, once for both divisor bytes, so it
  // never hears of a half-written divisor.
  wr(U::LCR, 0x03);
  EXPECT_EQ(rd(U::IER), 0x05);
  ASSERT_EQ(line->formats().size(), 2u);
  EXPECT_EQ(line->formats()[1], LineFormat::Make(300));
  EXPECT_EQ(uart->format().baud(), 300u);

  struct Case {
    uint8_t lcr;
    uint8_t dataBits, stopBits;
    Parity parity;
  };
  // Bits 0-1 hold the data bits minus 5, bit 2 asks for the second stop bit, bit 3 turns parity on
  // and bits 4-5 choose its kind. 0x1A is binary 011010: 7 data bits, one stop bit, even parity.
  // The divisor must survive each of these writes.
  const Case cases[] = {
      {0x00, 5, 1, Parity::None}, {0x07, 8, 2, Parity::None},  {0x1A, 7, 1, Parity::Even}, {0x0A, 7, 1, Parity::Odd},
      {0x2B, 8, 1, Parity::Mark}, {0x3B, 8, 1, Parity::Space}, {0x04, 5, 2, Parity::None}, {0x0F, 8, 2, Parity::Odd},
  };
  for (const auto& c : cases) {
    wr(U::LCR, c.lcr);
    const LineFormat f = uart->format();
    EXPECT_EQ(f.dataBits, c.dataBits) << int(c.lcr);
    EXPECT_EQ(f.stopBits, c.stopBits) << int(c.lcr);
    EXPECT_EQ(f.parity, c.parity) << int(c.lcr);
    EXPECT_EQ(f.divisor, 384) << int(c.lcr);
    EXPECT_EQ(line->formats().back(), f) << int(c.lcr);
  }
  EXPECT_EQ(rd(U::LCR), 0x0F);
}

// Two characters are followed through THR and the shift register. The first leaves THR at once, so
// THRE stays set and only TEMT drops; the second has to wait in THR, which clears both. Each edge
// is probed one nanosecond early and then on time.
TEST_F(UartTest, ThreAndTemtFollowTheCharacterOnTheWire) {
  ASSERT_EQ(kChar9600, 1041666);  // 10 bits at 9600 baud
  at(1000);
  EXPECT_EQ(rd(U::LSR), U::LSR_THRE | U::LSR_TEMT);
  wr(U::THR, 'A');
  EXPECT_EQ(rd(U::LSR), U::LSR_THRE) << "THR moved into the shift register";
  wr(U::THR, 'B');
  EXPECT_EQ(rd(U::LSR), 0x00);
  // A byte is handed to the line when its last bit ends, not when it starts, so nothing has been
  // sent yet.
  at(1000 + kChar9600 - 1);
  EXPECT_TRUE(line->sent().empty());
  at(1000 + kChar9600);
  ASSERT_EQ(line->sent().size(), 1u);
  EXPECT_EQ(line->sent()[0].byte, 'A');
  EXPECT_EQ(line->sent()[0].time, 1000 + kChar9600);
  EXPECT_EQ(line->sent()[0].format, k9600);
  EXPECT_EQ(rd(U::LSR), U::LSR_THRE);
  // 'B' began the moment 'A' ended, without a gap, so the shift register is busy right up to the
  // second character's end.
  at(1000 + 2 * kChar9600 - 1);
  EXPECT_EQ(rd(U::LSR) & U::LSR_TEMT, 0);
  at(1000 + 2 * kChar9600);
  ASSERT_EQ(line->sent().size(), 2u);
  EXPECT_EQ(line->sent()[1].byte, 'B');
  EXPECT_EQ(line->sent()[1].time, 1000 + 2 * kChar9600);
  EXPECT_EQ(rd(U::LSR), U::LSR_THRE | U::LSR_TEMT);

  // 115200 7E2: 11 bits of 8.68 us.
  wr(U::LCR, U::LCR_DLAB);
  // Only the low byte is written because the high one is still 0. With 0x1E the frame is a start
  // bit, 7 data bits, parity and 2 stop bits, 11 in all.
  wr(U::DLL, 1);
  wr(U::LCR, 0x1E);
  const Time start = clock.now();
  wr(U::THR, 'C');
  clock.runUntilIdle();
  ASSERT_EQ(line->sent().size(), 3u);
  // At divisor 1 a bit lasts 16 periods of the 1843200 Hz input clock, which gives 95486 ns after
  // truncation. The LL keeps the product, 176,000,000,000, from overflowing an int.
  EXPECT_EQ(line->sent()[2].time - start, 11LL * 16 * 1000000000 / 1843200);
  EXPECT_EQ(line->sent()[2].format, LineFormat::Make(115200, 7, Parity::Even, 2));
}

// The script may place arrivals closer together than a real character time, here 4000 ns, so the
// second byte reliably finds the first one unread.
TEST_F(UartTest, DataReadyAndOverrunWithoutFifo) {
  line->sendAt(5000, "x");
  line->sendAt(9000, "y");
  at(5000);
  EXPECT_EQ(rd(U::LSR), U::LSR_DR | U::LSR_THRE | U::LSR_TEMT);
  at(9000);
  EXPECT_EQ(rd(U::LSR), U::LSR_DR | U::LSR_OE | U::LSR_THRE | U::LSR_TEMT);
  EXPECT_EQ(rd(U::LSR), U::LSR_DR | U::LSR_THRE | U::LSR_TEMT) << "OE cleared by reading LSR";
  EXPECT_EQ(rd(U::RBR), 'y') << "the new character overwrote RBR";
  EXPECT_EQ(rd(U::LSR), U::LSR_THRE | U::LSR_TEMT);
  EXPECT_EQ(uart->rxOverruns(), 1u);
}

// With the FIFO on, an error travels with its character: LSR_RX_FIFO_ERROR says a bad one is
// somewhere inside, while LSR_FE appears only when that one is next to be read.
TEST_F(UartTest, ForeignFormatArrivesDamagedWithFramingError) {
  const LineFormat fast = LineFormat::Make(38400);
  wr(U::FCR, U::FCR_ENABLE | U::FCR_TRIGGER_1);
  line->sendAt(1000, "a");
  line->sendAt(2000, "x", fast);
  at(2000);
  // The bad character is in the FIFO but not yet at its top.
  EXPECT_EQ(rd(U::LSR), U::LSR_RX_FIFO_ERROR | U::LSR_THRE | U::LSR_TEMT | U::LSR_DR);
  EXPECT_EQ(rd(U::RBR), 'a');
  EXPECT_EQ(rd(U::LSR), U::LSR_RX_FIFO_ERROR | U::LSR_THRE | U::LSR_TEMT | U::LSR_FE | U::LSR_DR);
  // The damage depends only on the byte and the two formats, so the test can compute the same
  // result. The inequality below makes sure the comparison is not met by an undamaged byte.
  const uint8_t damaged = pc::DamageByte('x', fast, k9600);
  EXPECT_NE(damaged, 'x');
  EXPECT_EQ(rd(U::RBR), damaged);
  EXPECT_EQ(rd(U::LSR), U::LSR_THRE | U::LSR_TEMT);
  EXPECT_EQ(uart->framingErrors(), 1u);

  // Without FIFO the error shows at once; the line status interrupt comes first.
  wr(U::FCR, 0);
  wr(U::IER, U::IER_ERBFI | U::IER_ELSI);
  // The baud rate matches here; 7 data bits instead of 8 are enough to make the format foreign.
  line->sendAt(3000, "q", LineFormat::Make(9600, 7));
  at(3000);
  // Both causes are pending, and IIR shows the higher one. Reading LSR removes the line status
  // cause and uncovers the received data behind it.
  EXPECT_EQ(rd(U::IIR), U::IIR_LINE_STATUS);
  EXPECT_EQ(rd(U::LSR), U::LSR_FE | U::LSR_DR | U::LSR_THRE | U::LSR_TEMT);
  EXPECT_EQ(rd(U::IIR), U::IIR_RX_DATA);
}

TEST_F(UartTest, FifoTriggerLevels) {
  struct Case {
    uint8_t fcr;
    int trigger;
  };
  const Case cases[] = {{U::FCR_ENABLE | U::FCR_TRIGGER_1, 1},
                        {U::FCR_ENABLE | U::FCR_TRIGGER_4, 4},
                        {U::FCR_ENABLE | U::FCR_TRIGGER_8, 8},
                        {U::FCR_ENABLE | U::FCR_TRIGGER_14, 14}};
  for (const auto& c : cases) {
    build();
    wr(U::FCR, c.fcr | U::FCR_CLEAR_RX | U::FCR_CLEAR_TX);
    wr(U::IER, U::IER_ERBFI);
    wr(U::MCR, U::MCR_OUT2);
    EXPECT_EQ(rd(U::IIR), U::IIR_FIFO_ON | U::IIR_NO_INT);
    EXPECT_EQ(uart->rxTrigger(), c.trigger);
    // The clock was not reset by build(), so the start is taken from the present time.
    const Time start = clock.now() + 10;
    const Time last = arrive(c.trigger, start);
    if (c.trigger > 1) {
      // One character time before the last arrival the FIFO holds one byte less than the trigger,
      // for example 13 of 14, and must stay silent. A trigger of 1 has no such earlier state.
      at(last - kChar9600);
      EXPECT_EQ(rd(U::IIR), U::IIR_FIFO_ON | U::IIR_NO_INT) << c.trigger;
      EXPECT_FALSE(uart->irqOutput());
    }
    at(last);
    EXPECT_EQ(rd(U::IIR), U::IIR_FIFO_ON | U::IIR_RX_DATA) << c.trigger;
    EXPECT_TRUE(uart->irqOutput());
    EXPECT_EQ(uart->rxCount(), static_cast<size_t>(c.trigger));
  }
}

TEST_F(UartTest, FifoTimeoutAfterFourCharacterTimesBelowTrigger) {
  // Enables and clears both FIFOs with a trigger of 14, which three bytes cannot reach, so only
  // the time-out can interrupt. IIR then reads 0xC1 when idle and 0xCC on a time-out; the top two
  // bits mark the FIFOs as on.
  wr(U::FCR, 0xC7);
  wr(U::IER, U::IER_ERBFI);
  wr(U::MCR, U::MCR_OUT2);
  const Time last = arrive(3, 1000);
  at(last + 4 * kChar9600 - 1);
  EXPECT_EQ(rd(U::IIR), 0xC1);
  EXPECT_TRUE(levels.empty());
  at(last + 4 * kChar9600);
  EXPECT_EQ(rd(U::IIR), 0xCC);
  EXPECT_EQ(levels, std::vector<bool>{true});
  // A read clears the indication and starts the timer again.
  const Time readAt = clock.now();
  EXPECT_EQ(rd(U::RBR), 0);
  EXPECT_EQ(rd(U::IIR), 0xC1);
  EXPECT_EQ(levels, (std::vector<bool>{true, false}));
  at(readAt + 4 * kChar9600 - 1);
  EXPECT_EQ(rd(U::IIR), 0xC1);
  at(readAt + 4 * kChar9600);
  EXPECT_EQ(rd(U::IIR), 0xCC);
  EXPECT_EQ(rd(U::RBR), 1);
  EXPECT_EQ(rd(U::RBR), 2);
  EXPECT_EQ(rd(U::IIR), 0xC1);
  EXPECT_EQ(clock.nextEventTime(), pc::kNever) << "no time-out on an empty FIFO";
}

// In FIFO mode the newcomer is lost and the stored bytes survive, the reverse of the overrun
// without a FIFO, where the new byte replaces the old.
TEST_F(UartTest, FullFifoKeepsItsSixteenAndFlagsOverrun) {
  wr(U::FCR, U::FCR_ENABLE);
  arrive(17, 1000);
  clock.runUntilIdle();
  EXPECT_EQ(uart->rxCount(), 16u);
  EXPECT_EQ(rd(U::LSR) & U::LSR_OE, U::LSR_OE);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rd(U::RBR), i);
  EXPECT_EQ(rd(U::LSR), U::LSR_THRE | U::LSR_TEMT);
  EXPECT_EQ(uart->rxOverruns(), 1u);

  // The transmit FIFO takes 16 bytes at once and sends them back to back.
  for (int i = 0; i < 16; ++i) wr(U::THR, static_cast<uint8_t>(0x40 + i));
  // The first byte moved straight on into the shift register, leaving 15 of the 16 waiting.
  EXPECT_EQ(uart->txCount(), 15u);
  EXPECT_EQ(rd(U::LSR) & U::LSR_THRE, 0);
  const Time start = clock.now();
  clock.runUntilIdle();
  ASSERT_EQ(line->sent().size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(line->sent()[i].byte, 0x40 + i);
    // No time passes during the writes, so byte i is complete i + 1 character times after the
    // first write.
    EXPECT_EQ(line->sent()[i].time, start + (i + 1) * kChar9600);
  }
  EXPECT_EQ(uart->unhandledAccesses(), 0u);
}

TEST_F(UartTest, Plain8250IgnoresFcrAndHasNoFifo) {
  build(false);
  wr(U::FCR, 0xC7);
  EXPECT_EQ(rd(U::IIR), U::IIR_NO_INT) << "bits 6-7 stay 0";
  EXPECT_FALSE(uart->fifoEnabled());
  line->sendAt(1000, "a");
  line->sendAt(2000, "b");
  at(2000);
  EXPECT_EQ(uart->rxCount(), 1u);
  EXPECT_EQ(uart->rxOverruns(), 1u);
  EXPECT_EQ(rd(U::RBR), 'b');
  EXPECT_EQ(clock.nextEventTime(), pc::kNever);

  // A 16550 with its FIFO switched off reads the same.
  build(true);
  wr(U::FCR, 0xC7);
  EXPECT_EQ(rd(U::IIR), 0xC1);
  wr(U::FCR, 0x00);
  EXPECT_EQ(rd(U::IIR), U::IIR_NO_INT);
}

TEST_F(UartTest, InterruptPriorityAndThreClearing) {
  wr(U::MCR, U::MCR_OUT2);
  wr(U::IER, U::IER_ERBFI | U::IER_ETBEI | U::IER_ELSI | U::IER_EDSSI);
  // iir() only looks. The register read below clears THRE because THRE is the cause it reports,
  // and only then does the lower-ranking modem cause show.
  EXPECT_EQ(uart->iir(), U::IIR_THRE) << "enabling THRE with THR empty raises it";
  line->endpoint()->setModemInputs(true, false, false, false);
  EXPECT_EQ(rd(U::IIR), U::IIR_THRE);  // and this read clears it
  EXPECT_EQ(rd(U::IIR), U::IIR_MODEM);
  // Reading MSR clears the change bits but not the levels, so the second read shows CTS alone.
  EXPECT_EQ(rd(U::MSR), U::MSR_CTS | U::MSR_DCTS);
  EXPECT_EQ(rd(U::IIR), U::IIR_NO_INT);
  EXPECT_EQ(rd(U::MSR), U::MSR_CTS);

  line->sendAt(clock.now() + 10, "a");
  line->sendAt(clock.now() + 20, "b");
  at(clock.now() + 10);
  EXPECT_EQ(uart->iir(), U::IIR_RX_DATA);
  // This is relative to the time just reached, so it lands on the second arrival, 20 after the
  // start. 'a' is still unread, hence the overrun.
  at(clock.now() + 10);
  EXPECT_EQ(uart->iir(), U::IIR_LINE_STATUS);
  EXPECT_EQ(rd(U::LSR) & U::LSR_OE, U::LSR_OE);
  EXPECT_EQ(uart->iir(), U::IIR_RX_DATA);
  rd(U::RBR);
  EXPECT_EQ(uart->iir(), U::IIR_NO_INT);

  wr(U::THR, '1');
  EXPECT_EQ(uart->iir(), U::IIR_THRE) << "THR went straight into the shift register";
  wr(U::THR, '2');
  EXPECT_EQ(uart->iir(), U::IIR_NO_INT) << "a THR write clears THRE";
  // '1' has left the shift register and '2' has taken its place, so THR is empty again and raises
  // a new THRE interrupt.
  at(clock.now() + kChar9600);
  EXPECT_EQ(uart->iir(), U::IIR_THRE);
  // The PIC only ever hears changes.
  for (size_t i = 1; i < levels.size(); ++i) EXPECT_NE(levels[i], levels[i - 1]);
  EXPECT_TRUE(levels.back());
}

TEST_F(UartTest, Out2GatesTheIrqToThePic) {
  wr(U::IER, U::IER_ERBFI);
  wr(U::MCR, U::MCR_DTR | U::MCR_RTS);
  line->sendAt(100, "a");
  at(100);
  EXPECT_EQ(uart->iir(), U::IIR_RX_DATA);
  EXPECT_FALSE(uart->irqOutput());
  EXPECT_TRUE(levels.empty());
  // OUT2 gates only the output pin, not the cause in IIR, so opening the gate with data pending
  // raises the line at once.
  wr(U::MCR, U::MCR_DTR | U::MCR_RTS | U::MCR_OUT2);
  EXPECT_EQ(levels, std::vector<bool>{true});
  rd(U::RBR);
  EXPECT_EQ(levels, (std::vector<bool>{true, false}));

  // Wired to a PIC: IRQ 4 latches there.
  pc::PicPair pic;
  Uart16550 com1(clock, Uart16550::Config{pc::Com(1).base, true}, pic, 4);
  // THR is empty from the start, so this enable is an immediate cause that needs neither an
  // attached line nor any clock time. IRQ 4 is bit 0x10 of the first controller's request
  // register.
  com1.write(U::IER, U::IER_ETBEI);
  EXPECT_EQ(pic.irr(0) & 0x10, 0);
  com1.write(U::MCR, U::MCR_OUT2);
  EXPECT_EQ(pic.irr(0) & 0x10, 0x10);
}

TEST_F(UartTest, LoopBackStaysInsideTheChip) {
  wr(U::MCR, U::MCR_DTR | U::MCR_RTS | U::MCR_OUT2);
  wr(U::IER, U::IER_ERBFI);
  ASSERT_EQ(line->modemChanges(), (std::vector<std::pair<bool, bool>>{{true, true}}));
  wr(U::MCR, U::MCR_LOOP | U::MCR_DTR | U::MCR_RTS | U::MCR_OUT2);
  EXPECT_EQ(line->modemChanges().back(), std::make_pair(false, false)) << "outputs forced inactive";
  // Loop-back feeds RTS to CTS, DTR to DSR, OUT1 to RI and OUT2 to DCD. The last three inputs with
  // a change bit here all rose from inactive.
  EXPECT_EQ(rd(U::MSR), U::MSR_CTS | U::MSR_DSR | U::MSR_DCD | U::MSR_DCTS | U::MSR_DDSR | U::MSR_DDCD);
  wr(U::MCR, U::MCR_LOOP | U::MCR_OUT1);
  // RI has risen without a change bit: TERI marks only its falling edge, which the next write
  // produces by dropping OUT1.
  EXPECT_EQ(rd(U::MSR), U::MSR_RI | U::MSR_DCTS | U::MSR_DDSR | U::MSR_DDCD);
  wr(U::MCR, U::MCR_LOOP | U::MCR_OUT2);
  EXPECT_EQ(rd(U::MSR), U::MSR_DCD | U::MSR_TERI | U::MSR_DDCD);

  const Time start = clock.now();
  wr(U::THR, 'L');
  line->sendAt(start + 10, "X");  // the line's input is disconnected
  at(start + kChar9600);
  EXPECT_TRUE(line->sent().empty());
  EXPECT_EQ(rd(U::LSR), U::LSR_DR | U::LSR_THRE | U::LSR_TEMT);
  EXPECT_EQ(uart->iir(), U::IIR_RX_DATA);
  EXPECT_FALSE(uart->irqOutput()) << "no IRQ to the PIC in loop-back";
  EXPECT_TRUE(levels.empty());
  // The looped byte is still unread, so leaving loop-back with OUT2 set lets its interrupt out
  // immediately.
  wr(U::MCR, U::MCR_DTR | U::MCR_RTS | U::MCR_OUT2);
  EXPECT_EQ(levels, std::vector<bool>{true});
  EXPECT_EQ(rd(U::RBR), 'L');
  EXPECT_EQ(line->modemChanges().back(), std::make_pair(true, true));
}

TEST_F(UartTest, ModemControlReachesTheBackendOnlyOnChange) {
  // Six writes give four reports: 0x0B differs from 0x03 only in OUT2, which the line is not told
  // about, and the second 0x0A changes nothing.
  for (uint8_t m : std::to_array<uint8_t>({0x01, 0x03, 0x0B, 0x0A, 0x0A, 0x00})) wr(U::MCR, m);
  EXPECT_EQ(line->modemChanges(),
            (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {false, true}, {false, false}}));
  EXPECT_EQ(rd(U::MCR), 0x00);
}

TEST_F(UartTest, ResetRestoresTheDocumentedDefaults) {
  wr(U::LCR, U::LCR_DLAB);
  wr(U::DLL, 3);
  wr(U::LCR, 0x1F);
  wr(U::IER, 0x0F);
  wr(U::FCR, 0xC7);
  wr(U::MCR, 0x1F);
  wr(U::SCR, 0x5A);
  EXPECT_EQ(rd(U::SCR), 0x5A);
  // Leaves a character in flight, so that the reset must also cancel its pending event; the check
  // for kNever below depends on this.
  wr(U::THR, 1);
  uart->reset();
  EXPECT_EQ(rd(U::IER), 0x00);
  EXPECT_EQ(rd(U::IIR), 0x01);
  EXPECT_EQ(rd(U::LCR), 0x03);
  EXPECT_EQ(rd(U::MCR), 0x00);
  EXPECT_EQ(rd(U::LSR), 0x60);
  EXPECT_EQ(rd(U::MSR), 0x00);
  EXPECT_EQ(rd(U::SCR), 0x00);
  EXPECT_EQ(uart->format(), k9600);
  EXPECT_EQ(line->formats().back(), k9600);
  EXPECT_EQ(clock.nextEventTime(), pc::kNever);
  EXPECT_EQ(uart->unhandledAccesses(), 0u);
  wr(U::LSR, 0);     // factory test register: not modelled
  wr(U::LCR, 0x43);  // break
  // The count was still 0 after the reset checks, so these are exactly the LSR write and the break
  // bit, 0x40, in LCR.
  EXPECT_EQ(uart->unhandledAccesses(), 2u);
}

}  // namespace
