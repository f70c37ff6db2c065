/*
 * Runs the start-up probes from one constant table, keeps each answer in PresenceFlags and reports
 * it to the operator. The single flags are then folded into group flags, which decide whether the
 * program can go on and whether the display is started. ScanReset puts the shared flags and
 * counters back without probing.
 */
#include "system/sequences/scan.h"

#include <string_view>

#include "platform/cp437.h"
#include "system/bus/commands.h"
#include "system/dialogue/dialogue.h"
#include "system/display/display.h"

using namespace pc::literals;

PresenceFlagsRecord PresenceFlags{};
int32_t AxisPositions[kAxisLast + 1] = {};

namespace {

// One row of the scan. The flag is a pointer to member, so a constant row can name the field it
// fills without referring to the PresenceFlags object itself.
struct ScanStep {
  bool (*probe)(ModuleAddress);
  ModuleAddress address;
  bool PresenceFlagsRecord::*flag;
  std::string_view found;
  std::string_view notFound;
  bool askToContinue;  // a missing motor axis is a warning the operator must answer
};

// Rows are probed and reported from top to bottom, the motor axes first. A new module needs a row
// here and also a term in its group flag in ScanHardware, or the "no hardware" test will not count
// it.
constexpr ScanStep kScanSteps[] = {
    {MotorProbe, AddressOf(ModuleId::Plate), &PresenceFlagsRecord::Plate, "Teller gefunden"_cp,
     "Teller nicht bereit !"_cp, true},
    {MotorProbe, AddressOf(ModuleId::SwivelArm), &PresenceFlagsRecord::SwivelArm, "Schwenker gefunden"_cp,
     "Schwenker nicht bereit !"_cp, true},
    {MotorProbe, AddressOf(ModuleId::Rotator), &PresenceFlagsRecord::Rotator, "Dreher gefunden"_cp,
     "Dreher nicht bereit !"_cp, true},
    {MotorProbe, AddressOf(ModuleId::Gripper), &PresenceFlagsRecord::Gripper, "Greifer gefunden"_cp,
     "Greifer nicht bereit !"_cp, true},
    {MotorProbe, AddressOf(ModuleId::Lifter), &PresenceFlagsRecord::Lifter, "Heber gefunden"_cp,
     "Heber nicht bereit !"_cp, true},
    {LampProbe, AddressOf(ModuleId::LampUpperLeft), &PresenceFlagsRecord::LampUpperLeft, "Lampe oben links gefunden"_cp,
     "Lampe oben links nicht bereit !"_cp, false},
    {LampProbe, AddressOf(ModuleId::LampUpperRight), &PresenceFlagsRecord::LampUpperRight,
     "Lampe oben rechts gefunden"_cp, "Lampe oben rechts nicht bereit !"_cp, false},
    {LampProbe, AddressOf(ModuleId::MixerRed), &PresenceFlagsRecord::MixerRed, "Mischerlampe rot gefunden"_cp,
     "Mischerlampe rot nicht gefunden"_cp, false},
    {LampProbe, AddressOf(ModuleId::MixerGreen), &PresenceFlagsRecord::MixerGreen, "Mischerlampe grün gefunden"_cp,
     "Mischerlampe grün nicht gefunden"_cp, false},
    {LampProbe, AddressOf(ModuleId::MixerBlue), &PresenceFlagsRecord::MixerBlue, "Mischerlampe blau gefunden"_cp,
     "Mischerlampe blau nicht gefunden"_cp, false},
    {LampProbe, AddressOf(ModuleId::MixerYellow), &PresenceFlagsRecord::MixerYellow, "Mischerlampe gelb gefunden"_cp,
     "Mischerlampe gelb nicht gefunden"_cp, false},
    {DisplayProbe, AddressOf(ModuleId::MainDisplay), &PresenceFlagsRecord::Display, "Hauptdisplay gefunden"_cp,
     "Hauptdisplay nicht gefunden !"_cp, false},
    {KeyboardProbe, AddressOf(ModuleId::KeyboardModule), &PresenceFlagsRecord::KeyboardModule, "Keyboard gefunden"_cp,
     "Keyboard nicht gefunden !"_cp, false},
    {IoProbe, AddressOf(ModuleId::IoModule), &PresenceFlagsRecord::IoModule, "IO gefunden"_cp, "IO nicht gefunden !"_cp,
     false},
};

}  // namespace

void ScanHardware() {
  PresenceFlagsRecord& f = PresenceFlags;
  for (const ScanStep& step : kScanSteps) {
    const bool answered = step.probe(step.address);
    // Stored for a failed probe too, so a repeated scan clears a flag left true by an earlier one.
    f.*step.flag = answered;
    if (answered)
      ShowLine(step.found);
    else
      Warn(step.notFound, step.askToContinue);
  }

  // A group is true as soon as one member answered. If the rotator alone replies, MotorsGroup is
  // true while Lifter, SwivelArm, Gripper and Plate stay false, so a group flag does not prove
  // that a particular axis is there.
  f.MotorsGroup = f.Lifter || f.SwivelArm || f.Gripper || f.Plate || f.Rotator;
  f.LampsGroup = f.LampUpperRight || f.LampUpperLeft || f.MixerRed || f.MixerGreen || f.MixerBlue || f.MixerYellow;
  f.DisplayGroup = f.Display;
  f.IoGroup = f.IoModule;
  f.KeyboardGroup = f.KeyboardModule;

  if (!f.MotorsGroup && !f.LampsGroup && !f.DisplayGroup && !f.IoGroup && !f.KeyboardGroup)
    FatalError("Keine Hardware gefunden !"_cp);

  // Zero is assigned, not read from the axes.
  for (int32_t& position : AxisPositions) position = 0;

  if (f.DisplayGroup) DisplayStart();
}

void ScanReset() {
  PresenceFlags = PresenceFlagsRecord{};
  for (int32_t& position : AxisPositions) position = 0;
}
