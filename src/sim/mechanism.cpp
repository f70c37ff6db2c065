/*
 * Keeps track of where every CD is: in a slot, in the gripper, handed to the drive or dropped. The
 * bus reports each finished motor command to motorMoved(), which stores the new position and, when
 * the gripper crosses its closing point, picks up or puts down a CD according to where the arm
 * stands. Without connect() no reports come from a bus and the drive is out of reach. A CD moves
 * between the places and is not copied, so each number is in one place at a time.
 */
#include "sim/mechanism.h"

#include <cstdlib>

#include "sim/drive_state.h"
#include "sim/module_bus.h"

namespace sim {

namespace {

// Axis numbers in the module table start at 1, array indexes at 0. An unknown address, or a module
// that is no motor, gives -1.
int AxisIndex(uint8_t address) {
  const SimModule* m = FindModule(address);
  return m && m->kind == SimModuleKind::Motor ? m->axis - 1 : -1;
}

}  // namespace

Mechanism::Mechanism(const SimConfig& config) : config_(config) { reset(); }

void Mechanism::reset() {
  for (int k = 1; k <= kSlots; ++k) slots_[static_cast<size_t>(k - 1)] = k;
  // A number outside 1 to 12 is ignored and all the slots stay filled.
  if (config_.loaded && *config_.loaded >= 1 && *config_.loaded <= kSlots)
    slots_[static_cast<size_t>(*config_.loaded - 1)].reset();
  held_.reset();
  dropped_.clear();
  axes_.fill(0);
}

void Mechanism::connect(ModuleBus& bus, DriveState& drive) {
  drive_ = &drive;
  // Copies positions without acting on them: a gripper that already stands closed counts as closed
  // but has picked up nothing. The index here must agree with AxisIndex(), so kAxisAddresses has
  // to be in the order of the axis numbers.
  for (size_t i = 0; i < axes_.size(); ++i) axes_[i] = bus.axisPosition(kAxisAddresses[i]);
  bus.setMotionObserver(
      [this](uint8_t address, uint8_t command, int32_t from, int32_t to) { motorMoved(address, command, from, to); });
}

int32_t Mechanism::axis(uint8_t address) const {
  const int i = AxisIndex(address);
  return i < 0 ? 0 : axes_[static_cast<size_t>(i)];
}

std::optional<int> Mechanism::slot(int k) const {
  if (k < 1 || k > kSlots) return std::nullopt;
  return slots_[static_cast<size_t>(k - 1)];
}

// Looks at the plate alone, not at the arm. Plate position 580 is 15 steps from slot 3 (565) and
// gives 3; 600 is 35 away and gives 0.
int Mechanism::slotUnderGripper() const {
  const int32_t plate = axis(kPlate);
  for (int k = 1; k <= kSlots; ++k)
    if (std::abs(plate - kSlotPosition[static_cast<size_t>(k - 1)]) <= kSlotTolerance) return k;
  return 0;
}

// The arm must match to the step; only the plate has a tolerance.
bool Mechanism::atPlate() const {
  return axis(kSwivel) == kAtPlate.swivel && axis(kRotator) == kAtPlate.rotator && axis(kLifter) == kAtPlate.lifter;
}

bool Mechanism::atDrive() const {
  return axis(kSwivel) == kAtDrive.swivel && axis(kRotator) == kAtDrive.rotator && axis(kLifter) == kAtDrive.lifter;
}

Mechanism::Place Mechanism::place() const {
  if (atPlate()) return Place::Plate;
  // The gripper reaches into the tray only while it is fully open.
  if (atDrive() && drive_ && drive_->trayOpen()) return Place::Drive;
  return Place::Elsewhere;
}

void Mechanism::motorMoved(uint8_t address, uint8_t command, int32_t from, int32_t to) {
  (void)command;
  const int i = AxisIndex(address);
  if (i < 0) return;
  // Stored before close() or open() run, since place() reads these positions.
  axes_[static_cast<size_t>(i)] = to;
  if (address != kGripper) return;
  // Only crossing 8800 counts. 0 to 9000 closes, 9000 to 8900 does nothing, 8900 to 0 opens.
  const bool wasClosed = from >= kGripperClosed, isClosed = to >= kGripperClosed;
  if (!wasClosed && isClosed) close();
  if (wasClosed && !isClosed) open();
}

void Mechanism::close() {
  // A gripper that holds a CD takes no second one.
  if (held_) return;
  switch (place()) {
    case Place::Plate: {
      const int k = slotUnderGripper();
      if (k == 0) return;
      auto& s = slots_[static_cast<size_t>(k - 1)];
      if (!s) return;
      held_ = s;
      s.reset();
      log(Event::CdMoved(*held_, "CD " + std::to_string(*held_) + " taken from slot " + std::to_string(k)));
      return;
    }
    case Place::Drive:
      // place() answers Drive only when drive_ is set, so the pointer needs no check here or in
      // open().
      held_ = drive_->takeDisc();
      if (held_) log(Event::CdMoved(*held_, "CD " + std::to_string(*held_) + " taken from the drive"));
      return;
    case Place::Elsewhere: return;
  }
}

void Mechanism::open() {
  if (!held_) return;
  const int cd = *held_;
  // Emptied first: each way out below puts the CD into a slot, into the drive or on the dropped
  // list.
  held_.reset();
  switch (place()) {
    case Place::Plate: {
      const int k = slotUnderGripper();
      if (k == 0) return drop(cd, "between two slots");
      auto& s = slots_[static_cast<size_t>(k - 1)];
      // The CD already in the slot stays there; only the one let go is lost.
      if (s) return drop(cd, "onto CD " + std::to_string(*s) + " in slot " + std::to_string(k));
      s = cd;
      log(Event::CdMoved(cd, "CD " + std::to_string(cd) + " put into slot " + std::to_string(k)));
      return;
    }
    case Place::Drive:
      if (!drive_->putDisc(cd)) return drop(cd, "onto the disc in the tray");
      log(Event::CdMoved(cd, "CD " + std::to_string(cd) + " laid into the drive"));
      return;
    case Place::Elsewhere: return drop(cd, "away from plate and drive");
  }
}

void Mechanism::drop(int cd, const std::string& why) {
  dropped_.push_back(cd);
  log(Event::CdMoved(cd, "CD " + std::to_string(cd) + " dropped " + why));
}

void Mechanism::log(const Event& event) const {
  if (log_) log_(event);
}

// The slots go out in order from slot 1, with an entry for empty ones too, so a reader can go by
// the index.
void Mechanism::addStateJson(Json& state) const {
  Json& slots = state["slots"] = Json::array();
  for (const auto& cd : slots_) slots.push_back(CdJson(cd));
  state["gripper"] = CdJson(held_);
  state["dropped"] = dropped_;
}

}  // namespace sim
