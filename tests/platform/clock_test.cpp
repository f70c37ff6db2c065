#include "platform/clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using pc::Clock;
using pc::Time;

// A device with a fixed list of event times that logs "name@time" when run.
class Ticker : public pc::Device {
 public:
  Ticker(std::string name, std::vector<std::string>& log, std::deque<Time> times)
      : name_(std::move(name)), log_(log), times_(std::move(times)) {}
  Time nextEventTime() const override { return times_.empty() ? pc::kNever : times_.front(); }
  void runEvent(Time now) override {
    times_.pop_front();
    log_.push_back(name_ + "@" + std::to_string(now));
    if (onRun) onRun(now);
  }
  void add(Time t) { times_.push_back(t); }
  std::function<void(Time)> onRun;

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::deque<Time> times_;
};

TEST(Clock, RunsEventsInTimeOrderTiesInAttachOrder) {
  std::vector<std::string> log;
  Ticker a("a", log, {30, 10});  // out of order on purpose: only the front counts
  Ticker b("b", log, {10, 20});
  Ticker c("c", log, {10});
  Clock clock;
  clock.attach(&c);
  clock.attach(&b);
  clock.attach(&a);
  int after = 0;
  clock.setAfterEvent([&] {
    ++after;
    log.push_back("|");
  });
  clock.advanceTo(25);
  EXPECT_EQ(log, (std::vector<std::string>{"c@10", "|", "b@10", "|", "b@20", "|"}));
  EXPECT_EQ(clock.now(), 25);
  EXPECT_EQ(clock.nextEventTime(), 30);
  log.clear();
  clock.advanceTo(100);
  // a's second event (10) lies in the past now: it runs at once, at the present time.
  EXPECT_EQ(log, (std::vector<std::string>{"a@30", "|", "a@30", "|"}));
  EXPECT_EQ(after, 5);
  EXPECT_EQ(clock.nextEventTime(), pc::kNever);
}

TEST(Clock, NeverGoesBackwardsAndNestedAdvanceRunsWhatIsDue) {
  std::vector<std::string> log;
  Ticker a("a", log, {100, 300});
  Ticker b("b", log, {150, 200});
  Clock clock;
  clock.attach(&a);
  clock.attach(&b);
  // An interrupt handler after a's first event does port accesses that move
  // time on by 60: b's event at 150 runs inside that nested call.
  bool nested = false;
  a.onRun = [&](Time) {
    if (nested) return;
    nested = true;
    clock.advanceTo(clock.now() + 60);
    log.push_back("nested done@" + std::to_string(clock.now()));
  };
  clock.advanceTo(250);
  EXPECT_EQ(log, (std::vector<std::string>{"a@100", "b@150", "nested done@160", "b@200"}));
  EXPECT_EQ(clock.now(), 250);
  clock.advanceTo(50);
  EXPECT_EQ(clock.now(), 250);
}

TEST(Clock, RunUntilIdleStopsAtTheLimitAndDetachedDevicesAreSkipped) {
  std::vector<std::string> log;
  Ticker a("a", log, {pc::Seconds(1), pc::Seconds(5)});
  Ticker b("b", log, {pc::Seconds(2)});
  Clock clock;
  clock.attach(&a);
  clock.attach(&b);
  clock.attach(&b);  // a second attach changes nothing
  EXPECT_EQ(clock.runUntilIdle(pc::Seconds(3)), pc::Seconds(2));
  EXPECT_EQ(log.size(), 2u);
  clock.detach(&a);
  EXPECT_EQ(clock.runUntilIdle(), pc::Seconds(2));
  EXPECT_EQ(log.size(), 2u);
  clock.attach(&a);
  EXPECT_EQ(clock.runUntilIdle(), pc::Seconds(5));
  EXPECT_EQ(log.back(), "a@" + std::to_string(pc::Seconds(5)));
}

}  // namespace
