#!/usr/bin/env python3
"""Typed lines in a terminal: the program runs on a pseudo-terminal (its
standard input, output and controlling terminal), keys are typed into it, and
the whole screen is read back through a terminal emulator (pyte), or through
tmux where the terminal is to reflow its lines. Each case also checks what the
line handed over: the sheet's rows or the settings file.

Usage: line_editing_test.py PROGRAM CASE. Exits 77 (skipped) without pyte (or
tmux, for the cases that need it). line_editing_test.py --list prints the
cases, one a line (CTest makes a test of each).
"""
import fcntl
import os
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

from sessions import end_sessions

try:
    import pyte
except ImportError:
    pyte = None

PROGRAM = sys.argv[1]
LEFT, RIGHT, HOME, END, UP, DOWN = "\x1b[D", "\x1b[C", "\x1b[H", "\x1b[F", "\x1b[A", "\x1b[B"
BACKSPACE, ESC = "\x7f", "\x1b"
MAIN_PROMPT = "[{}] 日数(r:修正, d:削除, p:設定, q:終了, Enter:リセット): "
FEE_PROMPT = "    利用料: "
NAME_PROMPT = "プリセット名称 (Enterのみで中止): "

# The preset that the sessions start with, unless they say otherwise: caps
# under which rows of a few days can each be decided by the fee, the daily
# cap or the monthly cap.
OWN_NAME, OWN_DAILY, OWN_MONTHLY = "試算", 400, 10000
OWN_SETTINGS = "# LAST_ACTIVE:{0}\n{0},{1},{2}\n".format(OWN_NAME, OWN_DAILY, OWN_MONTHLY)


def sheet_row(number, days, fee, decided_by):
    """The sheet's row of days and fee under the caps of OWN_SETTINGS, as the
    screen shows it: decided_by, "fee", "daily" or "monthly", is what the
    test expects to decide its amount."""
    cap = days * OWN_DAILY
    amount, note = {"fee": (fee, ""), "daily": (cap, "日額上限"), "monthly": (OWN_MONTHLY, "月額上限")}[decided_by]
    return (" %2d | %10d   | %12s   | %12s   | %12s | %s" % (
        number, days, "{:,}".format(fee), "{:,}".format(cap), "{:,}".format(amount), note)).rstrip()


def ctrl(letter):
    return chr(ord(letter) - ord("a") + 1)


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Failure(Exception):
    pass


# What a test started and could not end: it fails the test.
LEFT_RUNNING = []


class Session:
    """The program in a fresh directory on a pseudo-terminal of the given size;
    with shell ("bash" or "dash"), an interactive shell that is told to start
    it, for job control; with command, that program and its arguments
    in place of both. settings is the settings file before the start
    (None: none);
    file_size_limit the program's limit on the size of the files it writes
    (ulimit -f, in bytes), address_space_limit on its address space (ulimit
    -v, in bytes)."""

    def __init__(self, columns=80, rows=24, shell=None, settings=OWN_SETTINGS, file_size_limit=None,
                 address_space_limit=None, command=None):
        self.directory = tempfile.mkdtemp()
        program = os.path.join(self.directory, "hoiku-claim")
        shutil.copy(PROGRAM, program)
        if settings is not None:
            with open(os.path.join(self.directory, "設定.txt"), "wb") as f:
                f.write(settings.encode())
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.modes = termios.tcgetattr(self.slave)
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)

        def child_setup():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if file_size_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            if address_space_limit is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space_limit, address_space_limit))

        # The signals that Python ignores (SIGPIPE, SIGXFSZ) have their default
        # action again in the program (restore_signals).
        shells = {"bash": ["bash", "--norc", "--noprofile", "-i"], "dash": ["dash", "-i"]}
        command = command or (shells[shell] if shell else [program])
        # The program (or the shell) leads a session of its own, which the
        # jobs of the shell share: ending the session's processes ends all
        # that the test started.
        self.process = subprocess.Popen(
            command, cwd=self.directory, stdin=self.slave, stdout=self.slave,
            stderr=self.slave if shell else subprocess.PIPE,
            start_new_session=True, preexec_fn=child_setup, restore_signals=True,
            env={"PATH": "/usr/bin:/bin", "TERM": "xterm", "PS1": "$ ", "HOME": self.directory})

    def close(self):
        """Ends every process of the session, whatever the test's outcome,
        and removes what the session made. Once is enough; again does
        nothing."""
        if self.master is None:
            return
        LEFT_RUNNING.extend(end_sessions({self.process.pid}, self.process.poll))
        self.process.wait()
        if self.process.stderr:
            self.process.stderr.close()
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None
        shutil.rmtree(self.directory, ignore_errors=True)

    def pump(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            try:
                self.stream.feed(os.read(self.master, 65536))
            except OSError:
                pass

    def pump_for(self, seconds):
        """Reads what the program writes for that long."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.pump(max(deadline - time.monotonic(), 0))

    def rows(self):
        return [row.rstrip() for row in self.screen.display]

    def whole(self):
        """The whole screen: its rows and the cursor."""
        return self.rows(), self.cursor()

    def expect_screen(self, screen, what, seconds=10):
        self.wait_for(lambda: self.whole() == screen, what, seconds)

    def resize(self, columns, rows=None):
        """Makes the terminal this size: the program is told by SIGWINCH, and
        the emulator keeps what it shows, cut to the new size, as xterm does."""
        rows = rows or self.screen.lines
        self.pump(0.2)
        self.screen.resize(rows, columns)
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def files(self):
        return sorted(os.listdir(self.directory))

    def cursor(self):
        return (self.screen.cursor.y, self.screen.cursor.x)

    def wait_for(self, check, what, seconds=10):
        deadline = time.monotonic() + seconds
        while not check():
            if time.monotonic() > deadline:
                raise Failure("%s did not come; the screen:\n%s\ncursor %s" % (
                    what, "\n".join(self.rows()), self.cursor()))
            self.pump(0.05)

    def type(self, keys):
        os.write(self.master, keys.encode())

    def prompt(self, text):
        """Waits for the prompt at the cursor and gives the screen as it is then."""
        self.wait_for(lambda: self.rows()[self.cursor()[0]].endswith(text.rstrip())
                      and width(self.rows()[self.cursor()[0]]) + (len(text) - len(text.rstrip()))
                      == self.cursor()[1], "the prompt %r" % text)
        return self.rows(), self.cursor()

    def expect_line(self, screen, shown, cursor_column):
        """The screen as it was at the prompt, with the prompt's row showing
        shown and the cursor in cursor_column."""
        rows, (y, x) = screen
        expected = list(rows)
        expected[y] = (rows[y] + " " * (x - width(rows[y])) + shown).rstrip()
        self.wait_for(lambda: self.rows() == expected and self.cursor() == (y, cursor_column),
                      "the line %r with the cursor in column %d" % (shown, cursor_column))

    def expect_row(self, text):
        self.wait_for(lambda: text in self.rows(), "the row %r" % text)

    def settings(self):
        with open(os.path.join(self.directory, "設定.txt"), "rb") as f:
            return f.read()

    def end(self, seconds=10, errors=b""):
        """Waits for the program to end, with errors on its standard error: its
        exit status (negative: the signal)."""
        deadline = time.monotonic() + seconds
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                raise Failure("the program did not end")
            self.pump(0.05)
        self.pump(0.1)
        written = self.process.stderr.read()
        if written != errors:
            raise Failure("standard error: %r" % written)
        if termios.tcgetattr(self.slave) != self.modes:
            raise Failure("the terminal's modes were not restored")
        return self.process.returncode


def check(condition, what):
    if not condition:
        raise Failure(what)


def quit_at_main_prompt(s, rows):
    """q at the main prompt of a sheet of rows rows: the run ends with status 0."""
    s.prompt(MAIN_PROMPT.format(rows + 1))
    s.type("q\r")
    check(s.end() == 0, "exit status")


def esc(session):
    """A lone Esc, told from the start of a sequence by the pause after it."""
    session.type(ESC)
    time.sleep(0.2)


def backspace_over_japanese(s):
    s.prompt(MAIN_PROMPT.format(1))
    s.type("p\r")
    s.wait_for(lambda: any("設定・プリセット管理" in row for row in s.rows()), "the menu")
    s.type("a")
    screen = s.prompt(NAME_PROMPT)
    x = screen[1][1]
    s.type("あいう" + BACKSPACE + BACKSPACE + "え")
    s.expect_line(screen, "あえ", x + 4)
    s.type("\r")
    s.prompt("日額上限(円): ")
    s.type("450\r")
    s.prompt("月額上限(円): ")
    s.type("11300\r")
    s.wait_for(lambda: any("[2]  あえ" in row for row in s.rows()), "the new preset in the menu")
    check(s.settings().endswith("\nあえ,450,11300\n".encode()), "settings: %r" % s.settings())
    s.type("q")
    quit_at_main_prompt(s, 0)


def digit_inserted_with_left(s):
    s.prompt(MAIN_PROMPT.format(1))
    s.type("20\r")
    screen = s.prompt(FEE_PROMPT)
    s.type("2000" + LEFT + LEFT + "5")
    s.expect_line(screen, "20500", screen[1][1] + 3)
    s.type("\r")
    s.expect_row(sheet_row(1, 20, 20500, "daily"))
    # Lines typed ahead, as a paste brings them, are edited one after the other.
    s.prompt(MAIN_PROMPT.format(2))
    s.type("3\r4000\r")
    s.expect_row(sheet_row(2, 3, 4000, "daily"))
    quit_at_main_prompt(s, 2)


def home_end_and_clearing_keys(s):
    screen = s.prompt(MAIN_PROMPT.format(1))
    x = screen[1][1]
    s.type("abc")
    s.expect_line(screen, "abc", x + 3)
    esc(s)
    s.expect_line(screen, "", x)
    s.type("0" + HOME + "1" + END + "0")
    s.expect_line(screen, "100", x + 3)
    s.type(ctrl("a") + "7 " + ctrl("e"))
    s.expect_line(screen, "7 100", x + 5)
    s.type(ctrl("w"))
    s.expect_line(screen, "7 ", x + 2)
    s.type(HOME + RIGHT + ctrl("k") + "00" + ctrl("d"))  # ctrl-d on a line that is not empty
    s.expect_line(screen, "700", x + 3)
    s.type("\r")
    screen = s.prompt(FEE_PROMPT)
    s.type("99 88" + LEFT + LEFT + ctrl("u"))
    s.expect_line(screen, "88", screen[1][1])
    s.type(ctrl("k") + "9000\r")
    s.expect_row(sheet_row(1, 700, 9000, "fee"))
    quit_at_main_prompt(s, 1)


def up_brings_back_the_previous_fee(s):
    s.prompt(MAIN_PROMPT.format(1))
    s.type("10\r")
    s.prompt(FEE_PROMPT)
    s.type("3000\r")
    s.prompt(MAIN_PROMPT.format(2))
    s.type("5\r")
    screen = s.prompt(FEE_PROMPT)
    x = screen[1][1]
    s.type(UP)
    s.expect_line(screen, "5", x + 1)  # every prompt shares the history
    s.type(UP)
    s.expect_line(screen, "3000", x + 4)
    s.type(DOWN + DOWN)  # back to the line being typed
    s.expect_line(screen, "", x)
    s.type(UP + UP + "\r")
    s.expect_row(sheet_row(2, 5, 3000, "daily"))
    quit_at_main_prompt(s, 2)


def name_wider_than_the_terminal(s):
    columns = s.screen.columns
    s.prompt(MAIN_PROMPT.format(1))
    s.type("p\r")
    s.wait_for(lambda: any("設定・プリセット管理" in row for row in s.rows()), "the menu")
    s.type("a")
    screen = s.prompt(NAME_PROMPT)
    x = screen[1][1]
    room = columns - x - 1  # the last column is kept for the cursor
    name = "一時預かり" * 6 + "X"
    s.type(name)
    tail = name
    while width(tail) > room:
        tail = tail[1:]
    s.expect_line(screen, tail, x + width(tail))
    s.type(HOME)
    head = ""
    for c in name:
        if width(head + c) > room:
            break
        head += c
    s.expect_line(screen, head, x)
    s.type(END + "\r")
    s.prompt("日額上限(円): ")
    s.type("1\r")
    s.prompt("月額上限(円): ")
    s.type("2\r")
    s.wait_for(lambda: any("[2]" in row for row in s.rows()), "the new preset in the menu")
    check(s.settings().endswith(("\n" + name + ",1,2\n").encode()), "settings: %r" % s.settings())
    s.type(ESC)
    quit_at_main_prompt(s, 0)


def ctrl_d_on_an_empty_line_ends_the_run(s):
    screen = s.prompt(MAIN_PROMPT.format(1))
    x = screen[1][1]
    s.type("x" + ctrl("d"))  # not empty: nothing under the cursor to delete
    s.expect_line(screen, "x", x + 1)
    s.type(BACKSPACE + ctrl("d"))
    check(s.end() == 0, "exit status")
    check(s.rows() == screen[0], "the screen changed:\n%s" % "\n".join(s.rows()))


def typed_kana_name(s):
    """The add dialog's name prompt with a 60-character kana name typed."""
    s.wait_for(lambda: any(row.endswith("Enter:リセット):") for row in s.rows()), "the main prompt")
    s.type("p\r")
    s.wait_for(lambda: any("設定・プリセット管理" in row for row in s.rows()), "the menu")
    s.type("a")
    s.prompt(NAME_PROMPT)
    s.type(KANA_NAME)
    s.wait_for(lambda: KANA_NAME[-1] in s.rows()[s.cursor()[0]], "the end of the name")
    s.pump(0.3)


KANA_NAME = ("あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほ"
             "まみむめもやゆよらりるれろわをんがぎぐげござじずぜぞだぢづで")


def same_as_a_fresh_run(reference, *keys):
    """The reference's whole screen after the keys, typed in turn."""
    for key in keys:
        reference.type(key)
        reference.pump(0.3)
    reference.pump(0.3)
    return reference.whole()


def resize_in_the_middle_of_a_wide_name(s):
    # The screen after the terminal became 60 columns wide must be the one a
    # run at 60 columns shows for the same keys, at once and without a key;
    # and so after Left, Home and End.
    typed_kana_name(s)
    reference = Session(columns=60)
    try:
        typed_kana_name(reference)
        s.resize(60)
        s.expect_screen(reference.whole(), "the screen drawn again at 60 columns", seconds=2)
        for key in (LEFT, HOME, END):
            s.type(key)
            s.expect_screen(same_as_a_fresh_run(reference, key), "the screen after %r" % key)
    finally:
        reference.close()
    s.type("\r")
    s.prompt("日額上限(円): ")
    s.type("1\r")
    s.prompt("月額上限(円): ")
    s.type("2\r")
    s.wait_for(lambda: any("[2]" in row for row in s.rows()), "the new preset in the menu")
    check(s.settings().endswith(("\n" + KANA_NAME + ",1,2\n").encode()), "settings: %r" % s.settings())
    s.type(ESC)
    # At 60 columns the main prompt leaves no room: the line goes below it.
    s.wait_for(lambda: any(row.endswith("Enter:リセット):") for row in s.rows()) and s.cursor()[1] == 0,
               "the main prompt")
    s.type("q\r")
    check(s.end() == 0, "exit status")


def fee_being_typed(s):
    """20 days entered, and 90 typed at the fee prompt: the whole screen then."""
    s.prompt(MAIN_PROMPT.format(1))
    s.type("20\r")
    screen = s.prompt(FEE_PROMPT)
    s.type("90")
    s.expect_line(screen, "90", screen[1][1] + 2)
    return s.whole()


ROW_OF_20_DAYS_AND_9000 = sheet_row(1, 20, 9000, "daily")


def ctrl_z_and_fg_bring_the_screen_back(s):
    s.wait_for(lambda: s.rows()[s.cursor()[0]] == "$", "the shell's prompt")
    s.type("./hoiku-claim\r")
    before = fee_being_typed(s)
    raw = termios.tcgetattr(s.slave)
    s.type(ctrl("z"))
    s.wait_for(lambda: any("Stopped" in row for row in s.rows()), "the shell's word of the stop")
    s.wait_for(lambda: s.rows()[s.cursor()[0]] == "$", "the shell's prompt again")
    s.type("fg\r")
    s.expect_screen(before, "the whole screen back without a key", seconds=1)
    # The keys below would work in the terminal's own line editing too: the
    # modes tell that the program made it raw again.
    s.wait_for(lambda: termios.tcgetattr(s.slave) == raw, "raw mode again after fg")
    s.type("00\r")
    s.expect_row(ROW_OF_20_DAYS_AND_9000)
    s.prompt(MAIN_PROMPT.format(2))
    s.type("q\r")
    s.wait_for(lambda: s.rows()[s.cursor()[0]] == "$", "the shell's prompt after q")
    s.type("exit\r")


def mess_up(s):
    """Draws over the screen, as another program writing to the terminal would."""
    s.stream.feed(b"\x1b[2J\x1b[3;5Hnoise\x1b[10;1H")


def ctrl_l_draws_the_screen_again(s):
    before = fee_being_typed(s)
    mess_up(s)
    s.type(ctrl("l"))
    s.expect_screen(before, "the whole screen again after Ctrl-L")
    s.type("00\r")
    s.expect_row(ROW_OF_20_DAYS_AND_9000)
    # And in the menu.
    s.prompt(MAIN_PROMPT.format(2))
    s.type("p\r")
    s.wait_for(lambda: any("[Esc/q] 戻る" in row for row in s.rows()), "the menu")
    s.pump(0.3)
    menu = s.whole()
    mess_up(s)
    s.type(ctrl("l"))
    s.expect_screen(menu, "the whole menu again after Ctrl-L")
    s.type(ESC)
    quit_at_main_prompt(s, 1)


def pasted_osc_adds_nothing(s):
    screen = s.prompt(MAIN_PROMPT.format(1))
    x = screen[1][1]
    s.type("1\x1b]0;PWNED\x072\x1bP1$r0m\x1b\\0\x1b_apc\x1b\\")
    s.expect_line(screen, "120", x + 3)
    s.type("\r")
    s.prompt(FEE_PROMPT)
    s.type("5000\r")
    s.expect_row(sheet_row(1, 120, 5000, "fee"))
    quit_at_main_prompt(s, 1)


# Every signal whose default ends the program: those sent to it, and the
# faults of a crash, the real-time signals among them.
ENDING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGPIPE, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
                  signal.SIGPOLL, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS,
                  signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS] + list(
                      range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


def signal_name(number):
    if signal.SIGRTMIN <= number <= signal.SIGRTMAX:
        return "SIGRTMIN+%d" % (number - signal.SIGRTMIN)
    return signal.Signals(number).name


def each_ending_signal_restores_the_terminal(s):
    # The first session is the given one; each signal gets a run of its own,
    # killed in the middle of a typed line. Cores are off (RLIMIT_CORE 0).
    session = s
    for number in ENDING_SIGNALS:
        session = session or Session()
        try:
            screen = session.prompt(MAIN_PROMPT.format(1))
            session.type("12")
            session.expect_line(screen, "12", screen[1][1] + 2)
            session.process.send_signal(number)
            status = session.end()
            check(status == -number, "%s: ended with %d" % (signal_name(number), status))
        except Failure as failure:
            raise Failure("%s: %s" % (signal_name(number), failure))
        finally:
            if session is not s:
                session.close()
        session = None


def shell_prompt(s):
    """The shell's prompt, "$ ", at the end of the cursor's row (a signal may
    leave the cursor behind the typed line)."""
    s.wait_for(lambda: s.rows()[s.cursor()[0]].endswith("$")
               and s.cursor()[1] == width(s.rows()[s.cursor()[0]]) + 1, "the shell's prompt")


def program_started_by(shell):
    """The process number of the program that the shell started."""
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                name = f.read().strip()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == shell and name == "hoiku-claim":
            return int(entry)
    return None


def each_ending_signal_restores_the_terminal_for_the_shell(s):
    # The program started again and again by an interactive shell (bash,
    # which puts its own modes back after a job that a signal ended, and
    # dash, which does not) and ended by each signal in the middle of a typed
    # line: the terminal has the modes it had at the shell's prompt before,
    # and what is typed at the prompt afterwards shows.
    shell_prompt(s)
    modes = termios.tcgetattr(s.slave)
    for number in ENDING_SIGNALS:
        s.type("./hoiku-claim\r")
        s.wait_for(lambda: s.rows()[s.cursor()[0]].endswith("Enter:リセット):"), "the main prompt")
        screen = s.whole()
        s.type("12")
        s.expect_line(screen, "12", screen[1][1] + 2)
        program = program_started_by(s.process.pid)
        check(program is not None, "no program found")
        os.kill(program, number)
        s.wait_for(lambda: not os.path.exists("/proc/%d" % program), "the end of the program")
        shell_prompt(s)
        check(termios.tcgetattr(s.slave) == modes,
              "%s: the terminal's modes were not restored" % signal_name(number))
    s.type("echo typed-$((6*7))\r")
    s.expect_row("$ echo typed-$((6*7))")
    s.expect_row("typed-42")
    s.type("exit\r")


SMALL_SETTINGS = "# LAST_ACTIVE:A\nA,1,2\n"


def a_save_past_the_file_size_limit_is_told(s):
    # Session made with a limit of 40 bytes: adding a preset makes the file
    # too long, the write fails (SIGXFSZ is ignored) and the screens say so.
    s.prompt(MAIN_PROMPT.format(1))
    s.type("p\r")
    s.wait_for(lambda: any("[Esc/q] 戻る" in row for row in s.rows()), "the menu")
    s.type("a")
    s.prompt(NAME_PROMPT)
    s.type("Long name\r")
    s.prompt("日額上限(円): ")
    s.type("300\r")
    s.prompt("月額上限(円): ")
    s.type("4000\r")
    s.wait_for(lambda: any("[2]  Long name" in row for row in s.rows()), "the new preset in the menu")
    check(any("設定を保存できませんでした" in row for row in s.rows()),
          "the failed save is not told:\n%s" % "\n".join(s.rows()))
    # No temporary file: only the lock file that saves take their turns on.
    check(s.files() == [".設定.txt.lock", "hoiku-claim", "設定.txt"], "files left: %r" % s.files())
    s.type(ESC)
    quit_at_main_prompt(s, 0)
    check(s.settings() == SMALL_SETTINGS.encode(), "settings: %r" % s.settings())


class Tmux:
    """Programs in panes of a tmux server of their own, which reflows its
    lines when a window changes size, as most terminals do."""

    def __init__(self):
        self.directory = tempfile.mkdtemp()
        self.socket = "hoiku-line-editing-%d" % os.getpid()
        config = os.path.join(self.directory, "tmux.conf")
        with open(config, "w") as f:
            f.write("set -g status off\nset -g remain-on-exit on\n")
        self.base = ["tmux", "-L", self.socket, "-f", config]

    def run(self, *arguments):
        return subprocess.run(self.base + list(arguments), check=True, stdout=subprocess.PIPE,
                              env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")).stdout.decode()

    def start(self, name, columns, rows=30):
        directory = os.path.join(self.directory, name)
        os.mkdir(directory)
        shutil.copy(PROGRAM, os.path.join(directory, "hoiku-claim"))
        self.run("new-session", "-d", "-s", name, "-x", str(columns), "-y", str(rows), "-c", directory,
                 "./hoiku-claim")

    def whole(self, name):
        cursor = self.run("display-message", "-p", "-t", name, "#{cursor_x},#{cursor_y}").strip()
        return self.run("capture-pane", "-p", "-t", name), cursor

    def wait_for(self, check, what, seconds=10):
        deadline = time.monotonic() + seconds
        while not check():
            if time.monotonic() > deadline:
                raise Failure(what + " did not come")
            time.sleep(0.05)

    def close(self):
        """Ends the programs of every pane (each leads a session of its
        own), whatever signals they take, then the server."""
        panes = subprocess.run(self.base + ["list-panes", "-a", "-F", "#{pane_pid}"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL).stdout.decode().split()
        end_sessions({int(pid) for pid in panes})
        subprocess.run(self.base + ["kill-server"], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.directory, ignore_errors=True)


def main_prompt_resized_in_tmux(_):
    # "15" typed at the main prompt, the window made 60 columns wide, then
    # End, then 100 wide again: each screen must be the one a run started at
    # that width shows for the same keys, and come without a key.
    if shutil.which("tmux") is None:
        print("skipped: tmux is needed")
        sys.exit(77)
    tmux = Tmux()
    try:
        def typed(name, columns, *keys):
            tmux.start(name, columns)
            tmux.wait_for(lambda: "Enter:リセット):" in tmux.whole(name)[0], "the main prompt of " + name)
            tmux.run("send-keys", "-t", name, "-l", "15")
            for key in keys:
                time.sleep(0.2)
                tmux.run("send-keys", "-t", name, key)
            time.sleep(0.5)
            return tmux.whole(name)

        def expect(screen, what, seconds=2):
            deadline = time.monotonic() + seconds
            while tmux.whole("resized") != screen:
                if time.monotonic() > deadline:
                    raise Failure("%s did not come; the screen:\n%s\ncursor %s\nexpected:\n%s\ncursor %s" % (
                        (what,) + tmux.whole("resized") + screen))
                time.sleep(0.05)

        typed("resized", 100)
        narrow = typed("narrow", 60)
        tmux.run("resize-window", "-t", "resized", "-x", "60", "-y", "30")
        expect(narrow, "the screen drawn again at 60 columns")
        tmux.run("send-keys", "-t", "resized", "End")
        expect(typed("narrow-end", 60, "End"), "the screen after End at 60 columns")
        tmux.run("resize-window", "-t", "resized", "-x", "100", "-y", "30")
        expect(typed("wide-end", 100, "End"), "the screen drawn again at 100 columns")
        tmux.run("send-keys", "-t", "resized", "Enter")
        tmux.wait_for(lambda: "利用料:" in tmux.whole("resized")[0], "the fee prompt after 15")
    finally:
        tmux.close()


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def is_running(pid):
    """Whether the process is there and not a zombie."""
    try:
        return process_state(pid) not in "ZX"
    except OSError:
        return False


def continued_after_a_stop_takes_raw_mode_back(s):
    # Stopped by SIGSTOP (no Ctrl-Z the program would see), the terminal put
    # back to its modes before the start meanwhile, as a shell does for its
    # prompt, and continued: the program makes the terminal raw again, so
    # that keys are neither echoed nor held until Enter, and the line is
    # edited as before.
    s.prompt(MAIN_PROMPT.format(1))
    s.type("20\r")
    screen = s.prompt(FEE_PROMPT)
    x = screen[1][1]
    s.type("90")
    s.expect_line(screen, "90", x + 2)
    raw = termios.tcgetattr(s.slave)
    pid = s.process.pid
    os.kill(pid, signal.SIGSTOP)
    s.wait_for(lambda: process_state(pid) == "T", "the stop")
    termios.tcsetattr(s.slave, termios.TCSANOW, s.modes)
    os.kill(pid, signal.SIGCONT)
    s.wait_for(lambda: termios.tcgetattr(s.slave) == raw, "raw mode again")
    s.type(HOME + "1" + END + "00")
    s.expect_line(screen, "19000", x + 5)
    s.type("\r")
    s.expect_row(sheet_row(1, 20, 19000, "daily"))
    quit_at_main_prompt(s, 1)


def a_terminal_one_column_wide(s):
    # The prompt leaves no room on its row: the line goes to the next one,
    # which has its one column for the line (the cursor stays in it).
    last = s.screen.lines - 1
    s.wait_for(lambda: s.rows()[-3:] == [":", "", ""] and s.cursor() == (last, 0), "the main prompt")
    prompt = s.rows()[:-1]
    for keys, shown in (("12", "2"), (HOME, "1"), (RIGHT, "2"), (BACKSPACE, "2"), (ctrl("k"), "")):
        s.type(keys)
        s.expect_screen((prompt + [shown], (last, 0)), "the line showing %r after %r" % (shown, keys))
    s.type("q\r")
    check(s.end() == 0, "exit status")


def many_presets():
    """A settings file that loads (it is shorter than 16 MiB) but whose menu
    does not fit in the address space the program is left: 1,250,000
    presets, 16 MB."""
    return "# LAST_ACTIVE:p0000000\n" + "".join("p%07d,1,1\n" % i for i in range(1250000))


OUT_OF_MEMORY_LINE = "メモリが足りないため、プログラムを終了します。\n".encode()


def running_out_of_memory_restores_the_terminal(s):
    # The menu of 1,250,000 presets does not fit in 150 MB: the program ends
    # with the terminal restored, a line on standard error that says so and
    # a failure status; the settings file stays as it was.
    s.prompt(MAIN_PROMPT.format(1))
    s.type("p\r")
    check(s.end(seconds=60, errors=OUT_OF_MEMORY_LINE) == 1, "exit status")
    check(s.settings() == many_presets().encode(), "the settings file changed")
    check(s.files() == ["hoiku-claim", "設定.txt"], "files left: %r" % s.files())


def running_out_of_memory_session():
    with open(PROGRAM, "rb") as f:
        if b"__asan_init" in f.read():
            print("skipped: AddressSanitizer needs more address space than the limit leaves")
            sys.exit(77)
    return Session(settings=many_presets(), address_space_limit=150 << 20)


TWO_PRESETS = "# LAST_ACTIVE:first\nfirst,1,2\nsecond,3,4\n"


def menu_screen(s):
    s.wait_for(lambda: any("[Esc/q] 戻る" in row for row in s.rows()), "the menu")
    s.pump_for(0.3)
    return s.whole()


def split_answer_in_the_menu_applies_nothing(s):
    # A terminal's answer to a colour query (OSC 11) that a slow link splits
    # 100 ms after its "rgb:": one key, which only redraws the menu; its 2
    # applies no preset and nothing of it reaches the main prompt. Should
    # this test itself be held up past the string's half second between the
    # two parts, the run proves nothing and is made again.
    for attempt in range(5):
        session = s if attempt == 0 else Session(settings=TWO_PRESETS)
        try:
            screen = session.prompt(MAIN_PROMPT.format(1))
            session.type("p\r")
            menu = menu_screen(session)
            session.type("\x1b]11;rgb:")
            sent = time.monotonic()
            time.sleep(0.1)
            session.type("2a2a/0000/0000\x1b\\")
            if time.monotonic() - sent > 0.4:
                continue
            session.pump_for(0.8)
            check(session.whole() == menu, "the menu changed:\n%s" % "\n".join(session.rows()))
            check(session.settings() == TWO_PRESETS.encode(), "settings: %r" % session.settings())
            session.type(ESC)
            session.expect_screen(screen, "the main screen with an empty line")
            quit_at_main_prompt(session, 0)
            return
        finally:
            if session is not s:
                session.close()
    raise Failure("the test was held up in every attempt")


def esc_before_a_control_string_starts_it_anew(s):
    # ESC ESC ] ... BEL is one key, nothing of it text; a character that
    # cuts a CSI sequence short is kept whole.
    screen = s.prompt(MAIN_PROMPT.format(1))
    x = screen[1][1]
    s.type("\x1b\x1b]0;title-text\x07" + "5")
    s.expect_line(screen, "5", x + 1)
    s.type("\x1b[12é" + "x")
    s.expect_line(screen, "5éx", x + 3)
    s.type(ctrl("u") + "q\r")
    check(s.end() == 0, "exit status")


def ctrl_c_restores_the_terminal(s):
    screen = s.prompt(MAIN_PROMPT.format(1))
    s.type("12")
    s.expect_line(screen, "12", screen[1][1] + 2)
    s.type(ctrl("c"))
    check(s.end() == -signal.SIGINT, "not ended by SIGINT")


# ---- Widths: the line's end where the terminal draws it ---------------------
#
# Wide characters far from the common blocks and names whose marks take no
# column, typed at the main prompt of a terminal 100 columns wide: the cursor
# must be where the terminal itself ends the text the program drew, and the
# other rows must stay as they were, after each key that draws the line again
# and after the Enter that ignores it. The terminals' own widths are the
# reference: pyte's (Debian's, through wcwidth) and tmux's (the C library's).
# pyte stops drawing at a nonspacing mark of combining class 0, such as
# Thai SARA I and SARA II (U+0E34-U+0E37), so its Thai name has marks of
# other classes only.

WIDE_LINE = "\U00016FF0" * 30  # 60 columns, more than the 41 the prompt leaves
THAI_NAME = "ที่ทำงานที่ดี"  # 13 characters in 8 columns
THAI_NAME_FOR_PYTE = "ปู่บุญชู"  # 8 characters in 4 columns
DEVANAGARI_NAME = "हिन्दी"  # 6 characters in 5 columns, the virama in none


def shown_parts(text, room, drawn_width):
    """The longest end and start of text that fit in room columns, by the
    terminal's widths: the line as shown at its end and at its start."""
    tail, head = text, text
    while drawn_width(tail) > room:
        tail = tail[1:]
    while drawn_width(head) > room:
        head = head[:-1]
    return tail, head


def pyte_width(text):
    """The columns that pyte takes for text drawn on an empty row."""
    screen = pyte.Screen(200, 1)
    pyte.Stream(screen).feed(text)
    check(screen.display[0].rstrip() == unicodedata.normalize("NFC", text), "pyte cannot draw %r" % text)
    return screen.cursor.x


def lines_of_other_widths_at_the_main_prompt(s):
    screen = s.prompt(MAIN_PROMPT.format(1))
    x = screen[1][1]
    room = s.screen.columns - x - 1  # the last column is kept for the cursor
    for text in (WIDE_LINE, THAI_NAME_FOR_PYTE, DEVANAGARI_NAME):
        tail, head = shown_parts(text, room, pyte_width)
        s.type(text)
        s.expect_line(screen, tail, x + pyte_width(tail))
        s.type(LEFT)
        s.expect_line(screen, tail, x + pyte_width(tail[:-1]))
        s.type(HOME)
        s.expect_line(screen, head, x)
        s.type(END)
        s.expect_line(screen, tail, x + pyte_width(tail))
        before = s.whole()
        mess_up(s)
        s.type(ctrl("l"))
        s.expect_screen(before, "the whole screen again after Ctrl-L")
        s.type("\r")
        s.expect_screen(screen, "the main screen again after %r was ignored" % text)
    quit_at_main_prompt(s, 0)


def lines_of_other_widths_at_the_main_prompt_in_tmux(_):
    if shutil.which("tmux") is None:
        print("skipped: tmux is needed")
        sys.exit(77)
    tmux = Tmux()
    references = []

    def drawn(text):
        """The row and the cursor's column that tmux shows for text written
        at the start of an empty window, wide enough for it."""
        name = "reference-%d" % len(references)
        path = os.path.join(tmux.directory, name)
        with open(path, "w") as f:
            f.write(text)
        references.append(name)
        tmux.run("new-session", "-d", "-s", name, "-x", "400", "-y", "5", "cat %s; exec cat" % path)
        tmux.wait_for(lambda: tmux.whole(name)[0].split("\n")[0] == text.rstrip(), "%r in tmux" % text)
        row, cursor = tmux.whole(name)
        return row.split("\n")[0], int(cursor.split(",")[0])

    def expect(rows, row, y, column, what):
        expected = list(rows)
        expected[y] = row
        screen = ("\n".join(expected), "%d,%d" % (column, y))
        deadline = time.monotonic() + 10
        while tmux.whole("typed") != screen:
            if time.monotonic() > deadline:
                raise Failure("%s did not come; the screen:\n%s\ncursor %s\nexpected:\n%s\ncursor %s" % (
                    (what,) + tmux.whole("typed") + screen))
            time.sleep(0.05)

    try:
        prompt = MAIN_PROMPT.format(1)
        tmux.start("typed", 100)
        tmux.wait_for(lambda: tmux.whole("typed")[0].rstrip("\n").endswith(prompt.rstrip()), "the main prompt")
        first, cursor = tmux.whole("typed")
        rows = first.split("\n")
        x, y = (int(n) for n in cursor.split(","))
        check(drawn(prompt)[1] == x, "the prompt ends in column %d, not %d" % (x, drawn(prompt)[1]))
        room = 100 - x - 1
        for text in (WIDE_LINE, THAI_NAME, DEVANAGARI_NAME):
            tail, head = shown_parts(text, room, lambda part: drawn(prompt + part)[1] - x)
            end_row, end = drawn(prompt + tail)
            tmux.run("send-keys", "-t", "typed", "-l", text)
            expect(rows, end_row, y, end, "%r typed" % text)
            tmux.run("send-keys", "-t", "typed", "Left")
            expect(rows, end_row, y, drawn(prompt + tail[:-1])[1], "Left after %r" % text)
            tmux.run("send-keys", "-t", "typed", "Home")
            expect(rows, drawn(prompt + head)[0], y, x, "Home after %r" % text)
            tmux.run("send-keys", "-t", "typed", "End")
            expect(rows, end_row, y, end, "End after %r" % text)
            tmux.run("send-keys", "-t", "typed", "C-l")
            expect(rows, end_row, y, end, "Ctrl-L after %r" % text)
            tmux.run("send-keys", "-t", "typed", "Enter")
            expect(rows, rows[y], y, x, "the main screen again after %r was ignored" % text)
    finally:
        tmux.close()


def stubborn_process():
    path = os.environ.get("HOIKU_STUBBORN_PROCESS")
    if not path:
        raise Failure("HOIKU_STUBBORN_PROCESS does not name the helper that takes no signal but SIGKILL")
    return path


def a_program_that_takes_no_signal_leaves_nothing(s):
    # A program that takes no signal but SIGKILL, with a child that takes
    # none either, started by itself in the session and as a job of an
    # interactive shell (in a process group of its own): after the session's
    # close nothing of either is left running.
    for session in (s, Session(shell="bash")):
        try:
            pids = os.path.join(session.directory, "pids")
            if session is not s:
                shell_prompt(session)
                session.type("%s %s keep\r" % (stubborn_process(), pids))
            session.wait_for(lambda: os.path.exists(pids), "the helper's numbers")
            with open(pids) as f:
                started = [int(pid) for pid in f.read().split()]
            check(len(started) == 2 and all(is_running(pid) for pid in started),
                  "the helper and its child are not running: %r" % started)
            session.close()
            left = [pid for pid in started if is_running(pid)]
            check(not left and not LEFT_RUNNING, "still running after the close: %r" % (left + LEFT_RUNNING))
        finally:
            session.close()


CASES = {f.__name__: f for f in [
    backspace_over_japanese, digit_inserted_with_left, home_end_and_clearing_keys,
    up_brings_back_the_previous_fee, name_wider_than_the_terminal,
    ctrl_d_on_an_empty_line_ends_the_run, ctrl_c_restores_the_terminal,
    resize_in_the_middle_of_a_wide_name, ctrl_z_and_fg_bring_the_screen_back, ctrl_l_draws_the_screen_again,
    pasted_osc_adds_nothing, each_ending_signal_restores_the_terminal, a_save_past_the_file_size_limit_is_told,
    main_prompt_resized_in_tmux, continued_after_a_stop_takes_raw_mode_back, a_terminal_one_column_wide,
    running_out_of_memory_restores_the_terminal, split_answer_in_the_menu_applies_nothing,
    esc_before_a_control_string_starts_it_anew, lines_of_other_widths_at_the_main_prompt,
    lines_of_other_widths_at_the_main_prompt_in_tmux, a_program_that_takes_no_signal_leaves_nothing]}
CASES["each_ending_signal_restores_the_terminal_under_bash"] = each_ending_signal_restores_the_terminal_for_the_shell
CASES["each_ending_signal_restores_the_terminal_under_dash"] = each_ending_signal_restores_the_terminal_for_the_shell

# How each case's session is made, where it is not the plain one.
SESSIONS = {
    "ctrl_z_and_fg_bring_the_screen_back": lambda: Session(shell="bash"),
    "each_ending_signal_restores_the_terminal_under_bash": lambda: Session(shell="bash"),
    "each_ending_signal_restores_the_terminal_under_dash": lambda: Session(shell="dash"),
    "a_terminal_one_column_wide": lambda: Session(columns=1),
    "running_out_of_memory_restores_the_terminal": running_out_of_memory_session,
    "split_answer_in_the_menu_applies_nothing": lambda: Session(settings=TWO_PRESETS),
    "a_save_past_the_file_size_limit_is_told": lambda: Session(settings=SMALL_SETTINGS, file_size_limit=40),
    "main_prompt_resized_in_tmux": lambda: None,
    "lines_of_other_widths_at_the_main_prompt": lambda: Session(columns=100),
    "lines_of_other_widths_at_the_main_prompt_in_tmux": lambda: None,
    "a_program_that_takes_no_signal_leaves_nothing": lambda: Session(
        command=[stubborn_process(), "pids", "keep"]),
}

# CTest's own limit on a case (TIMEOUT in tests/CMakeLists.txt) kills the
# script with no chance to end what it started: a case that runs this long
# fails first, and its sessions are ended on the way out.
CASE_TIME_LIMIT = 110


def too_long(number, _):
    raise Failure("the case ran for %d seconds" % CASE_TIME_LIMIT if number == signal.SIGALRM
                  else "ended by %s" % signal_name(number))

if __name__ == "__main__":
    if PROGRAM == "--list":
        print("\n".join(CASES))
        sys.exit(0)
    if pyte is None:
        print("skipped: the terminal emulator pyte (Debian: python3-pyte) is missing")
        sys.exit(77)
    signal.signal(signal.SIGALRM, too_long)
    signal.signal(signal.SIGTERM, too_long)
    signal.signal(signal.SIGINT, too_long)
    signal.alarm(CASE_TIME_LIMIT)
    failed = None
    session = None
    try:
        session = SESSIONS.get(sys.argv[2], Session)()
        CASES[sys.argv[2]](session)
    except Failure as failure:
        failed = failure
    finally:
        if session is not None:
            session.close()
    if LEFT_RUNNING:
        failed = "%s; and still running after the test: %r" % (failed or "passed", LEFT_RUNNING)
    if failed:
        print("FAILED:", failed)
        sys.exit(1)
    print("passed")
