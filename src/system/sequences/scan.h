#pragma once
// The start-up scan: which modules answer, and the flags the menus read.
#include <cstdint>

struct PresenceFlagsRecord {
  bool Lifter;
  bool SwivelArm;
  bool Rotator;
  bool Plate;
  bool Gripper;
  bool LampUpperLeft;
  bool LampUpperRight;
  bool MixerRed;
  bool MixerGreen;
  bool MixerBlue;
  bool MixerYellow;
  bool Display;
  bool KeyboardModule;
  bool IoModule;
  bool MotorsGroup;
  bool LampsGroup;
  bool DisplayGroup;
  bool IoGroup;
  bool KeyboardGroup;
};
static_assert(sizeof(PresenceFlagsRecord) == 19, "one byte per flag");

// Written once by ScanHardware; read by the menus.
extern PresenceFlagsRecord PresenceFlags;

// Step counters of the motor screens, indexed 1..10 by AxisIndex. Slot 0 is
// there only so the index can be used as it stands; it is never used.
constexpr int kAxisLast = 10;
extern int32_t AxisPositions[kAxisLast + 1];

enum AxisIndex : uint8_t {
  AxisLifter = 1,
  AxisSwivelArm = 2,
  AxisPlate = 3,
  AxisRotator = 4,
  AxisGripper = 5,
};

// Probes every module, reports each, sets PresenceFlags, clears AxisPositions
// and starts the display when it answered. Stops the program (255) when no
// module answers or the operator stops at a motor warning.
void ScanHardware();

// All flags false and all counters 0, as at program start (tests).
void ScanReset();
