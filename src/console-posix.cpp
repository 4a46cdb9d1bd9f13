// The console on POSIX systems: standard input and output through file
// descriptors 0 and 1, keystrokes from the controlling terminal in raw mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console.h"

namespace {

void leaveRawMode();

}  // namespace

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
      if (errno == EPIPE) {
        // Nobody reads the output any more, and SIGPIPE, which would have
        // ended the program, is ignored: the run ends here all the same,
        // with the terminal as it was.
        leaveRawMode();
        _exit(EXIT_FAILURE);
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

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Terminals here act on escape sequences without being asked.
void enableVirtualTerminalProcessing() {}

// A terminal's title belongs to its user (the shell or tmux may set it).
void setConsoleTitle(std::string_view) {}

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
  // SIGPIPE: standard output was closed (the reader of a pipe is gone).
  const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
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
