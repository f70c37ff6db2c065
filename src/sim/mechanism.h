#pragma once
// The CD handling mechanism: twelve slots on the plate, a gripper on a swivel
// arm that a rotator turns and a lifter lowers, and the drive's tray.
//
// It has no motors of its own: it watches the five axes of the module bus
// finish their moves and acts when the gripper closes (full forward travel)
// or opens (leaves full travel, e.g. on its reference run), from the pose the
// other axes and the tray hold at that moment:
//   at the plate: swivel arm -196, rotator +320, lifter up (0); the slot under
//     the gripper is the one whose position is within kSlotTolerance of the plate's
//   at the drive: swivel arm +300, rotator +40, lifter down (+4800), tray open
// Closing picks up what lies there (or nothing); opening puts the CD down there
// when the place is free, and anywhere else drops it, lost for the rest of the run.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/event.h"
#include "sim/module_table.h"
#include "sim/sim_config.h"
#include "sim/state_json.h"

namespace sim {

class ModuleBus;
class DriveState;

class Mechanism {
 public:
  static constexpr int kSlots = 12;

  static constexpr uint8_t kLifter = kLifterAddress;
  static constexpr uint8_t kPlate = kPlateAddress;
  static constexpr uint8_t kSwivel = kSwivelAddress;
  static constexpr uint8_t kRotator = kRotatorAddress;
  static constexpr uint8_t kGripper = kGripperAddress;

  // Plate position (steps from its reference switch) of slot 1..12 under the gripper.
  static constexpr std::array<int32_t, kSlots> kSlotPosition = {0,    269,  565,  835,  1135, 1425,
                                                                1675, 1990, 2262, 2525, 2825, 3085};
  // Well below the smallest slot distance (250), and below the plate's 35 and
  // 40 step corrections, so a correction left out misses the slot.
  static constexpr int32_t kSlotTolerance = 20;
  // The gripper holds from this travel on.
  static constexpr int32_t kGripperClosed = 8800;

  struct Pose {
    int32_t swivel, rotator, lifter;
  };
  static constexpr Pose kAtPlate{-196, 320, 0};
  static constexpr Pose kAtDrive{300, 40, 4800};

  explicit Mechanism(const SimConfig& config = {});

  // Start state: CD n in slot n, except a CD the drive holds at start
  // (SimConfig::loaded); gripper open and empty, nothing dropped, all axes at 0.
  void reset();

  // Watches the bus's motors and works on the drive's tray from now on.
  void connect(ModuleBus& bus, DriveState& drive);
  // A motor command finished: `address` moved from `from` to `to`. The bus's
  // motion observer calls this; tests may too.
  void motorMoved(uint8_t address, uint8_t command, int32_t from, int32_t to);

  // The CD in slot 1..12, if any.
  std::optional<int> slot(int k) const;
  std::optional<int> gripper() const { return held_; }
  bool gripperClosed() const { return axis(kGripper) >= kGripperClosed; }
  const std::vector<int>& dropped() const { return dropped_; }
  int32_t axis(uint8_t address) const;
  // The slot under the gripper at the plate's present position, 0 for none.
  int slotUnderGripper() const;
  // The arm stands in the pose that reaches the plate, or the drive's tray.
  bool atPlate() const;
  bool atDrive() const;

  // A line per CD moved (picked up, put down, dropped); off when empty.
  void setLog(EventLog log) { log_ = std::move(log); }

  // Appends "slots":[1,2,...,null,...],"gripper":null,"dropped":[] (slots[0] is slot 1).
  // Adds "slots", "gripper" and "dropped" to `state`.
  void addStateJson(Json& state) const;

 private:
  enum class Place { Plate, Drive, Elsewhere };
  Place place() const;
  void close();
  void open();
  void drop(int cd, const std::string& why);
  void log(const Event& event) const;

  SimConfig config_;
  DriveState* drive_ = nullptr;
  EventLog log_;

  std::array<std::optional<int>, kSlots> slots_;
  std::optional<int> held_;
  std::vector<int> dropped_;
  // Last known position of each axis, by axis number.
  std::array<int32_t, kAxisAddresses.size()> axes_{};
};

}  // namespace sim
