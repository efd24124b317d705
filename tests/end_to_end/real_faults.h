// What the RealFaults tests of the real executable share: their data files, the promises checked
// on what a run left, and runs of the tool under strace.
#ifndef ORVANE_TESTS_END_TO_END_REAL_FAULTS_H_
#define ORVANE_TESTS_END_TO_END_REAL_FAULTS_H_

#include <set>
#include <string>
#include <vector>

#include "support/crash_model.h"
#include "support/plain_files.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/strace_log.h"

namespace orvane::testing {

// A little over 2 MiB converted, so that the output takes several buffer writes.
const std::string& Original();
const std::string& Converted();

// Over 16 MiB, the size from which the converted file is written past the cache in chunks
// (of 8 MiB as shipped): some 23 MB once converted, so two chunks and a tail.
const std::string& LargeOriginal();
const std::string& LargeConverted();

// The end of what a run printed, for a failure's message.
std::string Tail(const std::string& output);

// The names in `scratch` other than the data file, the backup and converted-file leftovers.
std::set<std::string> Strays(const ScratchDirectory& scratch, int* leftovers);

// The promises, checked on the files a run left, however it ended: the data file's name
// holds the original or the converted file, the backup nothing or the original (and the
// original whenever the data file is converted), and nothing else is there but, when allowed,
// temporary files of the tool. Tells whether the data file is converted.
bool ExpectPromisesHold(const ScratchDirectory& scratch, bool leftoversAllowed,
                        const std::string& original = Original(),
                        const std::string& converted = Converted());

// Runs the tool under strace, which does to the Nth call of `syscall` what `action` says
// (such as "error=EIO" or "signal=SIGKILL"). `*injected` tells whether that call came, and
// `*where` where it fell, read from strace's log of it, of every open and every rename.
ToolRun RunWithInjection(const ScratchDirectory& scratch, const std::string& logDirectory,
                         const std::string& syscall, const std::string& action, int n,
                         bool* injected, InjectedCall* where = nullptr,
                         std::string* fullLog = nullptr);

// The files of a run on Original() in `scratch`, for the power-cut model.
CrashModelFiles PowerCutFiles(const ScratchDirectory& scratch,
                              const std::string& dataFile = "data.ov",
                              const std::string& original = Original(),
                              const std::string& converted = Converted());

// Runs the tool on the large file "data.ov" in `scratch` under `strace -f` with `extra` options;
// the log of the calls named in `trace` is returned in `*log`.
ToolRun RunLargeTraced(const ScratchDirectory& scratch, const std::string& trace,
                       const std::vector<std::string>& extra, std::string* log);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_END_TO_END_REAL_FAULTS_H_
