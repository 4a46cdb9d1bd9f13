// The console layer on POSIX systems: standard input and output through file
// descriptors 0 and 1, keystrokes from the controlling terminal.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "console.h"

// ---- Standard input and output ------------------------------------------------

void writeStandardOutput(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

long readStandardInput(void*, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return static_cast<long>(got);
  }
}

// Terminals here act on escape sequences without being asked.
void enableVirtualTerminalProcessing() {}

// ---- Keystrokes -------------------------------------------------------------------

namespace {

int terminal = -2;  // the controlling terminal; -2 before the first use, -1 when none
struct termios savedMode;
volatile sig_atomic_t rawModeOn = 0;

// Puts the terminal back as it was and ends the program the way the signal
// would have ended it.
void restoreAndReraise(int signal) {
  if (rawModeOn) {
    tcsetattr(terminal, TCSANOW, &savedMode);
    rawModeOn = 0;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void installSignalHandlers() {
  const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  for (int signal : signals) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
      continue;  // stays ignored, as the parent wanted
    }
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

bool openTerminal() {
  if (terminal == -2) {
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) {
      installSignalHandlers();
    }
  }
  return terminal >= 0;
}

// Raw mode: no echo, no line buffering, no CR-to-LF translation. Signals
// (Ctrl-C) still work. TCSANOW keeps what was typed ahead.
bool enterRawMode() {
  if (tcgetattr(terminal, &savedMode) != 0) {
    return false;
  }
  struct termios raw = savedMode;
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  rawModeOn = 1;
  if (tcsetattr(terminal, TCSANOW, &raw) != 0) {
    rawModeOn = 0;
    return false;
  }
  return true;
}

void leaveRawMode() {
  if (rawModeOn) {
    tcsetattr(terminal, TCSANOW, &savedMode);
    rawModeOn = 0;
  }
}

int readTerminalByte(void*, int timeoutMs) {
  struct pollfd ready {};
  ready.fd = terminal;
  ready.events = POLLIN;
  for (;;) {
    int polled = poll(&ready, 1, timeoutMs);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled < 0) {
      return ByteEnd;
    }
    if (polled == 0) {
      return ByteTimeout;
    }
    unsigned char byte;
    ssize_t got = read(terminal, &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return ByteEnd;
    }
    return byte;
  }
}

KeyDecoder keyDecoder{readTerminalByte, nullptr, -1};

}  // namespace

int getch() {
  if (keyDecoder.Pending >= 0) {
    flushOutput();
    return decodeKey(keyDecoder);
  }
  if (!openTerminal()) {
    flushOutput();
    return KeyEscape;
  }
  bool raw = enterRawMode();
  // The screen goes out once the terminal is ready for the key, so a key
  // typed as soon as the screen shows is read raw.
  flushOutput();
  if (!raw) {
    leaveRawMode();
    return KeyEscape;
  }
  int key = decodeKey(keyDecoder);
  leaveRawMode();
  return key;
}

// ---- Files and paths ----------------------------------------------------------------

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

std::string siblingPath(const std::string& path, std::string_view name) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return std::string(name);
  }
  return path.substr(0, slash + 1).append(name);
}

FileRead readFileInPieces(const std::string& path, PieceSink sink, void* context) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (file < 0) {
    // No file, or a link that points nowhere, is missing; a file that is
    // there but cannot be opened is unreadable.
    return errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
  }
  char buffer[65536];
  FileRead result = FileRead::Read;
  for (;;) {
    ssize_t got = read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      result = FileRead::Unreadable;
      break;
    }
    if (got == 0) {
      break;
    }
    sink(context, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  close(file);
  return result;
}

// ---- Memory -------------------------------------------------------------------------

void populateMemory(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Linux (5.14 and later) faults the pages in, writable, in one call; older
  // kernels refuse the request, which changes nothing.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) / page * page;  // whole pages inside only
  const std::uintptr_t end = (start + size) / page * page;
  if (end > first) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
  (void)size;
#endif
}

// ---- Replacing a file -------------------------------------------------------------------
//
// A save writes the new content to a temporary file in the same directory,
// named ".<name>.<pid>.tmp" (never the name of the settings file, which is
// the only name ever read), flushes it to disk, renames it over the file and
// flushes the directory. Until the rename the old file is untouched; after
// it the new one is complete. A temporary file left behind by a process that
// was killed is removed by the next save in that directory once its process
// is gone, so such files never pile up. Besides, a symbolic link stays a link
// (the file it points to is replaced), and the new file keeps the old one's
// permission bits and, where allowed, its owner (a new file gets 0666 less
// the umask). The directory refuses with EACCES, EPERM, EROFS or, for the
// rename, EBUSY.

namespace {

bool writeAll(int file, std::string_view content, off_t offset) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t written = pwrite(file, data, left, offset);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

bool syncFile(int file) {
  while (fsync(file) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path finally names, following symbolic links (also one that
// points to no file yet). Empty on a loop or an unreadable link.
std::string followLinks(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return path;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
      return {};
    }
    target.resize(static_cast<std::size_t>(length));
    if (target[0] == '/') {
      path = target;
    } else {
      std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return {};
}

std::string temporaryPrefix(const std::string& name) { return "." + name + "."; }

// Removes the temporary files of saves of this file whose process has ended.
void removeStaleTemporaries(const std::string& directory, const std::string& name) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return;
  }
  const std::string prefix = temporaryPrefix(name);
  const std::string suffix = ".tmp";
  while (struct dirent* entry = readdir(listing)) {
    std::string_view entryName = entry->d_name;
    if (entryName.size() <= prefix.size() + suffix.size() || !entryName.starts_with(prefix) ||
        !entryName.ends_with(suffix)) {
      continue;
    }
    std::string_view digits =
        entryName.substr(prefix.size(), entryName.size() - prefix.size() - suffix.size());
    pid_t owner = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, owner);
    if (error != std::errc{} || stop != end || owner <= 0) {
      continue;  // not the number of a process
    }
    if (owner == getpid() || (kill(owner, 0) != 0 && errno == ESRCH)) {
      unlinkat(dirfd(listing), entry->d_name, 0);
    }
  }
  closedir(listing);
}

// Rewrites an open file in place: the fallback where the directory takes no
// new file. Room for the new content is claimed before a byte changes, and
// on a failure the old content is put back as far as possible.
bool rewriteInPlace(int file, std::string_view content) {
  struct stat status {};
  if (fstat(file, &status) != 0) {
    return false;
  }
  std::string old(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t have = 0;
  while (have < old.size()) {
    ssize_t got = pread(file, old.data() + have, old.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  bool restorable = have == old.size();
  auto newSize = static_cast<off_t>(content.size());
  if (newSize > status.st_size) {
    int claimed = posix_fallocate(file, 0, newSize);
    if (claimed != 0 && claimed != EOPNOTSUPP && claimed != EINVAL) {
      if (ftruncate(file, status.st_size) != 0) {
        // The size could not be put back; the old bytes are still there.
      }
      return false;
    }
  }
  if (writeAll(file, content, 0) && ftruncate(file, newSize) == 0 && syncFile(file)) {
    return true;
  }
  if (restorable && writeAll(file, old, 0) && ftruncate(file, status.st_size) == 0) {
    syncFile(file);
  }
  return false;
}

bool refusesNewFile(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

bool replaceFile(const std::string& path, std::string_view content, bool inPlace) {
  const std::string target = followLinks(path);
  if (target.empty()) {
    return false;
  }
  const std::string directory = directoryOf(target);
  const std::string name = baseNameOf(target);

  // The file as it is: a read-only one is not replaced, and the new one
  // takes over its permission bits and, where allowed, its owner.
  int existing = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat status {};
  if (existing >= 0) {
    if (fstat(existing, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(existing);
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }

  removeStaleTemporaries(directory, name);
  const std::string temporary = directory + "/" + temporaryPrefix(name) + std::to_string(getpid()) + ".tmp";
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
    bool ok = inPlace && existing >= 0 && refusesNewFile(createError) && rewriteInPlace(existing, content);
    if (existing >= 0) {
      close(existing);
    }
    return ok;
  }
  if (existing >= 0) {
    if (fchown(file, status.st_uid, status.st_gid) != 0) {
      // Only the owner's own group or root may give the file away; the new
      // file then stays the saver's.
    }
    fchmod(file, status.st_mode & 0777);
  }
  bool ok = writeAll(file, content, 0) && syncFile(file);
  if (close(file) != 0) {
    ok = false;
  }
  int renameError = 0;
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    renameError = errno;
    ok = false;
  }
  if (!ok) {
    unlink(temporary.c_str());
    // A directory that lets no file be replaced (sticky, or the file is a
    // mount point): the file itself may still be written.
    if (inPlace && existing >= 0 && (refusesNewFile(renameError) || renameError == EBUSY)) {
      ok = rewriteInPlace(existing, content);
    }
  }
  if (existing >= 0) {
    close(existing);
  }
  if (!ok || renameError != 0) {
    return ok;
  }
  int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ok = syncFile(folder);
    close(folder);
  }
  return ok;
}

// ---- Keeping a copy -------------------------------------------------------------------

namespace {

bool syncDirectoryOf(const std::string& path) {
  int folder = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return false;
  }
  bool ok = syncFile(folder);
  close(folder);
  return ok;
}

// Copies the bytes of the file at from into a new file at to.
CopyKept copyBytes(const std::string& from, const std::string& to) {
  int source = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (source < 0) {
    return CopyKept::Failed;
  }
  struct stat status {};
  if (fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(source);
    return CopyKept::Failed;
  }
  int copy = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (copy < 0) {
    int error = errno;
    close(source);
    return error == EEXIST ? CopyKept::NameTaken : CopyKept::Failed;
  }
  char buffer[65536];
  bool ok = true;
  off_t offset = 0;
  for (;;) {
    ssize_t got = read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!writeAll(copy, std::string_view(buffer, static_cast<std::size_t>(got)), offset)) {
      ok = false;
      break;
    }
    offset += got;
  }
  close(source);
  ok = syncFile(copy) && ok;
  ok = close(copy) == 0 && ok;
  if (!ok) {
    unlink(to.c_str());
    return CopyKept::Failed;
  }
  return CopyKept::Kept;
}

}  // namespace

CopyKept keepCopy(const std::string& path, const std::string& copyPath) {
  const std::string target = followLinks(path);
  if (target.empty()) {
    return CopyKept::Failed;
  }
  CopyKept kept = CopyKept::Kept;
  if (link(target.c_str(), copyPath.c_str()) != 0) {
    // A file system without hard links (FAT), or another one: a copy.
    kept = errno == EEXIST ? CopyKept::NameTaken : copyBytes(target, copyPath);
  }
  if (kept == CopyKept::Kept && !syncDirectoryOf(copyPath)) {
    unlink(copyPath.c_str());
    return CopyKept::Failed;
  }
  return kept;
}

std::string localTimeStamp() {
  time_t now = time(nullptr);
  struct tm local {};
  char text[32] = "";
  if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0) {
    return "00000000-000000";
  }
  return text;
}
