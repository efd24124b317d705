// Every text the tool shows its user.
#ifndef ORVANE_CONVERTER_MESSAGES_H_
#define ORVANE_CONVERTER_MESSAGES_H_

#include <cstdint>
#include <string>

#include "converter/outcome.h"

namespace orvane::converter {

// The name shown in the usage text when the process was started without one.
inline constexpr char kDefaultProgramName[] = "orvane-upgrade";

inline constexpr char kGroupMark[] = "\nM ";
inline constexpr char kItemMark[] = "A ";
inline constexpr char kEndOfGroups[] = "\n";
inline constexpr char kNotA099DataFile[] = "File is not an Orvane 0.99 datafile.";
inline constexpr char kDone[] = "Done...\n";

// `name` as typed, but with every control byte written as an escape (\n, \t, \x1b, ...), so
// that a name can neither break a message's line nor drive the terminal.
std::string PrintableName(const std::string& name);

// The three usage lines, with `programName` as the user typed it.
std::string UsageText(const std::string& programName);

// One line, ending in a line end, that names what failed, the file and why: `reason`, or the
// host's error number where `reason` is kNone.
std::string FailureLine(Action action, Reason reason, const std::string& path, int error);

// Tells of a file that the run should have removed and could not.
std::string LeftoverLine(const Leftover& leftover);

// Tells where a file is kept that the run could not know the fate of (the backup, the
// converted file) after its file system stopped answering.
std::string KeptLine(const Leftover& kept);

// Tells of the bytes at the end of the input that were not converted.
std::string DroppedBytesWarning(std::uint64_t droppedBytes);

// Tells of an extended attribute (or access list) that a file made from the original lacks.
std::string LostAttributeWarning(const LostAttribute& lost);

// Tells that the backup will be gone after a restart.
std::string BackupInMemoryWarning();

// Words one warning, by its kind: a line, ending in a line end.
std::string WarningLine(const Warning& warning);

// Tells that the run refused because standard output (or error) is the data file or the
// backup, which it would otherwise write into.
std::string OutputIsTheFileLine(const std::string& fileName, bool standardError, bool backup);

// Tells that the converted file stands but its directory could not be made durable.
std::string LateFailureWarning(Action action, Reason reason, const std::string& path, int error);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_MESSAGES_H_
