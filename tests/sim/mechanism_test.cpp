/*
 * Drives a simulated CD changer through whole insert and remove runs and checks where each CD ends
 * up: in a slot, in the gripper, in the drive or dropped. The fixture tests boot a PC with a
 * simulated bus and drive, send real sequences or edited step lists through them, and read the
 * result from the mechanism, the drive state and a log. The pose tests at the end need none of
 * that and feed motor moves straight into a bare mechanism. Each boot starts from fresh state, but
 * within one test the positions and CDs carry over from run to run.
 */
#include "sim/mechanism.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/pc.h"
#include "sim/cd_drive.h"
#include "sim/module_bus.h"
#include "support/bus_open.h"
#include "support/console_capture.h"
#include "support/fresh_state.h"
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/sequences/cd_sequences.h"
#include "system/sequences/start_positions.h"

namespace {

using sim::Mechanism;
using Steps = std::vector<SequenceStep>;

// Bus addresses of the five motor axes. A step names its axis by one of these, and Replace matches
// on them.
constexpr uint8_t kLifter = 0xA5, kPlate = 0xA0, kSwivel = 0xA2, kRotator = 0xA3, kGripper = 0xA1;

// The handling part of both sequences, written out here so that a variant
// can change one step; the drive check and the lamps are left out.
Steps InsertSteps() {
  // The two plate moves after the slot count add up to 40 - 35 = 5 steps past it, and the gripper
  // closes there. The arm takes the CD with the swivel at -196 and the rotator at 320, and lets go
  // of it at the drive with them at 300 and 40. The gripper opens only while the tray is open and
  // the lifter is at 4800, and the swivel is back at its reference before the tray closes.
  return {ReferenceStep(kPlate),
          ForwardStep(kPlate, kSlotOfCd),
          ForwardStep(kPlate, 40),
          ReferenceStep(kGripper),
          ReferenceStep(kSwivel),
          ReferenceStep(kRotator),
          ForwardStep(kRotator, 320),
          BackwardStep(kSwivel, 196),
          BackwardStep(kPlate, 35),
          ForwardStep(kGripper, 8800),
          ReferenceStep(kSwivel),
          ReferenceStep(kRotator),
          ForwardStep(kRotator, 40),
          ForwardStep(kSwivel, 300),
          ReferenceStep(kLifter),
          DriveStep(StepAction::DriveOpenTray),
          ForwardStep(kLifter, 4800),
          ReferenceStep(kGripper),
          ReferenceStep(kLifter),
          ReferenceStep(kSwivel),
          DriveStep(StepAction::DriveCloseTray),
          DriveStep(StepAction::DrivePlay)};
}

Steps RemoveSteps() {
  // The way back opens the gripper with the plate at the slot's own count. The 40 steps further on
  // come only after the CD is released.
  return {DriveStep(StepAction::DriveStop),
          ReferenceStep(kRotator),
          ForwardStep(kRotator, 40),
          ReferenceStep(kGripper),
          ReferenceStep(kSwivel),
          ForwardStep(kSwivel, 300),
          ReferenceStep(kLifter),
          ReferenceStep(kLifter),
          DriveStep(StepAction::DriveOpenTray),
          ForwardStep(kLifter, 4800),
          ForwardStep(kGripper, 8800),
          ReferenceStep(kLifter),
          DriveStep(StepAction::DriveCloseTray),
          ReferenceStep(kSwivel),
          ReferenceStep(kRotator),
          ForwardStep(kRotator, 320),
          ReferenceStep(kPlate),
          ForwardStep(kPlate, kSlotOfCd),
          BackwardStep(kSwivel, 196),
          ReferenceStep(kGripper),
          ForwardStep(kPlate, 40),
          ReferenceStep(kSwivel)};
}

// Boots with this CD already in the drive, so its slot starts empty.
sim::SimConfig Loaded(int cd) {
  sim::SimConfig config;
  config.loaded = static_cast<uint8_t>(cd);
  return config;
}

bool SameStep(const SequenceStep& a, const SequenceStep& b) {
  return a.Action == b.Action && a.Address == b.Address && a.Steps == b.Steps;
}

// `list` with its first step equal to `from` replaced by `to` (or left out).
Steps Replace(Steps list, const SequenceStep& from, std::optional<SequenceStep> to) {
  // Only the first match changes, so a step that occurs several times, such as the swivel's
  // reference, keeps its later copies. Returning at once also means the iterator is not used again
  // after erase has invalidated it.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!SameStep(*it, from)) continue;
    if (to)
      *it = *to;
    else
      list.erase(it);
    return list;
  }
  // Without this failure a variant whose step no longer matches would silently run the unchanged
  // list.
  ADD_FAILURE() << "step not in the list";
  return list;
}

// The simulated bus and drive on a fresh PC, the mechanism connected to
// them, and the system's bus port and CD link open, as after start-up.
class MechanismTest : public ::testing::Test {
 protected:
  // Every test starts with the default configuration. A test that needs another one calls boot
  // again, which rebuilds everything.
  void SetUp() override { boot({}); }

  void boot(const sim::SimConfig& config) {
    // On a second boot the PC is reset before the old bus and drive are replaced, so it does not
    // keep pointers to destroyed devices.
    pc::Computer& pc = testing_support::ResetAll();
    console_.reset();
    config_ = config;
    bus_ = std::make_unique<sim::ModuleBus>(config_, pc.clock());
    pc.attachLine(1, bus_.get());
    pc.attachDevice(bus_.get());
    drive_ = std::make_unique<sim::CdDrive>(config_, &pc.clock());
    drive_->plugInto(pc, 2);
    mechanism_ = std::make_unique<Mechanism>(config_);
    mechanism_->connect(*bus_, drive_->state());
    mechanism_->setLog([this](const std::string& line) { log.push_back(line); });
    log.clear();
    console_ = std::make_unique<testing_support::ConsoleCapture>();
    // The ports open only once the bus and the drive are attached to the new PC.
    testing_support::OpenBusAsStartUpDoes();
    SerialInit();
    CdOpenLink();
  }

  void TearDown() override {
    console_.reset();
    testing_support::ResetAll();  // the old PC goes before the devices it points to
  }

  // Runs the steps as a sequence would; false when the program stopped.
  bool run(const Steps& steps, int cd) {
    // The list itself does not depend on the CD; its plate count is handed over separately from
    // the table, indexed by CD number.
    try {
      RunSteps(steps, PlateSlotTable[cd]);
    } catch (const pc::HaltException&) {
      return false;
    }
    // True says only that the program ran to the end, not that the CD arrived; the wrong variants
    // return true as well.
    return true;
  }

  std::string state() const {
    sim::Json state = sim::Json::object();
    mechanism_->addStateJson(state);
    const std::string out = sim::Dump(state, true);
    // Cuts off the outer braces, so the tests compare only the members.
    return out.substr(1, out.size() - 2);
  }

  Mechanism& mechanism() { return *mechanism_; }
  sim::DriveState& drive() { return drive_->state(); }

  // Declared before the mechanism, whose log callback writes here, so it is destroyed after it.
  std::vector<std::string> log;

 private:
  // Members are destroyed in reverse order, so the mechanism goes before the bus and drive it is
  // connected to.
  sim::SimConfig config_;
  std::unique_ptr<sim::ModuleBus> bus_;
  std::unique_ptr<sim::CdDrive> drive_;
  std::unique_ptr<Mechanism> mechanism_;
  std::unique_ptr<testing_support::ConsoleCapture> console_;
};

TEST_F(MechanismTest, StartsWithEveryCdInItsSlot) {
  EXPECT_EQ(state(), "\"slots\":[1,2,3,4,5,6,7,8,9,10,11,12],\"gripper\":null,\"dropped\":[]");
  boot(Loaded(7));
  EXPECT_EQ(state(), "\"slots\":[1,2,3,4,5,6,null,8,9,10,11,12],\"gripper\":null,\"dropped\":[]");
  EXPECT_EQ(drive().disc(), 7);
}

TEST_F(MechanismTest, TheSequencesMoveTheCdIntoTheDriveAndBack) {
  ASSERT_TRUE(InsertCd(5));
  EXPECT_EQ(drive().disc(), 5);
  EXPECT_EQ(drive().tray(), sim::DriveState::Tray::Closed);
  EXPECT_TRUE(drive().playing());
  EXPECT_EQ(state(), "\"slots\":[1,2,3,4,null,6,7,8,9,10,11,12],\"gripper\":null,\"dropped\":[]");
  EXPECT_EQ(log, (std::vector<std::string>{"CD 5 taken from slot 5", "CD 5 laid into the drive"}));

  ASSERT_TRUE(RemoveCd(5));
  EXPECT_EQ(drive().disc(), std::nullopt);
  EXPECT_FALSE(drive().playing());
  EXPECT_EQ(state(), "\"slots\":[1,2,3,4,5,6,7,8,9,10,11,12],\"gripper\":null,\"dropped\":[]");
  EXPECT_EQ(log.back(), "CD 5 put into slot 5");
}

TEST_F(MechanismTest, ACdLoadedAtStartGoesBackToItsSlot) {
  boot(Loaded(12));
  // With CD 12 in the drive the insert is refused, and the refusal must not spoil the removal that
  // follows.
  EXPECT_FALSE(InsertCd(3));
  ASSERT_TRUE(RemoveCd(12));
  EXPECT_EQ(mechanism().slot(12), 12);
  EXPECT_EQ(drive().disc(), std::nullopt);
}

TEST_F(MechanismTest, TheGripperHoldsTheCdOnTheWay) {
  Steps steps = InsertSteps();
  steps.resize(10);  // up to the gripper's forward travel at the plate
  ASSERT_TRUE(run(steps, 9));
  EXPECT_TRUE(mechanism().gripperClosed());
  EXPECT_EQ(state(), "\"slots\":[1,2,3,4,5,6,7,8,null,10,11,12],\"gripper\":9,\"dropped\":[]");
}

// A wrong step count, a wrong axis or a step left out: the CD does not arrive.
struct Variant {
  const char* name;
  std::function<Steps()> steps;
  // Empty when the drive must hold no CD at the end.
  std::optional<int> inDrive;  // after the insert list for CD 5
  // A fault at the plate leaves CD 5 in its slot with nothing dropped; a fault at the drive leaves
  // the slot empty and CD 5 in the dropped list.
  std::optional<int> slot5;
  std::vector<int> dropped;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Variant& c, std::ostream* os) { *os << c.name; }

class WrongInsert : public MechanismTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(WrongInsert, MovesTheCdOnlyWhenEveryStepIsRight) {
  const Variant& v = GetParam();
  ASSERT_TRUE(run(v.steps(), 5));
  EXPECT_EQ(drive().disc(), v.inDrive);
  EXPECT_EQ(mechanism().slot(5), v.slot5);
  EXPECT_EQ(mechanism().dropped(), v.dropped);
  // Holds for every variant, because the list sends the gripper back to its reference near the
  // end, whether or not it holds a CD.
  EXPECT_EQ(mechanism().gripper(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, WrongInsert,
    ::testing::Values(
        Variant{"correct", InsertSteps, 5, std::nullopt, {}},
        Variant{"plate 35 back left out",
                [] { return Replace(InsertSteps(), BackwardStep(kPlate, 35), {}); },
                std::nullopt,
                5,
                {}},
        Variant{"plate 40 on left out",
                [] { return Replace(InsertSteps(), ForwardStep(kPlate, 40), {}); },
                std::nullopt,
                5,
                {}},
        Variant{"gripper short of its travel",
                [] { return Replace(InsertSteps(), ForwardStep(kGripper, 8800), ForwardStep(kGripper, 8700)); },
                std::nullopt,
                5,
                {}},
        Variant{"rotator instead of swivel arm at the plate",
                [] { return Replace(InsertSteps(), BackwardStep(kSwivel, 196), BackwardStep(kRotator, 196)); },
                std::nullopt,
                5,
                {}},
        Variant{"swivel arm short of the drive",
                [] { return Replace(InsertSteps(), ForwardStep(kSwivel, 300), ForwardStep(kSwivel, 296)); },
                std::nullopt,
                std::nullopt,
                {5}},
        Variant{"lifter not lowered",
                [] { return Replace(InsertSteps(), ForwardStep(kLifter, 4800), ForwardStep(kLifter, 4000)); },
                std::nullopt,
                std::nullopt,
                {5}},
        Variant{"tray not opened",
                [] { return Replace(InsertSteps(), DriveStep(StepAction::DriveOpenTray), {}); },
                std::nullopt,
                std::nullopt,
                {5}}),
    [](const ::testing::TestParamInfo<Variant>& test) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "tray not opened" becomes
      // "tray_not_opened". The names must still differ after this. The cast is needed because
      // isalnum is undefined for negative char values.
      for (const char* c = test.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST_F(MechanismTest, RemovingIntoAnOccupiedSlotDropsTheCd) {
  ASSERT_TRUE(InsertCd(5));
  // Asking for CD 6 while CD 5 is in the drive succeeds: the number only chooses the slot to go
  // to.
  ASSERT_TRUE(RemoveCd(6));
  EXPECT_EQ(mechanism().slot(5), std::nullopt);
  EXPECT_EQ(mechanism().slot(6), 6);
  EXPECT_EQ(state(), "\"slots\":[1,2,3,4,null,6,7,8,9,10,11,12],\"gripper\":null,\"dropped\":[5]");
  EXPECT_EQ(log.back(), "CD 5 dropped onto CD 6 in slot 6");
  // Gone for good: nothing is in the drive to bring back.
  EXPECT_FALSE(RemoveCd(5));
}

TEST_F(MechanismTest, RemovingWithTheTrayClosedLeavesTheCdInTheDrive) {
  ASSERT_TRUE(InsertCd(2));
  // The gripper closes over a shut tray and takes nothing, yet the run completes.
  ASSERT_TRUE(run(Replace(RemoveSteps(), DriveStep(StepAction::DriveOpenTray), {}), 2));
  EXPECT_EQ(drive().disc(), 2);
  EXPECT_EQ(mechanism().slot(2), std::nullopt);
  EXPECT_TRUE(mechanism().dropped().empty());
}

TEST_F(MechanismTest, EveryCdGoesInAndComesBackInOneRun) {
  for (CdNumber n = 1; n <= 12; ++n) {
    SCOPED_TRACE(static_cast<int>(n));
    ASSERT_TRUE(InsertCd(n));
    EXPECT_EQ(drive().disc(), n);
    ASSERT_TRUE(RemoveCd(n));
  }
  EXPECT_EQ(state(), "\"slots\":[1,2,3,4,5,6,7,8,9,10,11,12],\"gripper\":null,\"dropped\":[]");
  // Four lines per CD, two for the insert and two for the removal: 12 * 4 = 48.
  EXPECT_EQ(log.size(), 48u);
}

// The slot under the gripper, straight from the plate's position.
TEST(MechanismPose, SlotUnderTheGripperWithinItsTolerance) {
  Mechanism m;
  const struct {
    int32_t plate;
    int slot;
  } cases[] = {{0, 1},         {-20, 1},       {20, 1},    {21, 0},    {-21, 0},  {1140, 5},
               {1135 + 40, 0}, {1135 - 35, 0}, {3085, 12}, {3105, 12}, {3106, 0}, {150, 0}};
  for (const auto& c : cases) {
    // The arguments are axis, command, old position and new position; 0x01 is a reference, 0x02
    // forward and 0x03 backward.
    m.motorMoved(Mechanism::kPlate, 0x02, 0, c.plate);
    // A slot reaches 20 steps to either side, and 0 means no slot. For CD 5, 1135 + 40 - 35 = 1140
    // hits, while 1175 and 1100, each with one of the two moves missing, do not.
    EXPECT_EQ(m.slotUnderGripper(), c.slot) << c.plate;
  }
}

// Without a drive, the gripper works at the plate: it takes the CD under it
// and puts it back where it stands, onto an empty slot only.
TEST(MechanismPose, GripperAtThePlate) {
  Mechanism m;
  // Swivel at -196 and rotator at 320 is the same pose in which the insert list grips at the
  // plate.
  m.motorMoved(Mechanism::kSwivel, 0x03, 0, -196);
  m.motorMoved(Mechanism::kRotator, 0x02, 0, 320);
  m.motorMoved(Mechanism::kPlate, 0x02, 0, 1990);
  m.motorMoved(Mechanism::kGripper, 0x02, 0, 8800);
  EXPECT_EQ(m.gripper(), 8);
  EXPECT_EQ(m.slot(8), std::nullopt);
  // From slot 8 to slot 9, which still holds its CD.
  m.motorMoved(Mechanism::kPlate, 0x02, 1990, 2262);
  m.motorMoved(Mechanism::kGripper, 0x01, 8800, 0);  // onto CD 9
  EXPECT_EQ(m.gripper(), std::nullopt);
  EXPECT_EQ(m.dropped(), std::vector<int>{8});
  // CD 9 stayed in its slot when CD 8 fell on it, so it can still be taken.
  m.motorMoved(Mechanism::kGripper, 0x02, 0, 8800);
  EXPECT_EQ(m.gripper(), 9);
  m.motorMoved(Mechanism::kPlate, 0x03, 2262, 1990);
  m.motorMoved(Mechanism::kGripper, 0x03, 8800, 8000);  // backing off opens it too
  EXPECT_EQ(m.slot(8), 9);
  sim::Json state = sim::Json::object();
  m.addStateJson(state);
  std::string json = sim::Dump(state, true);
  json = json.substr(1, json.size() - 2);
  EXPECT_EQ(json, "\"slots\":[1,2,3,4,5,6,7,9,null,10,11,12],\"gripper\":null,\"dropped\":[8]");
}

}  // namespace
