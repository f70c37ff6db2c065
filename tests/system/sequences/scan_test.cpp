/*
 * Runs the start-up hardware scan against a simulated bus on which each test chooses the modules
 * that answer, and checks what the scan leaves behind. A test calls runScan() with those modules
 * and the keys for the operator's questions, then compares the console text, the frames the far
 * end received and the program's global PresenceFlags and AxisPositions. The axis counters are
 * filled with known values beforehand, so a test can tell whether the scan got as far as clearing
 * them. Exit code -1 stands for a scan that returned, 255 for one that halted the program.
 */
#include "system/sequences/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bus_fixture.h"
#include "system/bus/commands.h"
#include "system/display/display.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A set, so its order means nothing; the order in which modules are probed is checked against
// kProbeOrder alone.
const std::set<uint8_t> kAllModules = {0xA5, 0xA0, 0xA2, 0xA3, 0xA1, 0xC0, 0xC1,
                                       0xC2, 0xC3, 0xC5, 0xC4, 0xB0, 0xD0, 0x90};
// The probe order of the scan.
const Bytes kProbeOrder = {0xA0, 0xA2, 0xA3, 0xA1, 0xA5, 0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC4, 0xB0, 0xD0, 0x90};

// The console texts for one module. `motor` picks the form of the failure: a missing motor is a
// warning with a question and uses up a key, while another missing module is an error line and
// asks nothing.
struct ScanText {
  std::string found, notFound;
  bool motor;
};
// In the same order as kProbeOrder, since the tests build the expected console text by walking
// this table from top to bottom. The wording and the " !" differ between modules, so the texts are
// spelled out in full.
const ScanText kTexts[] = {
    {"Teller gefunden", "Teller nicht bereit !", true},
    {"Schwenker gefunden", "Schwenker nicht bereit !", true},
    {"Dreher gefunden", "Dreher nicht bereit !", true},
    {"Greifer gefunden", "Greifer nicht bereit !", true},
    {"Heber gefunden", "Heber nicht bereit !", true},
    {"Lampe oben links gefunden", "Lampe oben links nicht bereit !", false},
    {"Lampe oben rechts gefunden", "Lampe oben rechts nicht bereit !", false},
    {"Mischerlampe rot gefunden", "Mischerlampe rot nicht gefunden", false},
    {"Mischerlampe grün gefunden", "Mischerlampe grün nicht gefunden", false},
    {"Mischerlampe blau gefunden", "Mischerlampe blau nicht gefunden", false},
    {"Mischerlampe gelb gefunden", "Mischerlampe gelb nicht gefunden", false},
    {"Hauptdisplay gefunden", "Hauptdisplay nicht gefunden !", false},
    {"Keyboard gefunden", "Keyboard nicht gefunden !", false},
    {"IO gefunden", "IO nicht gefunden !", false},
};

// The form after a yes: the key typed is "j", but the console shows "J" and ends the line.
std::string Warning(const std::string& text) { return "Warnung : " + text + "  Weitermachen (j/n) J\r\n"; }
std::string Error(const std::string& text) { return "Fehler : " + text + "  \r\n"; }
const std::string kAbort = "\n\rProgramm abgebrochen mit Fehlercode 255\r\n";

class HardwareScan : public testing_support::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    // Gives every counter a value other than 0, for example 103 for axis 3, so that clearing can
    // be seen. Axes count from 1.
    for (int i = 1; i <= kAxisLast; ++i) AxisPositions[i] = 100 + i;
  }

  // Runs the scan with the given modules answering and the given keys typed;
  // returns the exit code, or -1 when the scan returned.
  int runScan(const std::set<uint8_t>& present, const std::string& keys) {
    farEnd().present = present;
    openConsole(keys);
    return haltCode([] { ScanHardware(); });
  }

  // The probe frames (command 04) in the order they went out.
  Bytes probedAddresses() const {
    Bytes out;
    // Byte 0 of a frame is the address and byte 1 the command. The filter drops the frames that
    // start the display, which go to 0xB0 with commands 05 and 02.
    for (const auto& f : farEnd().frames)
      if (f[1] == 0x04) out.push_back(f[0]);
    return out;
  }

  // Each text found in `out` after the one before it.
  static void ExpectInOrder(const std::string& out, const std::vector<std::string>& texts) {
    // Other output may stand between the texts. A failed ASSERT leaves only this helper, so the
    // calling test goes on to its remaining checks.
    size_t at = 0;
    for (const auto& t : texts) {
      const auto pos = out.find(t, at);
      ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << t;
      at = pos + t.size();
    }
  }

  static bool AxesCleared() {
    for (int i = 1; i <= kAxisLast; ++i)
      if (AxisPositions[i] != 0) return false;
    return true;
  }

  static bool DisplayStarted(const testing_support::ModuleFarEnd& fe) {
    // The first frame is the scan's own probe and the other three start the display. The
    // comparison covers the full list, so a missing, extra or reordered frame to 0xB0 gives false.
    const std::vector<Bytes> expected = {{0xB0, 0x04, 0x00, 0x02},
                                         {0xB0, 0x05, 0x01, 0x01, 0x02},
                                         {0xB0, 0x02, 0x02, 0x00, 0x01, 0x02},
                                         {0xB0, 0x02, 0x02, 0x01, 0x01, 0x02}};
    return fe.framesTo(0xB0) == expected;
  }
};

TEST_F(HardwareScan, AllModulesAnswer) {
  // No keys are supplied, because with every module present the scan has nothing to ask.
  EXPECT_EQ(runScan(kAllModules, ""), -1);
  EXPECT_EQ(probedAddresses(), kProbeOrder);

  const PresenceFlagsRecord& f = PresenceFlags;
  // The 14 module flags followed by the five group flags.
  const bool all[] = {f.Lifter,        f.SwivelArm,      f.Rotator,        f.Plate,        f.Gripper,
                      f.LampUpperLeft, f.LampUpperRight, f.MixerRed,       f.MixerGreen,   f.MixerBlue,
                      f.MixerYellow,   f.Display,        f.KeyboardModule, f.IoModule,     f.MotorsGroup,
                      f.LampsGroup,    f.DisplayGroup,   f.IoGroup,        f.KeyboardGroup};
  for (bool b : all) EXPECT_TRUE(b);

  const std::string out = output();
  std::vector<std::string> lines;
  for (const auto& t : kTexts) lines.push_back(t.found + "\r\n");
  lines.push_back("Licht an...");
  lines.push_back("Display löschen...");
  ExpectInOrder(out, lines);
  EXPECT_EQ(out.find("Warnung"), std::string::npos);
  EXPECT_EQ(out.find("Fehler"), std::string::npos);
  EXPECT_TRUE(AxesCleared());
  EXPECT_TRUE(DisplayStarted(farEnd()));
}

TEST_F(HardwareScan, OnlyTheIoModuleAnswers) {
  // One j for each of the five missing motors. The eight other missing modules give error lines
  // and take no key.
  EXPECT_EQ(runScan({0x90}, "jjjjj"), -1);

  std::vector<std::string> lines;
  for (const auto& t : kTexts) {
    if (t.found == "IO gefunden")
      lines.push_back(t.found + "\r\n");
    else
      lines.push_back(t.motor ? Warning(t.notFound) : Error(t.notFound));
  }
  ExpectInOrder(output(), lines);

  const PresenceFlagsRecord& f = PresenceFlags;
  EXPECT_TRUE(f.IoModule);
  EXPECT_TRUE(f.IoGroup);
  EXPECT_FALSE(f.MotorsGroup || f.LampsGroup || f.DisplayGroup || f.KeyboardGroup || f.KeyboardModule || f.Display);
  EXPECT_TRUE(AxesCleared());
  // The single frame is the probe, which is sent even to a module that does not answer.
  EXPECT_EQ(farEnd().framesTo(0xB0).size(), 1u) << "display not started";
}

// Blue and yellow have their addresses the other way round from their order.
TEST_F(HardwareScan, OneMixerLampAloneSetsTheLampsGroup) {
  struct Case {
    uint8_t address;
    bool PresenceFlagsRecord::*flag;
  };
  for (const Case c : {Case{0xC5, &PresenceFlagsRecord::MixerBlue}, Case{0xC4, &PresenceFlagsRecord::MixerYellow}}) {
    SCOPED_TRACE(int(c.address));
    // Each case needs a fresh start, or frames and output of the first lamp's run would mix with
    // the second's.
    restart();
    EXPECT_EQ(runScan({c.address}, "jjjjj"), -1);
    const PresenceFlagsRecord& f = PresenceFlags;
    EXPECT_TRUE(f.*c.flag);
    // The flags add up as 0 or 1, so a sum of 1 together with the check above means that no other
    // lamp flag is set.
    EXPECT_EQ(f.MixerBlue + f.MixerYellow + f.MixerRed + f.MixerGreen + f.LampUpperLeft + f.LampUpperRight, 1);
    EXPECT_TRUE(f.LampsGroup);
    EXPECT_FALSE(f.MotorsGroup || f.DisplayGroup || f.IoGroup || f.KeyboardGroup);
  }
}

TEST_F(HardwareScan, TheDisplayAloneIsEnoughAndIsStarted) {
  EXPECT_EQ(runScan({0xB0}, "jjjjj"), -1);
  const PresenceFlagsRecord& f = PresenceFlags;
  EXPECT_TRUE(f.Display && f.DisplayGroup);
  EXPECT_FALSE(f.MotorsGroup || f.LampsGroup || f.IoGroup || f.KeyboardGroup);
  EXPECT_TRUE(DisplayStarted(farEnd()));
  ExpectInOrder(output(), {"Hauptdisplay gefunden\r\n", Error("Keyboard nicht gefunden !"),
                           Error("IO nicht gefunden !"), "Licht an...", "Display löschen..."});
}

TEST_F(HardwareScan, NothingAnswersStopsTheProgram) {
  // All five warnings are answered with yes, so it is the empty result at the end that halts the
  // program, after the full probe order has gone out.
  EXPECT_EQ(runScan({}, "jjjjj"), 255);
  std::vector<std::string> lines;
  for (const auto& t : kTexts) lines.push_back(t.motor ? Warning(t.notFound) : Error(t.notFound));
  lines.push_back("Keine Hardware gefunden !\r\n" + kAbort);
  ExpectInOrder(output(), lines);
  EXPECT_EQ(probedAddresses(), kProbeOrder);
  EXPECT_EQ(AxisPositions[3], 103) << "stopped before the counters are cleared";
}

// The plate is the first module probed, so a single missing module and one "n" are enough to stop
// before anything else is sent.
TEST_F(HardwareScan, NoAtTheFirstMotorWarningStopsAtOnce) {
  std::set<uint8_t> withoutPlate = kAllModules;
  withoutPlate.erase(0xA0);
  EXPECT_EQ(runScan(withoutPlate, "n"), 255);
  EXPECT_EQ(probedAddresses(), Bytes{0xA0}) << "nothing probed after the stop";
  const std::string out = output();
  // Unlike a yes, the refusal shows no letter: the abort message follows the question directly.
  EXPECT_NE(out.find("Warnung : Teller nicht bereit !  Weitermachen (j/n) " + kAbort), std::string::npos);
  EXPECT_EQ(AxisPositions[1], 101);
  EXPECT_EQ(AxisPositions[10], 110);
  EXPECT_FALSE(PresenceFlags.MotorsGroup);
  // Not even a probe reached the display, as its turn comes after the motors and lamps.
  EXPECT_TRUE(farEnd().framesTo(0xB0).empty());
}

}  // namespace
