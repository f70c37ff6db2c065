#include "sim/module_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "sim/hd44780.h"
#include "support/recording_uart.h"

namespace {

using pc::Time;
using sim::FaultKind;
using sim::Hd44780;
using sim::ModuleBus;
using sim::SimConfig;

const pc::LineFormat kBus = pc::LineFormat::Make(9600);
const Time kChar = kBus.charTime();

using testing_support::RecordingUart;

// A bus on its own clock, fed byte by byte at the wire's pace.
struct Rig {
  explicit Rig(const SimConfig& config = {}) : bus(config, clock), uart(clock) {
    bus.attach(&uart);
    clock.attach(&bus);
  }
  ~Rig() { clock.detach(&bus); }

  // Each byte's stop bit arrives one character time after the previous one.
  void send(const std::vector<uint8_t>& bytes, const pc::LineFormat& format = kBus) {
    for (uint8_t b : bytes) {
      clock.advanceTo(clock.now() + format.charTime());
      bus.transmit(b, format);
    }
    frameEnd = clock.now();
  }
  // Sends a frame and lets the bus run until it has nothing left to do; returns the reply.
  std::string exchange(const std::vector<uint8_t>& frame) {
    uart.got.clear();
    send(frame);
    clock.runUntilIdle();
    return uart.text();
  }
  // From the frame's end byte to the first reply byte's arrival.
  Time firstByteDelay() const { return uart.got.empty() ? -1 : uart.got.front().time - frameEnd; }

  pc::Clock clock{pc::Clock::Mode::Fast};
  ModuleBus bus;
  RecordingUart uart;
  Time frameEnd = 0;
};

// ---- Every command of every kind of module -----------------------------------

struct CommandCase {
  const char* name;
  std::vector<uint8_t> frame;
  const char* reply;
  Time work;  // on top of the 1 ms decoding
};

TEST(ModuleBus, EveryCommandAnswersWithItsExactReplyAndTime) {
  const Time ramp = sim::MotorAxis::kRampTime, step = sim::MotorAxis::kStepTime;
  const std::vector<CommandCase> cases = {
      {"motor reference at 0", {0xA0, 0x01, 0x00, 0x02}, "A0MO0100", ramp},
      {"motor forward 300", {0xA0, 0x02, 0x02, 0x01, 0x2C, 0x02}, "A0MO0202", ramp + 300 * step},
      {"motor backward 5", {0xA1, 0x03, 0x02, 0x00, 0x05, 0x02}, "A1MO0302", ramp + 5 * step},
      {"motor probe", {0xA5, 0x04, 0x00, 0x02}, "A5MO0400", 0},
      {"lamp set", {0xC0, 0x01, 0x01, 0x14, 0x02}, "C0LA0101", 0},
      {"lamp dim absolute", {0xC0, 0x02, 0x03, 0x14, 0x3C, 0x03, 0x02}, "C0LA0203", 0},
      {"lamp dim relative", {0xC4, 0x03, 0x02, 0x3C, 0x03, 0x02}, "C4LA0302", 0},
      {"lamp probe", {0xC5, 0x04, 0x00, 0x02}, "C5LA0400", 0},
      {"display text", {0xB0, 0x01, 0x04, 0x00, 0x41, 0x42, 0x00, 0x02}, "B0DI0104", 2 * Hd44780::kCommandTime},
      {"display empty text", {0xB0, 0x01, 0x02, 0x01, 0x00, 0x02}, "B0DI0102", 0},
      {"display clear", {0xB0, 0x02, 0x02, 0x00, 0x01, 0x02}, "B0DI0202", Hd44780::kClearTime},
      {"display set address", {0xB0, 0x02, 0x02, 0x01, 0xC5, 0x02}, "B0DI0202", Hd44780::kCommandTime},
      {"display probe", {0xB0, 0x04, 0x00, 0x02}, "B0DI0400", 0},
      {"display light", {0xB0, 0x05, 0x01, 0x01, 0x02}, "B0DI0501", 0},
      {"keyboard read, empty", {0xD0, 0x01, 0x00, 0x02}, "D0KB0100", 0},
      {"keyboard probe", {0xD0, 0x04, 0x00, 0x02}, "D0KB0400", 0},
      {"keyboard light", {0xD0, 0x05, 0x01, 0x07, 0x02}, "D0KB0501", 0},
      {"keyboard flush", {0xD0, 0x06, 0x00, 0x02}, "D0KB0600", 0},
      {"keyboard lock", {0xD0, 0x07, 0x01, 0x01, 0x02}, "D0KB0701", 0},
      {"io write", {0x90, 0x01, 0x01, 0x05, 0x02}, "90IO0101", 0},
      {"io read, no motion", {0x90, 0x02, 0x00, 0x02}, "90IO0200", 0},
      {"io probe", {0x90, 0x04, 0x00, 0x02}, "90IO0400", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(rig.exchange(c.frame), c.reply);
    ASSERT_EQ(rig.uart.got.size(), 8u);
    EXPECT_EQ(rig.firstByteDelay(), ModuleBus::kDecodeTime + c.work + kChar);
    for (size_t i = 1; i < rig.uart.got.size(); ++i) EXPECT_EQ(rig.uart.got[i].time - rig.uart.got[i - 1].time, kChar);
    EXPECT_EQ(rig.uart.got[0].format, kBus);
  }
}

TEST(ModuleBus, FramesAModuleDoesNotUnderstandGetNoReply) {
  const std::vector<std::vector<uint8_t>> frames = {
      {0xA0, 0x05, 0x00, 0x02},        // unknown motor command
      {0xA0, 0x02, 0x01, 0x05, 0x02},  // step count one byte short
      {0xC0, 0x01, 0x00, 0x02},        // lamp set without a value
      {0xB0, 0x01, 0x00, 0x02},        // text without a controller byte
      {0xD0, 0x02, 0x00, 0x02},        // keyboard has no code 02
      {0x90, 0x03, 0x00, 0x02},        // nor the IO module code 03
  };
  for (const auto& f : frames) {
    Rig rig;
    EXPECT_EQ(rig.exchange(f), "") << int(f[0]) << "/" << int(f[1]);
    char address[3];
    std::snprintf(address, sizeof address, "%02X", f[0]);
    EXPECT_EQ(rig.exchange({f[0], 0x04, 0x00, 0x02}).substr(0, 2), address) << "the module still listens";
  }
}

// ---- Motor axes ------------------------------------------------------------------

TEST(ModuleBus, MotorMovesTakeTimeByTravelAndKeepThePosition) {
  Rig rig;
  std::vector<std::tuple<uint8_t, uint8_t, int32_t, int32_t>> moves;
  rig.bus.setMotionObserver(
      [&](uint8_t a, uint8_t c, int32_t from, int32_t to) { moves.emplace_back(a, c, from, to); });
  const Time ramp = sim::MotorAxis::kRampTime, step = sim::MotorAxis::kStepTime;
  const Time decode = ModuleBus::kDecodeTime;

  rig.exchange({0xA0, 0x02, 0x02, 0x01, 0x2C, 0x02});  // 300 forward, high byte first
  EXPECT_EQ(rig.bus.axisPosition(0xA0), 300);
  EXPECT_EQ(rig.firstByteDelay(), decode + ramp + 300 * step + kChar);

  rig.exchange({0xA0, 0x03, 0x02, 0x01, 0xF4, 0x02});  // 500 back
  EXPECT_EQ(rig.bus.axisPosition(0xA0), -200);
  EXPECT_EQ(rig.firstByteDelay(), decode + ramp + 500 * step + kChar);

  rig.exchange({0xA0, 0x01, 0x00, 0x02});  // reference: 200 steps back to 0
  EXPECT_EQ(rig.bus.axisPosition(0xA0), 0);
  EXPECT_EQ(rig.firstByteDelay(), decode + ramp + 200 * step + kChar);

  rig.exchange({0xA3, 0x02, 0x02, 0xFF, 0xFF, 0x02});
  EXPECT_EQ(rig.bus.axisPosition(0xA3), 65535);
  EXPECT_EQ(rig.firstByteDelay(), decode + ramp + 65535 * step + kChar);

  rig.exchange({0xA3, 0x04, 0x00, 0x02});  // a probe moves nothing
  EXPECT_EQ(rig.bus.axisPosition(0xA3), 65535);
  for (uint8_t a : std::to_array<uint8_t>({0xA5, 0xA2, 0xA1})) EXPECT_EQ(rig.bus.axisPosition(a), 0);

  using M = std::tuple<uint8_t, uint8_t, int32_t, int32_t>;
  EXPECT_THAT(moves, testing::ElementsAre(M{0xA0, 2, 0, 300}, M{0xA0, 3, 300, -200}, M{0xA0, 1, -200, 0},
                                          M{0xA3, 2, 0, 65535}));
}

TEST(ModuleBus, TheReplyComesWhenTheMoveIsOverAndThePositionChangesThen) {
  Rig rig;
  rig.send({0xA2, 0x02, 0x02, 0x0F, 0xA0, 0x02});  // 4000 steps: 1 s
  rig.clock.advanceTo(rig.clock.now() + pc::Milliseconds(500));
  EXPECT_EQ(rig.bus.axisPosition(0xA2), 0);
  // Step by step meanwhile, at the axis's pace: about half way, and never past the target.
  EXPECT_NEAR(rig.bus.axisStepNow(0xA2), 2000, 50);
  EXPECT_TRUE(rig.uart.got.empty());
  // Another module answers meanwhile; its work does not wait for the axis.
  rig.send({0xC0, 0x04, 0x00, 0x02});
  rig.clock.advanceTo(rig.clock.now() + pc::Milliseconds(20));
  EXPECT_EQ(rig.uart.text(), "C0LA0400");
  // A second command to the busy axis waits for the first.
  rig.send({0xA2, 0x03, 0x02, 0x00, 0x64, 0x02});
  rig.clock.runUntilIdle();
  EXPECT_EQ(rig.uart.text(), "C0LA0400A2MO0202A2MO0302");
  EXPECT_EQ(rig.bus.axisPosition(0xA2), 3900);
  EXPECT_EQ(rig.bus.axisStepNow(0xA2), 3900) << "standing: where it stands";
}

// ---- Lamps ------------------------------------------------------------------------

TEST(ModuleBus, LampsKeepTheirValueAndDimOverTime) {
  Rig rig;
  rig.exchange({0xC1, 0x01, 0x01, 0x14, 0x02});
  EXPECT_EQ(rig.bus.lampValue(0xC1), 20);

  // 20 to 60 over 3 tenths of a second, starting when the command is carried out.
  rig.send({0xC1, 0x02, 0x03, 0x14, 0x3C, 0x03, 0x02});
  const Time start = rig.clock.now() + ModuleBus::kDecodeTime;
  rig.clock.advanceTo(start + pc::Milliseconds(150));
  EXPECT_EQ(rig.bus.lampValue(0xC1), 40);
  EXPECT_EQ(rig.bus.lamp(0xC1)->dimming().time, 3);
  rig.clock.advanceTo(start + pc::Milliseconds(300));
  EXPECT_EQ(rig.bus.lampValue(0xC1), 60);

  // Relative: from where it is now down to 10 over 1 s.
  rig.send({0xC1, 0x03, 0x02, 0x0A, 0x0A, 0x02});
  const Time rel = rig.clock.now() + ModuleBus::kDecodeTime;
  rig.clock.advanceTo(rel + pc::Milliseconds(500));
  EXPECT_EQ(rig.bus.lampValue(0xC1), 35);
  EXPECT_EQ(rig.bus.lamp(0xC1)->dimming().start, 60);
  rig.clock.advanceTo(rel + pc::Seconds(5));
  EXPECT_EQ(rig.bus.lampValue(0xC1), 10);

  // Time 0 is at once; the other lamps are untouched.
  rig.exchange({0xC5, 0x02, 0x03, 0x00, 0xFF, 0x00, 0x02});
  EXPECT_EQ(rig.bus.lampValue(0xC5), 255);
  EXPECT_EQ(rig.bus.lampValue(0xC4), 0);
}

// ---- The display controller --------------------------------------------------------

TEST(Hd44780, AddressCounterWrapsAsTheChipDoes) {
  Hd44780 c;
  c.instruction(0x80 + 0x26);
  for (char ch : std::string("abc")) c.writeData(static_cast<uint8_t>(ch));
  EXPECT_EQ(c.ddram(0x26), 'a');
  EXPECT_EQ(c.ddram(0x27), 'b');
  EXPECT_EQ(c.ddram(0x40), 'c');  // end of line 1 goes on at line 2
  EXPECT_EQ(c.addressCounter(), 0x41);

  c.instruction(0x80 + 0x67);
  c.writeData('z');
  EXPECT_EQ(c.addressCounter(), 0x00);  // end of line 2 goes back to 0

  c.instruction(0x04);  // decrement
  c.writeData('y');
  EXPECT_EQ(c.ddram(0x00), 'y');
  EXPECT_EQ(c.addressCounter(), 0x67);
  c.instruction(0x80 + 0x40);
  c.writeData('x');
  EXPECT_EQ(c.addressCounter(), 0x27);

  c.instruction(0x10);  // cursor left
  EXPECT_EQ(c.addressCounter(), 0x26);
  c.instruction(0x14);  // cursor right
  EXPECT_EQ(c.addressCounter(), 0x27);

  // 1-line mode runs 0x00-0x4F.
  c.instruction(0x30);
  c.instruction(0x06);
  c.instruction(0x80 + 0x4F);
  c.writeData('q');
  EXPECT_EQ(c.addressCounter(), 0x00);
}

TEST(Hd44780, ClearHomeAndSetAddress) {
  Hd44780 c;
  c.instruction(0xC5);
  EXPECT_EQ(c.addressCounter(), 0x45);
  c.writeData('A');
  c.instruction(0x04);                                  // decrement, which clear undoes
  EXPECT_EQ(c.instruction(0x02), Hd44780::kClearTime);  // return home
  EXPECT_EQ(c.addressCounter(), 0x00);
  EXPECT_EQ(c.ddram(0x45), 'A');
  EXPECT_EQ(c.instruction(0x01), Hd44780::kClearTime);
  EXPECT_EQ(c.ddram(0x45), ' ');
  EXPECT_EQ(c.addressCounter(), 0x00);
  EXPECT_TRUE(c.increment());

  // Addresses past a line's end fold like the counter.
  c.instruction(0x80 + 0x30);
  EXPECT_EQ(c.addressCounter(), 0x40);
  c.instruction(0x80 + 0x70);
  EXPECT_EQ(c.addressCounter(), 0x00);

  // CGRAM writes leave DDRAM alone; the next DDRAM address returns to it.
  c.instruction(0x40 + 0x08);
  EXPECT_TRUE(c.addressingCgram());
  c.writeData(0x1F);
  EXPECT_EQ(c.cgram(0x08), 0x1F);
  EXPECT_EQ(c.ddram(0x00), ' ');
  c.instruction(0x80);
  EXPECT_FALSE(c.addressingCgram());
}

TEST(Hd44780, DisplayControlAndShiftChangeWhatIsShown) {
  Hd44780 c;
  for (char ch : std::string("HELLO")) c.writeData(static_cast<uint8_t>(ch));
  EXPECT_EQ(c.visibleLine(0).substr(0, 6), "HELLO ");
  EXPECT_EQ(c.instruction(0x0F), Hd44780::kCommandTime);
  EXPECT_TRUE(c.displayOn() && c.cursorOn() && c.blinkOn());
  c.instruction(0x0D);
  EXPECT_FALSE(c.cursorOn());
  EXPECT_TRUE(c.blinkOn());

  c.instruction(0x18);  // display left
  EXPECT_EQ(c.visibleLine(0).substr(0, 5), "ELLO ");
  EXPECT_EQ(c.visibleLine(0)[39], 'H');
  c.instruction(0x1C);
  c.instruction(0x1C);  // two right
  EXPECT_EQ(c.visibleLine(0).substr(0, 3), " HE");
  EXPECT_EQ(c.ddramLine(0).substr(0, 5), "HELLO");
  EXPECT_EQ(c.addressCounter(), 5);  // shifting the display leaves the cursor

  c.instruction(0x08);  // display off: nothing shown, DDRAM kept
  EXPECT_EQ(c.visibleLine(0), std::string(40, ' '));
  EXPECT_EQ(c.ddram(0x00), 'H');

  // Entry mode with shift: the display follows each write.
  Hd44780 s;
  s.instruction(0x07);
  s.writeData('A');
  s.writeData('B');
  EXPECT_EQ(s.displayShift(), 2);
  EXPECT_EQ(s.visibleLine(0).substr(38, 2), "AB");
}

// ---- The display module ---------------------------------------------------------

TEST(ModuleBus, DisplayTextLandsInTheRowOfItsControllerAndAddress) {
  Rig rig;
  auto text = [&](uint8_t ctl, const std::string& s) {
    std::vector<uint8_t> f{0xB0, 0x01, static_cast<uint8_t>(s.size() + 2), ctl};
    f.insert(f.end(), s.begin(), s.end());
    f.push_back(0x00);
    f.push_back(0x02);
    return rig.exchange(f);
  };
  auto instr = [&](uint8_t ctl, uint8_t i) { return rig.exchange({0xB0, 0x02, 0x02, ctl, i, 0x02}); };

  EXPECT_EQ(text(0, "Row0"), "B0DI0106");  // at the controller's address counter: 0
  instr(0, 0xCA);
  text(0, "Row1");
  instr(1, 0x80);
  text(1, "Row2");
  instr(1, 0xC5);
  text(1, "Row3");
  const auto rows = rig.bus.displayRows();
  EXPECT_EQ(rows[0], "Row0" + std::string(36, ' '));
  EXPECT_EQ(rows[1], std::string(10, ' ') + "Row1" + std::string(26, ' '));
  EXPECT_EQ(rows[2], "Row2" + std::string(36, ' '));
  EXPECT_EQ(rows[3], std::string(5, ' ') + "Row3" + std::string(31, ' '));

  // Controller 0's clear leaves controller 1's rows.
  EXPECT_EQ(instr(0, 0x01), "B0DI0202");
  EXPECT_EQ(rig.bus.displayRows()[1], std::string(40, ' '));
  EXPECT_EQ(rig.bus.displayRows()[3].substr(5, 4), "Row3");

  // A controller that does not exist: answered, nothing written.
  EXPECT_EQ(text(2, "X"), "B0DI0103");
  EXPECT_EQ(rig.bus.displayRows()[0], std::string(40, ' '));
  EXPECT_EQ(rig.bus.displayRows()[2].substr(0, 4), "Row2");

  EXPECT_FALSE(rig.bus.displayLight());
  rig.exchange({0xB0, 0x05, 0x01, 0x01, 0x02});
  EXPECT_TRUE(rig.bus.displayLight());
  rig.exchange({0xB0, 0x05, 0x01, 0x00, 0x02});
  EXPECT_FALSE(rig.bus.displayLight());
}

TEST(ModuleBus, DisplayTextTakesOneCharacterTimeEach) {
  Rig rig;
  std::vector<uint8_t> f{0xB0, 0x01, 41, 0x00};
  f.insert(f.end(), 39, 'x');
  f.push_back(0x00);
  f.push_back(0x02);
  rig.exchange(f);
  EXPECT_EQ(rig.firstByteDelay(), ModuleBus::kDecodeTime + 39 * Hd44780::kCommandTime + kChar);
  EXPECT_EQ(rig.bus.displayRows()[0], std::string(39, 'x') + ' ');
}

// ---- Keyboard and IO --------------------------------------------------------------

TEST(ModuleBus, KeyboardReportsBufferedKeysOldestFirst) {
  SimConfig config;
  config.keys = {3, 15, 7};
  Rig rig(config);
  const std::vector<uint8_t> read{0xD0, 0x01, 0x00, 0x02};
  EXPECT_EQ(rig.exchange(read), "D0KB3100");
  EXPECT_EQ(rig.exchange(read), "D0KBF100");
  EXPECT_EQ(rig.bus.keyboard().buffer().size(), 1u);
  EXPECT_EQ(rig.exchange({0xD0, 0x06, 0x00, 0x02}), "D0KB0600");  // flush
  EXPECT_EQ(rig.exchange(read), "D0KB0100");                      // empty reads 0

  // Locked, the keypad is not taken; buffered keys still read.
  ASSERT_TRUE(rig.bus.keyboard().press(9));
  rig.exchange({0xD0, 0x07, 0x01, 0x01, 0x02});
  EXPECT_EQ(rig.bus.keyboard().lock(), 1);
  EXPECT_FALSE(rig.bus.keyboard().press(4));
  EXPECT_EQ(rig.exchange(read), "D0KB9100");
  rig.exchange({0xD0, 0x07, 0x01, 0x00, 0x02});
  EXPECT_TRUE(rig.bus.keyboard().press(4));
  EXPECT_EQ(rig.exchange(read), "D0KB4100");

  rig.exchange({0xD0, 0x05, 0x01, 0x07, 0x02});
  EXPECT_EQ(rig.bus.keyboard().light(), 7);
}

TEST(ModuleBus, IoReadsTheMotionDetectorAndKeepsItsLight) {
  SimConfig config;
  config.motion = true;
  Rig rig(config);
  EXPECT_EQ(rig.exchange({0x90, 0x02, 0x00, 0x02}), "90IO1200");
  rig.bus.io().setMotion(false);
  EXPECT_EQ(rig.exchange({0x90, 0x02, 0x00, 0x02}), "90IO0200");
  rig.exchange({0x90, 0x01, 0x01, 0xC8, 0x02});
  EXPECT_EQ(rig.bus.io().light(), 200);
}

// ---- Faults, absent modules, the shared wire ------------------------------------------

TEST(ModuleBus, FaultsChangeTheReply) {
  struct FaultCase {
    FaultKind kind;
    const char* reply;
    Time delay;
  };
  const Time normal = ModuleBus::kDecodeTime + kChar;
  const std::vector<FaultCase> cases = {
      {FaultKind::Echo, "A0MO0500", normal},
      {FaultKind::Address, "A2MO0400", normal},  // the next module of the address table
      {FaultKind::Extra, "A0MO0400*", normal},
      {FaultKind::Late, "A0MO0400", ModuleBus::kLateTime + normal},
      {FaultKind::Lowercase, "a0MO0400", normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SimConfig config;
    config.faults[0xA0].push_back({c.kind, std::nullopt});
    Rig rig(config);
    EXPECT_EQ(rig.exchange({0xA0, 0x04, 0x00, 0x02}), c.reply);
    EXPECT_EQ(rig.firstByteDelay(), c.delay);
    EXPECT_EQ(rig.exchange({0xA5, 0x04, 0x00, 0x02}), "A5MO0400");  // other modules are fine
  }
  SimConfig config;
  config.faults[0x90].push_back({FaultKind::Address, std::nullopt});
  Rig last(config);
  EXPECT_EQ(last.exchange({0x90, 0x04, 0x00, 0x02}), "A5IO0400");  // the table wraps round
}

TEST(ModuleBus, FaultLimitedToOneCommandCode) {
  SimConfig config;
  config.faults[0xD0].push_back({FaultKind::Echo, uint8_t{0x01}});
  config.faults[0xD0].push_back({FaultKind::Lowercase, uint8_t{0x05}});
  config.keys = {10};
  Rig rig(config);
  EXPECT_EQ(rig.exchange({0xD0, 0x04, 0x00, 0x02}), "D0KB0400");
  EXPECT_EQ(rig.exchange({0xD0, 0x01, 0x00, 0x02}), "D0KBA200");  // key still taken out
  EXPECT_EQ(rig.exchange({0xD0, 0x05, 0x01, 0x01, 0x02}), "d0KB0501");
}

TEST(ModuleBus, AbsentModulesAndForeignAddressesStaySilent) {
  SimConfig config;
  config.absent = {0xA2, 0xC4};
  Rig rig(config);
  EXPECT_EQ(rig.exchange({0xA2, 0x02, 0x02, 0x00, 0x10, 0x02}), "");
  EXPECT_EQ(rig.bus.axisPosition(0xA2), 0);
  EXPECT_EQ(rig.exchange({0xC4, 0x01, 0x01, 0x30, 0x02}), "");
  EXPECT_EQ(rig.bus.lampValue(0xC4), 0);
  // An unknown address, with end bytes among its data: read to its end, no answer.
  EXPECT_EQ(rig.exchange({0x55, 0x01, 0x03, 0x02, 0x02, 0x02, 0x02}), "");
  // The parser is still in step: the next frame is answered once.
  EXPECT_EQ(rig.exchange({0xA0, 0x04, 0x00, 0x02}), "A0MO0400");
}

TEST(ModuleBus, DtrLowResetsAHalfReceivedFrame) {
  Rig rig;
  std::vector<std::string> log;
  rig.bus.setEventLog([&](const std::string& s) { log.push_back(s); });
  rig.send({0xA0, 0x02, 0x02, 0x01});  // cut off
  EXPECT_TRUE(rig.bus.setModemLines(false, true));
  rig.send({0x2C, 0x02});  // ignored while held in reset
  EXPECT_TRUE(rig.bus.setModemLines(true, true));
  EXPECT_EQ(rig.exchange({0xA0, 0x04, 0x00, 0x02}), "A0MO0400");
  EXPECT_EQ(rig.bus.axisPosition(0xA0), 0);
  EXPECT_THAT(log, testing::ElementsAre("receivers reset (DTR low)", "frame A0 04 00 02", "reply A0MO0400"));

  // Without the reset the same cut-off frame swallows the probe.
  Rig plain;
  plain.send({0xA0, 0x02, 0x02, 0x01});
  EXPECT_EQ(plain.exchange({0xA0, 0x04, 0x00, 0x02}), "");
}

// The views decode frames and replies from the event's facts: the module a
// frame went to and its command, the address a reply gave and what it sent.
TEST(ModuleBus, FramesAndRepliesAreTypedEvents) {
  SimConfig config;
  config.faults[0xA0].push_back({FaultKind::Address, std::nullopt});
  Rig rig(config);
  std::vector<sim::Event> events;
  rig.bus.setEventLog([&](const sim::Event& e) { events.push_back(e); });
  EXPECT_EQ(rig.exchange({0xA0, 0x04, 0x00, 0x02}), "A2MO0400");
  rig.exchange({0x77, 0x01, 0x00, 0x02});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, sim::Event::Kind::Frame);
  EXPECT_EQ(events[0].module, 0xA0);
  EXPECT_EQ(events[0].command, 0x04);
  EXPECT_EQ(events[0].text, "frame A0 04 00 02");
  EXPECT_EQ(events[1].kind, sim::Event::Kind::Reply);
  EXPECT_EQ(events[1].module, 0xA2);  // as the faulty reply gave it
  EXPECT_EQ(events[1].sent, "A2MO0400");
  EXPECT_EQ(events[2].kind, sim::Event::Kind::Frame);
  EXPECT_EQ(events[2].text, "frame 77 01 00 02 (no such module)");
}

TEST(ModuleBus, AFrameBrokenOffIsGivenUpAfterAPause) {
  Rig rig;
  rig.send({0xA0, 0x02, 0x02, 0x01});  // the far end went away here
  rig.clock.advanceTo(rig.clock.now() + ModuleBus::kFrameGapLimit + pc::Milliseconds(1));
  EXPECT_EQ(rig.exchange({0xA0, 0x04, 0x00, 0x02}), "A0MO0400");
}

// Over a network a lost segment holds back the rest of a frame until it is
// sent again: the frame still counts, and is answered.
TEST(ModuleBus, AFrameHeldBackOnItsWayIsStillAnswered) {
  for (const Time held : {pc::Milliseconds(250), pc::Milliseconds(650)}) {
    Rig rig;
    rig.send({0xC0, 0x02, 0x03});
    rig.clock.advanceTo(rig.clock.now() + held);
    EXPECT_EQ(rig.exchange({0x3C, 0x14, 0x03, 0x02}), "C0LA0203") << held / pc::Milliseconds(1) << " ms";
  }
}

TEST(ModuleBus, AFrameWithoutItsEndByteIsDropped) {
  Rig rig;
  std::vector<std::string> log;
  rig.bus.setEventLog([&](const std::string& s) { log.push_back(s); });
  EXPECT_EQ(rig.exchange({0xC0, 0x01, 0x01, 0x14, 0x05}), "");
  EXPECT_EQ(rig.bus.lampValue(0xC0), 0);
  EXPECT_THAT(log, testing::ElementsAre("frame dropped: end byte 05 after C0 01 01 14"));
  // The next byte starts a new frame.
  EXPECT_EQ(rig.exchange({0xC0, 0x04, 0x00, 0x02}), "C0LA0400");
}

TEST(ModuleBus, BytesInAnotherFormatArriveDamaged) {
  const auto fast = pc::LineFormat::Make(19200);
  Rig rig;
  rig.send({0xC0, 0x01, 0x01});
  rig.send({0x14}, fast);
  rig.send({0x02});
  rig.clock.runUntilIdle();
  EXPECT_EQ(rig.uart.text(), "C0LA0101");
  EXPECT_EQ(rig.bus.lampValue(0xC0), pc::DamageByte(0x14, fast, kBus));
  EXPECT_NE(rig.bus.lampValue(0xC0), 0x14);

  // A whole frame at the wrong speed is not understood as that frame.
  Rig other;
  other.send({0xA0, 0x04, 0x00, 0x02}, fast);
  other.clock.runUntilIdle();
  EXPECT_EQ(other.uart.text(), "");
}

TEST(ModuleBus, AFloodOfFramesIsBoundedPerModuleAndCounted) {
  // Frames far faster than any module carries them out, as a pty delivers
  // them: a few wait, the rest are dropped and counted, and only the waiting
  // ones are answered.
  Rig rig;
  const std::vector<uint8_t> lamp = {0xC0, 0x01, 0x01, 0x14, 0x02};
  const std::vector<uint8_t> motor = {0xA0, 0x02, 0x02, 0x00, 0x10, 0x02};
  for (int i = 0; i < 1000; ++i)
    for (const auto* frame : {&lamp, &motor})
      for (uint8_t b : *frame) rig.bus.transmit(b, kBus);
  EXPECT_EQ(rig.bus.droppedFrames(), 2 * (1000 - ModuleBus::kQueueLimit));
  rig.clock.runUntilIdle();
  EXPECT_EQ(rig.uart.got.size(), 2 * ModuleBus::kQueueLimit * 8) << "one reply per frame kept";
  EXPECT_EQ(rig.bus.axisPosition(0xA0), static_cast<int32_t>(ModuleBus::kQueueLimit * 16));
  // Back to normal once the flood is over.
  EXPECT_EQ(rig.exchange(lamp), "C0LA0101");
  rig.bus.reset();
  EXPECT_EQ(rig.bus.droppedFrames(), 0u);
}

TEST(ModuleBus, EventLogIsOffUntilSet) {
  Rig rig;
  EXPECT_EQ(rig.exchange({0xA0, 0x04, 0x00, 0x02}), "A0MO0400");  // no log set: nothing to call
  std::vector<std::string> log;
  rig.bus.setEventLog([&](const std::string& s) { log.push_back(s); });
  rig.exchange({0x90, 0x05, 0x00, 0x02});
  rig.exchange({0x77, 0x04, 0x00, 0x02});
  EXPECT_THAT(log,
              testing::ElementsAre("frame 90 05 00 02", "90 ignores command 05", "frame 77 04 00 02 (no such module)"));
}

// ---- State --------------------------------------------------------------------

TEST(ModuleBus, StateJsonHasEveryModule) {
  Rig rig;
  rig.exchange({0xA0, 0x02, 0x02, 0x04, 0x74, 0x02});  // 1140
  rig.exchange({0xC0, 0x01, 0x01, 0x14, 0x02});
  rig.exchange({0xC1, 0x01, 0x01, 0x14, 0x02});
  rig.exchange({0xB0, 0x05, 0x01, 0x01, 0x02});
  // "Grün" with a quote, a backslash and a control character.
  rig.exchange({0xB0, 0x01, 0x09, 0x01, 'G', 'r', 0x81, 'n', '"', '\\', 0x01, 0x00, 0x02});
  rig.exchange({0xD0, 0x05, 0x01, 0x02, 0x02});
  rig.exchange({0x90, 0x01, 0x01, 0x01, 0x02});
  sim::Json state = sim::Json::object();
  rig.bus.addStateJson(state);
  std::string json = sim::Dump(state, true);
  json = json.substr(1, json.size() - 2);
  const std::string blank(40, ' ');
  EXPECT_EQ(json, "\"axes\":{\"A5\":0,\"A2\":0,\"A0\":1140,\"A3\":0,\"A1\":0},"
                  "\"lamps\":{\"C0\":20,\"C1\":20,\"C2\":0,\"C3\":0,\"C5\":0,\"C4\":0},"
                  "\"display\":{\"light\":true,\"rows\":[\"" +
                      blank + "\",\"" + blank + "\",\"Gr\\u00fcn\\\"\\\\\\u0001" + std::string(33, ' ') + "\",\"" +
                      blank +
                      "\"]},"
                      "\"keyboard\":{\"light\":2,\"lock\":0},\"io\":{\"light\":1}");
}

TEST(ModuleBus, ResetRestoresPowerOnState) {
  SimConfig config;
  config.keys = {5};
  Rig rig(config);
  rig.exchange({0xA0, 0x02, 0x02, 0x00, 0x10, 0x02});
  rig.exchange({0xD0, 0x01, 0x00, 0x02});
  rig.send({0xC0, 0x01});  // half a frame
  rig.bus.reset();
  EXPECT_EQ(rig.bus.axisPosition(0xA0), 0);
  EXPECT_EQ(rig.bus.keyboard().buffer().size(), 1u);
  EXPECT_EQ(rig.exchange({0xD0, 0x01, 0x00, 0x02}), "D0KB5100");
}

}  // namespace
