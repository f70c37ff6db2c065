#pragma once
// Moving one CD between its plate slot and the drive.
#include <cstdint>

using CdNumber = uint8_t;
constexpr CdNumber kFirstCd = 1;
constexpr CdNumber kLastCd = 12;

// Forward steps from the plate's reference position to the slot of CD n,
// indexed by CD number 1..12 (entry 0 unused).
inline constexpr uint16_t PlateSlotTable[kLastCd + 1] = {0,    0,    269,  565,  835,  1135, 1425,
                                                         1675, 1990, 2262, 2525, 2825, 3085};

struct MotionConstantsRecord {
  uint16_t GripperSteps;       // gripper forward: closes on a CD
  uint16_t LifterSteps;        // lifter forward: down into the open tray
  uint16_t SwivelDriveSteps;   // swivel arm forward, over the drive
  uint16_t SwivelPlateSteps;   // swivel arm backward, over the plate
  uint16_t RotatorDriveSteps;  // rotator forward, facing the drive
  uint16_t RotatorPlateSteps;  // rotator forward, facing the plate
};

inline constexpr MotionConstantsRecord MotionConstants{8800, 4800, 300, 196, 40, 320};

// CD n from its slot into the drive, then play. False, with only the tray
// closed and the status asked, when a CD is in the drive already; false
// without any step for a number outside 1..12.
bool InsertCd(CdNumber n);

// Stop, then the CD from the drive back into slot n. False, with only the
// tray closed and the status asked, when the drive is empty; false without
// any step for a number outside 1..12.
bool RemoveCd(CdNumber n);
