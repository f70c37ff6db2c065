/*
 * Interprets the step lists of the automatic sequences. RunSteps takes each step in turn and hands
 * it by its action to the motor helper, the lamp helper or a CD drive call; the helpers look up
 * their texts by module address. The start-position sequence is itself such a list, run by the
 * same code as the CD sequences.
 */
#include "system/sequences/start_positions.h"

#include <array>
#include <cstdlib>

#include "platform/api.h"
#include "platform/cp437.h"
#include "system/cdlink/cd_protocol.h"
#include "system/dialogue/dialogue.h"

using namespace pc::literals;

namespace {

// Found by address, so the order of the rows is free, but each axis named in a step list must have
// one: AxisLinesFor aborts otherwise.
constexpr std::array<AxisLines, 5> kAxisLines = {{
    {AddressOf(ModuleId::Lifter), "Referenzposition Heber gefunden"_cp, "Schrittposition Heber erreicht"_cp,
     "Schrittposition Heber erreicht"_cp, "Motorfehler Heber"_cp},
    {AddressOf(ModuleId::Plate), "Referenzposition Teller gefunden"_cp, "Schrittposition Teller erreicht"_cp,
     "Schrittposition Teller erreicht"_cp, "Motorfehler Teller"_cp},
    // The swivel arm's forward line says "gefunden", its backward line "erreicht".
    {AddressOf(ModuleId::SwivelArm), "Referenzposition Schwenker gefunden"_cp, "Schrittposition Schwenker gefunden"_cp,
     "Schrittposition Schwenker erreicht"_cp, "Motorfehler Schwenker"_cp},
    {AddressOf(ModuleId::Rotator), "Referenzposition Dreher gefunden"_cp, "Schrittposition Dreher erreicht"_cp,
     "Schrittposition Dreher erreicht"_cp, "Motorfehler Dreher"_cp},
    {AddressOf(ModuleId::Gripper), "Referenzposition Greifer gefunden"_cp, "Schrittposition Greifer erreicht"_cp,
     "Schrittposition Greifer erreicht"_cp, "Motorfehler Greifer"_cp},
}};

constexpr std::array<LampLines, 2> kLampLines = {{
    {AddressOf(ModuleId::LampUpperLeft), "Lampe oben links angesteuert"_cp, "Lampenfehler oben links"_cp},
    {AddressOf(ModuleId::LampUpperRight), "Lampe oben rechte angesteuert"_cp, "Lampenfehler oben rechts"_cp},
}};

// The same level as kDimLow in the CD sequences, which dim up from it and back down to it.
constexpr uint8_t kLampStartValue = 20;

// The lifter, whose forward steps lead downwards, is referenced before the swivel arm is moved.
constexpr std::array<SequenceStep, 11> kStartPositionSteps = {{
    LampSetStep(AddressOf(ModuleId::LampUpperLeft), kLampStartValue),
    LampSetStep(AddressOf(ModuleId::LampUpperRight), kLampStartValue),
    // The first four axes are referenced twice, the plate once and last.
    ReferenceStep(AddressOf(ModuleId::Lifter)),
    ReferenceStep(AddressOf(ModuleId::Lifter)),
    ReferenceStep(AddressOf(ModuleId::SwivelArm)),
    ReferenceStep(AddressOf(ModuleId::SwivelArm)),
    ReferenceStep(AddressOf(ModuleId::Gripper)),
    ReferenceStep(AddressOf(ModuleId::Gripper)),
    ReferenceStep(AddressOf(ModuleId::Rotator)),
    ReferenceStep(AddressOf(ModuleId::Rotator)),
    ReferenceStep(AddressOf(ModuleId::Plate)),
}};

// Shows the outcome of one motor command. It returns no result to RunSteps, so the fatal exit on
// failure is what keeps the later steps from running after an axis has missed its position.
void RunMotorStep(const SequenceStep& step, uint16_t slotSteps) {
  const AxisLines& lines = AxisLinesFor(step.Address);
  // For CD 2 slotSteps is 269, so a plate step holding kSlotOfCd moves 269 steps, while the
  // overshoot step after it keeps its own 40. The marker value 0xFFFF therefore cannot serve as a
  // real step count.
  const uint16_t steps = step.Steps == kSlotOfCd ? slotSteps : step.Steps;
  bool ok = false;
  std::string_view line;
  switch (step.Action) {
    case StepAction::MotorReference:
      ok = MotorReference(step.Address);
      line = lines.Reference;
      break;
    case StepAction::MotorForward:
      ok = MotorForward(step.Address, steps);
      line = lines.Forward;
      break;
    // Only MotorBackward arrives here, because RunSteps passes on just the three motor actions. A
    // further motor action would run backward unless it gets its own case.
    default:
      ok = MotorBackward(step.Address, steps);
      line = lines.Backward;
      break;
  }
  if (!ok) FatalError(lines.Fatal);
  ShowLine(line);
}

void RunLampStep(const SequenceStep& step) {
  const LampLines& lines = LampLinesFor(step.Address);
  // LampSet uses Value alone; for a dim step Value is the starting level, as in 20 to 60 with time
  // 3.
  const bool ok = step.Action == StepAction::LampSet ? LampSet(step.Address, step.Value)
                                                     : LampDimAbsolute(step.Address, step.Value, step.End, step.Time);
  ShowLine(ok ? lines.Success : lines.Failure);
}

}  // namespace

// The reference points into a constant table and stays valid for the whole run.
const AxisLines& AxisLinesFor(ModuleAddress address) {
  for (const AxisLines& l : kAxisLines)
    if (l.Address == address) return l;
  std::abort();  // the step lists name motor axes only
}

const LampLines& LampLinesFor(ModuleAddress address) {
  for (const LampLines& l : kLampLines)
    if (l.Address == address) return l;
  std::abort();  // the step lists name the two upper lamps only
}

// A list that contains kSlotOfCd must be given slotSteps, since the default of 0 would replace the
// marker with zero steps. The switch has no default, so an action without a case is passed over
// silently.
void RunSteps(std::span<const SequenceStep> steps, uint16_t slotSteps) {
  for (const SequenceStep& step : steps) {
    switch (step.Action) {
      case StepAction::LampSet:
      case StepAction::LampDimAbsolute: RunLampStep(step); break;
      case StepAction::MotorReference:
      case StepAction::MotorForward:
      case StepAction::MotorBackward: RunMotorStep(step, slotSteps); break;
      case StepAction::DriveOpenTray: CdOpenTray(); break;
      case StepAction::DriveCloseTray: CdCloseTray(); break;
      case StepAction::DrivePlay: CdPlay(); break;
      case StepAction::DriveStop: CdStop(); break;
    }
  }
}

// The closing message appears only when every axis was referenced; a lamp error does not hold it
// back.
void MoveToStartPositions() {
  RunSteps(kStartPositionSteps);
  pc::ConWrite(kLfCr);
  pc::ConWrite("Startpositionen erreicht"_cp);
  pc::ConWrite(kLfCr);
  pc::ConLineEnd();
}
