// The console on POSIX systems: standard input and output through file
// descriptors 0 and 1, keystrokes from the controlling terminal in raw mode,
// and typed lines edited in raw mode when standard input is a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "console.h"
#include "line-editor.h"

namespace {

void restoreTerminal();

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
        restoreTerminal();
        _exit(EXIT_FAILURE);
      }
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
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
bool handlersInstalled = false;

// A terminal in raw mode and its mode before.
struct RawMode {
  int Terminal = -1;
  struct termios Saved {};
  struct termios Raw {};
  volatile sig_atomic_t On = 0;
};
RawMode keyMode;                      // the controlling terminal while a key is read
RawMode lineMode;                     // standard input while lines are typed (from the first line to the end)
volatile sig_atomic_t continued = 0;  // set when the program goes on after Ctrl-Z

void leaveRawMode(RawMode& mode) {
  if (mode.On) {
    tcsetattr(mode.Terminal, TCSANOW, &mode.Saved);
    mode.On = 0;
  }
}

// Both terminals as they were (the key's first: it was entered last).
void restoreTerminal() {
  leaveRawMode(keyMode);
  leaveRawMode(lineMode);
}

void handleSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Puts the terminal back as it was and ends the program the way the signal
// would have ended it.
void restoreAndReraise(int signal) {
  restoreTerminal();
  handleSignal(signal, SIG_DFL);
  raise(signal);
}

// Ctrl-Z: the shell gets the terminal as it was, and raw mode comes back
// when the program is continued.
void suspend(int signal) {
  int error = errno;
  bool lineWasRaw = lineMode.On != 0;
  bool keyWasRaw = keyMode.On != 0;
  restoreTerminal();
  handleSignal(signal, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signal);  // stopped here until continued
  handleSignal(signal, suspend);
  lineMode.On = lineWasRaw ? 1 : 0;
  keyMode.On = keyWasRaw ? 1 : 0;
  continued = 1;
  errno = error;
}

// After Ctrl-Z and fg: the shell may set the terminal's modes after the
// program went on, so raw mode is put back by the next wait for a key (or
// the one that the signal broke off) rather than by the signal's handler.
void resumeRawModes() {
  continued = 0;
  if (lineMode.On) {
    tcsetattr(lineMode.Terminal, TCSANOW, &lineMode.Raw);
  }
  if (keyMode.On) {
    tcsetattr(keyMode.Terminal, TCSANOW, &keyMode.Raw);
  }
}

void installSignalHandlers() {
  if (handlersInstalled) {
    return;
  }
  handlersInstalled = true;
  // SIGPIPE: standard output was closed (the reader of a pipe is gone).
  const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP};
  for (int signal : signals) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
      continue;  // stays ignored, as the parent wanted
    }
    handleSignal(signal, signal == SIGTSTP ? suspend : restoreAndReraise);
  }
}

bool openTerminal() {
  if (terminal == -2) {
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  return terminal >= 0;
}

// Raw mode: no echo, no line buffering, no CR-to-LF translation. Signals
// (Ctrl-C) still work. TCSANOW keeps what was typed ahead.
bool enterRawMode(RawMode& mode, int fd) {
  installSignalHandlers();
  mode.Terminal = fd;
  if (tcgetattr(fd, &mode.Saved) != 0) {
    return false;
  }
  struct termios& raw = mode.Raw;
  raw = mode.Saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  mode.On = 1;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    mode.On = 0;
    return false;
  }
  return true;
}

// The byte source of a key decoder on a terminal (context: its descriptor).
int readTerminalByte(void* context, int timeoutMs) {
  const int fd = *static_cast<const int*>(context);
  struct pollfd ready {};
  ready.fd = fd;
  ready.events = POLLIN;
  for (;;) {
    if (continued) {
      resumeRawModes();
    }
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
    ssize_t got = read(fd, &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return ByteEnd;
    }
    return byte;
  }
}

KeyDecoder keyDecoder{readTerminalByte, &terminal, -1, {}};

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
  bool raw = enterRawMode(keyMode, terminal);
  // The screen goes out once the terminal is ready for the key, so a key
  // typed as soon as the screen shows is read raw.
  flushOutput();
  if (!raw) {
    leaveRawMode(keyMode);
    return KeyEscape;
  }
  int key = decodeKey(keyDecoder);
  leaveRawMode(keyMode);
  return key;
}

// ---- Typed lines --------------------------------------------------------------------
//
// When standard input and output are a terminal, a line is edited here, in
// raw mode on standard input, and handed to the line reader whole, with its
// LF, once Enter is pressed; otherwise standard input is read as it comes.

namespace {

int standardInput = STDIN_FILENO;
KeyDecoder inputDecoder{readTerminalByte, &standardInput, -1, {}};
LineEdit lineEdit;
std::string editedLine;  // the bytes of the line still to be handed over

bool editsLines() {
  static const bool edits = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  return edits;
}

int terminalWidth() {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return 80;
  }
  return size.ws_col;
}

bool keyWaiting() {
  if (!inputDecoder.Unread.empty()) {
    return true;
  }
  struct pollfd ready {};
  ready.fd = STDIN_FILENO;
  ready.events = POLLIN;
  return poll(&ready, 1, 0) > 0;
}

enum class Edited { Line, EndOfInput, NotRaw };

void restoreTerminalAtExit() { restoreTerminal(); }

// Standard input raw from before the first screen to the end of the run, so
// that what is typed ahead, before a prompt is drawn or while the program is
// between two lines, is never taken by the terminal's own line editing
// (which would echo it, and turn Ctrl-D into a NUL). False when the
// terminal refuses.
bool enterLineMode() {
  static bool restoredAtExit = false;
  if (!restoredAtExit) {
    restoredAtExit = true;
    std::atexit(restoreTerminalAtExit);
  }
  if (!enterRawMode(lineMode, STDIN_FILENO)) {
    leaveRawMode(lineMode);
    return false;
  }
  return true;
}

// Edits one line after the prompt on screen.
Edited editLine() {
  flushOutput();
  if (!lineMode.On && !enterLineMode()) {
    return Edited::NotRaw;
  }
  startLineEdit(lineEdit);
  const std::string prompt(writtenRow());
  int width = terminalWidth();
  LineArea area = lineArea(columnAfter(prompt, width), width);
  const bool ownRow = area.NewRow;
  if (ownRow) {
    writeStandardOutput("\r\n");
  }
  // Keys that arrive together (a paste) are drawn once, after the last.
  bool undrawn = false;
  LineEditStep step = LineEditStep::Editing;
  while (step == LineEditStep::Editing) {
    step = applyLineKey(lineEdit, readKeyEvent(inputDecoder));
    if (step != LineEditStep::Editing) {
      break;
    }
    undrawn = true;
    if (!keyWaiting()) {
      // The terminal may have been resized since the last key.
      width = terminalWidth();
      area = lineArea(ownRow ? 0 : columnAfter(prompt, width), width);
      writeStandardOutput(drawLine(lineEdit, area));
      undrawn = false;
    }
  }
  if (step == LineEditStep::EndOfInput) {
    // The keys before Ctrl-D may not have been drawn yet.
    if (undrawn) {
      writeStandardOutput(drawLine(lineEdit, area));
    }
    return Edited::EndOfInput;
  }
  writeOutputNow(drawLine(lineEdit, area) + "\r\n");
  editedLine = lineEdit.Text + "\n";
  return Edited::Line;
}

long readPlainly(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return static_cast<long>(got);
  }
}

}  // namespace

void prepareStandardInput() {
  if (editsLines()) {
    enterLineMode();
  }
}

long readStandardInput(void*, char* buffer, std::size_t size) {
  if (!editsLines()) {
    return readPlainly(buffer, size);
  }
  if (editedLine.empty()) {
    Edited edited = editLine();
    if (edited == Edited::EndOfInput) {
      return 0;
    }
    if (edited == Edited::NotRaw) {
      return readPlainly(buffer, size);  // the terminal's own line editing
    }
  }
  std::size_t given = std::min(size, editedLine.size());
  editedLine.copy(buffer, given);
  editedLine.erase(0, given);
  return static_cast<long>(given);
}
