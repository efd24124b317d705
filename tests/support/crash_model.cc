// The power-cut model over a real run's system calls: files durable as of their last sync, names as
// of their directory's.
#include "support/crash_model.h"

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace orvane::testing {
namespace {

// What a file holds, told by the first bytes written to it: the version word of the 1.00
// format (103, "g\0\0\0") or of the 0.99 format (102, "f\0\0\0").
enum class Content { kUnknown, kOriginal, kConverted, kCopy };

struct Inode {
  Content content = Content::kUnknown;
  std::uint64_t size = 0;
  std::uint64_t durableSize = 0;
  unsigned mode = 0;
  unsigned durableMode = 0;
  // "uid:gid" as strace shows fchown's arguments; the access list as strace shows its value,
  // empty for none.
  std::string owner;
  std::string durableOwner;
  std::string list;
  std::string durableList;
};

// The list a new file gets from its directory's default list, which the run must take away.
constexpr char kInheritedList[] = "(the list its directory gave it)";
constexpr char kListAttribute[] = "\"system.posix_acl_access\"";

// One change of names in a directory, not yet synced: a name given (`inode` >= 0) and, for
// a rename, one taken away with it, in one step.
struct NameChange {
  std::string set;
  int inode = -1;
  std::string erase;
};

using Names = std::map<std::string, int>;

// The result is the key under which a change of names waits, so it must be spelled as Resolve
// spells an opened directory, without a slash at the end: "/tmp/run/data.ov" gives "/tmp/run", and
// "/data.ov" gives "/".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Paths are compared as text in the maps, so the spellings of one name have to come out alike: in
// "/tmp/run", both "./data.ov" and "data.ov" give "/tmp/run/data.ov". An absolute path ignores
// `directory`, and ".." is left as it stands.
std::string Resolve(const std::string& directory, std::string path) {
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  // "sub/", as the directory part of a name is opened, is the directory "sub".
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "." || path.empty()) return directory;
  return path.rfind('/', 0) == 0 ? path : directory + "/" + path;
}

class Model {
 public:
  explicit Model(const CrashModelFiles& files) : files_(files) {
    // The data file is inode 0 and starts out wholly durable, both in content and in name.
    Inode original;
    original.content = Content::kOriginal;
    original.size = original.durableSize = files.originalSize;
    original.mode = original.durableMode = files.mode;
    inodes_.push_back(original);
    durable_[files.dataFile] = 0;
    names_[files.dataFile] = 0;
  }

  void Apply(const std::string& call, const std::string& args, long long result) {
    if (result < 0) return;
    if (call == "openat") return Open(args, result);
    if (call == "write" || call == "pwrite64") return Write(call, args, result);
    if (call == "ftruncate") {
      if (Inode* inode = ByDescriptor(args)) inode->size = Number(args, 1);
      return;
    }
    if (call == "fchmod") {
      if (Inode* inode = ByDescriptor(args))
        inode->mode = static_cast<unsigned>(std::stoul(Field(args, 1), nullptr, 8));
      return;
    }
    if (call == "fchown") {
      if (Inode* inode = ByDescriptor(args)) {
        const std::size_t colon = inode->owner.find(':');
        const std::string user = Field(args, 1);
        const std::string group = Field(args, 2);
        // -1 leaves that part as it is.
        inode->owner = (user == "-1" ? inode->owner.substr(0, colon) : user) + ":" +
                       (group == "-1" ? inode->owner.substr(colon + 1) : group);
      }
      return;
    }
    if (call == "fsetxattr" || call == "fremovexattr") {
      Inode* inode = ByDescriptor(args);
      if (inode != nullptr && Field(args, 1) == kListAttribute) {
        inode->list = call == "fsetxattr" ? Field(args, 2) : std::string();
        // A list sets the mode's bits for the owner, the group (its mask) and others: the
        // original's list, those of the original's mode.
        if (call == "fsetxattr" && inode->list == originalList_) {
          inode->mode = (inode->mode & 07000) | (files_.mode & 0777);
        }
      }
      return;
    }
    if (call == "fgetxattr") {
      // The data file's own list, as the run read it: what its new files must have.
      if (At(args, 0) == files_.dataFile && Field(args, 1) == kListAttribute &&
          Field(args, 2) != "NULL") {
        originalList_ = Field(args, 2);
      }
      return;
    }
    if (call == "fsync" || call == "fdatasync") return Sync(args, call == "fsync");
    if (call == "sync" || call == "syncfs") return SyncEverything();
    if (call == "close") {
      descriptors_.erase(Descriptor(args));
      directories_.erase(Descriptor(args));
      return;
    }
    if (call == "linkat" || call == "link") return Link(call, args);
    if (call == "rename" || call == "renameat" || call == "renameat2") return Rename(call, args);
    if (call == "unlink" || call == "unlinkat") {
      const std::string path = call == "unlink" ? Resolve(files_.workingDirectory, Strings(args)[0])
                                                : Resolve(At(args, 0), Strings(args)[0]);
      Change(NameChange{"", -1, path});
    }
  }

  // Every state a power cut may leave now, checked; what broke is added to `problems`.
  void CheckEveryCut(const std::string& when, std::set<std::string>* problems) const {
    std::vector<std::pair<std::string, const std::vector<NameChange>*>> dirs;
    for (const auto& [directory, changes] : pending_) {
      if (!changes.empty()) dirs.emplace_back(directory, &changes);
    }
    std::size_t total = 0;
    for (const auto& d : dirs) total += d.second->size();
    // Each change doubles the states, so 16 of them already mean 65536 checks after a single call.
    // Going over the limit is reported as a problem, so a log is not passed unchecked.
    if (total > 16) {
      problems->insert(when + ": more than 16 unsynced changes of names");
      return;
    }
    // Each bit of `mask` says whether one change reached the disk. With three changes, mask 5
    // (binary 101) applies the first and the third; mask 0 is the state of the last syncs.
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << total); ++mask) {
      Names state = durable_;
      std::size_t bit = 0;
      for (const auto& d : dirs) {
        for (const NameChange& change : *d.second) {
          // `bit` moves on for skipped changes too, and runs on from one directory to the next,
          // which keeps it below `total`.
          if ((mask >> bit++) & 1) ApplyChange(change, &state);
        }
      }
      if (std::optional<std::string> broken = Broken(state)) {
        problems->insert(when + ": " + *broken);
      }
    }
  }

  // The changes of names not yet synced, one line each.
  std::vector<std::string> Unsynced() const {
    std::vector<std::string> lines;
    for (const auto& [directory, changes] : pending_) {
      for (const NameChange& change : changes) {
        if (!change.set.empty() && !change.erase.empty()) {
          lines.push_back("renamed " + change.erase + " to " + change.set);
        } else if (!change.set.empty()) {
          lines.push_back("named " + change.set);
        } else {
          lines.push_back("removed " + change.erase);
        }
      }
    }
    return lines;
  }

 private:
  // Splits at the commas that are outside quotes and angle brackets: `5</a,b>, "x, y", 4` gives
  // `5</a,b>`, `"x, y"` and `4`. Quotes and escapes stay in the fields as strace printed them, and
  // an escaped quote doesn't end a string.
  static std::vector<std::string> Fields(const std::string& args) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    int angle = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const char c = args[i];
      if (quoted && c == '\\' && i + 1 < args.size()) {
        field += c;
        field += args[++i];
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '<') ++angle;
      if (!quoted && c == '>') --angle;
      if (!quoted && angle == 0 && c == ',') {
        fields.push_back(field);
        field.clear();
        if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
        continue;
      }
      field += c;
    }
    fields.push_back(field);
    return fields;
  }
  static std::string Field(const std::string& args, std::size_t n) {
    const std::vector<std::string> fields = Fields(args);
    return n < fields.size() ? fields[n] : std::string();
  }
  // The field must be there and start with a number, since std::stoull throws on an empty string.
  static std::uint64_t Number(const std::string& args, std::size_t n) {
    return std::stoull(Field(args, n));
  }
  // The quoted strings among the arguments, in order, with strace's quotes taken off.
  static std::vector<std::string> Strings(const std::string& args) {
    std::vector<std::string> strings;
    for (const std::string& field : Fields(args)) {
      if (field.size() >= 2 && field.front() == '"') {
        // The search is for the last quote because strace puts "..." after a string it has
        // shortened.
        std::size_t end = field.rfind('"');
        strings.push_back(field.substr(1, end - 1));
      }
    }
    return strings;
  }
  // The descriptor number of argument `n` ("5</tmp/x>" or "AT_FDCWD</tmp>").
  static int Descriptor(const std::string& args, std::size_t n = 0) {
    // AT_FDCWD gives -1, which is never a key of the descriptor maps, as only calls that succeeded
    // fill them.
    const std::string field = Field(args, n);
    return field.empty() || field[0] < '0' || field[0] > '9' ? -1 : std::stoi(field);
  }
  // The path a descriptor argument leads to, as strace shows it.
  static std::string At(const std::string& args, std::size_t n) {
    // The closing bracket must be the last character: "5</tmp/x>" has 9 characters and its bracket
    // at 1, so 9 - 1 - 2 = 6 are taken, "/tmp/x".
    const std::string field = Field(args, n);
    const std::size_t open = field.find('<');
    return open == std::string::npos ? std::string()
                                     : field.substr(open + 1, field.size() - open - 2);
  }

  // Null means a descriptor the model doesn't follow, such as standard output, and callers then do
  // nothing. The pointer is good only until Open adds an inode, which may move the vector's
  // elements.
  Inode* ByDescriptor(const std::string& args) {
    const auto found = descriptors_.find(Descriptor(args));
    return found == descriptors_.end() ? nullptr
                                       : &inodes_[static_cast<std::size_t>(found->second)];
  }

  void Open(const std::string& args, long long fd) {
    const std::string flags = Field(args, 2);
    const std::string path = Resolve(At(args, 0), Strings(args)[0]);
    const int number = static_cast<int>(fd);
    if (flags.find("O_DIRECTORY") != std::string::npos) {
      directories_[number] = path;
      return;
    }
    const auto existing = names_.find(path);
    if (existing != names_.end() && flags.find("O_EXCL") == std::string::npos) {
      descriptors_[number] = existing->second;
      return;
    }
    if (flags.find("O_CREAT") == std::string::npos) return;
    Inode created;
    const std::string mode = Field(args, 3);
    created.mode = created.durableMode =
        mode.empty() ? 0 : static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    created.owner = created.durableOwner = files_.creator;
    created.list = created.durableList = files_.listInherited ? kInheritedList : "";
    // A new file's mode is as durable as its name: until its first sync, it may be anything
    // the file system had, and the model takes the one it was made with.
    inodes_.push_back(created);
    const int inode = static_cast<int>(inodes_.size() - 1);
    descriptors_[number] = inode;
    Change(NameChange{path, inode, ""});
  }

  void Write(const std::string& call, const std::string& args, long long written) {
    Inode* inode = ByDescriptor(args);
    if (inode == nullptr || written <= 0) return;
    const std::string data = Field(args, 1);
    // The log shows a zero byte as a backslash and a 0, so the comparison is with that printed
    // text, opening quote included. Once known, the content is not judged again, and later writes
    // only affect the size.
    if (inode->content == Content::kUnknown) {
      if (data.rfind("\"g\\0\\0\\0", 0) == 0) inode->content = Content::kConverted;
      if (data.rfind("\"f\\0\\0\\0", 0) == 0) inode->content = Content::kCopy;
    }
    // A plain write is taken to go at the end of the file. A pwrite64 inside it doesn't shrink it:
    // 500 bytes at 200 in a file of 1000 leave max(1000, 700) = 1000.
    const std::uint64_t at = call == "pwrite64" ? Number(args, 3) : inode->size;
    inode->size = std::max(inode->size, at + static_cast<std::uint64_t>(written));
  }

  void Sync(const std::string& args, bool withMode) {
    const int fd = Descriptor(args);
    if (const auto dir = directories_.find(fd); dir != directories_.end()) {
      for (const NameChange& change : pending_[dir->second]) ApplyChange(change, &durable_);
      pending_[dir->second].clear();
      return;
    }
    if (Inode* inode = ByDescriptor(args)) {
      inode->durableSize = inode->size;
      if (withMode) {
        inode->durableMode = inode->mode;
        inode->durableOwner = inode->owner;
        inode->durableList = inode->list;
      }
    }
  }

  void SyncEverything() {
    for (Inode& inode : inodes_) {
      inode.durableSize = inode.size;
      inode.durableMode = inode.mode;
      inode.durableOwner = inode.owner;
      inode.durableList = inode.list;
    }
    for (auto& [directory, changes] : pending_) {
      for (const NameChange& change : changes) ApplyChange(change, &durable_);
      changes.clear();
    }
  }

  void Link(const std::string& call, const std::string& args) {
    const std::vector<std::string> strings = Strings(args);
    const std::string from = call == "link" ? files_.workingDirectory : At(args, 0);
    const std::string to = call == "link" ? files_.workingDirectory : At(args, 2);
    int inode = -1;
    // A file can be linked through its open descriptor, with no earlier name. The prefix has 14
    // characters, so "/proc/self/fd/7" leaves "7" to look up.
    if (strings[0].rfind("/proc/self/fd/", 0) == 0) {
      const auto found = descriptors_.find(std::stoi(strings[0].substr(14)));
      if (found != descriptors_.end()) inode = found->second;
    } else if (const auto found = names_.find(Resolve(from, strings[0])); found != names_.end()) {
      inode = found->second;
    }
    // The new name shares the inode, so a later sync of the file counts for both names.
    if (inode >= 0) Change(NameChange{Resolve(to, strings[1]), inode, ""});
  }

  void Rename(const std::string& call, const std::string& args) {
    const std::vector<std::string> strings = Strings(args);
    const std::string from = call == "rename" ? files_.workingDirectory : At(args, 0);
    const std::string to = call == "rename" ? files_.workingDirectory : At(args, 2);
    const std::string source = Resolve(from, strings[0]);
    const auto found = names_.find(source);
    if (found == names_.end()) return;
    // A rename within one directory reaches the disk whole or not at all.
    Change(NameChange{Resolve(to, strings[1]), found->second, source});
  }

  void Change(const NameChange& change) {
    const std::string directory = DirectoryOf(change.set.empty() ? change.erase : change.set);
    // The host's lock files hold nothing and live in memory: a power cut takes them all, as
    // it takes the locks themselves, and leaves nothing a run depends on.
    if (directory == "/run/lock") return;
    ApplyChange(change, &names_);
    pending_[directory].push_back(change);
  }

  static void ApplyChange(const NameChange& change, Names* names) {
    // Erasing comes first so that a rename of a name to itself keeps it. Erasing a name that isn't
    // there does nothing, which matters when a cut lost the change that gave it.
    if (!change.erase.empty()) names->erase(change.erase);
    if (!change.set.empty()) (*names)[change.set] = change.inode;
  }

  std::optional<std::string> Broken(const Names& state) const {
    const auto data = state.find(files_.dataFile);
    const auto backup = state.find(files_.backup);
    const auto describe = [&](const Inode& i) {
      static const char* kinds[] = {"a file of unknown content", "the original",
                                    "the converted file", "the backup copy"};
      return std::string(kinds[static_cast<int>(i.content)]) + " with " +
             std::to_string(i.durableSize) + " durable bytes, mode " +
             std::to_string(i.durableMode);
    };
    // What a new file must have durably besides its bytes: the original's attributes.
    const auto attributesKept = [&](const Inode& i) -> std::optional<std::string> {
      if (i.durableMode != files_.mode) return std::nullopt;
      if (!files_.owner.empty() && i.durableOwner != files_.owner) {
        return "owner " + i.durableOwner + " where the original's is " + files_.owner;
      }
      if (i.durableList != originalList_) {
        return "access list " + (i.durableList.empty() ? "none" : i.durableList) +
               " where the original's is " + (originalList_.empty() ? "none" : originalList_);
      }
      return std::string();
    };
    if (data == state.end()) return "the data file's name is empty";
    const Inode& d = inodes_[static_cast<std::size_t>(data->second)];
    const bool original = d.content == Content::kOriginal;
    const bool converted = d.content == Content::kConverted &&
                           d.durableSize == files_.convertedSize && d.durableMode == files_.mode;
    if (!original && !converted) return "the data file's name holds " + describe(d);
    if (converted) {
      const std::optional<std::string> kept = attributesKept(d);
      if (kept && !kept->empty()) return "the data file's name holds " + describe(d) + ", " + *kept;
    }
    if (backup != state.end()) {
      const Inode& b = inodes_[static_cast<std::size_t>(backup->second)];
      const bool copy = b.content == Content::kCopy && b.durableSize == files_.originalSize;
      const bool whole = b.content == Content::kOriginal || copy;
      if (!whole) return "the backup's name holds " + describe(b);
      if (copy) {
        const std::optional<std::string> kept = attributesKept(b);
        if (!kept) return "the backup's name holds " + describe(b);
        if (!kept->empty()) return "the backup's name holds " + describe(b) + ", " + *kept;
      }
    } else if (converted) {
      return "the data file is converted and there is no backup";
    }
    return std::nullopt;
  }

  const CrashModelFiles& files_;
  std::vector<Inode> inodes_;
  Names names_;
  Names durable_;
  std::map<std::string, std::vector<NameChange>> pending_;
  std::map<int, int> descriptors_;
  std::map<int, std::string> directories_;
  std::string originalList_;
};

// Replays the calls of `log` on `model`, calling `after` with a description of each call once
// it is applied.
template <typename After>
void Replay(const std::string& log, Model& model, After after) {
  std::istringstream lines(log);
  // The match for the arguments runs to the last parenthesis that is followed by "=" and a number.
  // Lines that don't have this form, such as notes on signals, are skipped but still counted, so
  // the reported number is the line's place in the log.
  const std::regex call(R"re(^(\w+)\((.*)\)\s+=\s+(-?\d+))re");
  // With `strace -f`, each line starts with the thread's id, and a call that another thread's
  // line cut in two comes as "<unfinished ...>" and then "<... name resumed>".
  const std::regex thread(R"re(^(\d+) +(.*)$)re");
  const std::regex resumed(R"re(^<\.\.\. \w+ resumed>(.*)$)re");
  std::map<std::string, std::string> unfinished;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    std::smatch t;
    if (std::regex_match(line, t, thread)) {
      // The id is copied out first, because the match points into `line`, which is overwritten
      // next.
      const std::string id = t[1];
      line = t[2];
      constexpr char kUnfinished[] = " <unfinished ...>";
      if (line.size() > sizeof kUnfinished - 1 &&
          line.compare(line.size() - (sizeof kUnfinished - 1), std::string::npos, kUnfinished) ==
              0) {
        unfinished[id] = line.substr(0, line.size() - (sizeof kUnfinished - 1));
        continue;
      }
      std::smatch r;
      if (std::regex_match(line, r, resumed)) {
        // "fsync(5</a>" and ") = 0" join to a whole call, which is applied where it returned, not
        // where it began.
        line = unfinished[id] + r[1].str();
        unfinished.erase(id);
      }
    }
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    // strace marks a result it made up with "(INJECTED)" and the real call did not take place, so
    // even a made-up success must count as a failure.
    const long long result = line.find("(INJECTED)") != std::string::npos ? -1 : std::stoll(m[3]);
    model.Apply(m[1], m[2], result);
    after("after line " + std::to_string(number) + " (" + m[1].str() + ")");
  }
}

}  // namespace

std::vector<std::string> CrashModelTraceOptions() {
  return {"-qq", "-y", "-e",
          "trace=openat,write,pwrite64,ftruncate,fchmod,fchown,fsetxattr,fremovexattr,fgetxattr,"
          "fsync,fdatasync,sync,syncfs,close,link,linkat,rename,renameat,renameat2,unlink,"
          "unlinkat"};
}

std::vector<std::string> CheckEveryPowerCut(const std::string& log, const CrashModelFiles& files) {
  Model model(files);
  // Many cuts after one call can break the same promise in the same way; the set keeps one line
  // for them and returns the lines sorted as text.
  std::set<std::string> problems;
  model.CheckEveryCut("before the run", &problems);
  Replay(log, model, [&](const std::string& when) { model.CheckEveryCut(when, &problems); });
  return std::vector<std::string>(problems.begin(), problems.end());
}

std::vector<std::string> NamesNotDurableAtTheEnd(const std::string& log,
                                                 const CrashModelFiles& files) {
  Model model(files);
  // Nothing is checked on the way, as only the changes still pending after the last call matter.
  Replay(log, model, [](const std::string&) {});
  return model.Unsynced();
}

}  // namespace orvane::testing
