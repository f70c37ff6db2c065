// The technician's view of the simulated machine: it must fit 80x24 and say
// where everything is.
#include "sim/live_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "sim/cd_drive.h"
#include "sim/mechanism.h"
#include "sim/module_bus.h"

namespace {

// The order of the members matters: the clock comes before the bus and the drive that are built
// from it, and the view comes last because it is built from the bus, the drive's state and the
// mechanism. Only the bus is attached to the clock; no test here sends the drive a command.
struct Machine {
  explicit Machine(const sim::SimConfig& config)
      : bus(config, clock), drive(config, &clock), mechanism(config), view(bus, drive.state(), mechanism) {
    mechanism.connect(bus, drive.state());
    bus.attach(&uart);
    clock.attach(&bus);
  }
  // Sends one frame to the bus and lets it finish.
  void frame(const std::vector<uint8_t>& bytes) {
    // Running until idle also finishes any movement the frame starts. A test that wants to see an
    // axis on its way, or a full queue, has to hand the bytes to the bus itself.
    for (uint8_t b : bytes) bus.transmit(b, sim::ModuleBus::kFormat);
    clock.runUntilIdle();
  }
  // The far end of the bus line. It drops whatever arrives, since these tests look only at the
  // rendered screen.
  struct Sink : pc::LineEndpoint {
    void receive(uint8_t, const pc::LineFormat&) override {}
    void setModemInputs(bool, bool, bool, bool) override {}
  } uart;
  pc::Clock clock;
  sim::ModuleBus bus;
  sim::CdDrive drive;
  sim::Mechanism mechanism;
  sim::LiveView view;
};

std::string Joined(const std::vector<std::string>& screen) {
  std::string all;
  for (const auto& line : screen) all += line + "\n";
  return all;
}

TEST(LiveView, FitsEightyByTwentyFourWhateverItShows) {
  sim::SimConfig config;
  config.loaded = 7;
  config.keys = {3, 7, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
  Machine m(config);
  m.view.setLine(1, "/dev/pts/12 9600 8N1");
  m.view.setLine(2, "/dev/pts/13 4800 7E1!");
  for (int i = 0; i < 30; ++i) m.view.addEvent(pc::Seconds(i), "frame B0 01 2A 00 " + std::string(100, 'x'));
  // FF FF is a count of 65535 steps, the most two bytes can hold, and leaves the arm at -65535, a
  // wide number for its row.
  m.frame({0xA2, 0x03, 0x02, 0xFF, 0xFF, 0x02});  // a long way back
  const auto screen = m.view.render(pc::Seconds(86400));
  ASSERT_EQ(screen.size(), 24u);
  // Columns, not size(): box lines and bars take several bytes for each character in UTF-8.
  for (size_t i = 0; i < screen.size(); ++i) EXPECT_LE(sim::Columns(screen[i]), 80u) << i << ": " << screen[i];
  const std::string all = Joined(screen);
  EXPECT_NE(all.find("COM2 /dev/pts/13 4800 7E1!"), std::string::npos) << all;
  EXPECT_NE(all.find("A2 swivel arm -65535"), std::string::npos) << all;
  EXPECT_NE(all.find("drive   tray closed, CD 7"), std::string::npos) << all;
  EXPECT_NE(all.find("   29.000 frame B0"), std::string::npos) << "the latest event is shown";
  // Rows 16 to 23 hold eight events, those of seconds 22 to 29, so second 21 is the newest one
  // that must be gone.
  EXPECT_EQ(all.find("   21.000 frame B0"), std::string::npos) << "old ones scroll away";
}

// A larger terminal: as many more events as it has rows, and each of them
// wider; what is above the events stays as on 80x24.
// The web view's address stays in a row of its own however many events come;
// one too long for the terminal loses its token first, then the hint, and is
// never cut inside.
TEST(LiveView, TheWebAddressStaysInViewAndIsShortenedWhole) {
  Machine m(sim::SimConfig{});
  const std::string v4 = "http://127.0.0.1:65535/?token=39ED86DC6935C432AB473E8B822733C5";
  const std::string v6 = "http://[fd12:3456:789a:1::ffff]:65535/?token=39ED86DC6935C432AB473E8B822733C5";
  struct Case {
    std::string url;
    int cols;
    std::string shown;
  };
  // "web" and its padding take 8 columns. The first address has 62 characters and fits into 80
  // with its token. The third would need 82, so the token gives way to the hint, which makes 79.
  // The fourth fills exactly 80 without its token and has no room for a hint. The fifth needs 100
  // even then, so only the advice with that number is shown.
  const std::vector<Case> cases = {
      {v4, 80, "web     " + v4},
      {v6, 120, "web     " + v6},
      {"http://[" + std::string(23, 'f') + "]:1/?token=" + std::string(32, '0'), 80,
       "web     http://[" + std::string(23, 'f') + "]:1/  (widen the terminal for its token)"},
      {"http://[" + std::string(60, 'f') + "]:1/?token=00", 80, "web     http://[" + std::string(60, 'f') + "]:1/"},
      {"http://[" + std::string(80, 'f') + "]:1/?token=00", 80,
       "web     (widen the terminal to 100 columns for its address)"},
  };
  for (const Case& c : cases) {
    m.view.setWebAddress(c.url);
    // Far more events than there are rows, so the address would scroll away if it were treated as
    // one of them.
    for (int i = 0; i < 40; ++i) m.view.addEvent(pc::Seconds(i), "frame A0 04 00 02");
    const auto screen = m.view.render(pc::Seconds(50), 24, c.cols);
    const auto row =
        std::find_if(screen.begin(), screen.end(), [](const std::string& l) { return l.rfind("web ", 0) == 0; });
    ASSERT_NE(row, screen.end()) << c.url << " at " << c.cols << ":\n" << Joined(screen);
    EXPECT_EQ(row->substr(0, c.shown.size()), c.shown) << c.cols;
    // Nothing but blanks may follow the expected text, so a remainder of a cut address would be
    // noticed.
    EXPECT_EQ(row->find_first_not_of(' ', c.shown.size()), std::string::npos) << "[" << *row << "]";
    EXPECT_LE(sim::Columns(*row), static_cast<size_t>(c.cols));
  }
}

TEST(LiveView, ALargerTerminalShowsMoreEventsAndMoreOfEach) {
  Machine m({});
  const std::string frame = "frame B0 01 2A 00 " + std::string(200, 'x');
  for (int i = 0; i < 300; ++i) m.view.addEvent(pc::Seconds(i), frame);
  const auto small = m.view.render(pc::Seconds(300));
  const auto large = m.view.render(pc::Seconds(300), 50, 132);
  ASSERT_EQ(large.size(), 50u);
  for (size_t i = 0; i < large.size(); ++i) EXPECT_LE(sim::Columns(large[i]), 132u) << i << ": " << large[i];
  // The time and its spaces take 10 columns, which leaves 122 of the 132 for the event's text.
  EXPECT_EQ(large[49], "  299.000 " + frame.substr(0, 122)) << "the newest event, 132 columns of it";
  // 26 rows more than the usual 24 make 34 event rows, 16 to 49. With second 299 in the last one,
  // the first shows 299 - 33 = 266.
  EXPECT_EQ(large[16].rfind("  266.000 frame", 0), 0u) << "8 + 26 event rows: " << large[16];
  // Rows 0 to 14, above the events heading. Only the beginning is compared, because a row on the
  // wider terminal may go on further.
  for (size_t i = 0; i + 1 < 16; ++i) EXPECT_EQ(large[i].substr(0, small[i].size()), small[i]) << i;
  EXPECT_EQ(m.view.render(pc::Seconds(300), 10, 40), small) << "never smaller than 80x24";
}

// Network clients' addresses do not fit beside each other: a row each, and
// the newest events still on screen.
TEST(LiveView, NetworkLinesTakeARowEachAndTheLatestEventsStay) {
  Machine m({});
  // With the 13 columns of the program's name in front, the two entries take 13 + 43 + 36 = 92
  // columns, too many for one row of 80.
  m.view.setLine(1, "192.168.100.200:40312 9600 8N1 DTR low");
  m.view.setLine(2, "192.168.100.200:40314 38400 8N1");
  for (int i = 0; i < 30; ++i) m.view.addEvent(pc::Seconds(i), "COM1 DTR high");
  const auto screen = m.view.render(pc::Seconds(5));
  ASSERT_EQ(screen.size(), 24u);
  for (size_t i = 0; i < screen.size(); ++i) EXPECT_LE(sim::Columns(screen[i]), 80u) << i << ": " << screen[i];
  EXPECT_EQ(screen[0].rfind("sonaria-sim  COM1 192.168.100.200:40312 9600 8N1 DTR low ", 0), 0u) << screen[0];
  EXPECT_NE(screen[0].find("5.0 s"), std::string::npos) << screen[0];
  EXPECT_EQ(screen[1].rfind("             COM2 192.168.100.200:40314 38400 8N1", 0), 0u) << screen[1];
  EXPECT_EQ(screen[23].rfind("   29.000 COM1 DTR high", 0), 0u) << "the newest event is the last row: " << screen[23];
  // The second line entry moves everything below it down by one, so rows 17 to 23 hold seven
  // events, seconds 23 to 29.
  EXPECT_EQ(screen[17].rfind("   23.000 COM1 DTR high", 0), 0u) << "one event row fewer: " << screen[17];
}

TEST(LiveView, ShowsTheDisplayTheLampsAndWhereTheCdsAre) {
  Machine m({});
  m.frame({0xB0, 0x05, 0x01, 0x01, 0x02});                        // light on
  m.frame({0xB0, 0x02, 0x02, 0x00, 0x38, 0x02});                  // controller 0: 2 lines
  m.frame({0xB0, 0x02, 0x02, 0x00, 0x0C, 0x02});                  // display on
  m.frame({0xB0, 0x01, 0x05, 0x00, 'H', 0x84, 'l', 0x00, 0x02});  // "Häl" (CP437 ä)
  m.frame({0xC3, 0x01, 0x01, 0xFF, 0x02});                        // green full
  m.frame({0xC0, 0x01, 0x01, 0x80, 0x02});                        // upper left half
  // Index 4 is slot 5. The gripper has to close last, once plate, swivel and rotator stand in
  // place, to pick up the CD there. These calls go straight to the mechanism, past the bus.
  m.mechanism.motorMoved(sim::Mechanism::kPlate, 0x02, 0, sim::Mechanism::kSlotPosition[4]);
  m.mechanism.motorMoved(sim::Mechanism::kSwivel, 0x02, 0, sim::Mechanism::kAtPlate.swivel);
  m.mechanism.motorMoved(sim::Mechanism::kRotator, 0x02, 0, sim::Mechanism::kAtPlate.rotator);
  m.mechanism.motorMoved(sim::Mechanism::kGripper, 0x02, 0, sim::Mechanism::kGripperClosed);
  const std::string all = Joined(m.view.render(m.clock.now()));
  EXPECT_NE(all.find("┌─ display, light on ─"), std::string::npos) << all;
  EXPECT_NE(all.find("│Häl                                     │"), std::string::npos) << all;
  EXPECT_NE(all.find("C3 green       ████████████████ 255"), std::string::npos) << all;
  // A bar has sixteen cells for 0 to 255: 0x80 is 128 and fills eight of them. C2 was never set
  // and shows an empty bar.
  EXPECT_NE(all.find("C0 upper left  ████████········ 128"), std::string::npos) << all;
  EXPECT_NE(all.find("C2 red         ················   0"), std::string::npos) << all;
  // The brackets mark the slot under the arm, and the dot shows it empty: CD 5 is in the gripper
  // now.
  EXPECT_NE(all.find("CD    1    2    3    4  [ ·]   6"), std::string::npos) << all;
  EXPECT_NE(all.find("gripper closed, holds CD 5, over slot 5"), std::string::npos) << all;
}

TEST(LiveView, TheGripperAtTheDriveIsOverNoSlot) {
  Machine m({});
  // The plate is still turned to slot 5, so it is the arm's position alone that must keep the view
  // from naming a slot.
  m.mechanism.motorMoved(sim::Mechanism::kPlate, 0x02, 0, sim::Mechanism::kSlotPosition[4]);
  m.mechanism.motorMoved(sim::Mechanism::kSwivel, 0x02, 0, sim::Mechanism::kAtDrive.swivel);
  m.mechanism.motorMoved(sim::Mechanism::kRotator, 0x02, 0, sim::Mechanism::kAtDrive.rotator);
  m.mechanism.motorMoved(sim::Mechanism::kLifter, 0x02, 0, sim::Mechanism::kAtDrive.lifter);
  const std::string all = Joined(m.view.render(m.clock.now()));
  EXPECT_NE(all.find("gripper open, empty, at the drive"), std::string::npos) << all;
  EXPECT_EQ(all.find("over slot"), std::string::npos) << all;
  EXPECT_EQ(all.find('['), std::string::npos) << "no slot marked under the arm";
}

TEST(LiveView, AMovingAxisShowsWhereItGoesUntilItStands) {
  Machine m({});
  for (uint8_t b : std::vector<uint8_t>{0xA0, 0x02, 0x02, 0x03, 0xE8, 0x02})
    m.bus.transmit(b, sim::ModuleBus::kFormat);              // 1000 steps
  m.clock.advanceTo(m.clock.now() + pc::Milliseconds(100));  // a quarter of the way
  // 0x03 0xE8 is 3 * 256 + 232 = 1000. While the plate moves, the arrow points to that target;
  // once it stands, the plain position takes its place.
  std::string all = Joined(m.view.render(m.clock.now()));
  EXPECT_NE(all.find("A0 plate      →  1000"), std::string::npos) << all;
  m.clock.runUntilIdle();
  all = Joined(m.view.render(m.clock.now()));
  EXPECT_NE(all.find("A0 plate        1000 "), std::string::npos) << all;
  EXPECT_EQ(all.find("→"), std::string::npos);
}

TEST(LiveView, DroppedFramesAreCountedAboveTheEvents) {
  Machine m({});
  // The clock does not move between the frames, so the module cannot work any of them off: of 50
  // frames, 42 are counted as dropped, which leaves 8 accepted.
  for (int i = 0; i < 50; ++i)
    for (uint8_t b : std::vector<uint8_t>{0xC0, 0x01, 0x01, 0x14, 0x02}) m.bus.transmit(b, sim::ModuleBus::kFormat);
  const auto screen = m.view.render(m.clock.now());
  EXPECT_EQ(screen[15].rfind("── events ── 42 frames dropped (module queues full) ─", 0), 0u) << screen[15];
  // The heading is still filled up to the full width when the count of dropped frames stands in
  // it.
  EXPECT_EQ(sim::Columns(screen[15]), 80u);
}

}  // namespace
