// Replays the system calls of a real run (strace's log) on a model of what a power cut keeps, and
// checks every state it may leave.
#ifndef ORVANE_TESTS_SUPPORT_CRASH_MODEL_H_
#define ORVANE_TESTS_SUPPORT_CRASH_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::testing {

// The strace options that log what the model needs: every call that creates, writes, syncs,
// names or removes a file, with descriptors shown as the paths they lead to.
std::vector<std::string> CrashModelTraceOptions();

// What the run works on: absolute paths, and the sizes and mode of the files it promises.
struct CrashModelFiles {
  std::string dataFile;  // The data file, absolute.
  std::string backup;    // `$$backup.ov` in the working directory, absolute.
  std::string workingDirectory;
  std::uint64_t originalSize = 0;
  std::uint64_t convertedSize = 0;
  unsigned mode = 0644;  // The data file's permission bits.
  // The data file's owner and group ("uid:gid"), which its converted file and a backup copy
  // must have durably; empty: not checked. `creator` is what a new file gets when it is made.
  std::string owner;
  std::string creator;
  // New files get an access list from their directory's default list when they are made.
  bool listInherited = false;
};

// The model keeps a file's content, mode, owner and access list only as of its last sync
// (fsync: fdatasync keeps no attributes), and a change of names in a directory only once that
// directory is synced; until then each such change may or may not have reached the disk, in
// any combination. After every call of `log` (and before the first), every state a power cut
// may leave must keep the promises: the data file's name holds the whole original or the whole
// converted file, and the backup's name, if any, the whole original; each new file with the
// original's mode, owner and list (the list the run read from the data file, or none). Returns
// what broke them, one line each.
std::vector<std::string> CheckEveryPowerCut(const std::string& log, const CrashModelFiles& files);

// The changes of names that `log` leaves unsynced at its end, one line each ("named ...",
// "removed ...", "renamed ... to ..."): what a power cut right after the run could still
// undo. A run that converted, or that failed and took back what it made, leaves none, so that
// what it reported is what stays.
std::vector<std::string> NamesNotDurableAtTheEnd(const std::string& log,
                                                 const CrashModelFiles& files);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_CRASH_MODEL_H_
