// Files on POSIX systems: small primitives over the system calls, where a
// guarantee needs them (no link followed unasked, no wait on a FIFO, the
// syncs, the rename, the lock).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "files.h"

namespace {

int descriptorOf(FileHandle file) { return static_cast<int>(file.Handle); }
FileHandle handleFor(int descriptor) { return FileHandle{descriptor}; }

// The directory that holds path, as stat finds it.
bool directoryOf(const std::string& path, struct stat& directory) {
  return stat(pathBeside(path, ".").c_str(), &directory) == 0;
}

// A directory like /tmp: sticky and open to all for writing.
bool isShared(const struct stat& directory) {
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

// Whether something of this owner in the directory of path may be trusted:
// in a shared directory, only what belongs to the user or to the directory's
// owner; anybody could have planted the rest.
bool mayTrust(const std::string& path, uid_t owner) {
  struct stat directory {};
  if (!directoryOf(path, directory)) {
    return false;
  }
  return !isShared(directory) || owner == geteuid() || owner == directory.st_uid;
}

}  // namespace

std::string executablePath() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      return {};
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

FileHandle openForReading(const std::string& path, FileRead& found) {
  // Without waiting: a FIFO opens at once, and is then refused.
  int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (file < 0) {
    // No file is missing; a file that is there but cannot be opened is
    // unreadable.
    found = errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
    return handleFor(file);
  }
  struct stat status {};
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || !mayTrust(path, status.st_uid)) {
    close(file);
    found = FileRead::Unreadable;
    return handleFor(-1);
  }
  return handleFor(file);
}

long readNext(FileHandle file, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = read(descriptorOf(file), buffer, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return static_cast<long>(got);
  }
}

FileFacts factsOf(FileHandle file, const std::string& path) {
  FileFacts facts;
  struct stat status {};
  if (fstat(descriptorOf(file), &status) != 0) {
    return facts;
  }
  facts.Size = static_cast<std::uint64_t>(status.st_size);
  facts.Linked = status.st_nlink > 1;
  int writable = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  facts.Writable = writable >= 0;
  if (writable >= 0) {
    close(writable);
  }
  // In a sticky directory only the file's owner, the directory's owner and
  // root may rename over the file.
  struct stat directory {};
  facts.Replaceable =
      directoryOf(path, directory) && ((directory.st_mode & S_ISVTX) == 0 || status.st_uid == geteuid() ||
                                       directory.st_uid == geteuid() || geteuid() == 0);
  return facts;
}

FileHandle openForRewrite(const std::string& path) {
  return handleFor(open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
}

bool fileSizeOf(FileHandle file, std::uint64_t& size) {
  struct stat status {};
  if (fstat(descriptorOf(file), &status) != 0) {
    return false;
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

long readAt(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = pread(descriptorOf(file), buffer, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return static_cast<long>(got);
  }
}

bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = pwrite(descriptorOf(file), data, left, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool setFileSize(FileHandle file, std::uint64_t size) {
  return ftruncate(descriptorOf(file), static_cast<off_t>(size)) == 0;
}

bool syncFile(FileHandle file) {
  while (fsync(descriptorOf(file)) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool closeFile(FileHandle file) { return close(descriptorOf(file)) == 0; }

bool syncDirectoryOf(const std::string& path) {
  int folder = open(pathBeside(path, ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return false;
  }
  bool synced = syncFile(handleFor(folder));
  close(folder);
  return synced;
}

// ---- Replacing a file -------------------------------------------------------------------
//
// The directory refuses with EACCES, EPERM, EROFS or, for the rename, EBUSY
// (a sticky directory, or the file is a mount point).

namespace {

bool refusesNewFile(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

std::string targetOf(const std::string& start) {
  std::string path = start;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return path;
    }
    if (!mayTrust(path, status.st_uid)) {
      return {};
    }
    std::string target(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
      return {};
    }
    target.resize(static_cast<std::size_t>(length));
    path = target[0] == '/' ? target : pathBeside(path, target);
  }
  return {};  // a loop of links
}

SaveStep writeTemporary(const std::string& temporary, const std::string& target, bool targetExists,
                        std::string_view content) {
  int file = -1;
  int createError = 0;
  for (int attempt = 0; attempt < 2 && file < 0; ++attempt) {
    // A file of this name is from an earlier process of the same number.
    file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    createError = file < 0 ? errno : 0;
    if (createError == EEXIST) {
      unlink(temporary.c_str());
    }
  }
  if (file < 0) {
    return refusesNewFile(createError) ? SaveStep::Refused : SaveStep::Failed;
  }
  struct stat status {};
  if (targetExists && stat(target.c_str(), &status) == 0) {
    // Only the owner's own group or root may give the file away; the new
    // file then stays the saver's.
    [[maybe_unused]] int given = fchown(file, status.st_uid, status.st_gid);
    fchmod(file, status.st_mode & 0777);
  }
  bool ok = writeAt(handleFor(file), 0, content) && syncFile(handleFor(file));
  return close(file) == 0 && ok ? SaveStep::Done : SaveStep::Failed;
}

SaveStep moveOver(const std::string& temporary, const std::string& target) {
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    return refusesNewFile(errno) || errno == EBUSY ? SaveStep::Refused : SaveStep::Failed;
  }
  // The file is the new one now; only its lasting rests on the directory.
  return syncDirectoryOf(target) ? SaveStep::Done : SaveStep::Unsure;
}

// ---- Taking turns -----------------------------------------------------------------------
//
// flock: the lock belongs to the open file, goes with the process that holds
// it (however it ends), and needs no write permission.

FileHandle openLockFile(const std::string& path) {
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (file < 0) {
    // One made by another user, which this one may only read.
    file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  struct stat status {};
  if (file >= 0 && (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))) {
    close(file);
    file = -1;
  }
  return handleFor(file);
}

LockTry tryLock(FileHandle file) {
  for (;;) {
    if (flock(descriptorOf(file), LOCK_EX | LOCK_NB) == 0) {
      return LockTry::Taken;
    }
    if (errno == EWOULDBLOCK) {
      return LockTry::Busy;
    }
    if (errno != EINTR) {
      return LockTry::Failed;
    }
  }
}

void releaseLock(FileHandle file) {
  flock(descriptorOf(file), LOCK_UN);
  close(descriptorOf(file));
}

// ---- Processes ----------------------------------------------------------------------------

std::uint64_t currentProcessId() { return static_cast<std::uint64_t>(getpid()); }

bool processHasEnded(std::uint64_t id) {
  if (id == 0 || id > static_cast<std::uint64_t>(INT_MAX)) {
    return false;  // no process has such a number here
  }
  return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}
