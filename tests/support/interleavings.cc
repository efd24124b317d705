// The step-by-step scheduler of actor threads and the depth-first walk over its schedules.
#include "support/interleavings.h"

#include <algorithm>
#include <thread>

namespace orvane::testing {

Scheduler::Scheduler(std::size_t actors) : states_(actors, State::kNotStarted), calls_(actors) {
  for (std::size_t a = 0; a < actors; ++a) {
    wake_.push_back(std::make_unique<std::condition_variable>());
  }
}

void Scheduler::Step(std::size_t actor, const char* call) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool first = states_[actor] == State::kNotStarted;
  states_[actor] = State::kWaiting;
  calls_[actor] = call;
  if (first) {
    // The first decision waits until every actor stands at its start.
    started_.notify_all();
  } else {
    // The actor that reaches a step decides who takes the next one: where that is itself, as
    // it mostly is, no thread has to wake.
    Decide();
  }
  wake_[actor]->wait(lock, [&] { return turn_ == actor && states_[actor] == State::kRunning; });
  ++steps_;
  if (onStep_) onStep_(actor, call);
}

namespace {

// Who goes when no choice says otherwise: the last actor that is not free, while it can;
// else the first that can.
std::size_t DefaultChoice(const std::vector<std::size_t>& runnable, std::size_t last) {
  if (std::find(runnable.begin(), runnable.end(), last) != runnable.end()) return last;
  return runnable.front();
}

int Cost(std::size_t chosen, const Scheduler::Decision& d, const std::vector<bool>& free) {
  const bool lastCanGo =
      std::find(d.runnable.begin(), d.runnable.end(), d.last) != d.runnable.end();
  return lastCanGo && chosen != d.last && !free[chosen] ? 1 : 0;
}

// The alternatives at a decision in the order the walk tries them: the default first.
std::vector<std::size_t> Ordered(const Scheduler::Decision& d) {
  std::vector<std::size_t> order{DefaultChoice(d.runnable, d.last)};
  for (std::size_t a : d.runnable) {
    if (a != order.front()) order.push_back(a);
  }
  return order;
}

}  // namespace

void Scheduler::Decide() {
  Decision d;
  for (std::size_t a = 0; a < states_.size(); ++a) {
    if (states_[a] == State::kWaiting && !(hold_ && hold_(a))) d.runnable.push_back(a);
  }
  if (d.runnable.empty()) {
    finished_ = true;
    started_.notify_all();
    return;
  }
  d.last = last_;
  d.preemptions = preemptions_;
  const std::size_t k = decisions_.size();
  d.chosen = k < prefix_->size() ? (*prefix_)[k] : DefaultChoice(d.runnable, last_);
  if (std::find(d.runnable.begin(), d.runnable.end(), d.chosen) == d.runnable.end()) {
    // A replayed prefix that no longer fits: the actors are not deterministic. Go on with the
    // default; Explore compares the decisions with the prefix and says so.
    d.chosen = DefaultChoice(d.runnable, last_);
  }
  preemptions_ += Cost(d.chosen, d, *free_);
  d.call = calls_[d.chosen];
  if (!(*free_)[d.chosen]) last_ = d.chosen;
  decisions_.push_back(d);
  turn_ = d.chosen;
  states_[d.chosen] = State::kRunning;
  wake_[d.chosen]->notify_one();
}

std::vector<Scheduler::Decision> Scheduler::Run(const std::vector<std::function<void()>>& bodies,
                                                const std::vector<std::size_t>& prefix,
                                                const std::vector<bool>& free) {
  prefix_ = &prefix;
  free_ = &free;
  last_ = actors();
  std::vector<std::thread> threads;
  for (std::size_t a = 0; a < bodies.size(); ++a) {
    threads.emplace_back([this, a, &bodies] {
      // Nothing of the body runs before the actor is first chosen.
      Step(a, "start");
      bodies[a]();
      std::lock_guard<std::mutex> lock(mutex_);
      states_[a] = State::kDone;
      Decide();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [&] {
      return std::none_of(states_.begin(), states_.end(),
                          [](State s) { return s == State::kNotStarted; });
    });
    Decide();
    started_.wait(lock, [&] { return finished_; });
  }
  for (std::thread& t : threads) t.join();
  return decisions_;
}

bool NextPrefix(const std::vector<Scheduler::Decision>& decisions, const std::vector<bool>& free,
                int preemptionBound, std::size_t, std::vector<std::size_t>* prefix) {
  for (std::size_t i = decisions.size(); i-- > 0;) {
    const Scheduler::Decision& d = decisions[i];
    const std::vector<std::size_t> order = Ordered(d);
    auto at = std::find(order.begin(), order.end(), d.chosen);
    for (++at; at != order.end(); ++at) {
      if (d.preemptions + Cost(*at, d, free) > preemptionBound) continue;
      prefix->clear();
      for (std::size_t j = 0; j < i; ++j) prefix->push_back(decisions[j].chosen);
      prefix->push_back(*at);
      return true;
    }
  }
  return false;
}

std::string DescribeSchedule(const std::vector<Scheduler::Decision>& decisions,
                             const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < decisions.size();) {
    const std::size_t actor = decisions[i].chosen;
    std::size_t j = i;
    std::string calls;
    while (j < decisions.size() && decisions[j].chosen == actor) {
      calls += (j == i ? "" : " ") + decisions[j].call;
      ++j;
    }
    if (!text.empty()) text += "\n";
    text += "  " + names[actor] + " (" + std::to_string(j - i) + "): " + calls;
    i = j;
  }
  return text;
}

ExplorationReport Explore(const std::function<std::unique_ptr<Trial>()>& makeTrial,
                          const ExplorationBound& bound) {
  ExplorationReport report;
  std::vector<std::size_t> prefix;
  for (;;) {
    std::unique_ptr<Trial> trial = makeTrial();
    const std::vector<bool> free = trial->FreeActors();
    Scheduler scheduler(free.size());
    const std::vector<std::function<void()>> bodies = trial->Actors(scheduler);
    const std::vector<Scheduler::Decision> decisions = scheduler.Run(bodies, prefix, free);
    ++report.schedules;
    bool replayed = decisions.size() >= prefix.size();
    for (std::size_t k = 0; replayed && k < prefix.size(); ++k) {
      replayed = decisions[k].chosen == prefix[k];
    }
    ScheduleResult result = trial->Check();
    if (!replayed && result.violation.empty()) {
      result.violation = "the schedule could not be replayed: the actors are not deterministic";
    }
    if (!result.violation.empty()) {
      ++report.violations;
      report.firstViolation = "schedule " + std::to_string(report.schedules) + ":\n" +
                              DescribeSchedule(decisions, trial->ActorNames()) + "\n" +
                              result.violation;
      return report;
    }
    if (!NextPrefix(decisions, free, bound.preemptions, free.size(), &prefix)) return report;
    if (report.schedules >= bound.maxSchedules) {
      report.exhausted = false;
      return report;
    }
  }
}

}  // namespace orvane::testing
