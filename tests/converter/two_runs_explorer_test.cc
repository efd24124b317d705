// Two real conversion runs, and another program, at every interleaving within a bound, on the
// model of a host's views; the invariants of one run at a time checked after each schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "converter/conversion_run.h"
#include "platform/names.h"
#include "support/data_file_bytes.h"
#include "support/interleavings.h"
#include "support/reference_conversion.h"
#include "support/view_file_system.h"

namespace orvane::testing {
namespace {

using converter::ConversionOutcome;
using converter::ConversionStatus;

// The deep bound, under the label explorer_deep: one preemption more everywhere.
#ifdef ORVANE_EXPLORER_DEEP
constexpr int kDepth = 1;
#else
constexpr int kDepth = 0;
#endif

struct RunSpec {
  std::string cwd;
  std::string file;
};

struct Layout {
  const char* name;
  std::function<void(ViewWorld&)> build;
  RunSpec a;
  RunSpec b;
  // Today's locks lose an original or convert twice here (the host-wide lock is not taken
  // yet): the explorer must find a violation. See docs/testing.md for how this flag goes.
  bool failsOnTodaysLocks = false;
};

ViewWorld::Kind Exfat() {
  ViewWorld::Kind kind;
  kind.fuseFolding = true;
  return kind;
}

const std::string& OtherBytes() {
  static const std::string bytes = DataFile099(ManyItems(2));
  return bytes;
}
const std::string& ClaimBytes() {
  static const std::string bytes = "a file of another program\n";
  return bytes;
}

std::vector<Layout> Layouts() {
  const std::string& sample = Sample();
  return {
      {"ext4_one_file",
       [&](ViewWorld& w) {
         w.MakeDirectory("/d");
         w.Put("/d/a.ov", sample);
       },
       {"/d", "a.ov"},
       {"/d", "a.ov"}},
      {"ext4_same_bytes",
       [&](ViewWorld& w) {
         w.MakeDirectory("/d");
         w.Put("/d/a.ov", sample);
         w.Put("/d/b.ov", sample);
       },
       {"/d", "a.ov"},
       {"/d", "b.ov"}},
      {"ext4_data_file_elsewhere",
       [&](ViewWorld& w) {
         w.MakeDirectory("/d");
         w.MakeDirectory("/e");
         w.Put("/d/a.ov", sample);
       },
       {"/d", "a.ov"},
       {"/e", "../d/a.ov"}},
      {"ext4_bind_mount_of_the_directory",
       [&](ViewWorld& w) {
         w.MakeDirectory("/d");
         w.MakeDirectory("/b");
         w.Put("/d/a.ov", sample);
         w.BindMount("/d", "/b");
       },
       {"/d", "a.ov"},
       {"/b", "a.ov"}},
      {"exfat_two_spellings",
       [&](ViewWorld& w) {
         w.MakeDirectory("/m");
         w.Mount("/m", Exfat());
         w.Put("/m/a.ov", sample);
       },
       {"/m", "a.ov"},
       {"/m", "A.OV"}},
      {"exfat_same_bytes",
       [&](ViewWorld& w) {
         w.MakeDirectory("/m");
         w.Mount("/m", Exfat());
         w.Put("/m/a.ov", sample);
         w.Put("/m/b.ov", sample);
       },
       {"/m", "a.ov"},
       {"/m", "B.OV"}},
      {"ext4_enter_only_one_file",
       [&](ViewWorld& w) {
         w.MakeDirectory("/e", false);
         w.Put("/e/a.ov", sample);
       },
       {"/e", "a.ov"},
       {"/e", "a.ov"}},
      {"ext4_enter_only_same_bytes",
       [&](ViewWorld& w) {
         w.MakeDirectory("/e", false);
         w.Put("/e/a.ov", sample);
         w.Put("/e/b.ov", sample);
       },
       {"/e", "a.ov"},
       {"/e", "b.ov"}},
      {"ext4_no_locks_one_file",
       [&](ViewWorld& w) {
         w.MakeDirectory("/n");
         ViewWorld::Kind kind;
         kind.locksWork = false;
         w.Mount("/n", kind);
         w.Put("/n/a.ov", sample);
       },
       {"/n", "a.ov"},
       {"/n", "a.ov"}},
      {"exfat_bind_mount_of_a_directory",
       [&](ViewWorld& w) {
         w.MakeDirectory("/m");
         w.MakeDirectory("/b");
         w.Mount("/m", Exfat());
         w.MakeDirectory("/m/W");
         w.Put("/m/W/a.ov", sample);
         w.BindMount("/m/W", "/b");
       },
       {"/m/W", "a.ov"},
       {"/b", "A.OV"}},
      {"exfat_unreadable_root",
       [&](ViewWorld& w) {
         w.MakeDirectory("/m");
         w.Mount("/m", Exfat());
         w.MakeDirectory("/m", false);
         w.MakeDirectory("/m/W");
         w.Put("/m/W/a.ov", sample);
       },
       {"/m/W", "a.ov"},
       {"/m/w", "A.OV"}},
  };
}

// What the other program does, at one step of its own.
enum class Other { kNone, kWritesInPlace, kSavesOver, kClaimsTheBackupName };
const char* OtherName(Other other) {
  switch (other) {
    case Other::kNone:
      return "alone";
    case Other::kWritesInPlace:
      return "writes_in_place";
    case Other::kSavesOver:
      return "saves_over";
    case Other::kClaimsTheBackupName:
      return "claims_the_backup_name";
  }
  return "?";
}

class NoMarks final : public converter::ConversionObserver {
 public:
  void GroupWritten() override {}
  void ItemWritten() override {}
  void ItemsWritten(std::size_t) override {}
  void AllGroupsWritten() override {}
};

bool IsBackupName(const std::string& path) {
  std::string last = platform::LastNamePartOf(path);
  std::transform(last.begin(), last.end(), last.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return last == converter::kBackupFileName;
}

class TwoRuns final : public Trial {
 public:
  TwoRuns(const Layout& layout, Other other, ViewWorld::HostWide hostWide)
      : layout_(layout), other_(other) {
    layout.build(world_);
    world_.SetHostWide(hostWide);
    for (const RunSpec* run : {&layout.a, &layout.b}) {
      const std::string path = ViewWorld::Join(run->cwd, run->file);
      paths_.push_back(path);
      std::string content;
      world_.Read(path, &content);
      originals_.push_back(content);
    }
    sameFile_ = world_.SameNode(paths_[0], paths_[1]);
  }

  std::vector<std::function<void()>> Actors(Scheduler& scheduler) override {
    world_.OnEveryCall([this, &scheduler](int process, const char* call, const std::string& path) {
      NoteLastWindow(static_cast<std::size_t>(process), call, path);
      scheduler.Step(static_cast<std::size_t>(process), call);
    });
    // The other program is kept out of a run's last window, the documented limit of the
    // check before the rename (docs/testing.md).
    scheduler.Hold([this](std::size_t actor) { return actor == 2 && (window_[0] || window_[1]); });
    // A run holds its working directory from its first lock to its last call but the closes
    // that end it: once its last name is synced, a close only lets go of what it held (a lock
    // file already taken from its name lets nobody wait on it). Before its first lock a run
    // has only looked.
    scheduler.OnStep([this, &scheduler](std::size_t actor, const char* call) {
      if (actor >= 2) return;
      const std::string name = call;
      if (!holding_[actor] && (name.rfind("lock", 0) == 0 || name == "flock")) {
        holding_[actor] = true;
        started_[actor] = scheduler.now();
      }
      if (name != "close") ended_[actor] = scheduler.now();
    });
    std::vector<std::function<void()>> actors;
    for (int i = 0; i < 2; ++i) {
      actors.push_back([this, i] {
        const RunSpec& run = i == 0 ? layout_.a : layout_.b;
        const auto index = static_cast<std::size_t>(i);
        std::unique_ptr<platform::FileSystem> view = world_.Process(i, run.cwd);
        NoMarks marks;
        outcomes_[index] = converter::ConvertDataFile(run.file, marks, *view);
        leftOpen_[index] = world_.OpenFilesOf(i);
      });
    }
    if (other_ != Other::kNone) {
      // Its one step is its start: it acts as soon as it is first chosen.
      actors.push_back([this] {
        const std::string& target = paths_[0];
        world_.Read(target, &otherReplaced_);
        switch (other_) {
          case Other::kWritesInPlace:
            otherActed_ = world_.WriteInPlace(target, OtherBytes());
            break;
          case Other::kSavesOver:
            otherActed_ = world_.SaveOver(target, OtherBytes());
            break;
          case Other::kClaimsTheBackupName:
            otherActed_ = world_.CreateExclusive(
                ViewWorld::Join(layout_.a.cwd, converter::kBackupFileName), ClaimBytes());
            break;
          case Other::kNone:
            break;
        }
      });
    }
    return actors;
  }
  std::vector<bool> FreeActors() const override {
    std::vector<bool> free{false, false};
    if (other_ != Other::kNone) free.push_back(true);
    return free;
  }
  std::vector<std::string> ActorNames() const override {
    return {"A in " + layout_.a.cwd + " on " + layout_.a.file,
            "B in " + layout_.b.cwd + " on " + layout_.b.file,
            std::string("the other program, which ") + OtherName(other_)};
  }

  ScheduleResult Check() override {
    std::string broken;
    const auto fail = [&](const std::string& what) { broken += what + "\n"; };
    const std::map<std::string, std::string> files = world_.Files();
    // What the user must still find: each data file's original, unless the other program
    // itself wrote over it, and whatever the other program wrote.
    std::vector<std::string> mustSurvive;
    std::set<std::string> allowed;  // What a data file may hold.
    for (std::size_t i = 0; i < 2; ++i) {
      allowed.insert(originals_[i]);
      allowed.insert(ConvertReference(originals_[i]).output);
      const bool overwritten = otherActed_ && other_ != Other::kClaimsTheBackupName && i == 0 &&
                               otherReplaced_ == originals_[0];
      const bool overwrittenToo =
          overwritten || (otherActed_ && sameFile_ && i == 1 &&
                          other_ != Other::kClaimsTheBackupName && otherReplaced_ == originals_[1]);
      if (!overwrittenToo) mustSurvive.push_back(originals_[i]);
    }
    if (otherActed_) {
      if (other_ == Other::kClaimsTheBackupName) {
        mustSurvive.push_back(ClaimBytes());
      } else {
        mustSurvive.push_back(OtherBytes());
        allowed.insert(OtherBytes());
        allowed.insert(ConvertReference(OtherBytes()).output);
      }
    }
    for (const std::string& content : mustSurvive) {
      bool found = false;
      for (const std::string& path : paths_) {
        std::string now;
        found = found || (world_.Read(path, &now) && now == content);
      }
      for (const auto& [path, now] : files) found = found || (IsBackupName(path) && now == content);
      if (!found) {
        fail("an original is nowhere: not in a data file nor in a " +
             std::string(converter::kBackupFileName) + " (" + std::to_string(content.size()) +
             " bytes)");
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string run = i == 0 ? "A" : "B";
      std::string now;
      if (!world_.Read(paths_[i], &now)) {
        fail(run + "'s data file " + paths_[i] + " is gone");
      } else if (allowed.count(now) == 0) {
        fail(run + "'s data file " + paths_[i] + " holds neither an original nor its conversion");
      }
      if (leftOpen_[i] != 0) fail(run + " left " + std::to_string(leftOpen_[i]) + " files open");
      const ConversionOutcome& outcome = outcomes_[i];
      const std::string cwd = i == 0 ? layout_.a.cwd : layout_.b.cwd;
      if (outcome.status == ConversionStatus::kConverted) {
        std::string backup;
        const bool hasBackup =
            world_.Read(ViewWorld::Join(cwd, converter::kBackupFileName), &backup);
        // The other program may have written into the file once it was converted.
        const bool changedAfter = otherActed_ && otherReplaced_ == ConvertReference(backup).output;
        if (!hasBackup || allowed.count(backup) == 0) {
          fail(run + " reported success without an original in its backup");
        } else if (!changedAfter && now != ConvertReference(backup).output) {
          fail(run + " reported success, but its data file is not the conversion of its backup");
        }
      } else {
        // A run that did not convert changed nothing of its own, what it says is left behind
        // aside.
        const ViewWorld::Traces& traces = world_.TracesOf(static_cast<int>(i));
        for (const std::string& removed : traces.removedOthers) {
          fail(run + " failed, yet removed or replaced " + removed + ", which it did not make");
        }
        for (const std::string& made : traces.made) {
          if (world_.MadeBy(made) != static_cast<int>(i)) continue;  // Gone, or another's.
          bool told = false;
          for (const converter::Leftover& left : outcome.leftovers) {
            told = told || world_.SameNode(ViewWorld::Join(cwd, left.path), made);
          }
          if (!told) fail(run + " failed and left " + made + " without a word");
        }
      }
    }
    if (outcomes_[0].status == ConversionStatus::kConverted &&
        outcomes_[1].status == ConversionStatus::kConverted &&
        world_.SameNode(layout_.a.cwd, layout_.b.cwd) && started_[0] < ended_[1] &&
        started_[1] < ended_[0]) {
      fail("both runs converted in one working directory at once");
    }
    if (!broken.empty()) {
      broken += "outcomes: A " + Describe(outcomes_[0]) + ", B " + Describe(outcomes_[1]);
      broken += "\nfiles left:";
      for (const auto& [path, now] : files) {
        broken += "\n  " + path + ": " + Name(now);
      }
    }
    return {broken};
  }

  // For the checks' own test: what the runs told and when they held their directories, as if
  // they had run, and the world to shape by hand.
  void Pretend(const ConversionOutcome& a, const ConversionOutcome& b, std::size_t aFrom,
               std::size_t aTo, std::size_t bFrom, std::size_t bTo) {
    outcomes_[0] = a;
    outcomes_[1] = b;
    started_[0] = aFrom;
    ended_[0] = aTo;
    started_[1] = bFrom;
    ended_[1] = bTo;
  }
  ViewWorld& world() { return world_; }

 private:
  // A run's last window opens at a look at its data file's name and lasts while it only looks
  // (and closes what it read), up to and including its rename.
  void NoteLastWindow(std::size_t run, const std::string& call, const std::string& path) {
    if (afterRename_[run]) window_[run] = false;
    afterRename_[run] = call == "rename";
    if (call == "stat" && path == paths_[run]) {
      window_[run] = true;
    } else if (call != "stat" && call != "fstat" && call != "close" && call != "statfs" &&
               call != "rename") {
      window_[run] = false;
    }
  }

  // What a file's bytes are, by what they were made as.
  std::string Name(const std::string& bytes) const {
    for (std::size_t i = 0; i < 2; ++i) {
      if (bytes == originals_[i]) return std::string(i == 0 ? "A" : "B") + "'s original";
      if (bytes == ConvertReference(originals_[i]).output) {
        return std::string(i == 0 ? "A" : "B") + "'s original converted";
      }
    }
    if (bytes == OtherBytes()) return "what the other program wrote";
    if (bytes == ConvertReference(OtherBytes()).output)
      return "what the other program wrote, converted";
    if (bytes == ClaimBytes()) return "the other program's file";
    return std::to_string(bytes.size()) + " other bytes";
  }

  static std::string Describe(const ConversionOutcome& o) {
    static const char* const kStatus[] = {"converted", "refused", "failed", "interrupted"};
    std::string text = kStatus[static_cast<int>(o.status)];
    if (o.status == ConversionStatus::kFailed) {
      text += " (action " + std::to_string(static_cast<int>(o.action)) + ", reason " +
              std::to_string(static_cast<int>(o.reason)) + ", " + o.path + ", error " +
              std::to_string(o.error) + ")";
    }
    return text;
  }

  const Layout& layout_;
  Other other_;
  ViewWorld world_;
  std::vector<std::string> paths_;
  std::vector<std::string> originals_;
  bool sameFile_ = false;
  ConversionOutcome outcomes_[2];
  std::size_t leftOpen_[2] = {0, 0};
  bool holding_[2] = {false, false};
  bool window_[2] = {false, false};
  bool afterRename_[2] = {false, false};
  std::size_t started_[2] = {0, 0};
  std::size_t ended_[2] = {0, 0};
  bool otherActed_ = false;
  std::string otherReplaced_;
};

ConversionOutcome WithStatus(ConversionStatus status) {
  ConversionOutcome outcome;
  outcome.status = status;
  return outcome;
}

// The checks on worlds made by hand, each of which breaks one promise or none.
TEST(ExplorerChecks, EachBrokenPromiseIsNamedAndAKeptOneIsNot) {
  const std::vector<Layout> layouts = Layouts();
  const Layout& oneFile = layouts[0];    // ext4_one_file: A and B on /d/a.ov.
  const Layout& sameBytes = layouts[1];  // ext4_same_bytes: A on /d/a.ov, B on /d/b.ov.
  const std::string converted = ConvertReference(Sample()).output;
  const ConversionOutcome done = WithStatus(ConversionStatus::kConverted);
  const ConversionOutcome refused = WithStatus(ConversionStatus::kRefused);
  const ConversionOutcome failed = WithStatus(ConversionStatus::kFailed);
  struct Row {
    const char* what;
    const Layout* layout;
    std::function<void(ViewWorld&)> change;
    ConversionOutcome a;
    ConversionOutcome b;
    bool overlap;
    std::vector<std::string> expected;  // Each must be in the violation; none: no violation.
  };
  const Row rows[] = {
      {"A converted, B refused the converted file",
       &oneFile,
       [&](ViewWorld& w) {
         w.Put("/d/$$backup.ov", Sample());
         w.Put("/d/a.ov", converted);
       },
       done,
       refused,
       true,
       {}},
      {"the original gone with the backup",
       &oneFile,
       [&](ViewWorld& w) { w.Put("/d/a.ov", converted); },
       done,
       refused,
       false,
       {"an original is nowhere", "A reported success without an original in its backup"}},
      {"a data file that is neither",
       &oneFile,
       [&](ViewWorld& w) {
         w.Put("/d/$$backup.ov", Sample());
         w.Put("/d/a.ov", "half");
       },
       failed,
       failed,
       false,
       {"A's data file /d/a.ov holds neither"}},
      {"a success whose data file is still the original",
       &oneFile,
       [&](ViewWorld& w) { w.Put("/d/$$backup.ov", Sample()); },
       done,
       failed,
       false,
       {"A reported success, but its data file is not the conversion of its backup"}},
      {"both converted at once in one directory",
       &sameBytes,
       [&](ViewWorld& w) {
         w.Put("/d/$$backup.ov", Sample());
         w.Put("/d/a.ov", converted);
         w.Put("/d/b.ov", converted);
       },
       done,
       done,
       true,
       {"both runs converted in one working directory at once"}},
      {"both converted, one after the other",
       &sameBytes,
       [&](ViewWorld& w) {
         w.Put("/d/$$backup.ov", Sample());
         w.Put("/d/a.ov", converted);
         w.Put("/d/b.ov", converted);
       },
       done,
       done,
       false,
       {}},
  };
  for (const Row& row : rows) {
    TwoRuns trial(*row.layout, Other::kNone, ViewWorld::HostWide::kWorks);
    row.change(trial.world());
    trial.Pretend(row.a, row.b, 1, 10, row.overlap ? 5 : 11, 20);
    const std::string violation = trial.Check().violation;
    if (row.expected.empty()) {
      EXPECT_EQ(violation, "") << row.what;
    }
    for (const std::string& expected : row.expected) {
      EXPECT_NE(violation.find(expected), std::string::npos)
          << row.what << ": expected \"" << expected << "\" in:\n"
          << violation;
    }
  }
}

struct Case {
  std::size_t layout;
  Other other;
  ViewWorld::HostWide hostWide = ViewWorld::HostWide::kWorks;
};

const char* HostWideName(ViewWorld::HostWide hostWide) {
  switch (hostWide) {
    case ViewWorld::HostWide::kWorks:
      return "";
    case ViewWorld::HostWide::kUnsupported:
      return "_no_host_wide_lock";
    case ViewWorld::HostWide::kNoLocks:
      return "_host_wide_lock_enolck";
  }
  return "?";
}

class TwoRunsExplorer : public ::testing::TestWithParam<Case> {};

TEST_P(TwoRunsExplorer, KeepsEveryPromiseAtEveryInterleaving) {
  static const std::vector<Layout> layouts = Layouts();
  const Layout& layout = layouts[GetParam().layout];
  const Other other = GetParam().other;
  const ViewWorld::HostWide hostWide = GetParam().hostWide;
  if (layout.failsOnTodaysLocks && other != Other::kNone) {
    GTEST_SKIP() << layout.name << " fails on today's locks already alone; with the other "
                 << "program it runs once the host-wide lock is taken";
  }
  ExplorationBound bound;
  // Alone, the two runs at every schedule of two preemptions; with the other program, which
  // may cut in at any step for free, none between the runs.
  // Without the host-wide lock the runs meet at many more steps: there the deeper run keeps
  // the default bound, which stays within the schedules a test may walk.
  bound.preemptions =
      (other == Other::kNone ? 2 : 0) + (hostWide == ViewWorld::HostWide::kWorks ? kDepth : 0);
  const ExplorationReport report =
      Explore([&] { return std::make_unique<TwoRuns>(layout, other, hostWide); }, bound);
  ASSERT_TRUE(report.exhausted) << "the bound let more than " << bound.maxSchedules
                                << " schedules through";
  if (layout.failsOnTodaysLocks) {
    EXPECT_GT(report.violations, 0u)
        << layout.name << " is marked as failing on today's locks, but " << report.schedules
        << " schedules kept every promise: clear its flag in Layouts()";
    std::printf("known fault, as expected: %s\n", report.firstViolation.c_str());
    return;
  }
  EXPECT_EQ(report.violations, 0u) << report.firstViolation;
  std::printf("%zu schedules, every promise kept\n", report.schedules);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (std::size_t l = 0; l < Layouts().size(); ++l) {
    for (Other other :
         {Other::kNone, Other::kWritesInPlace, Other::kSavesOver, Other::kClaimsTheBackupName}) {
      cases.push_back({l, other, ViewWorld::HostWide::kWorks});
      // The deep bound also runs where the host-wide lock cannot be had (no lock directory,
      // or no locks in it): there the run must keep its promises with what is left.
      if (kDepth > 0) {
        cases.push_back({l, other, ViewWorld::HostWide::kUnsupported});
        cases.push_back({l, other, ViewWorld::HostWide::kNoLocks});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, TwoRunsExplorer, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(Layouts()[param.param.layout].name) + "_" +
                                  OtherName(param.param.other) + HostWideName(param.param.hostWide);
                         });

}  // namespace
}  // namespace orvane::testing
