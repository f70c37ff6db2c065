#include "system/sequences/cd_sequences.h"

#include <array>

#include "system/bus/commands.h"
#include "system/cdlink/cd_protocol.h"
#include "system/sequences/start_positions.h"

namespace {

const MotionConstantsRecord& K = MotionConstants;

constexpr ModuleAddress kLifter = AddressOf(ModuleId::Lifter);
constexpr ModuleAddress kPlate = AddressOf(ModuleId::Plate);
constexpr ModuleAddress kSwivel = AddressOf(ModuleId::SwivelArm);
constexpr ModuleAddress kRotator = AddressOf(ModuleId::Rotator);
constexpr ModuleAddress kGripper = AddressOf(ModuleId::Gripper);
constexpr ModuleAddress kLampLeft = AddressOf(ModuleId::LampUpperLeft);
constexpr ModuleAddress kLampRight = AddressOf(ModuleId::LampUpperRight);

// The plate overshoots its slot and comes back, to take up the play in its drive.
constexpr uint16_t kPlateOvershootSteps = 40;
constexpr uint16_t kPlateBackSteps = 35;

constexpr uint8_t kDimLow = 20;
constexpr uint8_t kDimHigh = 60;
constexpr uint8_t kDimTime = 3;

// From the lamps brightening to the CD playing; the tray check comes before.
constexpr std::array kInsertSteps = {
    LampDimStep(kLampLeft, kDimLow, kDimHigh, kDimTime),
    LampDimStep(kLampRight, kDimLow, kDimHigh, kDimTime),
    ReferenceStep(kPlate),
    ForwardStep(kPlate, kSlotOfCd),
    ForwardStep(kPlate, kPlateOvershootSteps),
    ReferenceStep(kGripper),
    ReferenceStep(kSwivel),
    ReferenceStep(kRotator),
    ForwardStep(kRotator, K.RotatorPlateSteps),
    BackwardStep(kSwivel, K.SwivelPlateSteps),
    BackwardStep(kPlate, kPlateBackSteps),
    ForwardStep(kGripper, K.GripperSteps),
    ReferenceStep(kSwivel),
    ReferenceStep(kRotator),
    ForwardStep(kRotator, K.RotatorDriveSteps),
    ForwardStep(kSwivel, K.SwivelDriveSteps),
    ReferenceStep(kLifter),
    DriveStep(StepAction::DriveOpenTray),
    ForwardStep(kLifter, K.LifterSteps),
    ReferenceStep(kGripper),
    ReferenceStep(kLifter),
    ReferenceStep(kSwivel),
    DriveStep(StepAction::DriveCloseTray),
    DriveStep(StepAction::DrivePlay),
    LampDimStep(kLampLeft, kDimHigh, kDimLow, kDimTime),
    LampDimStep(kLampRight, kDimHigh, kDimLow, kDimTime),
};

// From stopping the CD to the lamps dimmed again; the tray check comes before.
constexpr std::array kRemoveSteps = {
    DriveStep(StepAction::DriveStop),
    LampDimStep(kLampLeft, kDimLow, kDimHigh, kDimTime),
    LampDimStep(kLampRight, kDimLow, kDimHigh, kDimTime),
    ReferenceStep(kRotator),
    ForwardStep(kRotator, K.RotatorDriveSteps),
    ReferenceStep(kGripper),
    ReferenceStep(kSwivel),
    ForwardStep(kSwivel, K.SwivelDriveSteps),
    ReferenceStep(kLifter),
    ReferenceStep(kLifter),
    DriveStep(StepAction::DriveOpenTray),
    ForwardStep(kLifter, K.LifterSteps),
    ForwardStep(kGripper, K.GripperSteps),
    ReferenceStep(kLifter),
    DriveStep(StepAction::DriveCloseTray),
    ReferenceStep(kSwivel),
    ReferenceStep(kRotator),
    ForwardStep(kRotator, K.RotatorPlateSteps),
    ReferenceStep(kPlate),
    ForwardStep(kPlate, kSlotOfCd),
    BackwardStep(kSwivel, K.SwivelPlateSteps),
    ReferenceStep(kGripper),
    ForwardStep(kPlate, kPlateOvershootSteps),
    ReferenceStep(kSwivel),
    LampDimStep(kLampLeft, kDimHigh, kDimLow, kDimTime),
    LampDimStep(kLampRight, kDimHigh, kDimLow, kDimTime),
};

bool ValidCd(CdNumber n) { return n >= kFirstCd && n <= kLastCd; }

// Closes the tray and asks whether a CD lies in the drive.
bool DriveLoaded() {
  CdCloseTray();
  CdQueryStatus();
  return CdStatus.CdInserted;
}

}  // namespace

bool InsertCd(CdNumber n) {
  // A number without a slot would send the plate somewhere undefined.
  if (!ValidCd(n)) return false;
  if (DriveLoaded()) return false;
  RunSteps(kInsertSteps, PlateSlotTable[n]);
  return true;
}

bool RemoveCd(CdNumber n) {
  // Checked before anything moves: otherwise the CD would already have left the drive.
  if (!ValidCd(n)) return false;
  if (!DriveLoaded()) return false;
  RunSteps(kRemoveSteps, PlateSlotTable[n]);
  return true;
}
