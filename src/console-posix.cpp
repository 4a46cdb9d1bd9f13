// The console on POSIX systems: descriptors 0 and 1, and one terminal for the
// keys (standard input when it is one, else the controlling terminal), raw
// while a key is read, or for the whole run when typed lines are edited; and
// every signal, from its arrival to the terminal restored and its raise again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console-platform.h"
#include "console.h"

namespace {

struct Terminal {
  int Descriptor = -1;  // of the keys; -1: none
  bool LookedFor = false;
  struct termios Saved {};  // the modes before raw mode
  struct termios Raw {};
  volatile sig_atomic_t RawOn = 0;
  bool RawForTheRun = false;            // typed lines are edited here (startLineEditing)
  bool RawForAKey = false;              // made raw by prepareForKey
  volatile sig_atomic_t Continued = 0;  // set when the program goes on after being stopped
  // Wakes the wait for a key to draw the screen again: the handlers of
  // SIGWINCH and SIGCONT write to it.
  int RedrawPipe[2] = {-1, -1};
  KeyDecoder Decoder;
  unsigned char ReadAhead[4096] = {};  // read from the terminal, not yet decoded
  std::size_t ReadAt = 0;
  std::size_t ReadCount = 0;
  // The handlers of faults run on it, so that a stack overflow's SIGSEGV
  // still restores the terminal.
  alignas(16) unsigned char SignalStack[64 * 1024] = {};
  sigset_t HeldBefore{};  // the signals blocked before holdEndings
  // Closed when the program started (on the null device since), and never
  // read or written, so that where the null device could not be opened, a
  // file that took the number is left alone.
  bool ClosedAtStart[3] = {};
};

Terminal terminal;

// Writes all bytes to a descriptor; false on an error (errno tells which).
bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// No echo, no line buffering, no CR-to-LF translation; Ctrl-C and Ctrl-Z
// still send their signals. TCSANOW keeps what was typed ahead.
bool enterRawMode() {
  if (terminal.RawOn) {
    return true;
  }
  if (tcgetattr(terminal.Descriptor, &terminal.Saved) != 0) {
    return false;
  }
  struct termios& raw = terminal.Raw;
  raw = terminal.Saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  terminal.RawOn = 1;
  if (tcsetattr(terminal.Descriptor, TCSANOW, &raw) != 0) {
    restoreConsole();
    return false;
  }
  return true;
}

// The shell may have set the terminal's modes while the program was stopped:
// the wait for a key, not the signal's handler, puts raw mode back.
void resumeRawMode() {
  terminal.Continued = 0;
  if (terminal.RawOn) {
    tcsetattr(terminal.Descriptor, TCSANOW, &terminal.Raw);
  }
}

// ---- Signals ---------------------------------------------------------------------

void handleSignal(int signal, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The signals sent to the program whose default ends it (or, SIGTSTP, stops
// it), but SIGXFSZ, which is ignored, and SIGKILL. SIGPIPE: the reader of
// standard output is gone.
const int SentEndings[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGUSR1,
    SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGTSTP,
#ifdef SIGPOLL
    SIGPOLL,  // SIGIO
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// The faults: the program cannot go on, and they end it even where the
// parent ignored them (abort, and the kernel for a fault it raises).
const int Faults[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

void handleEnding(int signal, void (*handler)(int)) {
  struct sigaction previous {};
  sigaction(signal, nullptr, &previous);
  if (previous.sa_handler != SIG_IGN) {  // else it stays ignored, as the parent wanted
    handleSignal(signal, handler);
  }
}

// Ends the program as the signal would have (with a core dump where it makes
// one), once the handler returns: a fault comes again from its instruction.
void restoreAndReraise(int signal) {
  restoreConsole();
  handleSignal(signal, SIG_DFL);
  raise(signal);
}

void wakeKeyWait() {
  char byte = 0;
  if (write(terminal.RedrawPipe[1], &byte, 1) < 0) {
    // Full: a wake-up is waiting already.
  }
}

// SIGWINCH and SIGCONT: the screen is to be drawn again.
void askForRedraw(int signal) {
  int error = errno;
  if (signal == SIGCONT) {
    terminal.Continued = 1;
  }
  wakeKeyWait();
  errno = error;
}

// Ctrl-Z: the shell gets the terminal as it was, raw mode comes back when
// the program goes on.
void suspend(int signal) {
  int error = errno;
  bool wasRaw = terminal.RawOn != 0;
  restoreConsole();
  handleSignal(signal, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signal);  // stopped here until continued
  handleSignal(signal, suspend);
  terminal.RawOn = wasRaw ? 1 : 0;
  terminal.Continued = 1;
  wakeKeyWait();
  errno = error;
}

// ---- Bytes from the terminal --------------------------------------------------------

int readTerminalByte(void*, int timeoutMs) {
  if (terminal.ReadAt < terminal.ReadCount) {
    return terminal.ReadAhead[terminal.ReadAt++];
  }
  for (;;) {
    if (terminal.Continued) {
      resumeRawMode();
    }
    // Between keys, a wake-up ends the wait; within a key it waits for the
    // next key's wait.
    struct pollfd ready[2] = {{terminal.Descriptor, POLLIN, 0}, {terminal.RedrawPipe[0], POLLIN, 0}};
    nfds_t count = timeoutMs < 0 && terminal.RedrawPipe[0] >= 0 ? 2 : 1;
    int polled = poll(ready, count, timeoutMs);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled < 0) {
      return ByteEnd;
    }
    if (polled == 0) {
      return ByteTimeout;
    }
    if (count == 2 && (ready[1].revents & POLLIN) != 0) {
      char drained[64];
      while (read(terminal.RedrawPipe[0], drained, sizeof drained) > 0) {
      }
      if (terminal.Continued) {
        resumeRawMode();
      }
      return ByteRedraw;
    }
    // While lines are edited all that came is taken (a paste); otherwise a
    // byte, leaving what is typed ahead to the terminal's line editing.
    std::size_t want = terminal.RawForTheRun ? sizeof terminal.ReadAhead : 1;
    ssize_t got = read(terminal.Descriptor, terminal.ReadAhead, want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return ByteEnd;
    }
    terminal.ReadAt = 1;
    terminal.ReadCount = static_cast<std::size_t>(got);
    return terminal.ReadAhead[0];
  }
}

bool openTerminal() {
  if (!terminal.LookedFor) {
    terminal.LookedFor = true;
    terminal.Descriptor =
        isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    terminal.Decoder.Source = readTerminalByte;
  }
  return terminal.Descriptor >= 0;
}

}  // namespace

// Safe in a signal handler.
void restoreConsole() {
  if (terminal.RawOn) {
    tcsetattr(terminal.Descriptor, TCSANOW, &terminal.Saved);
    terminal.RawOn = 0;
  }
}

// ---- Keys ---------------------------------------------------------------------------

void prepareForKey() { terminal.RawForAKey = openTerminal() && !terminal.RawForTheRun && enterRawMode(); }

KeyEvent readKey() {
  if (!openTerminal() || (!terminal.RawForTheRun && !terminal.RawForAKey)) {
    return KeyEvent{KeyName::Closed};
  }
  KeyEvent key = decodeKey(terminal.Decoder);
  if (terminal.RawForAKey) {
    restoreConsole();
    terminal.RawForAKey = false;
  }
  return key;
}

bool keyWaiting() {
  if (terminal.ReadAt < terminal.ReadCount || !terminal.Decoder.Unread.empty()) {
    return true;
  }
  struct pollfd ready = {terminal.Descriptor, POLLIN, 0};
  return terminal.Descriptor >= 0 && poll(&ready, 1, 0) > 0;
}

int terminalWidth() {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return 80;
  }
  return size.ws_col;
}

// ---- Standard input and output ------------------------------------------------

// SIGPIPE is handled or ignored: a closed output shows as EPIPE.
Written writeStandardOutput(std::string_view bytes) {
  if (terminal.ClosedAtStart[STDOUT_FILENO]) {
    return Written::Closed;
  }
  if (writeAll(STDOUT_FILENO, bytes)) {
    return Written::All;
  }
  return errno == EPIPE ? Written::Closed : Written::Failed;
}

void writeStandardError(std::string_view bytes) {
  if (!terminal.ClosedAtStart[STDERR_FILENO]) {
    writeAll(STDERR_FILENO, bytes);
  }
}

std::optional<std::size_t> readStandardInput(void*, char* buffer, std::size_t size) {
  if (terminal.ClosedAtStart[STDIN_FILENO]) {
    return 0;
  }
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(got));
  }
}

bool startLineEditing() {
  if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1 || !openTerminal()) {
    return false;
  }
  std::atexit(restoreConsole);
  terminal.RawForTheRun = enterRawMode();  // else the terminal's own line editing
  return terminal.RawForTheRun;
}

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void prepareConsole() {
  // Each is opened in turn, the ones below it open by then: the null device
  // gets the lowest free number, this one.
  for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
    terminal.ClosedAtStart[descriptor] = true;
  }
  handleSignal(SIGXFSZ, SIG_IGN);
  for (int signal : SentEndings) {
    handleEnding(signal, signal == SIGTSTP ? suspend : restoreAndReraise);
  }
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    handleEnding(signal, restoreAndReraise);
  }
#endif
  stack_t alternate{};
  alternate.ss_sp = terminal.SignalStack;
  alternate.ss_size = sizeof terminal.SignalStack;
  bool onAlternate = sigaltstack(&alternate, nullptr) == 0;
  for (int signal : Faults) {
    handleSignal(signal, restoreAndReraise, onAlternate ? SA_ONSTACK : 0);
  }
  // Interrupted calls go on where they were (SA_RESTART); only the wait for
  // a key is woken, through the pipe.
  int redraw[2];
  if (pipe(redraw) == 0) {
    for (int fd : redraw) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    terminal.RedrawPipe[0] = redraw[0];
    terminal.RedrawPipe[1] = redraw[1];
    handleSignal(SIGWINCH, askForRedraw, SA_RESTART);
    handleSignal(SIGCONT, askForRedraw, SA_RESTART);
  }
}

// pthread_sigmask: the checks of the saves run copies of the program on
// threads of one process.
void holdEndings() {
  sigset_t held;
  sigfillset(&held);
  for (int fault : Faults) {
    sigdelset(&held, fault);
  }
  pthread_sigmask(SIG_BLOCK, &held, &terminal.HeldBefore);
}

void releaseEndings() { pthread_sigmask(SIG_SETMASK, &terminal.HeldBefore, nullptr); }

// Terminals here act on escape sequences without being asked.
void enableVirtualTerminalProcessing() {}

// A terminal's title belongs to its user (the shell or tmux may set it).
void setConsoleTitle(std::string_view) {}
