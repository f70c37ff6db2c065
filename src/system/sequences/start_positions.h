#pragma once
// The start positions, and the step lists the automatic sequences are made of.
//
// A sequence is a fixed list of commands to the motor axes, the two upper
// lamps and the CD drive. Each motor step shows its axis's line when it
// succeeds and ends the program with the axis's fatal message when it fails;
// each lamp step shows its success or error line and goes on; the drive
// commands show the drive's own reply lines.
#include <cstdint>
#include <span>
#include <string_view>

#include "system/bus/commands.h"

enum class StepAction : uint8_t {
  LampSet,          // Value
  LampDimAbsolute,  // Value (start), End, Time
  MotorReference,
  MotorForward,   // Steps
  MotorBackward,  // Steps
  DriveOpenTray,
  DriveCloseTray,
  DrivePlay,
  DriveStop,
};

// Stands for "the plate steps of the CD in hand" in a step list.
constexpr uint16_t kSlotOfCd = 0xFFFF;

struct SequenceStep {
  StepAction Action;
  ModuleAddress Address = 0;  // motor or lamp; unused by drive steps
  uint16_t Steps = 0;
  uint8_t Value = 0;
  uint8_t End = 0;
  uint8_t Time = 0;
};

constexpr SequenceStep ReferenceStep(ModuleAddress a) { return {StepAction::MotorReference, a}; }
constexpr SequenceStep ForwardStep(ModuleAddress a, uint16_t steps) { return {StepAction::MotorForward, a, steps}; }
constexpr SequenceStep BackwardStep(ModuleAddress a, uint16_t steps) { return {StepAction::MotorBackward, a, steps}; }
constexpr SequenceStep LampSetStep(ModuleAddress a, uint8_t value) { return {StepAction::LampSet, a, 0, value}; }
constexpr SequenceStep LampDimStep(ModuleAddress a, uint8_t start, uint8_t end, uint8_t time) {
  return {StepAction::LampDimAbsolute, a, 0, start, end, time};
}
constexpr SequenceStep DriveStep(StepAction action) { return {action}; }

// What a motor step shows, per axis (CP437).
struct AxisLines {
  ModuleAddress Address;
  std::string_view Reference;
  std::string_view Forward;
  std::string_view Backward;
  std::string_view Fatal;
};

struct LampLines {
  ModuleAddress Address;
  std::string_view Success;
  std::string_view Failure;
};

const AxisLines& AxisLinesFor(ModuleAddress address);
const LampLines& LampLinesFor(ModuleAddress address);

// Runs the steps in order; kSlotOfCd in a motor step stands for `slotSteps`.
// Does not return after a failed motor step or a drive command without reply.
void RunSteps(std::span<const SequenceStep> steps, uint16_t slotSteps = 0);

// Lamps to their start value, every axis referenced in its fixed order.
void MoveToStartPositions();
