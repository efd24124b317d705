// The model of views: path resolution through mounts, per-spelling identities, locks per view and
// the host-wide lock table, and each process's interface onto them.
#include "support/view_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/names.h"

namespace orvane::testing {

using platform::FileHandle;
using platform::FileInfo;
using platform::SysResult;

namespace {

// Splits on '/' and drops empty parts, so "//a/b/" gives {"a", "b"} and "/" gives nothing. "." and
// ".." come through as ordinary parts; Join and Resolve each deal with them.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : path) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last part has no slash after it to push it, so it is added here.
  if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

// The root mount has to exist before any other call, because Resolve and Files both start from
// mounts_.at("/"). Its spelled path is empty, so that a child becomes "/name" and not "//name".
ViewWorld::ViewWorld() {
  auto body = std::make_unique<Body>();
  body->device = 0x801;
  body->root = NewNode(body.get(), true);
  mounts_["/"] = Place{body->root, ""};
  // Nodes hold a plain pointer to their Body. Moving the unique_ptr into bodies_ leaves the Body
  // at its address, so the pointer the root node took above stays good.
  bodies_.push_back(std::move(body));
}

// Makes a node that no directory names yet. The caller enters it in a parent's entries and sets
// links to 1 in the same step; a mount's root node gets neither.
std::shared_ptr<ViewWorld::Node> ViewWorld::NewNode(Body* body, bool directory) {
  auto node = std::make_shared<Node>();
  node->directory = directory;
  node->id = nextId_++;
  node->body = body;
  node->permissions = directory ? 0755 : 0600;
  node->modified = node->changed = Tick();
  return node;
}

// Makes an absolute path by text alone, without looking at the tree: cwd "/a/b" with "../c" gives
// "/a/c", and ".." at the top stays at the top. An empty path gives the cwd itself. Mounts are
// stored under paths in this form, so Resolve finds them only when it is asked in the same form.
std::string ViewWorld::Join(const std::string& cwd, const std::string& path) {
  std::vector<std::string> parts;
  for (const std::string& part :
       Components(path.empty() || path[0] != '/' ? cwd + "/" + path : path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string joined;
  for (const std::string& part : parts) joined += "/" + part;
  return joined.empty() ? "/" : joined;
}

// Entries are keyed by the folded name, so on a folding body "Data.ov" and "data.ov" reach one
// entry, while the entry itself keeps the spelling it was made with. Only ASCII letters are
// folded. Every lookup, insertion and erasure in entries must go through here, or it misses the
// entry.
std::string ViewWorld::Fold(const Body& body, const std::string& name) const {
  if (!body.kind.fuseFolding) return name;
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Collects one place per level, root first. On success the last place is the target and the one
// before it the parent. If only the final name is missing, the error is ENOENT, parentFound is
// true, the last place is the parent and lastName is the missing name: "/a/x" without x ends at
// "/a". If an earlier name is missing, or a file stands where a directory is needed, places is
// emptied, so callers must look at error and parentFound before they use last().
ViewWorld::Walk ViewWorld::Resolve(const std::string& absolute) const {
  Walk walk;
  std::vector<std::string> names;
  walk.places.push_back(mounts_.at("/"));
  const std::vector<std::string> parts = Components(absolute);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    if (part == "..") {
      // The kernel's walk up: from a mount's root to the directory it is mounted on.
      if (walk.places.size() > 1) {
        walk.places.pop_back();
        names.pop_back();
      }
      continue;
    }
    const Place& here = walk.places.back();
    if (!here.node->directory) {
      walk.error = ENOTDIR;
      walk.places.clear();
      return walk;
    }
    // The name is folded by the rule of the body it is looked up in, so one path can cross from a
    // case-sensitive mount into a folding one. The entry is needed even for a mount point: a mount
    // on a directory that was never made is not reached.
    const auto entry = here.node->entries.find(Fold(*here.node->body, part));
    if (entry == here.node->entries.end()) {
      walk.error = ENOENT;
      walk.parentFound = i + 1 == parts.size();
      walk.lastName = part;
      if (!walk.parentFound) walk.places.clear();
      return walk;
    }
    names.push_back(part);
    std::string sofar;
    for (const std::string& name : names) sofar += "/" + name;
    const auto mount = mounts_.find(sofar);
    if (mount != mounts_.end()) {
      // The mounted place takes over from the directory underneath, and brings its own spelled
      // path. After Mount that is empty, so "/m/Data" is spelled "/Data"; after BindMount it is
      // the source's, so a file gets the same spelling through either way in.
      walk.places.push_back(mount->second);
    } else {
      walk.places.push_back(Place{entry->second.second, here.spelled + "/" + part});
    }
  }
  return walk;
}

// The device number comes from the count of bodies before this one is added: the root body is
// already there, so the first mount gets 0x2a01 and the next 0x2a02. Locks and per-spelling inodes
// are keyed by device, so two bodies must not share one.
void ViewWorld::Mount(const std::string& at, Kind kind) {
  auto body = std::make_unique<Body>();
  body->kind = kind;
  body->device = 0x2a00 + bodies_.size();
  body->root = NewNode(body.get(), true);
  body->root->permissions = kind.fuseFolding ? 0777 : 0755;
  mounts_[Join("/", at)] = Place{body->root, ""};
  bodies_.push_back(std::move(body));
}

// Copies the source's place, so both paths lead to the same node, body and device. The source must
// exist when this is called.
void ViewWorld::BindMount(const std::string& source, const std::string& at) {
  const Walk walk = Resolve(Join("/", source));
  mounts_[Join("/", at)] = walk.last();
}

// For a directory that exists, only its readability changes and its entries stay. Otherwise the
// parent must exist, since a single level is made. The -1 marks an entry that no process made.
void ViewWorld::MakeDirectory(const std::string& path, bool readable) {
  const std::string absolute = Join("/", path);
  Walk walk = Resolve(absolute);
  if (walk.error == 0) {
    walk.last().node->readable = readable;
    return;
  }
  const Place& parent = walk.last();
  auto node = NewNode(parent.node->body, true);
  node->readable = readable;
  node->links = 1;
  parent.node->entries[Fold(*parent.node->body, walk.lastName)] = {walk.lastName, node, -1};
}

// The old node of a replaced name is left as it was, so a handle opened earlier still reads the
// old content. On a folding body the path also keeps the inode number it already had, unlike after
// SaveOver.
void ViewWorld::Put(const std::string& path, const std::string& content,
                    std::uint32_t permissions) {
  const Walk walk = Resolve(Join("/", path));
  // A name that is there already gets a new file, as if it had always held this one.
  const bool there = walk.error == 0;
  const Place& parent = there ? walk.places[walk.places.size() - 2] : walk.last();
  // Resolve fills lastName only when the final name is missing, so for an existing name it is
  // taken from the path.
  const std::string name = there ? platform::LastNamePartOf(Join("/", path)) : walk.lastName;
  auto node = NewNode(parent.node->body, false);
  node->content = content;
  node->permissions = permissions;
  node->links = 1;
  parent.node->entries[Fold(*parent.node->body, name)] = {name, node, -1};
}

// Changes the content of the same node: inode and links stay, open handles see the new bytes, and
// only the size and times can give the change away. A missing path or a directory gives false.
bool ViewWorld::WriteInPlace(const std::string& path, const std::string& content) {
  const Walk walk = Resolve(Join("/", path));
  if (walk.error != 0 || walk.last().node->directory) return false;
  Node& node = *walk.last().node;
  node.content = content;
  node.modified = node.changed = Tick();
  return true;
}

// Puts a new node under an existing name, the way an editor saves by renaming a new file over the
// old one. The inode changes, the permissions are carried over, and handles on the old node keep
// reading the old content.
bool ViewWorld::SaveOver(const std::string& path, const std::string& content) {
  const Walk walk = Resolve(Join("/", path));
  if (walk.error != 0 || walk.last().node->directory) return false;
  const Place& parent = walk.places[walk.places.size() - 2];
  auto node = NewNode(parent.node->body, false);
  node->content = content;
  node->permissions = walk.last().node->permissions;
  node->links = 1;
  node->madeBy = -2;
  auto& entry = parent.node->entries[Fold(
      *parent.node->body, walk.lastName.empty() ? platform::LastNamePartOf(path) : walk.lastName)];
  // The old node loses its link before the entry lets go of it, so a handle still open on it
  // reports one link fewer and a new change time.
  entry.second->links--;
  entry.second->changed = Tick();
  entry.second = node;
  entry.madeBy = -2;
  // On a folding body the inode belongs to the path and not to the node, so without a fresh number
  // the new file would pass for the old one.
  FreshNumber(*parent.node->body, walk.last().spelled);
  return true;
}

// Succeeds only when the name is free and its directory exists; nothing is changed otherwise. The
// -2, as in SaveOver, tells the entry from those of a process and from the -1 of Put.
bool ViewWorld::CreateExclusive(const std::string& path, const std::string& content) {
  const Walk walk = Resolve(Join("/", path));
  if (walk.error != ENOENT || !walk.parentFound) return false;
  const Place& parent = walk.last();
  auto node = NewNode(parent.node->body, false);
  node->content = content;
  node->permissions = 0644;
  node->links = 1;
  node->madeBy = -2;
  parent.node->entries[Fold(*parent.node->body, walk.lastName)] = {walk.lastName, node, -2};
  FreshNumber(*parent.node->body, parent.spelled + "/" + walk.lastName);
  return true;
}

bool ViewWorld::Read(const std::string& path, std::string* content) const {
  const Walk walk = Resolve(Join("/", path));
  if (walk.error != 0 || walk.last().node->directory) return false;
  *content = walk.last().node->content;
  return true;
}

// Lists regular files by path, each node once: a file with two hard links appears only under the
// first name reached. The same set of seen nodes keeps a bind mount of a parent directory from
// being walked for ever.
std::map<std::string, std::string> ViewWorld::Files() const {
  std::map<std::string, std::string> files;
  std::set<const Node*> seen;
  std::function<void(const Node&, const std::string&)> visit = [&](const Node& directory,
                                                                   const std::string& path) {
    for (const auto& [folded, entry] : directory.entries) {
      const std::string child = (path == "/" ? "" : path) + "/" + entry.first;
      const auto mount = mounts_.find(child);
      // A mounted tree hides the directory it is mounted on, as it does in Resolve.
      const Node& node = mount != mounts_.end() ? *mount->second.node : *entry.second;
      if (!seen.insert(&node).second) continue;
      if (node.directory) {
        visit(node, child);
      } else {
        files[child] = node.content;
      }
    }
  };
  visit(*mounts_.at("/").node, "/");
  return files;
}

// Compares the nodes themselves and not the reported inodes. On a folding body "Data.ov" and
// "data.ov" are therefore the same here, though Describe gives them different numbers.
bool ViewWorld::SameNode(const std::string& a, const std::string& b) const {
  const Walk first = Resolve(Join("/", a));
  const Walk second = Resolve(Join("/", b));
  return first.error == 0 && second.error == 0 && first.last().node == second.last().node;
}

// Counts every handle in open_, those of directories and of host-wide locks included.
std::size_t ViewWorld::OpenFilesOf(int process) const {
  return static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const auto& open) {
    return open.second.process == process;
  }));
}

// Reads the maker of the entry, not of the node, so a file that a process linked or renamed into
// place counts as that process's. The result is -3 when the path does not resolve or is the root,
// which has no parent entry.
int ViewWorld::MadeBy(const std::string& path) const {
  const Walk walk = Resolve(Join("/", path));
  if (walk.error != 0 || walk.places.size() < 2) return -3;
  const Node& parent = *walk.places[walk.places.size() - 2].node;
  const auto entry = parent.entries.find(Fold(*parent.body, platform::LastNamePartOf(path)));
  return entry == parent.entries.end() ? -3 : entry->second.madeBy;
}

// Off a folding body this is the node's own id. On one, a spelling gets a number when it is first
// asked for and keeps it until FreshNumber or MoveNumber changes it, so two spellings of one file
// look like two files.
std::uint64_t ViewWorld::InodeOf(const Place& place) {
  if (!place.node->body->kind.fuseFolding) return place.node->id;
  // FUSE gives each path as it was looked up a node of its own.
  const auto key = std::make_pair(place.node->body->device, place.spelled);
  const auto found = spelledInodes_.find(key);
  if (found != spelledInodes_.end()) return found->second;
  return spelledInodes_[key] = nextSpelledInode_++;
}

void ViewWorld::FreshNumber(const Body& body, const std::string& spelled) {
  if (body.kind.fuseFolding) spelledInodes_[{body.device, spelled}] = nextSpelledInode_++;
}

// A rename keeps the inode, so the number follows the file to its new spelling. It is copied out
// before the erase ends the iterator, and the erase comes before the store so that a move onto the
// same spelling keeps its entry. The old spelling then gets a new number if it is used again.
void ViewWorld::MoveNumber(const Body& body, const std::string& from, const std::string& to) {
  if (!body.kind.fuseFolding) return;
  const auto key = std::make_pair(body.device, from);
  const auto found = spelledInodes_.find(key);
  const std::uint64_t number = found != spelledInodes_.end() ? found->second : nextSpelledInode_++;
  if (found != spelledInodes_.end()) spelledInodes_.erase(found);
  spelledInodes_[{body.device, to}] = number;
}

FileInfo ViewWorld::Describe(const Place& place) {
  const Node& node = *place.node;
  FileInfo info;
  info.type = node.directory ? FileInfo::Type::kDirectory : FileInfo::Type::kRegular;
  info.device = node.body->device;
  info.inode = InodeOf(place);
  info.size = node.content.size();
  // A folding body reports 0777 and one link whatever the node holds; SetPermissions still stores
  // its value in the node, but Status does not show it.
  info.permissions = node.body->kind.fuseFolding ? 0777 : node.permissions;
  info.linkCount = node.body->kind.fuseFolding || node.directory
                       ? 1
                       : static_cast<std::uint64_t>(std::max(node.links, 0));
  info.modified = node.modified;
  info.changed = node.changed;
  return info;
}

// Numbers only count up, so a handle used after its Close gives EBADF and does not reach a file
// opened later.
std::intptr_t ViewWorld::NewHandle(Open open) {
  const std::intptr_t handle = nextHandle_++;
  open_[handle] = std::move(open);
  return handle;
}

// Does what the kernel does when a process ends: its handles go, and the locks they held go with
// them. Destroying a ProcessView calls this, so a test can end a process in the middle of its work
// and let another take the locks.
void ViewWorld::CloseAllOf(int process) {
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second.process != process) {
      ++it;
      continue;
    }
    if (it->second.locked) flocks_.erase({it->second.lockDevice, it->second.lockInode});
    if (!it->second.hostWideKey.empty()) hostWideLocks_.erase(it->second.hostWideKey);
    it = open_.erase(it);
  }
}

// One process's interface onto the world: paths are read from its working directory, and
// every call is announced to the world's hook first.
class ProcessView final : public platform::FileSystem {
 public:
  ProcessView(ViewWorld& world, int process, std::string cwd)
      : w_(world), process_(process), cwd_(std::move(cwd)) {}
  // The world is held by reference and used here, so it must outlive its views.
  ~ProcessView() override { w_.CloseAllOf(process_); }

  SysResult Status(const std::string& path, FileInfo* info) override {
    w_.Enter(process_, "stat", Abs(path));
    // The path is resolved after Enter, here and in the other calls, so whatever the hook changes
    // in the world is already in place when this call looks.
    const ViewWorld::Walk walk = w_.Resolve(Abs(path));
    if (walk.error != 0) return SysResult::Failure(walk.error);
    *info = w_.Describe(walk.last());
    return SysResult::Ok();
  }
  SysResult Status(FileHandle file, FileInfo* info) override {
    w_.Enter(process_, "fstat");
    ViewWorld::Open* open = Handle(file);
    // A handle from LockHostWide has no node behind it, so calls that need a file refuse it with
    // EBADF.
    if (open == nullptr || !open->place.node) return SysResult::Failure(EBADF);
    *info = w_.Describe(open->place);
    return SysResult::Ok();
  }
  SysResult OpenForReading(const std::string& path, FileHandle* file) override {
    w_.Enter(process_, "open");
    const ViewWorld::Walk walk = w_.Resolve(Abs(path));
    if (walk.error != 0) return SysResult::Failure(walk.error);
    // Only directories are checked. A file opens whatever its permissions say.
    if (walk.last().node->directory && !walk.last().node->readable) {
      return SysResult::Failure(EACCES);
    }
    file->native = NewOpen(walk.last());
    return SysResult::Ok();
  }
  SysResult CreateNew(const std::string& path, FileHandle* file) override {
    w_.Enter(process_, "create");
    return Create(Abs(path), file);
  }
  SysResult CreateTemporary(const std::string& directoryPart, std::string* path,
                            FileHandle* file) override {
    // Announced once, however many names are tried. The counter belongs to the world, so processes
    // do not draw the same name from it; a name that is taken some other way gives EEXIST and the
    // next number is tried. Any other error is returned.
    w_.Enter(process_, "create");
    for (;;) {
      *path = directoryPart + platform::kTemporaryPrefix + std::to_string(++w_.temporaries_) +
              platform::kTemporarySuffix;
      const SysResult r = Create(Abs(*path), file);
      if (r.error() != EEXIST) return r;
    }
  }
  SysResult Read(FileHandle file, void* buffer, std::size_t size, std::size_t* got) override {
    w_.Enter(process_, "read");
    ViewWorld::Open* open = Handle(file);
    if (open == nullptr || !open->place.node) return SysResult::Failure(EBADF);
    // Calls the private ReadAt, which does not announce a second event, and moves the position by
    // what was really read. At the end of the file that is 0 with success.
    if (SysResult r = ReadAt(*open, open->position, buffer, size, got); !r.ok()) return r;
    open->position += *got;
    return SysResult::Ok();
  }
  SysResult ReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size,
                   std::size_t* got) override {
    w_.Enter(process_, "pread");
    ViewWorld::Open* open = Handle(file);
    if (open == nullptr || !open->place.node) return SysResult::Failure(EBADF);
    return ReadAt(*open, offset, buffer, size, got);
  }
  SysResult Write(FileHandle file, const void* data, std::size_t size) override {
    w_.Enter(process_, "write");
    ViewWorld::Open* open = Handle(file);
    if (open == nullptr || !open->place.node) return SysResult::Failure(EBADF);
    std::string& content = open->place.node->content;
    const std::size_t at = static_cast<std::size_t>(open->position);
    // The file only grows: writing 3 bytes at position 2 of a 6-byte file reaches 5 and leaves the
    // size at 6.
    if (content.size() < at + size) content.resize(at + size);
    std::memcpy(&content[at], data, size);
    open->position += size;
    open->place.node->modified = open->place.node->changed = w_.Tick();
    return SysResult::Ok();
  }
  SysResult Sync(FileHandle file) override {
    w_.Enter(process_, "fsync");
    return Handle(file) != nullptr ? SysResult::Ok() : SysResult::Failure(EBADF);
  }
  SysResult Close(FileHandle file) override {
    w_.Enter(process_, "close");
    const auto it = w_.open_.find(file.native);
    if (it == w_.open_.end() || it->second.process != process_) return SysResult::Failure(EBADF);
    // The key is the one stored when the lock was taken. Working it out again could miss the lock,
    // because on a folding body a rename or a new file may have changed the path's number since.
    if (it->second.locked) w_.flocks_.erase({it->second.lockDevice, it->second.lockInode});
    if (!it->second.hostWideKey.empty()) w_.hostWideLocks_.erase(it->second.hostWideKey);
    w_.open_.erase(it);
    return SysResult::Ok();
  }
  SysResult LockExclusive(FileHandle file) override {
    w_.Enter(process_, "flock");
    return Lock(file.native);
  }
  SysResult LockDirectory(const std::string& path, FileHandle* directory) override {
    w_.Enter(process_, "lock-directory");
    const ViewWorld::Walk walk = w_.Resolve(Abs(path));
    if (walk.error != 0) return SysResult::Failure(walk.error);
    if (!walk.last().node->directory) return SysResult::Failure(ENOTDIR);
    return OpenAndLock(walk.last(), directory);
  }
  // The lock hangs on the key alone and on no path, so processes whose views differ still meet on
  // it. It is held until its handle is closed or its process ends, and a second request for the
  // key fails even from the same process.
  SysResult LockHostWide(const std::string& key, FileHandle* lock) override {
    w_.Enter(process_, "lock-host-wide");
    switch (w_.hostWide_) {
      case ViewWorld::HostWide::kUnsupported:
        return SysResult::Failure(ENOTSUP);
      case ViewWorld::HostWide::kNoLocks:
        return SysResult::Failure(ENOLCK);
      case ViewWorld::HostWide::kWorks:
        break;
    }
    if (w_.hostWideLocks_.count(key) != 0) return SysResult::Failure(EWOULDBLOCK);
    ViewWorld::Open open;
    open.process = process_;
    open.hostWideKey = key;
    lock->native = w_.NewHandle(open);
    w_.hostWideLocks_[key] = lock->native;
    return SysResult::Ok();
  }
  bool IdentityUnreliable(const std::string& path) override {
    w_.Enter(process_, "statfs");
    const ViewWorld::Walk walk = w_.Resolve(Abs(path));
    // A path that cannot be resolved counts as unreliable too.
    return walk.error != 0 || walk.last().node->body->kind.fuseFolding;
  }
  // Climbs from the path while the parent is on the same body. For "/m/sub" with a mount at "/m"
  // the places are "/", "/m" and "/m/sub": the climb goes from the third to the second and stops
  // there, since "/" is on another body. The description in info is of that directory, not of the
  // path.
  SysResult LockFileSystemRoot(const std::string& path, FileHandle* root, FileInfo* info) override {
    w_.Enter(process_, "lock-root");
    const ViewWorld::Walk walk = w_.Resolve(Abs(path));
    if (walk.error != 0) return SysResult::Failure(walk.error);
    // The walk up ".." ends where the device changes: at a bind mount of a subdirectory, that
    // is the mounted subdirectory, not its file system's root.
    std::size_t top = walk.places.size() - 1;
    while (top > 0 && walk.places[top - 1].node->body == walk.places[top].node->body) --top;
    const ViewWorld::Place& place = walk.places[top];
    if (SysResult r = OpenAndLock(place, root); !r.ok()) return r;
    *info = w_.Describe(place);
    return SysResult::Ok();
  }
  SysResult SyncFileSystemOf(const std::string&) override {
    w_.Enter(process_, "syncfs");
    return SysResult::Ok();
  }
  SysResult CopyOwner(const FileInfo&, FileHandle file) override {
    w_.Enter(process_, "fchown");
    return Handle(file) != nullptr ? SysResult::Ok() : SysResult::Failure(EBADF);
  }
  SysResult SetPermissions(FileHandle file, std::uint32_t permissions) override {
    w_.Enter(process_, "fchmod");
    ViewWorld::Open* open = Handle(file);
    if (open == nullptr || !open->place.node) return SysResult::Failure(EBADF);
    open->place.node->permissions = permissions;
    // Only the change time moves, as with chmod; the modification time stays with the content.
    open->place.node->changed = w_.Tick();
    return SysResult::Ok();
  }
  SysResult LinkNoReplace(const std::string& existing, const std::string& newName) override {
    w_.Enter(process_, "link");
    const ViewWorld::Walk walk = w_.Resolve(Abs(existing));
    if (walk.error != 0) return SysResult::Failure(walk.error);
    return Link(walk.last().node, newName);
  }
  // Links the node behind the handle, whatever its old name leads to by now, so the name passed in
  // is not needed.
  SysResult LinkOpenFile(FileHandle file, const std::string&, const std::string& newName) override {
    w_.Enter(process_, "link");
    ViewWorld::Open* open = Handle(file);
    if (open == nullptr || !open->place.node) return SysResult::Failure(EBADF);
    return Link(open->place.node, newName);
  }
  SysResult MoveNoReplace(const std::string& from, const std::string& to) override {
    w_.Enter(process_, "rename-noreplace");
    return Move(from, to, false);
  }
  SysResult Replace(const std::string& from, const std::string& to) override {
    w_.Enter(process_, "rename");
    return Move(from, to, true);
  }
  SysResult Remove(const std::string& path) override {
    w_.Enter(process_, "unlink");
    const ViewWorld::Walk walk = w_.Resolve(Abs(path));
    if (walk.error != 0) return SysResult::Failure(walk.error);
    // This also turns away the root, so the parent taken next is there.
    if (walk.last().node->directory) return SysResult::Failure(EISDIR);
    const ViewWorld::Place& parent = walk.places[walk.places.size() - 2];
    const std::shared_ptr<ViewWorld::Node> node = walk.last().node;
    const std::string key = w_.Fold(*parent.node->body, platform::LastNamePartOf(Abs(path)));
    // A removal of another's entry is recorded and still carried out, so that a test can ask for
    // it afterwards. The maker has to be read before the entry is erased.
    if (parent.node->entries[key].madeBy != process_) Trace().removedOthers.push_back(Abs(path));
    parent.node->entries.erase(key);
    node->links--;
    node->changed = w_.Tick();
    return SysResult::Ok();
  }
  SysResult SyncDirectory(const std::string& path) override {
    w_.Enter(process_, "fsync-directory");
    const ViewWorld::Walk walk = w_.Resolve(Abs(path));
    if (walk.error != 0) return SysResult::Failure(walk.error);
    // Syncing a directory needs it opened for reading, so one that may be searched but not read
    // fails here.
    if (!walk.last().node->readable) return SysResult::Failure(EACCES);
    return SysResult::Ok();
  }

 private:
  std::string Abs(const std::string& path) const { return ViewWorld::Join(cwd_, path); }
  ViewWorld::Traces& Trace() { return w_.traces_[process_]; }

  // Handles belong to the process that opened them; another process's number gives null, as an
  // unknown one does.
  ViewWorld::Open* Handle(FileHandle file) {
    const auto it = w_.open_.find(file.native);
    if (it == w_.open_.end() || it->second.process != process_) return nullptr;
    return &it->second;
  }
  std::intptr_t NewOpen(const ViewWorld::Place& place) {
    ViewWorld::Open open;
    open.process = process_;
    open.place = place;
    return w_.NewHandle(open);
  }
  SysResult ReadAt(const ViewWorld::Open& open, std::uint64_t offset, void* buffer,
                   std::size_t size, std::size_t* got) {
    const std::string& content = open.place.node->content;
    *got = offset >= content.size()
               ? 0
               : std::min(size, content.size() - static_cast<std::size_t>(offset));
    // The amount is cut at the end of the content: 4 bytes asked for at offset 8 of 10 give 2. An
    // offset at or past the end gives 0, and the test for it comes before the subtraction, which
    // would otherwise wrap.
    if (*got != 0) std::memcpy(buffer, content.data() + offset, *got);
    return SysResult::Ok();
  }
  SysResult Lock(std::intptr_t handle) {
    const auto it = w_.open_.find(handle);
    if (it == w_.open_.end() || it->second.process != process_ || !it->second.place.node) {
      return SysResult::Failure(EBADF);
    }
    ViewWorld::Open& open = it->second;
    // Locking again through the same handle succeeds, as with flock. A second handle on the same
    // file is refused below, even within one process.
    if (open.locked) return SysResult::Ok();
    if (!open.place.node->body->kind.locksWork) return SysResult::Failure(ENOLCK);
    // flock holds per inode as the view reports it: on FUSE, per spelled path.
    const auto key = std::make_pair(open.place.node->body->device, w_.InodeOf(open.place));
    // On a folding body the keys of "Data.ov" and "data.ov" differ, so two processes can each lock
    // the one file under its two spellings.
    if (w_.flocks_.count(key) != 0) return SysResult::Failure(EWOULDBLOCK);
    w_.flocks_[key] = handle;
    open.locked = true;
    open.lockDevice = key.first;
    open.lockInode = key.second;
    return SysResult::Ok();
  }
  SysResult OpenAndLock(const ViewWorld::Place& place, FileHandle* file) {
    if (!place.node->readable) return SysResult::Failure(EACCES);
    const std::intptr_t handle = NewOpen(place);
    if (SysResult r = Lock(handle); !r.ok()) {
      // A handle whose lock failed is never given to the caller, who could not close it, so it is
      // taken out here; OpenFilesOf would count it otherwise.
      w_.open_.erase(handle);
      return r;
    }
    file->native = handle;
    return SysResult::Ok();
  }
  SysResult Create(const std::string& absolute, FileHandle* file) {
    const ViewWorld::Walk walk = w_.Resolve(absolute);
    if (walk.error == 0) return SysResult::Failure(EEXIST);
    if (!walk.parentFound) return SysResult::Failure(walk.error);
    const ViewWorld::Place& parent = walk.last();
    auto node = w_.NewNode(parent.node->body, false);
    node->links = 1;
    node->madeBy = process_;
    parent.node->entries[w_.Fold(*parent.node->body, walk.lastName)] = {walk.lastName, node,
                                                                        process_};
    parent.node->modified = parent.node->changed = w_.Tick();
    Trace().made.insert(absolute);
    // Remove leaves a path's number behind, so without this a file made again under the same
    // spelling would show the inode of the removed one.
    w_.FreshNumber(*parent.node->body, parent.spelled + "/" + walk.lastName);
    file->native = NewOpen(ViewWorld::Place{node, parent.spelled + "/" + walk.lastName});
    return SysResult::Ok();
  }
  // Refusals come in a fixed order: EPERM on a folding body, EEXIST for a taken name, the walk's
  // error for a missing directory, EXDEV across bodies. The new entry belongs to the linking
  // process even when another made the node.
  SysResult Link(const std::shared_ptr<ViewWorld::Node>& node, const std::string& newName) {
    if (node->body->kind.fuseFolding) return SysResult::Failure(EPERM);
    const ViewWorld::Walk to = w_.Resolve(Abs(newName));
    if (to.error == 0) return SysResult::Failure(EEXIST);
    if (!to.parentFound) return SysResult::Failure(to.error);
    const ViewWorld::Place& parent = to.last();
    if (parent.node->body != node->body) return SysResult::Failure(EXDEV);
    parent.node->entries[w_.Fold(*parent.node->body, to.lastName)] = {to.lastName, node, process_};
    node->links++;
    node->changed = w_.Tick();
    Trace().made.insert(Abs(newName));
    return SysResult::Ok();
  }
  SysResult Move(const std::string& fromPath, const std::string& toPath, bool replace) {
    const ViewWorld::Walk from = w_.Resolve(Abs(fromPath));
    if (from.error != 0) return SysResult::Failure(from.error);
    const std::shared_ptr<ViewWorld::Node> node = from.last().node;
    // On a folding body a move that must not replace is refused before the target is looked at,
    // and Link is refused there as well, which leaves Replace as the only way to give a file
    // another name.
    if (!replace && node->body->kind.fuseFolding) return SysResult::Failure(ENOTSUP);
    const ViewWorld::Place& fromParent = from.places[from.places.size() - 2];
    const ViewWorld::Walk to = w_.Resolve(Abs(toPath));
    if (to.error != 0 && !to.parentFound) return SysResult::Failure(to.error);
    // When the target exists, its parent is the place before the last; when it does not, the walk
    // already ended at the parent.
    const ViewWorld::Place& toParent = to.error == 0 ? to.places[to.places.size() - 2] : to.last();
    if (toParent.node->body != node->body) return SysResult::Failure(EXDEV);
    const std::string fromKey = w_.Fold(*node->body, platform::LastNamePartOf(Abs(fromPath)));
    const std::string toName = platform::LastNamePartOf(Abs(toPath));
    const std::string toKey = w_.Fold(*node->body, toName);
    // Renaming "data.ov" to "Data.ov" on a folding body finds the target there, but it is the file
    // itself. Without this test the move would count it as replaced and take a link from it.
    const bool sameEntry = fromParent.node == toParent.node && fromKey == toKey;
    if (to.error == 0 && !sameEntry) {
      if (!replace) return SysResult::Failure(EEXIST);
      if (to.last().node->directory) return SysResult::Failure(EISDIR);
      if (toParent.node->entries[toKey].madeBy != process_) {
        Trace().removedOthers.push_back(Abs(toPath));
      }
      to.last().node->links--;
      to.last().node->changed = w_.Tick();
    }
    // Moving an entry away takes it from whoever made it, so it is recorded just as a removal is.
    if (fromParent.node->entries[fromKey].madeBy != process_) {
      Trace().removedOthers.push_back(Abs(fromPath));
    }
    // Erased before the new entry is stored: when both names fold to one key, the other order
    // would remove the file that was just moved.
    fromParent.node->entries.erase(fromKey);
    toParent.node->entries[toKey] = {toName, node, process_};
    // The target's path now reports the moved file's number, as a real rename would show it, and
    // no longer that of the file it replaced.
    w_.MoveNumber(*node->body, from.last().spelled,
                  to.error == 0 ? to.last().spelled : toParent.spelled + "/" + toName);
    node->changed = w_.Tick();
    Trace().made.insert(Abs(toPath));
    return SysResult::Ok();
  }

  ViewWorld& w_;
  int process_;
  std::string cwd_;
};

// Handles and traces are kept by process number, so two views with one number share them, and
// destroying either closes the handles of both.
std::unique_ptr<platform::FileSystem> ViewWorld::Process(int process, const std::string& cwd) {
  return std::make_unique<ProcessView>(*this, process, cwd);
}

}  // namespace orvane::testing
