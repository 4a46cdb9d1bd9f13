// Files on POSIX systems: no link followed unasked, no wait on a FIFO, the
// syncs, renameat2 and flock.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "files-platform.h"
#include "files.h"

namespace {

int descriptorOf(FileHandle file) { return static_cast<int>(file.Handle); }
std::optional<FileHandle> openedFor(int descriptor) {
  return descriptor < 0 ? std::nullopt : std::optional<FileHandle>(FileHandle{descriptor});
}

// In a directory like /tmp (sticky and open to all for writing) anybody could
// have planted a file: only what belongs to the user or to the directory's
// owner is trusted.
bool mayTrust(const std::string& path, uid_t owner) {
  struct stat directory {};
  if (stat(pathBeside(path, ".").c_str(), &directory) != 0) {
    return false;
  }
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return !shared || owner == geteuid() || owner == directory.st_uid;
}

Step failureOf(int error) {
  switch (error) {
    case ENOENT:
      return Step::Missing;
    case EEXIST:
      return Step::Exists;
    case EACCES:  // the permissions, or a sticky directory
    case EPERM:
    case EROFS:
    case EBUSY:  // a mount point
      return Step::Refused;
    default:
      return Step::Failed;
  }
}

OpenedFile openOutcome(int descriptor) {
  if (descriptor < 0) {
    return {failureOf(errno), {}};
  }
  return {Step::Done, FileHandle{descriptor}};
}

// No hard links here: FAT and exFAT (EPERM, as Linux tells it), or as many
// links as the file may have.
bool cannotLink(int error) { return error == EPERM || error == EOPNOTSUPP || error == EMLINK; }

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

OpenedFile openForReading(const std::string& path) {
  // Without waiting: a FIFO opens at once, and is then refused.
  int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (file < 0) {
    return {errno == ENOENT ? Step::Missing : Step::Failed, {}};
  }
  struct stat status {};
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || !mayTrust(path, status.st_uid)) {
    close(file);
    return {Step::Failed, {}};
  }
  return {Step::Done, FileHandle{file}};
}

OpenedFile openForRewrite(const std::string& path) {
  OpenedFile opened =
      openOutcome(open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (opened.Result == Step::Done &&
      (fstat(descriptorOf(opened.File), &status) != 0 || !S_ISREG(status.st_mode))) {
    close(descriptorOf(opened.File));
    return {Step::Failed, {}};
  }
  return opened;
}

std::optional<std::size_t> readNext(FileHandle file, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = read(descriptorOf(file), buffer, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::optional<FileFacts> factsOf(FileHandle file, const std::string& path) {
  FileFacts facts;
  struct stat status {};
  if (fstat(descriptorOf(file), &status) != 0) {
    return std::nullopt;
  }
  facts.Size = static_cast<std::uint64_t>(status.st_size);
  facts.Linked = status.st_nlink > 1;
  facts.Identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  int writable = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  facts.Writable = writable >= 0;
  if (writable >= 0) {
    close(writable);
  }
  // In a sticky directory only the file's owner, the directory's owner and
  // root may rename over the file.
  struct stat directory {};
  facts.Replaceable = stat(pathBeside(path, ".").c_str(), &directory) == 0 &&
                      ((directory.st_mode & S_ISVTX) == 0 || status.st_uid == geteuid() ||
                       directory.st_uid == geteuid() || geteuid() == 0);
  return facts;
}

bool writeAt(FileHandle file, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = pwrite(descriptorOf(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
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
  bool synced = syncFile(FileHandle{folder});
  close(folder);
  return synced;
}

// ---- Names -------------------------------------------------------------------------------

std::optional<std::string> targetOf(const std::string& start) {
  std::string path = start;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return path;
    }
    if (!mayTrust(path, status.st_uid)) {
      return std::nullopt;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    path = target[0] == '/' ? target : pathBeside(path, target);
  }
  return std::nullopt;  // a loop of links
}

OpenedFile createNewFile(const std::string& path) {
  return openOutcome(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

bool takeOverFacts(FileHandle file, const std::string& target) {
  struct stat status {};
  if (stat(target.c_str(), &status) != 0) {
    return false;
  }
  // Only root (or the owner, to its own group) may give the file away; else
  // it stays the saver's, with the old one's permission bits all the same.
  [[maybe_unused]] int given = fchown(descriptorOf(file), status.st_uid, status.st_gid);
  const mode_t bits = status.st_mode & 0777;
  [[maybe_unused]] int changed = fchmod(descriptorOf(file), bits);
  // What counts is the bits the file has now: a file system without them,
  // such as FAT, may refuse to set the bits it has.
  struct stat made {};
  return fstat(descriptorOf(file), &made) == 0 && (made.st_mode & 0777) == bits;
}

// A rename that never replaces: renameat2's RENAME_NOREPLACE where the
// kernel and the file system have it, else a hard link and the removal of
// the old name, else (no hard links either) a rename right after a look.
Step moveNewFile(FileHandle, const std::string& from, const std::string& to, bool replacing) {
  if (replacing) {
    return rename(from.c_str(), to.c_str()) == 0 ? Step::Done : failureOf(errno);
  }
#if defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Step::Done;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return failureOf(errno);
  }
#endif
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return Step::Done;
  }
  if (!cannotLink(errno)) {
    return failureOf(errno);
  }
  struct stat status {};
  if (lstat(to.c_str(), &status) == 0) {
    return Step::Exists;
  }
  return rename(from.c_str(), to.c_str()) == 0 ? Step::Done : failureOf(errno);
}

Step exchangeFiles([[maybe_unused]] const std::string& from, [[maybe_unused]] const std::string& to) {
#if defined(RENAME_EXCHANGE)
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    return Step::Done;
  }
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    return Step::Unsupported;
  }
  return failureOf(errno);
#else
  return Step::Unsupported;
#endif
}

Step discardNewFile(FileHandle file, const std::string& path) {
  struct stat named {};
  struct stat open {};
  if (lstat(path.c_str(), &named) != 0 || fstat(descriptorOf(file), &open) != 0 ||
      named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
    return Step::Done;  // the name is another file's now, or none
  }
  return unlink(path.c_str()) == 0 || errno == ENOENT ? Step::Done : failureOf(errno);
}

Step linkFile(const std::string& existing, const std::string& name) {
  if (link(existing.c_str(), name.c_str()) == 0) {
    return Step::Done;
  }
  return cannotLink(errno) ? Step::Unsupported : failureOf(errno);
}

Step removeFile(const std::string& path) { return unlink(path.c_str()) == 0 ? Step::Done : failureOf(errno); }

std::optional<std::vector<std::string>> namesIn(const std::string& directory) {
  DIR* folder = opendir(directory.c_str());
  if (folder == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(std::move(name));
    }
  }
  closedir(folder);
  return names;
}

// ---- Taking turns -----------------------------------------------------------------------
//
// flock: the lock belongs to the open file, goes with the process however it
// ends, and needs no write permission, so a directory opened to read locks too.

std::optional<FileHandle> openLockFile(const std::string& path) {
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
  return openedFor(file);
}

Step tryLock(FileHandle lock) {
  while (flock(descriptorOf(lock), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      return errno == EWOULDBLOCK ? Step::Busy : Step::Failed;
    }
  }
  return Step::Done;
}

void releaseLock(FileHandle lock) {
  flock(descriptorOf(lock), LOCK_UN);
  close(descriptorOf(lock));
}

std::optional<FileHandle> openFolderLock(const std::string& target) {
  return openedFor(open(pathBeside(target, ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Step tryLockFolder(FileHandle lock) { return tryLock(lock); }
void releaseFolderLock(FileHandle lock) { releaseLock(lock); }

// ---- The process and the clock ----------------------------------------------------------

std::uint64_t currentProcessId() { return static_cast<std::uint64_t>(getpid()); }

bool processHasEnded(std::uint64_t id) {
  if (id == 0 || id > static_cast<std::uint64_t>(INT_MAX)) {
    return false;  // no process has such a number here
  }
  return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

std::uint64_t steadyMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void sleepMilliseconds(int milliseconds) {
  struct timespec wait {};
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

std::optional<std::tm> localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  return localtime_r(&now, &local) != nullptr ? std::optional<std::tm>(local) : std::nullopt;
}
