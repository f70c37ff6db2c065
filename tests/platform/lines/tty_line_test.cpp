// The host line on kernel ptys: the line holds the slave side, the test the
// master side, which sees the slave's termios and every byte on the wire.
#include "platform/lines/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/chips/uart16550.h"
#include "platform/pc/pc.h"
#include "support/bus_open.h"
#include "support/pc_fixture.h"
#include "support/recording_uart.h"
#include "support/test_pty.h"
#include "system/bus/bus_port.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kCom1 = 0x3F8;

// A pty whose master the test keeps; the slave is for the line to open.
struct Pty : testing_support::TestPty {
  Pty() : TestPty(false) {}
};

// Waits for input, and for room to write when the line has output waiting. Returns 0 on a timeout
// or a failed poll. A hang-up or error is reported without being asked for.
short PollLine(const pc::TtyLine& line, int timeoutMs = 1000) {
  pollfd p{line.fd(), static_cast<short>(POLLIN | line.wantedEvents()), 0};
  return poll(&p, 1, timeoutMs) > 0 ? p.revents : 0;
}

using testing_support::RecordingUart;

// The notes live in the fixture, which outlasts a line held in a test's body, so the callback that
// open() sets stays valid as long as that line does.
class TtyLineTest : public testing_support::PcTest {
 protected:
  std::unique_ptr<pc::TtyLine> open(const Pty& pty, int com = 1) {
    std::string error;
    auto line = pc::TtyLine::Open(com, pty.path, error);
    // An ASSERT would not compile in a function that returns a value. A failed open therefore
    // returns null, and the caller has to check for it before using the line.
    EXPECT_TRUE(line) << error;
    if (line) line->setNotes([this](const std::string& n) { notes.push_back(n); });
    return line;
  }
  // Sets up COM1 as a driver would. While DLAB is set, the first two registers are the divisor's
  // low and high byte, so 384 (0x180) goes out as 0x80 and 0x01. The last write sets the frame
  // and, as long as lcr has DLAB clear, gives those two registers back to data and interrupt
  // enable.
  void program(uint16_t divisor, uint8_t lcr) {
    pc::PortOut(kCom1 + pc::uart::LCR, pc::uart::LCR_DLAB);
    pc::PortOut(kCom1 + pc::uart::DLL, static_cast<uint8_t>(divisor & 0xFF));
    pc::PortOut(kCom1 + pc::uart::DLM, static_cast<uint8_t>(divisor >> 8));
    pc::PortOut(kCom1 + pc::uart::LCR, lcr);
  }
  std::vector<std::string> notes;
};

TEST_F(TtyLineTest, RawExclusiveAndPutBackAsItWasAtRelease) {
  Pty pty;
  // Taken before the line opens the slave, as this is the state that release has to bring back.
  const termios before = pty.settings();
  ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh pty is cooked";
  auto line = open(pty);
  ASSERT_TRUE(line);
  line->plugInto(machine());
  int exclusive = 0;
  ASSERT_EQ(ioctl(line->fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  const termios t = pty.settings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(cfgetispeed(&t), B9600);
  // The mask holds more bits than the expected value, so this also shows that parity, the second
  // stop bit and hardware flow control are off.
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS), static_cast<tcflag_t>(CS8));
  // CLOCAL makes the tty ignore the carrier signal, and CREAD turns its receiver on.
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // Any of these would change or swallow bytes: ICRNL turns 0x0D into 0x0A, IXON takes 0x11 and
  // 0x13 as flow control, and ISTRIP cuts off the eighth bit.
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(notes, std::vector<std::string>{});

  line->release();
  // A second release must do nothing, neither fail nor disturb the settings already put back.
  line->release();
  const termios after = pty.settings();
  testing_support::ExpectSameTerminal(after, before);
  EXPECT_EQ(line->fd(), -1);
}

TEST(TtyLineFormat, EveryFormatBecomesItsRawTermios) {
  struct Case {
    pc::LineFormat format;
    speed_t speed;
    tcflag_t cflag;  // CSIZE CSTOPB PARENB PARODD CMSPAR
  };
  // Mark and Space use CMSPAR, which fixes the parity bit: at 1 with PARODD set, at 0 without it.
  const Case cases[] = {
      {pc::LineFormat::Make(9600), B9600, CS8},
      {pc::LineFormat::Make(38400), B38400, CS8},
      {pc::LineFormat::Make(1200, 7, pc::Parity::Even), B1200, CS7 | PARENB},
      {pc::LineFormat::Make(300, 8, pc::Parity::Odd, 2), B300, CS8 | CSTOPB | PARENB | PARODD},
      {pc::LineFormat::Make(115200, 5), B115200, CS5},
      {pc::LineFormat::Make(110, 6), B110, CS6},
      {pc::LineFormat::Make(2400, 8, pc::Parity::Mark), B2400, CS8 | PARENB | CMSPAR | PARODD},
      {pc::LineFormat::Make(50, 8, pc::Parity::Space), B50, CS8 | PARENB | CMSPAR},
  };
  // Starts from settings that are wrong for a raw line, so a flag that RawTermios merely left
  // alone would show. HUPCL is the exception: it has nothing to do with the format and must
  // survive.
  termios cooked{};
  cooked.c_iflag = ICRNL | IXON | ISTRIP | INPCK;
  cooked.c_oflag = OPOST | ONLCR;
  cooked.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
  for (const Case& c : cases) {
    const termios t = pc::RawTermios(cooked, c.format);
    const std::string name = pc::FormatName(c.format);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << name;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << name;
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS), c.cflag) << name;
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL), static_cast<tcflag_t>(CLOCAL | CREAD | HUPCL)) << name;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << name;
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK), 0u) << name;
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << name;
  }
}

// A pty takes any speed and the stop bits, but always reports 8 data bits
// without parity: the read-back catches that, once.
TEST_F(TtyLineTest, TheDriversSettingGoesToTheTtyAndIsReadBack) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  line->plugInto(machine());
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    speed_t speed;
    bool twoStops;
  };
  // The speed is 115200 divided by the divisor: 3 gives 38400, 384 gives 300 and 12 gives 9600. In
  // the second value, 0x03 means 8N1, and bit 2 (0x07) adds the second stop bit.
  for (const Case& c : {Case{3, 0x03, B38400, false}, Case{384, 0x07, B300, true}, Case{12, 0x03, B9600, false}}) {
    program(c.divisor, c.lcr);
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.divisor;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops) << c.divisor;
    // Here it is the line's own copy of the settings that is checked; the lines above ask the pty
    // itself.
    EXPECT_EQ(cfgetospeed(&line->settings()), c.speed) << "the read-back";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  }
  EXPECT_EQ(notes, std::vector<std::string>{});
  // 0x1A is 7 data bits (low bits 2), parity on (0x08) and even (0x10). 0x0B is 8 data bits with
  // parity on and odd. The pty keeps neither, but only the first leaves a note.
  program(96, 0x1A);  // 1200 7E1
  program(96, 0x0B);  // 1200 8O1
  EXPECT_EQ(notes, (std::vector<std::string>{"COM1 (" + pty.path + ") did not take 1200 7E1; it reports 1200 8N1"}));
}

TEST_F(TtyLineTest, ASpeedNoTtyOffersIsNotedOnceAndTheNearestTaken) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  line->plugInto(machine());
  // 115200 / 7 is about 16457. That is 2743 away from 19200 but 6857 away from 9600, so 19200 is
  // taken.
  program(7, 0x03);  // 16457 baud
  EXPECT_EQ(cfgetospeed(&line->settings()), B19200);
  // 23040 is also nearest to 19200. It is a different speed that cannot be had, yet it adds no
  // second note.
  program(5, 0x03);  // 23040 baud
  EXPECT_EQ(cfgetospeed(&line->settings()), B19200);
  program(12, 0x03);
  EXPECT_EQ(cfgetospeed(&line->settings()), B9600);
  EXPECT_EQ(notes,
            (std::vector<std::string>{"COM1 (" + pty.path + ") cannot run at 16457 baud; it runs at 19200 baud"}));
}

TEST_F(TtyLineTest, APtyRefusesModemLinesOnceAndTheLineGoesOn) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  line->plugInto(machine());
  // DTR goes on, off and on again while RTS stays on, so the refusal comes up more than once and
  // the single note below means something.
  pc::PortOut(kCom1 + pc::uart::MCR, pc::uart::MCR_DTR | pc::uart::MCR_RTS | pc::uart::MCR_OUT2);
  pc::PortOut(kCom1 + pc::uart::MCR, pc::uart::MCR_RTS | pc::uart::MCR_OUT2);
  pc::PortOut(kCom1 + pc::uart::MCR, pc::uart::MCR_DTR | pc::uart::MCR_RTS | pc::uart::MCR_OUT2);
  EXPECT_FALSE(line->setModemLines(false, true));
  EXPECT_EQ(notes, (std::vector<std::string>{"COM1 (" + pty.path +
                                             ") has no modem control lines (Inappropriate ioctl for device); DTR "
                                             "and RTS are not passed on"}));
  // Data must still pass after the refusal. The clock has to run so that the UART finishes
  // shifting the byte out to the line.
  pc::PortOut(kCom1 + pc::uart::THR, 0x5A);
  machine().clock().runUntilIdle();
  EXPECT_EQ(pty.readAll(), Bytes{0x5A});
}

// Every byte value crosses untouched, and received ones enter one character
// time apart however they came out of the tty.
TEST_F(TtyLineTest, EveryByteCrossesUntouchedAtTheLinesPace) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  pc::Clock clock;
  RecordingUart uart(clock);
  line->setClock(&clock);
  line->attach(&uart);
  // The line is a device on the clock too: received bytes wait in it and enter the UART as timed
  // events.
  clock.attach(line.get());
  const pc::LineFormat format = pc::LineFormat::Make(38400);
  line->formatChanged(format);

  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  // Arrival times count from the moment the bytes are read from the tty, so the clock is moved off
  // zero first to make that visible.
  clock.advanceTo(pc::Milliseconds(5));
  pty.write(all);
  // The pty may hand over the bytes in several pieces. The clock stands still meanwhile, so all
  // 256 gather in the line before the first one enters the UART.
  while (line->pendingIn() < all.size()) {
    const short revents = PollLine(*line);
    ASSERT_TRUE(revents & POLLIN);
    line->service(revents);
  }
  clock.runUntilIdle();
  ASSERT_EQ(uart.got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(uart.got[i].byte, all[i]);
    EXPECT_EQ(uart.got[i].format, format);
    // The first byte enters at once and each later one a character time after the one before. At
    // 38400 8N1 that is 10 bits, about 260 µs, so byte 100 comes some 26 ms after the first.
    EXPECT_EQ(uart.got[i].time, pc::Milliseconds(5) + static_cast<pc::Time>(i) * format.charTime()) << i;
  }

  for (uint8_t b : all) line->transmit(b, format);
  EXPECT_EQ(pty.readAll(), all);
}

// The 8250 on COM1 holds one byte; the bus driver takes each in its interrupt.
TEST(TtyLineBus, TheBusDriverGetsEveryByteOfAReplyThatCameAtOnce) {
  pc::BootConfig config;
  // Index 0 is COM1. Without a FIFO, a byte not fetched before the next one arrives is overrun.
  config.fifo[0] = false;
  pc::Computer& machine = testing_support::ResetAll(config);
  Pty pty;
  std::string error;
  auto line = pc::TtyLine::Open(1, pty.path, error);
  ASSERT_TRUE(line) << error;
  line->setNotes([](const std::string&) {});
  line->plugInto(machine);
  testing_support::OpenBusAsStartUpDoes();

  for (uint8_t b : std::to_array<uint8_t>({0xA0, 0x04, 0x00, 0x02})) BusSendByte(b);
  machine.clock().runUntilIdle();
  EXPECT_EQ(pty.readAll(), (Bytes{0xA0, 0x04, 0x00, 0x02}));

  // Holds XON, XOFF, CR and LF, the bytes a tty that is not raw would swallow or change.
  const Bytes reply = {'A', '0', 0x11, 0x13, '0', '4', 0x0D, 0x0A};
  pty.write(reply);
  line->service(PollLine(*line));
  Bytes got;
  for (size_t i = 0; i < reply.size(); ++i) {
    // Starts as true, so a call that never sets it counts as a failure.
    bool timedOut = true;
    got.push_back(BusReceiveByte(500, timedOut));
    EXPECT_FALSE(timedOut) << i;
  }
  EXPECT_EQ(got, reply);
  // A byte can get lost in two places, the UART and the driver's ring, and each has its own
  // counter.
  EXPECT_EQ(machine.uart(1).rxOverruns(), 0u);
  EXPECT_EQ(BusRing.Dropped, 0u);
  BusClose();
}

TEST_F(TtyLineTest, OutputWaitsWhileTheTtyIsFullAndBeyondTheLimitIsDropped) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  line->plugInto(machine());
  const pc::LineFormat format;
  // Numbered bytes, so that order and gaps show.
  size_t sent = 0;
  // Counts modulo 251 rather than 256 so that a lost block shows: dropping 4096 bytes shifts the
  // sequence by 80, while modulo 256 it would still match.
  auto next = [&] { return static_cast<uint8_t>(sent++ % 251); };
  while (line->pendingOut() == 0 && sent < 1000000) line->transmit(next(), format);
  // Exactly one byte waits: the first that the full pty refused. The bound on the loop above keeps
  // the test from running forever if that never happens.
  ASSERT_EQ(line->pendingOut(), 1u) << "the pty never filled";
  EXPECT_EQ(line->wantedEvents() & POLLOUT, POLLOUT);
  while (line->pendingOut() < pc::TtyLine::kOutLimit) line->transmit(next(), format);
  EXPECT_EQ(notes, std::vector<std::string>{});
  // Not taken from next(), so `sent` does not count it, and the comparisons at the end would show
  // it if it got through.
  line->transmit(0xEE, format);  // dropped
  EXPECT_EQ(notes, (std::vector<std::string>{"COM1 (" + pty.path + ") is not taking output; bytes are dropped"}));

  Bytes got;
  // The master has to be read first. Only that makes room in the pty, and without room the poll
  // would time out with no POLLOUT.
  while (line->pendingOut() > 0) {
    const Bytes chunk = pty.readAll();
    got.insert(got.end(), chunk.begin(), chunk.end());
    const short revents = PollLine(*line);
    ASSERT_TRUE(revents & POLLOUT);
    line->service(revents);
  }
  // A tty with room is ready to write nearly all the time, so asking for POLLOUT with nothing to
  // send would make every poll return at once.
  EXPECT_EQ(line->wantedEvents() & POLLOUT, 0);
  // The last service() moved bytes into the pty after the last read, so what is left there is
  // collected here.
  for (;;) {
    const Bytes chunk = pty.readAll();
    if (chunk.empty()) break;
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(got.size(), sent);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 251) << i;
}

TEST_F(TtyLineTest, ADeviceThatGoesAwayHaltsWith255AndSaysWhich) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  line->plugInto(machine());
  // Closing the master hangs up the slave, much as pulling out an adapter would.
  pty.master.reset();
  const short revents = PollLine(*line);
  EXPECT_TRUE(revents & (POLLHUP | POLLERR | POLLIN));
  const pc::HaltException end = haltEnd([&] { line->service(revents); });
  EXPECT_EQ(end.code, 255);
  EXPECT_EQ(end.reason.cause, pc::StopCause::Line);
  EXPECT_TRUE(line->gone());
  EXPECT_TRUE(notes.empty()) << "said once the terminal is back";
  // What the program's main does at its end.
  line->end();
  ASSERT_EQ(notes.size(), 1u);
  // rfind with position 0 tests for a prefix; the system's own error text follows it.
  EXPECT_EQ(notes[0].rfind("COM1 (" + pty.path + ") has gone away: ", 0), 0u) << notes[0];
  EXPECT_EQ(notes[0], end.reason.message);
  EXPECT_EQ(line->fd(), -1) << "released at the end";
  line->transmit(0x41, pc::LineFormat{});  // nowhere to go, and no harm
}

TEST(TtyLineOpen, ADeviceThatCannotBeUsedSaysWhy) {
  std::string error;
  EXPECT_FALSE(pc::TtyLine::Open(2, "/nonexistent/ttyUSB0", error));
  EXPECT_EQ(error, "cannot open COM2 device /nonexistent/ttyUSB0: No such file or directory");
  // /dev/null opens without trouble, so this is refused by a check of its own and not by a failed
  // open.
  EXPECT_FALSE(pc::TtyLine::Open(1, "/dev/null", error));
  EXPECT_EQ(error, "COM1 device /dev/null is not a tty");
}

TEST(TtyLineFormat, ATtysSpeedAndStopBitsReadBackAsTheUartWouldNeedThem) {
  Pty pty;
  // This is the system's open(), as a plain TEST has no fixture method of that name. O_NOCTTY
  // keeps the pty from becoming the test's controlling terminal.
  int s = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(s, 0);
  // Only formats with 8 data bits and no parity, as a pty reports nothing else.
  for (const auto& f : {pc::LineFormat::Make(9600), pc::LineFormat::Make(38400, 8, pc::Parity::None, 2),
                        pc::LineFormat::Make(110), pc::LineFormat::Make(300)}) {
    ASSERT_TRUE(pc::SetTtyRaw(s, f));
    EXPECT_EQ(pc::ReadTtyFormat(s), f) << pc::FormatName(f);
  }
  EXPECT_EQ(pc::FormatName(pc::LineFormat::Make(38400, 7, pc::Parity::Even, 2)), "38400 7E2");
  close(s);
}

}  // namespace

// With reconnection a tty that goes away is opened again by its path once
// something answers there: a USB adapter back under its name in
// /dev/serial/by-id/ (here a link moved to a new pty).
TEST(TtyLineReconnect, ADeviceBackUnderItsPathIsOpenedAgain) {
  // mkdtemp writes the final name over the X's, so this must be an array that can be changed.
  char dirTemplate[] = "/tmp/sonaria-reconnect-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string link = dir + "/adapter";
  auto first = std::make_unique<Pty>();
  ASSERT_EQ(symlink(first->path.c_str(), link.c_str()), 0);
  std::string error;
  auto line = pc::TtyLine::Open(1, link, error);
  ASSERT_TRUE(line) << error;
  std::vector<std::string> notes;
  line->setNotes([&](const std::string& n) { notes.push_back(n); });
  pc::Clock clock;
  line->setClock(&clock);
  clock.attach(line.get());
  std::vector<uint8_t> got;
  struct Uart : pc::LineEndpoint {
    std::vector<uint8_t>* got;
    std::vector<std::string> events;
    void receive(uint8_t b, const pc::LineFormat&) override { got->push_back(b); }
    void setModemInputs(bool, bool, bool, bool) override {}
    void lineGone(const std::string& why) override { events.push_back("gone: " + why); }
    void lineBack(const std::string& what) override { events.push_back("back: " + what); }
  } uart;
  uart.got = &got;
  line->attach(&uart);
  line->setReconnect(30);
  line->formatChanged(pc::LineFormat::Make(38400));

  first.reset();  // unplugged
  // The same hang-up that halts the program without reconnection only puts the line into its
  // waiting state here.
  line->service(PollLine(*line));
  ASSERT_TRUE(line->reconnecting());
  EXPECT_FALSE(line->gone());
  EXPECT_EQ(line->fd(), -1);
  // Sent while no device is there: it is dropped but counted, and the note on return reports it.
  line->transmit(0x41, pc::LineFormat{});
  // Two seconds of machine time, well within the 30 allowed. The link still names the pty that
  // went away.
  for (int i = 0; i < 20; ++i) clock.advanceTo(clock.now() + pc::Milliseconds(100));
  EXPECT_TRUE(line->reconnecting()) << "nothing there yet";

  Pty second;
  const std::string moved = link + ".new";
  // symlink() fails on a name that exists, so the new link is made beside the old one and renamed
  // over it, which leaves no moment without a link.
  ASSERT_EQ(symlink(second.path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), link.c_str()), 0);
  for (int i = 0; i < 40 && line->reconnecting(); ++i) clock.advanceTo(clock.now() + pc::Milliseconds(100));
  ASSERT_FALSE(line->reconnecting());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "COM1 lost, trying again for 30 s");
  EXPECT_EQ(notes[1].rfind("COM1 back after ", 0), 0u) << notes[1];
  // The text compared is 15 characters long.
  EXPECT_EQ(notes[1].substr(notes[1].size() - 15), "1 byte not sent") << notes[1];
  ASSERT_EQ(uart.events.size(), 2u);
  EXPECT_EQ(uart.events[0].rfind("gone: COM1 (" + link + ") has gone away: ", 0), 0u) << uart.events[0];
  EXPECT_EQ(cfgetospeed(&line->settings()), B38400) << "the UART's format set again";

  second.write("Z");
  line->service(PollLine(*line));
  clock.runUntilIdle();
  EXPECT_EQ(got, std::vector<uint8_t>{'Z'});
  line->transmit(0x42, pc::LineFormat{});
  EXPECT_EQ(second.readAll(), std::vector<uint8_t>{0x42});
  // The line goes first: the clock and the endpoint it uses were declared after it and would
  // otherwise be destroyed before it.
  line.reset();
  unlink(link.c_str());
  rmdir(dir.c_str());
}
