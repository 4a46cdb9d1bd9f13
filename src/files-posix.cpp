// Files on POSIX systems: small primitives over the system calls.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "files.h"

namespace {

int descriptorOf(FileHandle file) { return static_cast<int>(file.Handle); }
FileHandle handleFor(int descriptor) { return FileHandle{descriptor}; }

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
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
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

FileHandle openForRewrite(const std::string& path) {
  return handleFor(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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

bool claimRoom(FileHandle file, std::uint64_t size) {
  int claimed = posix_fallocate(descriptorOf(file), 0, static_cast<off_t>(size));
  // A file system that cannot claim room ahead writes the bytes all the same.
  return claimed == 0 || claimed == EOPNOTSUPP || claimed == EINVAL;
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

// ---- Replacing a file -------------------------------------------------------------------
//
// The directory refuses with EACCES, EPERM, EROFS or, for the rename, EBUSY
// (a sticky directory, or the file is a mount point).

namespace {

bool refusesNewFile(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

namespace {

// Whether a link of this owner may be followed in its directory: in one that
// is sticky and writable by others, only the user's own links and those of
// the directory's owner.
bool mayFollow(const std::string& link, uid_t owner) {
  struct stat directory {};
  if (stat(pathBeside(link, ".").c_str(), &directory) != 0) {
    return false;
  }
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return !shared || owner == geteuid() || owner == directory.st_uid;
}

}  // namespace

std::string targetOf(const std::string& start) {
  std::string path = start;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return path;
    }
    if (!mayFollow(path, status.st_uid)) {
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

Existing probeExisting(const std::string& target) {
  int file = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file < 0) {
    return errno == ENOENT ? Existing::Missing : Existing::Kept;
  }
  struct stat status {};
  bool regular = fstat(file, &status) == 0 && S_ISREG(status.st_mode);
  close(file);
  return regular ? Existing::Writable : Existing::Kept;
}

SaveStep writeTemporary(const std::string& temporary, const std::string& target, Existing existing,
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
  if (existing == Existing::Writable && stat(target.c_str(), &status) == 0) {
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
  std::string directory = pathBeside(target, ".");
  int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return SaveStep::Done;
  }
  bool synced = syncFile(handleFor(folder));
  close(folder);
  return synced ? SaveStep::Done : SaveStep::Failed;
}

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

std::uint64_t currentProcessId() { return static_cast<std::uint64_t>(getpid()); }

bool processHasEnded(std::uint64_t id) {
  if (id == 0 || id > static_cast<std::uint64_t>(INT_MAX)) {
    return false;  // no process has such a number here
  }
  return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

std::vector<std::string> fileNamesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return names;
  }
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && entry->d_type != DT_DIR) {
      names.push_back(std::move(name));
    }
  }
  closedir(listing);
  return names;
}

// ---- Keeping a copy -------------------------------------------------------------------

LinkMade linkFile(const std::string& target, const std::string& linkPath) {
  if (link(target.c_str(), linkPath.c_str()) == 0) {
    return LinkMade::Made;
  }
  return errno == EEXIST ? LinkMade::NameTaken : LinkMade::Failed;
}

FileHandle createNewFile(const std::string& path, bool& taken) {
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  taken = file < 0 && errno == EEXIST;
  return handleFor(file);
}

bool syncDirectoryOf(const std::string& path) {
  int folder = open(pathBeside(path, ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return false;
  }
  bool synced = syncFile(handleFor(folder));
  close(folder);
  return synced;
}

std::string localTimeStamp() {
  const time_t now = time(nullptr);
  struct tm local {};
  char text[32] = "";
  if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0) {
    return "00000000-000000";
  }
  return text;
}
