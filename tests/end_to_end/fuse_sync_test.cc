// On a FUSE file system every sync of a file or a directory is followed by the host's sync(), which
// alone reaches the disk under the FUSE server's image; elsewhere the host's sync() is never
// called.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/host_mounts.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using testing::Sample;
using testing::ToolOptions;

// One call of strace's log that makes something durable.
struct SyncCall {
  enum class Kind {
    kFile,        // fsync or fdatasync of a file.
    kDirectory,   // fsync of one of the directories named.
    kFileSystem,  // syncfs of the file system a descriptor lies on.
    kHost,        // sync() of every file system of the host.
  };
  Kind kind;
  std::string path;  // What the descriptor leads to; empty for sync().
  bool succeeded;    // False when the call failed, or its end is not in the log.
};

// The syncs in strace's log (run with -f and -y), in the order they began. A descriptor whose
// path is one of `directories` is a directory. A call that another thread's line cut in two
// ("<unfinished ...>", then "<... fsync resumed>") counts where it began.
std::vector<SyncCall> SyncCalls(const std::string& log, const std::set<std::string>& directories) {
  std::vector<SyncCall> calls;
  // The unfinished call of each process, by process id.
  std::map<std::string, std::size_t> unfinished;
  const std::regex started(R"re(^(\d+) +(fsync|fdatasync|syncfs)\(\d+<([^>]*)>\)? *(.*)$)re");
  const std::regex host(R"re(^(\d+) +sync\(\)? *(.*)$)re");
  const std::regex resumed(
      R"re(^(\d+) +<\.\.\. (?:fsync|fdatasync|syncfs|sync) resumed>\) *= (-?\d+))re");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    std::string rest;
    std::string pid;
    SyncCall call{SyncCall::Kind::kHost, "", false};
    if (std::regex_search(line, m, started)) {
      pid = m[1];
      const std::string name = m[2];
      call.path = m[3];
      call.kind = name == "syncfs"                    ? SyncCall::Kind::kFileSystem
                  : directories.count(call.path) != 0 ? SyncCall::Kind::kDirectory
                                                      : SyncCall::Kind::kFile;
      rest = m[4];
    } else if (std::regex_search(line, m, host)) {
      pid = m[1];
      rest = m[2];
    } else if (std::regex_search(line, m, resumed)) {
      const auto it = unfinished.find(m[1]);
      if (it != unfinished.end()) {
        calls[it->second].succeeded = m[2] == "0";
        unfinished.erase(it);
      }
      continue;
    } else {
      continue;
    }
    if (rest.find("<unfinished ...>") != std::string::npos) {
      unfinished[pid] = calls.size();
    } else {
      call.succeeded = std::regex_search(rest, std::regex(R"re(^= 0(\s|$))re"));
    }
    calls.push_back(call);
  }
  return calls;
}

const char* KindName(SyncCall::Kind kind) {
  switch (kind) {
    case SyncCall::Kind::kFile:
      return "file";
    case SyncCall::Kind::kDirectory:
      return "directory";
    case SyncCall::Kind::kFileSystem:
      return "file system";
    case SyncCall::Kind::kHost:
      return "host";
  }
  return "?";
}

std::string Describe(const std::vector<SyncCall>& calls) {
  std::string text;
  for (const SyncCall& call : calls) {
    text += std::string(KindName(call.kind)) + " " + call.path +
            (call.succeeded ? "" : " (failed)") + "\n";
  }
  return text;
}

TEST(FuseSync, TheSyncsOfAnStraceLogAreToldApartByWhatTheyMakeDurable) {
  // Lines as strace 6 writes them for the tool on exFAT through FUSE, with a worker's line in
  // between, and calls that failed.
  const std::string log =
      "4760  flistxattr(4</mnt/x/data.ov>, NULL, 0) = -1 EOPNOTSUPP (Operation not supported)\n"
      "4760  fsync(5</mnt/x/orvane-upgrade-7naAmP.tmp>) = 0\n"
      "4760  sync()                            = 0\n"
      "4760  fsync(5</mnt/x/orvane-upgrade-M9RF7d.tmp> <unfinished ...>\n"
      "4761  pwrite64(5</mnt/x/orvane-upgrade-M9RF7d.tmp>, \"\"..., 4194304, 0) = 4194304\n"
      "4760  <... fsync resumed>)              = 0\n"
      "4760  sync( <unfinished ...>\n"
      "4761  +++ exited with 0 +++\n"
      "4760  <... sync resumed>)               = 0\n"
      "4760  rename(\"orvane-upgrade-M9RF7d.tmp\", \"$$backup.ov\") = 0\n"
      "4760  fsync(3</mnt/x>)                  = 0\n"
      "4760  sync()                            = 0\n"
      "4760  fsync(3</mnt/x>)                  = -1 EINVAL (Invalid argument)\n"
      "4760  syncfs(6</mnt/x>)                 = 0\n"
      "4760  fdatasync(5</mnt/x/data.ov>)      = -1 EIO (Input/output error) (INJECTED)\n";
  const std::vector<SyncCall> calls = SyncCalls(log, {"/mnt/x"});
  using Kind = SyncCall::Kind;
  const struct {
    Kind kind;
    const char* path;
    bool succeeded;
  } expected[] = {
      {Kind::kFile, "/mnt/x/orvane-upgrade-7naAmP.tmp", true},
      {Kind::kHost, "", true},
      {Kind::kFile, "/mnt/x/orvane-upgrade-M9RF7d.tmp", true},
      {Kind::kHost, "", true},
      {Kind::kDirectory, "/mnt/x", true},
      {Kind::kHost, "", true},
      {Kind::kDirectory, "/mnt/x", false},
      {Kind::kFileSystem, "/mnt/x", true},
      {Kind::kFile, "/mnt/x/data.ov", false},
  };
  ASSERT_EQ(calls.size(), std::size(expected)) << Describe(calls);
  int counts[4] = {};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].kind, expected[i].kind);
    EXPECT_EQ(calls[i].path, expected[i].path);
    EXPECT_EQ(calls[i].succeeded, expected[i].succeeded);
    ++counts[static_cast<int>(calls[i].kind)];
  }
  std::printf("%d file, %d directory, %d file-system and %d host syncs told apart\n", counts[0],
              counts[1], counts[2], counts[3]);
}

// Converts a copy of the sample in `directory` under strace, with `extra` strace options; its
// syncs are returned.
std::vector<SyncCall> ConvertTraced(const std::string& directory,
                                    const std::vector<std::string>& extra = {}) {
  std::ofstream(directory + "/data.ov", std::ios::binary) << Sample();
  ToolOptions options;
  options.workingDirectory = directory;
  std::vector<std::string> straceOptions = {"-e", "trace=fsync,fdatasync,syncfs,sync"};
  straceOptions.insert(straceOptions.end(), extra.begin(), extra.end());
  const testing::TracedRun traced = testing::RunTraced({"data.ov"}, options, straceOptions);
  EXPECT_EQ(traced.run.exitStatus, kExitConverted) << traced.run.output;
  std::ifstream converted(directory + "/data.ov", std::ios::binary);
  std::ifstream backup(directory + "/$$backup.ov", std::ios::binary);
  std::stringstream convertedBytes;
  std::stringstream backupBytes;
  convertedBytes << converted.rdbuf();
  backupBytes << backup.rdbuf();
  EXPECT_TRUE(convertedBytes.str() == testing::ConvertReference(Sample()).output);
  EXPECT_TRUE(backupBytes.str() == Sample());
  return SyncCalls(traced.log, {directory});
}

TEST(FuseSync, OnFuseEverySyncOfAFileOrADirectoryIsFollowedByTheHostsSync) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // fusefat answers a sync without writing its image; exfat-fuse is FUSE too. Without hard
  // links the backup is a copy: the converted file, the copy and the directory, twice, are
  // synced, and after each of them the host's sync() writes the image's disk.
  // Also where the file system's kind cannot be read (fstatfs fails): it may be FUSE.
  for (const bool kindUnknown : {false, true}) {
    for (const char* kind : {"exfat", "fat32"}) {
      SCOPED_TRACE(std::string(kind) + (kindUnknown ? ", fstatfs failing" : ""));
      testing::ScratchDirectory scratch;
      testing::MountedImage image(kind, scratch);
      if (!testing::MountedForTest(image)) continue;
      const std::vector<std::string> extra =
          // strace fails only calls that it traces, and a second list of them replaces the first.
          kindUnknown ? std::vector<std::string>{"-e", "trace=fsync,fdatasync,syncfs,sync,fstatfs",
                                                 "-e", "inject=fstatfs:error=EIO"}
                      : std::vector<std::string>{};
      const std::vector<SyncCall> calls = ConvertTraced(image.path(), extra);
      int files = 0;
      int directories = 0;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const SyncCall& call = calls[i];
        if (call.kind == SyncCall::Kind::kFile) ++files;
        if (call.kind == SyncCall::Kind::kDirectory) ++directories;
        if (call.kind == SyncCall::Kind::kFile || call.kind == SyncCall::Kind::kDirectory) {
          EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1].kind == SyncCall::Kind::kHost)
              << "no sync() after the " << KindName(call.kind) << " sync #" << i << "\n"
              << Describe(calls);
        }
      }
      EXPECT_EQ(files, 2) << Describe(calls);
      EXPECT_GE(directories, 2) << Describe(calls);
    }
  }
}

TEST(FuseSync, OnADiskTheHostsSyncIsNeverCalled) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // The host's sync() writes every file system of the machine: where a file system's own
  // syncs reach its disk, that would only cost other programs' time.
  testing::ScratchDirectory scratch;
  const std::vector<SyncCall> calls = ConvertTraced(scratch.path());
  int files = 0;
  for (const SyncCall& call : calls) {
    EXPECT_NE(call.kind, SyncCall::Kind::kHost) << Describe(calls);
    if (call.kind == SyncCall::Kind::kFile) ++files;
  }
  EXPECT_GE(files, 1) << Describe(calls);
}

}  // namespace
}  // namespace orvane::converter
