// Runs actors (threads) one step at a time and explores their interleavings up to a bound on
// preemptions, depth first, each schedule replayed from a fresh start.
#ifndef ORVANE_TESTS_SUPPORT_INTERLEAVINGS_H_
#define ORVANE_TESTS_SUPPORT_INTERLEAVINGS_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::testing {

// Lets one actor at a time run, from one step to its next. An actor announces each step with
// Step before it takes it; between two steps it runs alone.
class Scheduler {
 public:
  explicit Scheduler(std::size_t actors);
  // Blocks the calling actor until it is chosen to take the step `call`.
  void Step(std::size_t actor, const char* call);

  // One decision: who could go, who went, and what the step was.
  struct Decision {
    std::vector<std::size_t> runnable;
    std::size_t chosen = 0;
    std::size_t last = 0;  // Who went before; actors() when nobody had.
    int preemptions = 0;   // Taken before this decision.
    std::string call;      // The chosen actor's step.
  };

  // Runs `bodies` (one per actor, each in a thread of its own) to their ends, taking the
  // choices of `prefix` first and then always letting the last actor go on while it can.
  // Actors in `free` cost no preemption when they cut in or are cut into.
  std::vector<Decision> Run(const std::vector<std::function<void()>>& bodies,
                            const std::vector<std::size_t>& prefix, const std::vector<bool>& free);
  std::size_t actors() const { return states_.size(); }
  // The index of the step now being taken, counted over all actors from 0.
  std::size_t now() const { return steps_; }

  // Actors for which `hold` is true are passed over while it stays so.
  void Hold(std::function<bool(std::size_t actor)> hold) { hold_ = std::move(hold); }
  // Called with every step, by the actor that takes it: for per-step bookkeeping of a trial.
  void OnStep(std::function<void(std::size_t actor, const char* call)> hook) {
    onStep_ = std::move(hook);
  }

 private:
  enum class State { kNotStarted, kWaiting, kRunning, kDone };
  // With the mutex held and no actor running: chooses who goes next, records the decision and
  // wakes that actor (nobody, when every actor is done: then the caller of Run).
  void Decide();
  std::mutex mutex_;
  // One for each actor and one for Run's caller, so that a hand-off wakes only its taker.
  std::vector<std::unique_ptr<std::condition_variable>> wake_;
  std::condition_variable started_;
  std::vector<State> states_;
  std::vector<std::string> calls_;
  std::size_t turn_ = 0;
  bool finished_ = false;
  std::size_t steps_ = 0;
  // The walk's state for the current Run.
  const std::vector<std::size_t>* prefix_ = nullptr;
  const std::vector<bool>* free_ = nullptr;
  std::vector<Decision> decisions_;
  std::size_t last_ = 0;
  int preemptions_ = 0;
  std::function<void(std::size_t, const char*)> onStep_;
  std::function<bool(std::size_t)> hold_;
};

// What one schedule shows: an empty string when every invariant held, else what broke.
struct ScheduleResult {
  std::string violation;
};

struct ExplorationBound {
  int preemptions = 2;
  // Safety net: a bound that lets the explorer run past this many schedules is a mistake.
  std::size_t maxSchedules = 50000;
};

struct ExplorationReport {
  std::size_t schedules = 0;
  std::size_t violations = 0;
  // The first schedule that broke an invariant, readable, and what broke.
  std::string firstViolation;
  bool exhausted = true;  // False when maxSchedules stopped it.
};

// One trial: made fresh for each schedule. Actors() gives the bodies (each calls
// scheduler.Step before every step); Check() looks at what they left.
class Trial {
 public:
  virtual ~Trial() = default;
  virtual std::vector<std::function<void()>> Actors(Scheduler& scheduler) = 0;
  virtual std::vector<bool> FreeActors() const = 0;
  virtual std::vector<std::string> ActorNames() const = 0;
  virtual ScheduleResult Check() = 0;
};

// Every schedule with at most `bound.preemptions` preemptions, depth first.
ExplorationReport Explore(const std::function<std::unique_ptr<Trial>()>& makeTrial,
                          const ExplorationBound& bound);

// The schedule as a reader follows it: runs of one actor's steps, e.g. "A: stat lock ... (12);
// B: stat ... (40); A: rename (3)".
std::string DescribeSchedule(const std::vector<Scheduler::Decision>& decisions,
                             const std::vector<std::string>& names);

// The next prefix to run after a schedule that took `decisions`, or false when every schedule
// within the bound has been run. Exposed for its own test.
bool NextPrefix(const std::vector<Scheduler::Decision>& decisions, const std::vector<bool>& free,
                int preemptionBound, std::size_t actors, std::vector<std::size_t>* prefix);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_INTERLEAVINGS_H_
