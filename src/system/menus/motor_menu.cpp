/*
 * Two nested menus for the motors. MotorMenu lists the axes whose presence flag is set and passes
 * label, module address and position index to MotorScreen. That screen moves the axis and keeps
 * its step count in the shared AxisPositions, so the count survives leaving the screen. The
 * heading shows the count again after every action.
 */
#include "system/menus/motor_menu.h"

#include <string>

#include "platform/cp437.h"
#include "system/dialogue/dialogue.h"
#include "system/sequences/scan.h"

using namespace pc::literals;

namespace {

// The largest value a uint16_t can hold, so the casts in the move commands never cut off a step
// count.
constexpr int64_t kStepsMax = 65535;

// Wraps like the 32-bit register it stands for instead of overflowing.
int32_t AddSteps(int32_t counter, int64_t delta) {
  // Unsigned arithmetic handles negative steps as well: counter 100 with delta -300 wraps to the
  // bit pattern of -200.
  return static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(delta));
}

void ShowMotorResult(bool ok, std::string_view success) { ShowLine(ok ? success : "Motorfehler"_cp); }

}  // namespace

void MotorMenu() {
  const PresenceFlagsRecord& p = PresenceFlags;
  MenuLoop([] { return std::string("Motormenü"_cp); },
           {
               {'1', "1. Heber"_cp, p.Lifter, p.Lifter,
                [&] { MotorScreen("Heber"_cp, AddressOf(ModuleId::Lifter), AxisLifter); }},
               {'2', "2. Schwenker"_cp, p.SwivelArm, p.SwivelArm,
                [&] { MotorScreen("Schwenker"_cp, AddressOf(ModuleId::SwivelArm), AxisSwivelArm); }},
               {'3', "3. Teller"_cp, p.Plate, p.Plate,
                [&] { MotorScreen("Teller"_cp, AddressOf(ModuleId::Plate), AxisPlate); }},
               {'4', "4. Dreher"_cp, p.Rotator, p.Rotator,
                [&] { MotorScreen("Dreher"_cp, AddressOf(ModuleId::Rotator), AxisRotator); }},
               {'5', "5. Greifer"_cp, p.Gripper, p.Gripper,
                [&] { MotorScreen("Greifer"_cp, AddressOf(ModuleId::Gripper), AxisGripper); }},
           });
}

void MotorScreen(std::string_view label, ModuleAddress address, uint8_t index) {
  // A reference, so the actions change the shared table itself. The index must name an existing
  // element, as it is not checked here.
  int32_t& counter = AxisPositions[index];
  auto heading = [&] {
    std::string h;  // assigned, not initialised: clang 14 crashes on the other form
    h = "Motorsteuerung "_cp;
    h += label;
    h += " Position : "_cp;
    // The counter is read through the reference on each pass, so the heading follows the moves.
    h += std::to_string(counter);
    return h;
  };
  // The counter follows what was asked of the axis, whether it got there or not.
  MenuLoop(heading,
           {
               {'1', "1. Referenzposition anfahren"_cp, true, true,
                [&] {
                  counter = 0;
                  ShowMotorResult(MotorReference(address), "Referenzposition gefunden"_cp);
                }},
               {'2', "2. n Schritte vorwärts"_cp, true, true,
                [&] {
                  const auto n = PromptNumber("Anzahl Vorwärtschritte : "_cp, PromptMode::Keep, 0, kStepsMax);
                  // The counter is updated before the command goes out, and a failed move does not
                  // take the steps back.
                  counter = AddSteps(counter, n);
                  ShowMotorResult(MotorForward(address, static_cast<uint16_t>(n)), "Schrittposition erreicht"_cp);
                }},
               {'3', "3. n Schritte rückwärts"_cp, true, true,
                [&] {
                  const auto n = PromptNumber("Anzahl Rückwärtschritte : "_cp, PromptMode::Keep, 0, kStepsMax);
                  // n is a 64-bit number, so it can be negated without overflow: 500 steps back
                  // from 200 leave -300.
                  counter = AddSteps(counter, -n);
                  ShowMotorResult(MotorBackward(address, static_cast<uint16_t>(n)), "Schrittposition erreicht"_cp);
                }},
           });
}
