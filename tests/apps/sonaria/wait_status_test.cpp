// The title during a long wait for the machine, worked out from the lines.
#include "sonaria/wait_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Watched {
  pc::Clock clock{pc::Clock::Mode::Fast};
  std::vector<std::string> titles;
  WaitStatus status{[this](const std::string& t) { titles.push_back(t); }};
  Watched() { clock.attach(&status); }
  void send(int com, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) status.line(com).sent(b, clock.now());
  }
};

TEST(WaitStatus, TitledAfterASecondCountedInTenthsAndClearedByTheAnswer) {
  Watched w;
  // A move of 40000 steps (9C40): its data holds the end byte's value, 02, too.
  w.send(1, {0xA0, 0x02, 0x02, 0x9C, 0x40, 0x02});
  w.clock.advanceTo(pc::Milliseconds(999));
  EXPECT_TRUE(w.titles.empty());
  w.clock.advanceTo(pc::Milliseconds(1250));
  EXPECT_EQ(w.titles, (std::vector<std::string>{"Sonaria: Teller MotorForward 40000 - 1.0 s",
                                                "Sonaria: Teller MotorForward 40000 - 1.1 s",
                                                "Sonaria: Teller MotorForward 40000 - 1.2 s"}));
  w.status.line(1).received('A', w.clock.now());
  EXPECT_EQ(w.titles.back(), "");
  EXPECT_EQ(w.status.nextEventTime(), pc::kNever);
}

TEST(WaitStatus, AQuickAnswerShowsNothingAndTheDrivesLettersAreNamed) {
  Watched w;
  w.send(1, {0xA5, 0x04, 0x00, 0x02});
  w.clock.advanceTo(pc::Milliseconds(900));
  w.status.line(1).received('A', w.clock.now());
  w.clock.advanceTo(pc::Milliseconds(3000));
  EXPECT_TRUE(w.titles.empty()) << "no title, not even a clearing one";
  w.send(2, {'C'});
  w.clock.advanceTo(pc::Milliseconds(4000));
  ASSERT_EQ(w.titles.size(), 1u);
  EXPECT_EQ(w.titles[0], "Sonaria: CdCloseTray - 1.0 s");
  // The next frame is a wait of its own: the old title goes.
  w.send(1, {0xA0, 0x01, 0x00, 0x02});
  EXPECT_EQ(w.titles.back(), "");
}

// With the built-in machine the title also says where the axis stands.
TEST(WaitStatus, MoreToSayOfAFrameFollowsTheTime) {
  pc::Clock clock{pc::Clock::Mode::Fast};
  std::vector<std::string> titles;
  std::vector<uint8_t> asked;
  WaitStatus status([&](const std::string& t) { titles.push_back(t); },
                    [&](const std::vector<uint8_t>& frame) {
                      asked = frame;
                      return std::string("Position 16800");
                    });
  clock.attach(&status);
  for (const uint8_t b : std::vector<uint8_t>{0xA0, 0x02, 0x02, 0x9C, 0x40, 0x02}) status.line(1).sent(b, clock.now());
  clock.advanceTo(pc::Milliseconds(1000));
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], "Sonaria: Teller MotorForward 40000 - 1.0 s, Position 16800");
  EXPECT_EQ(asked, (std::vector<uint8_t>{0xA0, 0x02, 0x02, 0x9C, 0x40, 0x02}));
  status.line(2).sent('C', clock.now());
  clock.advanceTo(pc::Milliseconds(2000));
  EXPECT_EQ(titles.back(), "Sonaria: CdCloseTray - 1.0 s") << "a letter has no frame to ask about";
}

}  // namespace
