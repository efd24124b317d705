// A model of one host's file systems as several processes see them through their views: mounts,
// bind mounts, FUSE exFAT/FAT spellings, enter-only directories, locks per view and one lock
// table shared by the whole host.
#ifndef ORVANE_TESTS_SUPPORT_VIEW_FILE_SYSTEM_H_
#define ORVANE_TESTS_SUPPORT_VIEW_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace orvane::testing {

// The world every process shares. It models only what a conversion run uses; each answer
// follows what the real file systems were seen to give (view_file_system_test.cc).
class ViewWorld {
 public:
  // What a file system is like, as its views show it.
  struct Kind {
    // FUSE exFAT or FAT: names fold their case, every spelled path answers with an inode
    // number of its own, there are no hard links and no rename that refuses to replace, and
    // every file shows 0777.
    bool fuseFolding = false;
    // false: flock fails with ENOLCK there.
    bool locksWork = true;
  };
  // How the host-wide lock table answers.
  enum class HostWide { kWorks, kUnsupported, kNoLocks };

  ViewWorld();

  // Mounts a new, empty file system of `kind` at the absolute directory `at` (which must
  // exist; "/" is the host's own disk, there from the start).
  void Mount(const std::string& at, Kind kind);
  // Makes the directory `path` (absolute) show what `source` shows, as a bind mount does.
  void BindMount(const std::string& source, const std::string& at);
  // Makes a directory. `readable` false: it may be entered but not read (mode 0733 of
  // another user), so it cannot be opened.
  void MakeDirectory(const std::string& path, bool readable = true);
  // Puts a file, as if it had always been there.
  void Put(const std::string& path, const std::string& content, std::uint32_t permissions = 0644);
  void SetHostWide(HostWide answer) { hostWide_ = answer; }

  // What another program does, in one step: writes `content` into the file `path` leads to,
  // in place; saves it as a new file put over the name; claims `path` with O_EXCL.
  bool WriteInPlace(const std::string& path, const std::string& content);
  bool SaveOver(const std::string& path, const std::string& content);
  bool CreateExclusive(const std::string& path, const std::string& content);

  // The content `path` leads to, if it leads to a regular file.
  bool Read(const std::string& path, std::string* content) const;
  // Every regular file by one absolute path under which it can be reached (the first mount
  // that shows it), with its content; bind mounts add no second entry.
  std::map<std::string, std::string> Files() const;
  // The absolute, normalized form of `path` read from `cwd`, with ".." applied by name.
  static std::string Join(const std::string& cwd, const std::string& path);
  // True when both absolute paths lead to one directory or file.
  bool SameNode(const std::string& a, const std::string& b) const;
  // How many files are open, by any process, and by one.
  std::size_t OpenFiles() const { return open_.size(); }
  std::size_t OpenFilesOf(int process) const;
  // The process that put the name `path` there: -1 the world, -2 another program, -3 no such
  // name.
  int MadeBy(const std::string& path) const;

  // Called before every call of every process's view, with the process, the call and the
  // absolute path it names (empty for a call on an open file).
  void OnEveryCall(std::function<void(int, const char*, const std::string&)> hook) {
    hook_ = std::move(hook);
  }

  // The view of the world that process `process`, working in `cwd`, has: the interface the
  // run is given. Every file it leaves open is closed when it goes, as at a process's exit.
  std::unique_ptr<platform::FileSystem> Process(int process, const std::string& cwd);

  // What a process did to names: the absolute paths it made, and whether it removed or put
  // something over a name it did not make.
  struct Traces {
    std::set<std::string> made;
    std::vector<std::string> removedOthers;
  };
  const Traces& TracesOf(int process) { return traces_[process]; }

 private:
  friend class ProcessView;
  struct Body;
  struct Node {
    bool directory = false;
    bool readable = true;
    std::uint64_t id = 0;
    Body* body = nullptr;
    // Directory: the entries by folded name, each with its spelling as made and the process
    // that put the name there.
    struct Entry {
      std::string first;  // The spelling.
      std::shared_ptr<Node> second;
      int madeBy = -1;
    };
    std::map<std::string, Entry> entries;
    // File.
    std::string content;
    std::uint32_t permissions = 0600;
    platform::FileTime modified;
    platform::FileTime changed;
    int links = 0;
    int madeBy = -1;  // The process that made it; -1: the world; -2: another program.
  };
  struct Body {
    Kind kind;
    std::uint64_t device = 0;
    std::shared_ptr<Node> root;
  };
  // One step of a resolved path: the node, and the name it was reached by from its file
  // system's root, as spelled.
  struct Place {
    std::shared_ptr<Node> node;
    std::string spelled;
  };
  struct Walk {
    int error = 0;
    // From "/" to the node named; with ENOENT at the last step only (`parentFound`), to the
    // directory that name would lie in.
    std::vector<Place> places;
    bool parentFound = false;
    std::string lastName;
    const Place& last() const { return places.back(); }
  };
  struct Open {
    int process = 0;
    Place place;
    std::uint64_t position = 0;
    std::uint64_t lockDevice = 0;
    std::uint64_t lockInode = 0;
    bool locked = false;
    std::string hostWideKey;
  };

  Walk Resolve(const std::string& absolute) const;
  std::string Fold(const Body& body, const std::string& name) const;
  std::uint64_t InodeOf(const Place& place);
  // FUSE's node table, kept by name as libfuse keeps it: a file made under a spelled path gets
  // a new number there, a move takes its number along, and a removal forgets it.
  void FreshNumber(const Body& body, const std::string& spelled);
  void MoveNumber(const Body& body, const std::string& from, const std::string& to);
  platform::FileInfo Describe(const Place& place);
  platform::FileTime Tick() { return platform::FileTime{++clock_, 0}; }
  std::shared_ptr<Node> NewNode(Body* body, bool directory);
  std::intptr_t NewHandle(Open open);
  void Enter(int process, const char* call, const std::string& path = std::string()) {
    if (hook_) hook_(process, call, path);
  }
  void CloseAllOf(int process);

  std::vector<std::unique_ptr<Body>> bodies_;
  std::map<std::string, Place> mounts_;  // Absolute mount point: what shows there.
  std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> spelledInodes_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::intptr_t> flocks_;
  std::map<std::string, std::intptr_t> hostWideLocks_;
  std::map<std::intptr_t, Open> open_;
  std::map<int, Traces> traces_;
  HostWide hostWide_ = HostWide::kWorks;
  std::intptr_t nextHandle_ = 3;
  std::uint64_t nextId_ = 2;
  std::uint64_t nextSpelledInode_ = 1000000;
  std::int64_t clock_ = 1000;
  int temporaries_ = 0;
  std::function<void(int, const char*, const std::string&)> hook_;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_VIEW_FILE_SYSTEM_H_
