#include "platform/time/clock.h"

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

// A Ticker that tells the clock when its events change from outside.
class ReportingTicker : public Ticker {
 public:
  ReportingTicker(std::string name, std::vector<std::string>& log, std::deque<Time> times)
      : Ticker(std::move(name), log, std::move(times)) {
    reportsNextEventMoves();
  }
  void addReported(Time t) {
    add(t);
    nextEventMoved();
  }
  void addQuietly(Time t) { add(t); }
};

// The clock keeps the reporting devices' earliest event between changes; the
// others it asks every time. Ties still go by attach order across both kinds.
TEST(Clock, KeepsTheEarliestEventOfDevicesThatReportTheirChanges) {
  std::vector<std::string> log;
  ReportingTicker r("r", log, {});
  Ticker q("q", log, {});
  ReportingTicker s("s", log, {});
  Clock clock;
  clock.attach(&q);
  clock.attach(&r);
  clock.attach(&s);
  clock.advanceTo(5);
  EXPECT_EQ(clock.nextEventTime(), pc::kNever);
  r.addReported(20);
  q.add(20);  // asked every time, reports nothing
  s.addReported(20);
  EXPECT_EQ(clock.nextEventTime(), 20);
  clock.advanceTo(20);
  EXPECT_EQ(log, (std::vector<std::string>{"q@20", "r@20", "s@20"}));
  // A change made in another device's event needs no report: the clock asks anew after each.
  log.clear();
  q.add(30);
  q.onRun = [&](Time) { s.addQuietly(35); };
  clock.advanceTo(40);
  EXPECT_EQ(log, (std::vector<std::string>{"q@30", "s@35"}));
  // Detached, a device's events no longer count.
  r.addReported(50);
  clock.detach(&r);
  EXPECT_EQ(clock.nextEventTime(), pc::kNever);
}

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
