#include "platform/lines/paced_tx.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pc::PacedTx;
using pc::Time;

constexpr Time kChar = 1000;

// Takes every byte at the time it falls due; returns those times.
std::vector<Time> Drain(PacedTx& tx) {
  std::vector<Time> at;
  while (!tx.empty()) {
    at.push_back(tx.due());
    tx.pop(tx.due());
  }
  return at;
}

TEST(PacedTx, BytesFollowOneCharacterTimeApartAndAnIdleLineSendsAtOnce) {
  PacedTx tx(kChar);
  EXPECT_EQ(tx.due(), pc::kNever);
  for (uint8_t b : {'a', 'b', 'c'}) tx.push(b, 5000);
  EXPECT_EQ(tx.size(), 3u);
  EXPECT_EQ(tx.pop(tx.due()), 'a');
  EXPECT_EQ(Drain(tx), (std::vector<Time>{6000, 7000}));
  // Later than a character time after the last: at its own earliest time.
  tx.push('d', 9500);
  EXPECT_EQ(tx.due(), 9500);
  // Sooner: a character time after the last stop bit.
  tx.pop(9500);
  tx.push('e', 9600);
  EXPECT_EQ(tx.due(), 10500);
  // A byte kept back (a late reply) waits behind the ones before it and keeps its own time.
  tx.push('f', 10000);
  tx.push('g', 20000);
  EXPECT_EQ(Drain(tx), (std::vector<Time>{10500, 11500, 20000}));
}

TEST(PacedTx, PaceCountsFromWhenTheLastByteReallyWent) {
  PacedTx tx(kChar);
  for (uint8_t b : {'a', 'b'}) tx.push(b, 0);
  tx.pop(4000);  // taken late
  EXPECT_EQ(tx.due(), 5000);
  tx.setCharTime(2 * kChar);  // the next pace is the new one
  tx.pop(5000);
  tx.push('c', 0);
  EXPECT_EQ(tx.due(), 7000);
  tx.clear();
  EXPECT_TRUE(tx.empty());
  tx.push('d', 100);  // nothing went out before
  EXPECT_EQ(tx.due(), 100);
}

// A receiver that fell behind the line (its own clock, `taken`, runs ahead):
// the bytes due meanwhile still reach it half a character time apart, not
// all in one go.
TEST(PacedTx, AReceiverThatFellBehindGetsHalfACharacterTimeBetweenBytes) {
  PacedTx tx(kChar);
  for (uint8_t b : {'a', 'b', 'c'}) tx.push(b, 0);
  tx.pop(0, 10000);
  EXPECT_EQ(tx.due(), 10500);
  tx.pop(tx.due(), 10600);  // back in step: the line's own pace
  EXPECT_EQ(tx.due(), 11500);
  tx.pop(tx.due(), 20000);
  tx.push('d', 0);  // a byte that comes later, too
  EXPECT_EQ(tx.due(), 20500);
}

// What follows the byte just taken back to back: the rest of its reply,
// not a reply that waits for its own time, nor after a pause.
TEST(PacedTx, BackToBackIsTheRunThatFollowsWithoutAPause) {
  PacedTx tx(kChar);
  EXPECT_TRUE(tx.backToBack().empty());
  for (uint8_t b : {'a', 'b', 'c'}) tx.push(b, 5000);
  tx.push('d', 30000);  // the next reply, later
  tx.pop(tx.due());
  EXPECT_EQ(tx.backToBack(), (std::vector<uint8_t>{'b', 'c'}));
  tx.pop(tx.due());
  tx.pop(tx.due());
  EXPECT_TRUE(tx.backToBack().empty()) << "d waits for its own time";
  tx.pop(tx.due());
  EXPECT_TRUE(tx.backToBack().empty());
  // Queued later than the last went: none follows back to back either.
  tx.push('e', 40000);
  EXPECT_TRUE(tx.backToBack().empty());
}

}  // namespace
