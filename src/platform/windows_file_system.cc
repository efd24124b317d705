// The file-system interface on Windows, through the wide-character API so that any name works.
#define _CRT_RAND_S  // NOLINT(bugprone-reserved-identifier): asks the runtime for rand_s.
#include <stdlib.h>
#include <windows.h>
// The rest of the Windows headers need <windows.h> first.
#include <aclapi.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/file_system.h"
#include "platform/names.h"
#include "platform/windows_text.h"

namespace orvane::platform {

namespace {

HANDLE Native(FileHandle file) { return reinterpret_cast<HANDLE>(file.native); }

SysResult LastError() { return SysResult::Failure(ErrnoFromWindowsError(GetLastError())); }

// Every handle the tool opens lets others read, and lets the names be changed while it is
// open: the data file stays open while it gets a second name and is replaced.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

SysResult Describe(HANDLE handle, FileInfo* info) {
  *info = FileInfo{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    info->type = FileInfo::Type::kOther;
    return SysResult::Ok();
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) return LastError();
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info->type = FileInfo::Type::kSymbolicLink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info->type = FileInfo::Type::kDirectory;
  } else {
    info->type = FileInfo::Type::kRegular;
  }
  info->device = data.dwVolumeSerialNumber;
  info->inode = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info->size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // Windows has one permission the tool keeps: read-only.
  info->permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  info->linkCount = data.nNumberOfLinks;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return LastError();
  // Windows counts in hundreds of nanoseconds.
  const auto toFileTime = [](const LARGE_INTEGER& t) {
    return FileTime{t.QuadPart / 10000000, (t.QuadPart % 10000000) * 100};
  };
  info->modified = toFileTime(basic.LastWriteTime);
  info->changed = toFileTime(basic.ChangeTime);
  return SysResult::Ok();
}

// The one attribute a Windows file carries that the tool copies: its access control list
// (DACL), as a self-relative security descriptor.
constexpr char kSecurityAttribute[] = "windows.dacl";

// A named data stream ("Zone.Identifier" and the like) goes along as an attribute of this
// prefix and the stream's name, with its content as the value.
constexpr char kStreamPrefix[] = "windows.stream";

// The file attributes that go along (read-only goes with the mode, last): hidden, system,
// archive, not indexed; as four bytes, little-endian.
constexpr char kFileAttributes[] = "windows.attributes";
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The full path of an open file, for naming its streams.
bool PathOf(HANDLE handle, std::wstring* path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED);
    if (n == 0) return false;
    if (n < buffer.size()) {
      buffer.resize(n);
      *path = buffer;
      return true;
    }
    buffer.assign(n + 1, L'\0');
  }
  return false;
}

// Appends every named data stream of the file at `path` to `attributes`.
SysResult ReadStreams(const std::wstring& path, std::vector<ExtendedAttribute>* attributes) {
  WIN32_FIND_STREAM_DATA found{};
  HANDLE search = FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &found, 0);
  if (search == INVALID_HANDLE_VALUE) {
    // No streams but the file's own, or a file system without streams (FAT), or a host
    // that cannot tell them.
    return SysResult::Ok();
  }
  SysResult result = SysResult::Ok();
  do {
    const std::wstring name = found.cStreamName;  // ":name:$DATA"; the file's own is "::$DATA".
    if (name == L"::$DATA") continue;
    HANDLE stream = CreateFileW((path + name).c_str(), GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (stream == INVALID_HANDLE_VALUE) {
      result = LastError();
      break;
    }
    std::string content;
    char chunk[65536];
    DWORD got = 0;
    BOOL ok = TRUE;
    while ((ok = ReadFile(stream, chunk, sizeof chunk, &got, nullptr)) && got > 0)
      content.append(chunk, got);
    if (!ok) result = LastError();
    CloseHandle(stream);
    if (!result.ok()) break;
    attributes->push_back({kStreamPrefix + Narrow(name), content});
  } while (FindNextStreamW(search, &found));
  FindClose(search);
  return result;
}

SysResult SetReadOnly(HANDLE handle, bool readOnly) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return LastError();
  const DWORD wanted = readOnly
                           ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY)
                           : (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (wanted == basic.FileAttributes) return SysResult::Ok();
  basic.FileAttributes = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return LastError();
  return SysResult::Ok();
}

class WindowsFileSystem final : public FileSystem {
 public:
  SysResult Status(const std::string& path, FileInfo* info) override {
    // Opened for its attributes only, and a reparse point as itself, not what it points to.
    HANDLE handle =
        CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    const SysResult result = Describe(handle, info);
    CloseHandle(handle);
    return result;
  }

  SysResult Status(FileHandle file, FileInfo* info) override {
    return Describe(Native(file), info);
  }

  SysResult OpenForReading(const std::string& path, FileHandle* file) override {
    HANDLE handle = CreateFileW(
        Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    file->native = reinterpret_cast<std::intptr_t>(handle);
    return SysResult::Ok();
  }

  // Creates `path` for writing; fails with EEXIST when the name is taken, whatever it names.
  static SysResult CreateExclusive(const std::string& path, FileHandle* file) {
    // WRITE_DAC and READ_CONTROL: the new file gets the original's access control list.
    HANDLE handle = CreateFileW(
        Widen(path).c_str(),
        GENERIC_WRITE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | WRITE_DAC | READ_CONTROL,
        kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    file->native = reinterpret_cast<std::intptr_t>(handle);
    return SysResult::Ok();
  }

  SysResult CreateNew(const std::string& path, FileHandle* file) override {
    return CreateExclusive(path, file);
  }

  SysResult CreateTemporary(const std::string& directoryPart, std::string* path,
                            FileHandle* file) override {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    SysResult result = SysResult::Failure(EEXIST);
    for (int attempt = 0; attempt < 100 && result.error() == EEXIST; ++attempt) {
      // rand_s draws from the system's own random source.
      std::string name = directoryPart + kTemporaryPrefix;
      for (int i = 0; i < 6; ++i) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) return SysResult::Failure(EIO);
        name += kAlphabet[value % (sizeof kAlphabet - 1)];
      }
      name += kTemporarySuffix;
      result = CreateExclusive(name, file);
      if (result.ok()) *path = name;
    }
    return result;
  }

  SysResult Read(FileHandle file, void* buffer, std::size_t size, std::size_t* got) override {
    DWORD n = 0;
    const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(Native(file), buffer, ask, &n, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        *got = 0;
        return SysResult::Ok();
      }
      return LastError();
    }
    *got = n;
    return SysResult::Ok();
  }

  SysResult ReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size,
                   std::size_t* got) override {
    // A positioned read moves a synchronous handle's position, so it is put back.
    LARGE_INTEGER zero{};
    LARGE_INTEGER saved{};
    if (!SetFilePointerEx(Native(file), zero, &saved, FILE_CURRENT)) return LastError();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    const BOOL ok = ReadFile(Native(file), buffer, ask, &n, &at);
    const DWORD error = GetLastError();
    if (!SetFilePointerEx(Native(file), saved, nullptr, FILE_BEGIN)) return LastError();
    if (!ok && error != ERROR_HANDLE_EOF) return SysResult::Failure(ErrnoFromWindowsError(error));
    *got = ok ? n : 0;
    return SysResult::Ok();
  }

  SysResult Write(FileHandle file, const void* data, std::size_t size) override {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      DWORD n = 0;
      if (!WriteFile(Native(file), next, ask, &n, nullptr)) return LastError();
      if (n == 0) return SysResult::Failure(ENOSPC);
      next += n;
      size -= n;
    }
    return SysResult::Ok();
  }

  SysResult Sync(FileHandle file) override {
    if (!FlushFileBuffers(Native(file))) return LastError();
    return SysResult::Ok();
  }

  SysResult Close(FileHandle file) override {
    if (!CloseHandle(Native(file))) return LastError();
    return SysResult::Ok();
  }

  SysResult LockExclusive(FileHandle file) override {
    // The whole file, present and future bytes: another run's lock on it then fails at once.
    OVERLAPPED whole{};
    if (LockFileEx(Native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole)) {
      return SysResult::Ok();
    }
    if (GetLastError() == ERROR_LOCK_VIOLATION) return SysResult::Failure(EWOULDBLOCK);
    return LastError();
  }

  SysResult ReadAttributes(FileHandle file, std::vector<ExtendedAttribute>* attributes) override {
    attributes->clear();
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(Native(file), FileBasicInfo, &basic, sizeof basic)) {
      return LastError();
    }
    const DWORD kept = basic.FileAttributes & kCopiedAttributes;
    if (kept != 0) {
      const char bytes[4] = {static_cast<char>(kept), static_cast<char>(kept >> 8),
                             static_cast<char>(kept >> 16), static_cast<char>(kept >> 24)};
      attributes->push_back({kFileAttributes, std::string(bytes, 4)});
    }
    // The streams come before the access list: they are written through new handles, which
    // the copied list might no longer let this process open.
    std::wstring path;
    if (PathOf(Native(file), &path)) {
      if (SysResult r = ReadStreams(path, attributes); !r.ok()) return r;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(Native(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
      // A file system without access control lists (FAT) has none to keep.
      if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return SysResult::Ok();
      return SysResult::Failure(ErrnoFromWindowsError(error));
    }
    // No list at all (FAT) restricts nobody: a new file's own list can only be narrower.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    if (GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present &&
        list != nullptr) {
      const DWORD length = GetSecurityDescriptorLength(descriptor);
      attributes->push_back(
          {kSecurityAttribute, std::string(static_cast<const char*>(descriptor), length)});
    }
    LocalFree(descriptor);
    return SysResult::Ok();
  }

  SysResult WriteAttribute(FileHandle file, const ExtendedAttribute& attribute) override {
    if (attribute.name.rfind(kStreamPrefix, 0) == 0) return WriteStream(file, attribute);
    if (attribute.name == kFileAttributes && attribute.value.size() == 4) {
      const auto byte = [&](std::size_t i) {
        return static_cast<DWORD>(static_cast<unsigned char>(attribute.value[i]));
      };
      const DWORD wanted =
          (byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) & kCopiedAttributes;
      FILE_BASIC_INFO basic{};
      if (!GetFileInformationByHandleEx(Native(file), FileBasicInfo, &basic, sizeof basic)) {
        return LastError();
      }
      const DWORD now = (basic.FileAttributes & ~kCopiedAttributes) | wanted;
      if (now == basic.FileAttributes) return SysResult::Ok();
      basic.FileAttributes = now == 0 ? FILE_ATTRIBUTE_NORMAL : now;
      if (!SetFileInformationByHandle(Native(file), FileBasicInfo, &basic, sizeof basic)) {
        return LastError();
      }
      return SysResult::Ok();
    }
    if (attribute.name != kSecurityAttribute) return SysResult::Failure(ENOTSUP);
    // A copy with the alignment the security functions expect.
    std::vector<void*> aligned(attribute.value.size() / sizeof(void*) + 1);
    std::memcpy(aligned.data(), attribute.value.data(), attribute.value.size());
    const PSECURITY_DESCRIPTOR descriptor = aligned.data();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) ||
        !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
      return LastError();
    }
    if (!present || list == nullptr) return SysResult::Ok();
    // A list that inherits from the directory goes on inheriting from it (the new file lies
    // in the same directory); its inherited entries are worked out anew, not copied.
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD error =
        SetSecurityInfo(Native(file), SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
    if (error != ERROR_SUCCESS) return SysResult::Failure(ErrnoFromWindowsError(error));
    return SysResult::Ok();
  }

  static SysResult WriteStream(FileHandle file, const ExtendedAttribute& attribute) {
    std::wstring path;
    if (!PathOf(Native(file), &path)) return LastError();
    const std::wstring name = Widen(attribute.name.substr(sizeof kStreamPrefix - 1));
    HANDLE stream = CreateFileW((path + name).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (stream == INVALID_HANDLE_VALUE) return LastError();
    FileHandle handle{reinterpret_cast<std::intptr_t>(stream)};
    SysResult result =
        HostFileSystem().Write(handle, attribute.value.data(), attribute.value.size());
    if (result.ok() && !FlushFileBuffers(stream)) result = LastError();
    if (!CloseHandle(stream) && result.ok()) result = LastError();
    return result;
  }

  SysResult CopyOwner(const FileInfo&, FileHandle) override {
    // A new file belongs to whoever makes it, as the original did when it was made; taking
    // over another account's ownership needs privileges the tool does not ask for.
    return SysResult::Ok();
  }

  SysResult SetPermissions(FileHandle file, std::uint32_t permissions) override {
    // The read-only attribute does not stop this handle from writing: the handle was opened
    // for writing before the attribute was set.
    return SetReadOnly(Native(file), (permissions & 0222) == 0);
  }

  SysResult LinkNoReplace(const std::string& existing, const std::string& newName) override {
    // Two names of one read-only file share its attribute, and Windows will not replace a
    // read-only file: the data file could then not be replaced without stripping the
    // backup's attribute too. Such a file gets a copy as its backup instead, as where a file
    // system has no hard links.
    const DWORD attributes = GetFileAttributesW(Widen(existing).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      return SysResult::Failure(ENOTSUP);
    }
    if (!CreateHardLinkW(Widen(newName).c_str(), Widen(existing).c_str(), nullptr)) {
      return LastError();
    }
    return SysResult::Ok();
  }

  SysResult LinkOpenFile(FileHandle, const std::string& existing,
                         const std::string& newName) override {
    // Windows gives a second name only by name; the caller checks which file got it.
    return LinkNoReplace(existing, newName);
  }

  SysResult MoveNoReplace(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
      return LastError();
    }
    return SysResult::Ok();
  }

  SysResult Replace(const std::string& from, const std::string& to) override {
    const std::wstring source = Widen(from);
    const std::wstring target = Widen(to);
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(source.c_str(), target.c_str(), kFlags)) return SysResult::Ok();
    const SysResult failure = LastError();
    // Windows will not replace a read-only file. The attribute is lifted for the one step
    // and put back if the step still fails; the new file carries its own.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
      return failure;
    }
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileAttributesW(target.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable)) {
      return failure;
    }
    if (MoveFileExW(source.c_str(), target.c_str(), kFlags)) return SysResult::Ok();
    const SysResult second = LastError();
    SetFileAttributesW(target.c_str(), attributes);
    return second;
  }

  SysResult Remove(const std::string& path) override {
    const std::wstring name = Widen(path);
    if (DeleteFileW(name.c_str())) return SysResult::Ok();
    const SysResult failure = LastError();
    // The tool only removes files of its own making, which may carry the read-only
    // attribute of the original: that alone must not keep them from going.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
      return failure;
    }
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileAttributesW(name.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable)) {
      return failure;
    }
    if (DeleteFileW(name.c_str())) return SysResult::Ok();
    const SysResult second = LastError();
    SetFileAttributesW(name.c_str(), attributes);
    return second;
  }

  SysResult SyncDirectory(const std::string&) override {
    // Windows keeps no separate directory data to flush: the moves above were made with
    // MOVEFILE_WRITE_THROUGH, which returns only once the new names are on disk.
    return SysResult::Ok();
  }
};

}  // namespace

FileSystem& HostFileSystem() {
  static WindowsFileSystem fileSystem;
  return fileSystem;
}

}  // namespace orvane::platform
