/*
 * Runs MoveToStartPositions on the sequence fixture and compares the bus frames it sends and the
 * lines it shows with fixed tables. Each test sets the faults it wants in silent or failAt, then
 * calls Start, then Run, and only afterwards reads sent and Shown(). Run gives -1 when the
 * procedure returns normally and the exit code when it stops the program. Silent lamps only change
 * the messages, while a failing axis ends the sequence, so the frames sent are then a prefix of
 * the full table.
 */
#include "system/sequences/start_positions.h"

#include <gtest/gtest.h>

#include <ostream>

#include "sequence_fixture.h"

using namespace pc::literals;

namespace {

using sequences_test::SequenceTest;
using Lines = std::vector<std::string>;

// The order is part of the check, because the failure cases cut this list after a number of
// frames. There are eleven: two lamps, A5, A2, A1 and A3 twice each, and A0 once.
const Lines kStartFrames = {
    "C0 01 01 14 02", "C1 01 01 14 02",  // both upper lamps to 20
    "A5 01 00 02",    "A5 01 00 02",    "A2 01 00 02", "A2 01 00 02", "A1 01 00 02",
    "A1 01 00 02",    "A3 01 00 02",    "A3 01 00 02", "A0 01 00 02",
};

const Lines kReferenceLines = {
    "Referenzposition Heber gefunden",     "Referenzposition Heber gefunden",   "Referenzposition Schwenker gefunden",
    "Referenzposition Schwenker gefunden", "Referenzposition Greifer gefunden", "Referenzposition Greifer gefunden",
    "Referenzposition Dreher gefunden",    "Referenzposition Dreher gefunden",  "Referenzposition Teller gefunden",
};

// Takes a by value, so the shared tables stay unchanged and calls can be nested.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SequenceTest, StartPositionsSendTheFixedListAndShowALineEach) {
  Start();
  EXPECT_EQ(Run(MoveToStartPositions), -1);
  EXPECT_EQ(sent, kStartFrames);
  EXPECT_EQ(Shown(), Concat(Concat({"Lampe oben links angesteuert", "Lampe oben rechte angesteuert"}, kReferenceLines),
                            {"\n\rStartpositionen erreicht\n\r"}));
}

TEST_F(SequenceTest, StartPositionsGoOnWithoutTheLamps) {
  silent = {0xC0, 0xC1};
  Start();
  EXPECT_EQ(Run(MoveToStartPositions), -1);
  // The full list again: an unanswered lamp frame is neither repeated nor does it hold back the
  // axes.
  EXPECT_EQ(sent, kStartFrames);
  const Lines shown = Shown();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Lampenfehler oben links");
  EXPECT_EQ(shown[1], "Lampenfehler oben rechts");
  EXPECT_EQ(Lines(shown.begin() + 2, shown.end()), Concat(kReferenceLines, {"\n\rStartpositionen erreicht\n\r"}));
}

// For {0xA5, 2, 4} the frames are C0, C1, A5, A5; the second A5 frame fails and is the fourth
// sent.
struct AxisFailure {
  uint8_t address;
  int frame;          // the axis's n-th frame fails
  size_t framesSent;  // frames sent in all, the failing one included
  const char* message;
};
// GoogleTest finds this by argument-dependent lookup and names a failing case by its message
// instead of dumping its bytes.
void PrintTo(const AxisFailure& c, std::ostream* os) { *os << c.message; }

class StartPositionFailure : public SequenceTest, public ::testing::WithParamInterface<AxisFailure> {};

// A failing axis stops everything after it; the second referencing is as fatal as the first.
TEST_P(StartPositionFailure, StopsAtTheFailingAxis) {
  const AxisFailure& c = GetParam();
  failAt = {{c.address, c.frame}};
  Start();
  EXPECT_EQ(Run(MoveToStartPositions), 255);
  EXPECT_EQ(sent, Lines(kStartFrames.begin(), kStartFrames.begin() + static_cast<long>(c.framesSent)));
  const Lines shown = Shown();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], c.message);
  EXPECT_EQ(shown.back(), "\n\rProgramm abgebrochen mit Fehlercode 255");
}

INSTANTIATE_TEST_SUITE_P(Axes, StartPositionFailure,
                         ::testing::Values(AxisFailure{0xA2, 1, 5, "Motorfehler Schwenker"},
                                           AxisFailure{0xA5, 2, 4, "Motorfehler Heber"},
                                           AxisFailure{0xA3, 2, 10, "Motorfehler Dreher"},
                                           AxisFailure{0xA0, 1, 11, "Motorfehler Teller"}));

}  // namespace
