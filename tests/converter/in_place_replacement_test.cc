// The replacement protocol on the in-memory file system: power cut before and after every call,
// concurrent writers, leftovers.
#include "converter/in_place_replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "converter/conversion_run.h"
#include "support/data_file_bytes.h"
#include "support/faulty_file_system.h"
#include "support/mark_recorder.h"
#include "support/memory_file_system.h"
#include "support/reference_conversion.h"
#include "support/temporary_names.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::MemoryFileSystem;

// Small, so that a second run after every cut stays cheap, but with groups and items.
const std::string& Original() {
  static const std::string file = [] {
    std::vector<testing::GroupWithItems> groups;
    for (int g = 0; g < 4; ++g) {
      testing::GroupWithItems group;
      group.group = {"g" + std::to_string(g), "\x01\x02"s, g, g, 0, -g};
      for (int i = 0; i < g; ++i) {
        group.items.push_back({"item\0junk"s, std::string(80, 'u'), "t3"s, ""s, i, -i, 7, 8});
      }
      groups.push_back(group);
    }
    return testing::DataFile099(groups);
  }();
  return file;
}

const std::string& Converted() {
  static const std::string file = testing::ConvertReference(Original()).output;
  return file;
}

// The file systems the protocol meets, by how they make a name that never replaces.
struct FileSystemKind {
  const char* name;
  MemoryFileSystem::Kind kind;
};

const FileSystemKind kKinds[] = {
    {"hard links", {0, true}},
    {"no hard links", {EPERM, true}},
    {"backup on another file system", {EXDEV, true}},
    {"neither links nor no-replace moves", {EPERM, false}},
};

// The promises, on what a power cut left: the data file's name holds the original or the
// converted file; the backup's name nothing or the whole original, and the whole original
// whenever the data file is converted; nothing else but temporary files of the tool.
std::string BrokenPromise(const std::map<std::string, std::string>& files) {
  const auto data = files.find("data.ov");
  if (data == files.end()) return "the data file's name is empty";
  const bool converted = data->second == Converted();
  if (!converted && data->second != Original())
    return "the data file is neither original nor converted";
  const auto backup = files.find(kBackupFileName);
  // Where nothing else claims a name, an empty file claims the backup's for a moment before
  // the whole copy is moved onto it; the data file is still the original then.
  const bool claim = backup != files.end() && backup->second.empty() && !converted;
  if (backup != files.end() && backup->second != Original() && !claim) {
    return "the backup is not the original";
  }
  if (converted && backup == files.end())
    return "the data file is converted, but there is no backup";
  for (const auto& entry : files) {
    if (entry.first != "data.ov" && entry.first != kBackupFileName &&
        !testing::IsTemporaryName(entry.first)) {
      return "a stray file " + entry.first;
    }
  }
  return std::string();
}

// What the next run makes of what a power cut left: it must finish the work.
std::string NextRunFinishes(const MemoryFileSystem::Kind& kind,
                            const std::map<std::string, std::string>& files) {
  MemoryFileSystem after(kind);
  for (const auto& entry : files) after.Put(entry.first, entry.second);
  testing::MarkRecorder marks;
  const ConversionOutcome next = ConvertDataFile("data.ov", marks, after);
  const bool wasConverted = files.at("data.ov") == Converted();
  const auto backup = files.find(kBackupFileName);
  if (backup != files.end() && backup->second.empty()) {
    // An empty claim is nobody's backup: the next run must neither keep it nor replace it.
    if (next.status != ConversionStatus::kFailed || next.action != Action::kCreateBackup ||
        next.reason != Reason::kNone) {
      return "the next run did not refuse an empty backup";
    }
    if (after.Content("data.ov") != Original() || !after.Content(kBackupFileName).empty()) {
      return "the next run changed the files beside an empty backup";
    }
    return std::string();
  }
  if (next.status != (wasConverted ? ConversionStatus::kRefused : ConversionStatus::kConverted)) {
    return "the next run did not finish the work (status " +
           std::to_string(static_cast<int>(next.status)) + ", action " +
           std::to_string(static_cast<int>(next.action)) + ", reason " +
           std::to_string(static_cast<int>(next.reason)) + ")";
  }
  if (after.Content("data.ov") != Converted() || after.Content(kBackupFileName) != Original()) {
    return "the next run left the wrong files";
  }
  return std::string();
}

TEST(PowerCut, BeforeAndAfterEveryCallEveryPromiseHolds) {
  int cuts = 0;
  for (const FileSystemKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    MemoryFileSystem fs(kind.kind);
    fs.Put("data.ov", Original());
    std::string call = "start";
    const auto cutHere = [&] {
      for (const auto& files : fs.WhatAPowerCutMayLeave()) {
        ++cuts;
        std::string broken = BrokenPromise(files);
        if (broken.empty()) broken = NextRunFinishes(kind.kind, files);
        ASSERT_EQ(broken, "") << "power cut at call " << fs.calls() << " (" << call << ")";
      }
    };
    fs.OnEveryCall([&](const char* name) {
      cutHere();  // Before this call, and so after the one before it.
      call = name;
    });
    testing::MarkRecorder marks;
    const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
    fs.OnEveryCall(nullptr);
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
    call = "end";
    cutHere();
    // A finished run keeps what it reported, whatever a power cut now takes.
    const std::map<std::string, std::string> expected = {{"data.ov", Converted()},
                                                         {kBackupFileName, Original()}};
    for (const auto& files : fs.WhatAPowerCutMayLeave()) EXPECT_EQ(files, expected);
  }
  std::printf("%d power cuts\n", cuts);
}

// Another program's change to the data file, made while the run is on its way.
struct Change {
  const char* name;
  void (*make)(MemoryFileSystem& fs);
  bool removes = false;  // The change leaves no data file at all.
};

const Change kChanges[] = {
    {"append", [](MemoryFileSystem& fs) { fs.ChangeInPlace("data.ov", Original() + "more"s); }},
    {"overwrite in place",
     [](MemoryFileSystem& fs) {
       std::string changed = Original();
       changed[10] ^= 1;
       fs.ChangeInPlace("data.ov", changed);
     }},
    {"save a new file under the name",
     [](MemoryFileSystem& fs) { fs.Put("data.ov", Original() + "saved"s); }},
    // A removed data file is a change too, not a file that cannot be opened: the user
    // removed it while the run went on, and is told so.
    {"remove it", [](MemoryFileSystem& fs) { ASSERT_TRUE(fs.Remove("data.ov").ok()); }, true},
};

TEST(ConcurrentWriter, AChangeDuringTheRunStopsItAndChangesNothing) {
  // Before the backup is made, and between the backup and the last check.
  const struct {
    const char* before;
    int nth;
  } moments[] = {{"create", 1}, {"link", 1}, {"sync-directory", 1}};
  // A moment that no file system's run ever reached would test nothing, and say so nowhere.
  std::map<std::string, int> changedAt;
  for (const FileSystemKind& kind : kKinds) {
    for (const Change& change : kChanges) {
      for (const auto& moment : moments) {
        SCOPED_TRACE(std::string(kind.name) + ": " + change.name + " before " + moment.before +
                     " #" + std::to_string(moment.nth));
        MemoryFileSystem fs(kind.kind);
        fs.Put("data.ov", Original());
        int seen = 0;
        bool changed = false;
        fs.OnEveryCall([&](const char* call) {
          if (!changed && std::string(call) == moment.before && ++seen == moment.nth) {
            changed = true;
            change.make(fs);
          }
        });
        testing::MarkRecorder marks;
        const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
        fs.OnEveryCall(nullptr);
        if (!changed) continue;  // This file system makes no such call.
        ++changedAt[moment.before];
        EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
        EXPECT_EQ(outcome.action, Action::kReplaceDataFile);
        EXPECT_EQ(outcome.reason, Reason::kDataFileChanged);
        EXPECT_EQ(outcome.path, "data.ov");
        EXPECT_TRUE(outcome.leftovers.empty());
        if (change.removes) {
          EXPECT_EQ(fs.Names(), std::vector<std::string>{});
        } else {
          EXPECT_EQ(fs.Names(), std::vector<std::string>{"data.ov"});
          EXPECT_NE(fs.Content("data.ov"), Converted());
        }
        // Their version is what the data file holds, and it is durable as they left it.
        for (const auto& files : fs.WhatAPowerCutMayLeave()) {
          EXPECT_EQ(files.count(kBackupFileName), 0u);
        }
      }
    }
  }
  for (const auto& moment : moments) {
    EXPECT_GT(changedAt[moment.before], 0) << "no run made a call of " << moment.before;
  }
}

TEST(InPlaceReplacement, PutsAnyContentInPlaceAndKeepsTheOriginal) {
  // The protocol knows nothing of records: whatever the caller writes replaces the file.
  for (const FileSystemKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    MemoryFileSystem fs(kind.kind);
    fs.Put("notes.txt", "old text"s, 0640);
    const std::string name = "notes.txt";
    InPlaceReplacement replacement(fs, name);
    ByteBuffer buffer(1024);
    ASSERT_FALSE(replacement.OpenOriginal());
    ASSERT_FALSE(replacement.Prepare(buffer));
    ASSERT_TRUE(fs.Write(replacement.replacement(), "new text", 8).ok());
    ASSERT_FALSE(replacement.Complete(buffer));
    EXPECT_TRUE(replacement.warnings().empty());
    EXPECT_TRUE(replacement.Release().empty());
    EXPECT_EQ(fs.Content("notes.txt"), "new text");
    EXPECT_EQ(fs.Content(kBackupFileName), "old text");
    EXPECT_EQ(fs.Names(), (std::vector<std::string>{kBackupFileName, "notes.txt"}));
    platform::FileInfo info;
    ASSERT_TRUE(fs.Status("notes.txt", &info).ok());
    EXPECT_EQ(info.permissions, 0640u);
    ASSERT_TRUE(fs.Status(kBackupFileName, &info).ok());
    EXPECT_EQ(info.permissions, 0640u);
  }
}

TEST(InPlaceReplacement, HoldsItsOwnCopyOfTheName) {
  // The caller's string may change, or go, once the replacement is made: the replacement
  // still works on the name it was given, and names nothing else.
  MemoryFileSystem fs;
  fs.Put("notes.txt", "old text"s, 0640);
  fs.Put("other.txt", "other text"s, 0640);
  std::string name = "notes.txt";
  InPlaceReplacement replacement(fs, name);
  name.assign("other.txt");
  ByteBuffer buffer(1024);
  ASSERT_FALSE(replacement.OpenOriginal());
  ASSERT_FALSE(replacement.Prepare(buffer));
  ASSERT_TRUE(fs.Write(replacement.replacement(), "new text", 8).ok());
  ASSERT_FALSE(replacement.Complete(buffer));
  EXPECT_TRUE(replacement.Release().empty());
  EXPECT_EQ(fs.Content("notes.txt"), "new text");
  EXPECT_EQ(fs.Content("other.txt"), "other text");
  EXPECT_EQ(fs.Content(kBackupFileName), "old text");
}

TEST(InPlaceReplacement, AKilledRunsCopyIsComparedWithinTheBufferItIsGiven) {
  // Half of the buffer for each file: at every size around the edge of a half, and over
  // several of them, no read may reach past the buffer, a whole copy is kept as the backup
  // and one that differs in its last byte is refused.
  for (const std::size_t bufferSize : {std::size_t{1024}, std::size_t{4096}}) {
    const std::size_t half = bufferSize / 2;
    for (const std::size_t fileSize : {half - 1, half, half + 1, bufferSize, 3 * bufferSize + 7}) {
      for (const bool differs : {false, true}) {
        SCOPED_TRACE(std::to_string(fileSize) + " bytes through a buffer of " +
                     std::to_string(bufferSize) +
                     (differs ? ", the last byte differs" : ", the same bytes"));
        std::string original(fileSize, '\0');
        for (std::size_t i = 0; i < fileSize; ++i) original[i] = static_cast<char>('a' + i % 23);
        std::string copy = original;
        if (differs) copy.back() ^= 1;
        MemoryFileSystem fs;
        fs.Put("notes.txt", original, 0640);
        fs.Put(kBackupFileName, copy, 0640);
        const std::string name = "notes.txt";
        InPlaceReplacement replacement(fs, name);
        ByteBuffer buffer(bufferSize);
        ASSERT_EQ(buffer.size(), bufferSize);
        fs.KeepReadsWithin(buffer.data(), buffer.size());
        ASSERT_FALSE(replacement.OpenOriginal());
        const Step prepared = replacement.Prepare(buffer);
        if (differs) {
          ASSERT_TRUE(prepared);
          const Failure* failure = std::get_if<Failure>(&*prepared);
          ASSERT_NE(failure, nullptr);
          EXPECT_EQ(failure->action, Action::kCreateBackup);
          EXPECT_EQ(failure->reason, Reason::kNone);
          EXPECT_EQ(failure->error, EEXIST);
          EXPECT_TRUE(replacement.Release().empty());
          EXPECT_EQ(fs.Content(kBackupFileName), copy);
        } else {
          ASSERT_FALSE(prepared) << "action "
                                 << static_cast<int>(std::get<Failure>(*prepared).action)
                                 << ", reason "
                                 << static_cast<int>(std::get<Failure>(*prepared).reason) << ", "
                                 << std::strerror(std::get<Failure>(*prepared).error);
          ASSERT_TRUE(fs.Write(replacement.replacement(), "new text", 8).ok());
          ASSERT_FALSE(replacement.Complete(buffer));
          EXPECT_TRUE(replacement.Release().empty());
          EXPECT_EQ(fs.Content(kBackupFileName), original);
        }
        EXPECT_EQ(fs.Content("notes.txt"), differs ? original : "new text"s);
        EXPECT_EQ(fs.Names(), (std::vector<std::string>{kBackupFileName, "notes.txt"}));
      }
    }
  }
}

TEST(InPlaceReplacement, ReleasedBeforeCompletionItTakesEverythingBack) {
  // Wherever the caller gives up, nothing of the replacement stays, not even durably.
  for (const FileSystemKind& kind : kKinds) {
    for (int stage = 0; stage < 3; ++stage) {
      SCOPED_TRACE(std::string(kind.name) + ", stage " + std::to_string(stage));
      MemoryFileSystem fs(kind.kind);
      fs.Put("data.ov", Original());
      const std::string name = "data.ov";
      {
        InPlaceReplacement replacement(fs, name);
        ByteBuffer buffer(1024);
        ASSERT_FALSE(replacement.OpenOriginal());
        if (stage >= 1) {
          ASSERT_FALSE(replacement.Prepare(buffer));
        }
        if (stage >= 2) {
          ASSERT_TRUE(fs.Write(replacement.replacement(), "partial", 7).ok());
        }
        EXPECT_TRUE(replacement.Release().empty());
      }
      EXPECT_EQ(fs.Names(), std::vector<std::string>{"data.ov"});
      for (const auto& files : fs.WhatAPowerCutMayLeave()) {
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"data.ov", Original()}}));
      }
    }
  }
}

TEST(InPlaceReplacement, AFailedRunClosesEachFileBeforeItsNameGoes) {
  // Where a name cannot go while a file is open through it, a failed run that removed a name
  // before closing its file would leave that file behind; a finished one would not have
  // replaced the data file. Every call of every kind fails in turn.
  using testing::Operation;
  int failedRuns = 0;
  for (const FileSystemKind& kind : kKinds) {
    MemoryFileSystem::Kind held = kind.kind;
    held.openNamesHeld = true;
    for (const Operation operation :
         {Operation::kStatus, Operation::kCreate, Operation::kRead, Operation::kWrite,
          Operation::kSync, Operation::kClose, Operation::kPermissions, Operation::kLink,
          Operation::kMove, Operation::kReplace, Operation::kSyncDirectory}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(kind.name) + ": " + testing::OperationName(operation) + " #" +
                     std::to_string(n));
        MemoryFileSystem memory(held);
        memory.Put("data.ov", Original());
        testing::FaultyFileSystem fs(memory);
        fs.FailNth(operation, n, EIO);
        testing::MarkRecorder marks;
        const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
        EXPECT_TRUE(outcome.leftovers.empty());
        if (outcome.status == ConversionStatus::kFailed) {
          ++failedRuns;
          // Only the failure planted here stops the run, never a name that was held.
          EXPECT_TRUE(fs.failedNth());
          EXPECT_EQ(outcome.error, EIO);
          EXPECT_EQ(memory.Names(), std::vector<std::string>{"data.ov"});
          for (const auto& files : memory.WhatAPowerCutMayLeave()) {
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"data.ov", Original()}}));
          }
        } else {
          EXPECT_EQ(outcome.status, ConversionStatus::kConverted);
          EXPECT_EQ(memory.Names(), (std::vector<std::string>{kBackupFileName, "data.ov"}));
          EXPECT_EQ(memory.Content("data.ov"), Converted());
        }
        if (::testing::Test::HasFailure() || !fs.failedNth()) break;
      }
    }
  }
  std::printf("%d failed runs checked\n", failedRuns);
  EXPECT_GT(failedRuns, 0);
}

}  // namespace
}  // namespace orvane::converter
