// The scheduler and the walk over schedules: every order of steps within the bound is reached.
#include "support/interleavings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvane::testing {
namespace {

// Two actors of three steps each; each schedule is told by the order of their steps.
class Letters final : public Trial {
 public:
  explicit Letters(std::set<std::string>* seen) : seen_(seen) {}
  std::vector<std::function<void()>> Actors(Scheduler& scheduler) override {
    std::vector<std::function<void()>> actors;
    for (std::size_t a = 0; a < 2; ++a) {
      actors.push_back([this, a, &scheduler] {
        for (int i = 0; i < 3; ++i) {
          scheduler.Step(a, "step");
          order_ += a == 0 ? 'a' : 'b';
        }
      });
    }
    return actors;
  }
  std::vector<bool> FreeActors() const override { return {false, false}; }
  std::vector<std::string> ActorNames() const override { return {"a", "b"}; }
  ScheduleResult Check() override {
    // An actor's start step does nothing that shows, so one order may come from two
    // schedules; the walk must reach every order.
    seen_->insert(order_);
    return {order_ == bad_ ? "the planted bad schedule " + order_ : ""};
  }
  std::string bad_;

 private:
  std::set<std::string>* seen_;
  std::string order_;
};

// Counted by hand: with two actors of three steps, the orders of 0, 1 and 2 preemptions.
TEST(Interleavings, EveryOrderWithinTheBoundIsReached) {
  struct Row {
    int bound;
    std::set<std::string> expected;
  };
  const Row rows[] = {
      {0, {"aaabbb", "bbbaaa"}},
      {1, {"aaabbb", "bbbaaa", "abbbaa", "aabbba", "baaabb", "bbaaab"}},
  };
  for (const Row& row : rows) {
    std::set<std::string> seen;
    ExplorationBound bound;
    bound.preemptions = row.bound;
    const ExplorationReport report =
        Explore([&] { return std::make_unique<Letters>(&seen); }, bound);
    EXPECT_EQ(report.violations, 0u) << report.firstViolation;
    EXPECT_EQ(seen, row.expected) << "bound " << row.bound;
    EXPECT_GE(report.schedules, row.expected.size());
  }
  // All 20 orders of two three-step actors need at most 5 preemptions.
  std::set<std::string> seen;
  ExplorationBound bound;
  bound.preemptions = 5;
  (void)Explore([&] { return std::make_unique<Letters>(&seen); }, bound);
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Interleavings, ABadScheduleIsFoundAndShown) {
  std::set<std::string> seen;
  ExplorationBound bound;
  bound.preemptions = 2;
  const ExplorationReport report = Explore(
      [&] {
        auto trial = std::make_unique<Letters>(&seen);
        trial->bad_ = "abbaab";
        return trial;
      },
      bound);
  EXPECT_EQ(report.violations, 1u);
  EXPECT_NE(report.firstViolation.find("the planted bad schedule abbaab"), std::string::npos)
      << report.firstViolation;
  EXPECT_NE(report.firstViolation.find("\n  a ("), std::string::npos) << report.firstViolation;
  EXPECT_NE(report.firstViolation.find("\n  b ("), std::string::npos) << report.firstViolation;
}

}  // namespace
}  // namespace orvane::testing
