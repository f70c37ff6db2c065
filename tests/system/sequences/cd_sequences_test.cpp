#include "system/sequences/cd_sequences.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "platform/console/console.h"
#include "sequence_fixture.h"
#include "system/bus/commands.h"
#include "system/sequences/higher_level_menu.h"

using namespace pc::literals;

namespace {

using sequences_test::SequenceTest;
using Lines = std::vector<std::string>;

// The plate's forward steps to each CD's slot, as the machine is built.
constexpr uint16_t kSlots[13] = {0, 0, 269, 565, 835, 1135, 1425, 1675, 1990, 2262, 2525, 2825, 3085};

std::string SlotFrame(int cd) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "A0 02 02 %02X %02X 02", kSlots[cd] >> 8, kSlots[cd] & 0xFF);
  return buf;
}

const std::string kDimUpLeft = "C0 02 03 14 3C 03 02", kDimUpRight = "C1 02 03 14 3C 03 02";
const std::string kDimDownLeft = "C0 02 03 3C 14 03 02", kDimDownRight = "C1 02 03 3C 14 03 02";

Lines InsertFrames(int cd) {
  return {"C",
          "S",
          kDimUpLeft,
          kDimUpRight,
          "A0 01 00 02",
          SlotFrame(cd),
          "A0 02 02 00 28 02",  // plate: reference, slot, 40 on
          "A1 01 00 02",
          "A2 01 00 02",
          "A3 01 00 02",
          "A3 02 02 01 40 02",  // rotator 320 forward, to the plate
          "A2 03 02 00 C4 02",  // swivel arm 196 back, over the plate
          "A0 03 02 00 23 02",  // plate 35 back
          "A1 02 02 22 60 02",  // gripper 8800 forward: closes on the CD
          "A2 01 00 02",
          "A3 01 00 02",
          "A3 02 02 00 28 02",  // rotator 40 forward, to the drive
          "A2 02 02 01 2C 02",  // swivel arm 300 forward, over the drive
          "A5 01 00 02",
          "O",
          "A5 02 02 12 C0 02",  // lifter 4800 down into the tray
          "A1 01 00 02",
          "A5 01 00 02",
          "A2 01 00 02",
          "C",
          "P",
          kDimDownLeft,
          kDimDownRight};
}

Lines RemoveFrames(int cd) {
  return {"C",
          "S",
          "Q",
          kDimUpLeft,
          kDimUpRight,
          "A3 01 00 02",
          "A3 02 02 00 28 02",
          "A1 01 00 02",
          "A2 01 00 02",
          "A2 02 02 01 2C 02",
          "A5 01 00 02",
          "A5 01 00 02",
          "O",
          "A5 02 02 12 C0 02",
          "A1 02 02 22 60 02",
          "A5 01 00 02",
          "C",
          "A2 01 00 02",
          "A3 01 00 02",
          "A3 02 02 01 40 02",
          "A0 01 00 02",
          SlotFrame(cd),
          "A2 03 02 00 C4 02",
          "A1 01 00 02",
          "A0 02 02 00 28 02",
          "A2 01 00 02",
          kDimDownLeft,
          kDimDownRight};
}

// What the console shows after each frame or letter, as the operator reads it.
Lines ExpectedLines(const Lines& sent, const std::set<uint8_t>& silentLamps = {}) {
  static const std::map<std::string, std::string> kAxis = {
      {"A5", "Heber"}, {"A0", "Teller"}, {"A2", "Schwenker"}, {"A3", "Dreher"}, {"A1", "Greifer"}};
  Lines out;
  for (const std::string& s : sent) {
    if (s == "S") continue;
    if (s.size() == 1) {
      out.push_back("ok " + s + "\r");
      continue;
    }
    const std::string address = s.substr(0, 2), command = s.substr(3, 2);
    if (address == "C0")
      out.push_back(silentLamps.count(0xC0) ? "Lampenfehler oben links" : "Lampe oben links angesteuert");
    else if (address == "C1")
      out.push_back(silentLamps.count(0xC1) ? "Lampenfehler oben rechts" : "Lampe oben rechte angesteuert");
    else if (command == "01")
      out.push_back("Referenzposition " + kAxis.at(address) + " gefunden");
    else if (address == "A2" && command == "02")
      out.push_back("Schrittposition Schwenker gefunden");
    else
      out.push_back("Schrittposition " + kAxis.at(address) + " erreicht");
  }
  return out;
}

TEST_F(SequenceTest, InsertCdSendsItsStepsAndShowsALineEach) {
  Start();
  bool result = false;
  EXPECT_EQ(Run([&] { result = InsertCd(5); }), -1);
  EXPECT_TRUE(result);
  EXPECT_EQ(sent, InsertFrames(5));
  EXPECT_EQ(Shown(), ExpectedLines(InsertFrames(5)));
}

TEST_F(SequenceTest, RemoveCdSendsItsStepsAndShowsALineEach) {
  driveLoaded = true;
  Start();
  bool result = false;
  EXPECT_EQ(Run([&] { result = RemoveCd(5); }), -1);
  EXPECT_TRUE(result);
  EXPECT_EQ(sent, RemoveFrames(5));
  EXPECT_EQ(Shown(), ExpectedLines(RemoveFrames(5)));
}

class EveryCd : public SequenceTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

// CD 1's slot is 0 steps: the plate still gets its forward command.
TEST_P(EveryCd, GoesToItsOwnSlot) {
  const int cd = std::get<0>(GetParam());
  const bool insert = std::get<1>(GetParam());  // not a structured binding: clang 14 cannot capture one
  driveLoaded = !insert;
  Start();
  bool result = false;
  const auto n = static_cast<CdNumber>(cd);
  EXPECT_EQ(Run([&] { result = insert ? InsertCd(n) : RemoveCd(n); }), -1);
  EXPECT_TRUE(result);
  EXPECT_EQ(sent, insert ? InsertFrames(cd) : RemoveFrames(cd));
}

INSTANTIATE_TEST_SUITE_P(Slots, EveryCd, ::testing::Combine(::testing::Range(1, 13), ::testing::Bool()));

class WrongDriveState : public SequenceTest, public ::testing::WithParamInterface<bool> {};

// Inserting into a loaded drive, removing from an empty one.
TEST_P(WrongDriveState, EndsAfterTheStatus) {
  const bool insert = GetParam();
  driveLoaded = insert;
  Start();
  bool result = true;
  EXPECT_EQ(Run([&] { result = insert ? InsertCd(3) : RemoveCd(3); }), -1);
  EXPECT_FALSE(result);
  EXPECT_EQ(sent, (Lines{"C", "S"}));
  EXPECT_EQ(Shown(), (Lines{"ok C\r"}));
}

INSTANTIATE_TEST_SUITE_P(InsertOrRemove, WrongDriveState, ::testing::Bool());

// A number without a slot is refused before the drive or any axis is touched.
TEST_F(SequenceTest, ACdNumberWithoutASlotDoesNothing) {
  Start();
  for (CdNumber n : std::to_array<CdNumber>({0, 13, 99, 255})) {
    SCOPED_TRACE(static_cast<int>(n));
    driveLoaded = false;
    EXPECT_FALSE(InsertCd(n));
    driveLoaded = true;
    EXPECT_FALSE(RemoveCd(n));
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(output(), "");
}

TEST_F(SequenceTest, AMissingLampIsReportedAtStartAndEndAndTheCdStillGoesIn) {
  silent = {0xC1};
  Start();
  bool result = false;
  EXPECT_EQ(Run([&] { result = InsertCd(8); }), -1);
  EXPECT_TRUE(result);
  EXPECT_EQ(sent, InsertFrames(8));
  EXPECT_EQ(Shown(), ExpectedLines(InsertFrames(8), {0xC1}));
}

struct MotorFailure {
  bool insert;
  uint8_t address;
  int frame;  // the axis's n-th frame fails
  const char* message;
  const char* lastLetter;  // the drive command that was sent last
};
void PrintTo(const MotorFailure& c, std::ostream* os) { *os << c.message; }

class SequenceFailure : public SequenceTest, public ::testing::WithParamInterface<MotorFailure> {};

// Nothing after the failing frame is sent: the lifter failing after the
// gripper took the CD (its fourth frame) leaves the tray open.
TEST_P(SequenceFailure, EndsTheSequenceWhereItIs) {
  const MotorFailure& c = GetParam();
  driveLoaded = !c.insert;
  failAt = {{c.address, c.frame}};
  Start();
  EXPECT_EQ(Run([&] { c.insert ? InsertCd(5) : RemoveCd(5); }), 255);
  const Lines all = c.insert ? InsertFrames(5) : RemoveFrames(5);
  size_t end = 0;
  for (int seen = 0; end < all.size(); ++end)
    if (all[end].size() > 2 && all[end].substr(0, 2) == Hex({c.address}) && ++seen == c.frame) break;
  ASSERT_LT(end, all.size());
  EXPECT_EQ(sent, Lines(all.begin(), all.begin() + static_cast<long>(end) + 1));
  const Lines shown = Shown();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], c.message);
  EXPECT_EQ(shown.back(), "\n\rProgramm abgebrochen mit Fehlercode 255");
  const auto letter = std::find_if(sent.rbegin(), sent.rend(), [](const std::string& s) { return s.size() == 1; });
  ASSERT_NE(letter, sent.rend());
  EXPECT_EQ(*letter, c.lastLetter);
}

INSTANTIATE_TEST_SUITE_P(Axes, SequenceFailure,
                         ::testing::Values(MotorFailure{false, 0xA5, 4, "Motorfehler Heber", "O"},
                                           MotorFailure{true, 0xA1, 2, "Motorfehler Greifer", "S"},
                                           MotorFailure{true, 0xA0, 1, "Motorfehler Teller", "S"},
                                           MotorFailure{false, 0xA2, 3, "Motorfehler Schwenker", "C"}));

struct LostFrame {
  bool insert;
  uint8_t address;
  int frame;            // the axis's n-th frame never arrives
  uint32_t steps;       // what the move can take: the steps asked, or a reference run's whole travel
  const char* message;  // on the console, as for any failed motor step
  const char* note;     // on stderr
};
void PrintTo(const LostFrame& c, std::ostream* os) { *os << c.note; }

class LostMotorFrame : public SequenceTest, public ::testing::WithParamInterface<LostFrame> {};

// A motor frame broken on its way gets no reply: the wait ends once the
// longest move the command asks for is over, the axis's fatal message as for
// any failed step, and the operator is told which module and what was awaited.
TEST_P(LostMotorFrame, EndsWithinTheMoveAndNamesTheModule) {
  const LostFrame& c = GetParam();
  driveLoaded = !c.insert;
  lostAt = {{c.address, c.frame}};
  Start();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run([&] { c.insert ? InsertCd(5) : RemoveCd(5); }), 255);
  const pc::Time waited = now() - lostFrameEnd;
  const Lines shown = Shown();
  pc::ConClose();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(lostFrameEnd, 0);
  // Waited in whole periods of 500 ms, then the resynchronisation (1 s) and the stop.
  const pc::Time bound = pc::Milliseconds((int64_t{MotorReplyWaitMs(c.steps)} + 499) / 500 * 500);
  EXPECT_GE(waited, bound);
  EXPECT_LT(waited, bound + pc::Milliseconds(1100));
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], c.message);
  EXPECT_EQ(err, std::string("sonaria: ") + c.note + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Axes, LostMotorFrame,
    ::testing::Values(LostFrame{true, 0xA2, 2, 196, "Motorfehler Schwenker",
                                "COM1: no reply from Schwenker (A2) to MotorBackward 196 steps within 5.3 s"},
                      LostFrame{false, 0xA5, 1, kLongestTravelSteps, "Motorfehler Heber",
                                "COM1: no reply from Heber (A5) to MotorReference within 136.0 s"}));

const std::string kMenu = std::string("\n\r") + std::string("Übergeordnete Funktionen"_cp) +
                          "\n\r\r\n1. Alle Motoren auf Startposition\r\n2. CD einlegen\r\n3. CD herausnehmen\r\n";

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(SequenceTest, MenuRunsTheStartPositions) {
  Start("1\x1b");
  EXPECT_EQ(Run(HigherLevelMenu), -1);
  EXPECT_EQ(sent.size(), 11u);
  const std::string out = output();
  EXPECT_EQ(out.rfind(kMenu, 0), 0u);
  EXPECT_EQ(Count(out, kMenu), 2u);
  EXPECT_NE(out.find("Startpositionen erreicht\n\r\r\n" + kMenu), std::string::npos);
}

// The result follows the sequence's last line on a line of its own; the
// drive's first reply continues the "Funktion : " line.
TEST_F(SequenceTest, MenuAsksForTheCdUntilItHasASlot) {
  Start("x2"
        "0\n"
        "13\n"
        "abc\n"
        "5\n"
        "3"
        "5\n"
        "\x1b");
  EXPECT_EQ(Run(HigherLevelMenu), -1);
  const std::string out = output();
  EXPECT_EQ(Count(out, kMenu), 3u);
  EXPECT_EQ(Count(out, "Welche CD einlegen : "), 4u);
  EXPECT_EQ(Count(out, "Welche CD herausnehmen : "), 1u);
  EXPECT_EQ(Count(out, "Funktion : ok C\r\r\n"), 2u);
  // The scripted drive stays empty, so inserting works and removing does not.
  EXPECT_NE(out.find("Lampe oben rechte angesteuert\r\nTRUE\r\n" + kMenu), std::string::npos);
  EXPECT_NE(out.find("Funktion : ok C\r\r\nFALSE\r\n" + kMenu), std::string::npos);
  Lines expected = InsertFrames(5);
  expected.insert(expected.end(), {"C", "S"});
  EXPECT_EQ(sent, expected);
}

}  // namespace
