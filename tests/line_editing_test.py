#!/usr/bin/env python3
"""Typed lines in a terminal: the program runs on a pseudo-terminal (its
standard input, output and controlling terminal), keys are typed into it, and
the whole screen is read back through a terminal emulator (pyte). Each case
also checks what the line handed over: the sheet's rows or the settings file.

Usage: line_editing_test.py PROGRAM CASE. Exits 77 (skipped) without pyte.
"""
import fcntl
import os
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

try:
    import pyte
except ImportError:
    print("skipped: the terminal emulator pyte (Debian: python3-pyte) is missing")
    sys.exit(77)

PROGRAM = sys.argv[1]
LEFT, RIGHT, HOME, END, UP, DOWN = "\x1b[D", "\x1b[C", "\x1b[H", "\x1b[F", "\x1b[A", "\x1b[B"
BACKSPACE, ESC = "\x7f", "\x1b"
MAIN_PROMPT = "[{}] 日数(r:修正, d:削除, p:設定, q:終了, Enter:リセット): "
FEE_PROMPT = "    利用料: "
NAME_PROMPT = "プリセット名称 (Enterのみで中止): "


def ctrl(letter):
    return chr(ord(letter) - ord("a") + 1)


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Failure(Exception):
    pass


class Session:
    """The program in a fresh directory on a pseudo-terminal of the given size."""

    def __init__(self, columns=80, rows=24):
        self.directory = tempfile.mkdtemp()
        program = os.path.join(self.directory, "hoiku-claim")
        shutil.copy(PROGRAM, program)
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.modes = termios.tcgetattr(self.slave)
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.process = subprocess.Popen(
            [program], cwd=self.directory, stdin=self.slave, stdout=self.slave, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
            env={"PATH": "/usr/bin:/bin", "TERM": "xterm"})

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)
        shutil.rmtree(self.directory, ignore_errors=True)

    def pump(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            try:
                self.stream.feed(os.read(self.master, 65536))
            except OSError:
                pass

    def rows(self):
        return [row.rstrip() for row in self.screen.display]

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

    def end(self, seconds=10):
        """Waits for the program to end: its exit status (negative: the signal)."""
        deadline = time.monotonic() + seconds
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                raise Failure("the program did not end")
            self.pump(0.05)
        self.pump(0.1)
        errors = self.process.stderr.read()
        if errors:
            raise Failure("standard error: %r" % errors)
        if termios.tcgetattr(self.slave) != self.modes:
            raise Failure("the terminal's modes were not restored")
        return self.process.returncode


def check(condition, what):
    if not condition:
        raise Failure(what)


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
    s.prompt(MAIN_PROMPT.format(1))
    s.type("q\r")
    check(s.end() == 0, "exit status")


def digit_inserted_with_left(s):
    s.prompt(MAIN_PROMPT.format(1))
    s.type("20\r")
    screen = s.prompt(FEE_PROMPT)
    s.type("2000" + LEFT + LEFT + "5")
    s.expect_line(screen, "20500", screen[1][1] + 3)
    s.type("\r")
    s.expect_row("  1 |         20   |       20,500   |        9,000   |        9,000 | 日額上限")
    # Lines typed ahead, as a paste brings them, are edited one after the other.
    s.prompt(MAIN_PROMPT.format(2))
    s.type("3\r4000\r")
    s.expect_row("  2 |          3   |        4,000   |        1,350   |        1,350 | 日額上限")
    s.prompt(MAIN_PROMPT.format(3))
    s.type("q\r")
    check(s.end() == 0, "exit status")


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
    s.expect_row("  1 |        700   |        9,000   |      315,000   |        9,000 |")
    s.prompt(MAIN_PROMPT.format(2))
    s.type("q\r")
    check(s.end() == 0, "exit status")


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
    s.expect_row("  2 |          5   |        3,000   |        2,250   |        2,250 | 日額上限")
    s.prompt(MAIN_PROMPT.format(3))
    s.type("q\r")
    check(s.end() == 0, "exit status")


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
    s.prompt(MAIN_PROMPT.format(1))
    s.type("q\r")
    check(s.end() == 0, "exit status")


def ctrl_d_on_an_empty_line_ends_the_run(s):
    screen = s.prompt(MAIN_PROMPT.format(1))
    x = screen[1][1]
    s.type("x" + ctrl("d"))  # not empty: nothing under the cursor to delete
    s.expect_line(screen, "x", x + 1)
    s.type(BACKSPACE + ctrl("d"))
    check(s.end() == 0, "exit status")
    check(s.rows() == screen[0], "the screen changed:\n%s" % "\n".join(s.rows()))


def ctrl_c_restores_the_terminal(s):
    screen = s.prompt(MAIN_PROMPT.format(1))
    s.type("12")
    s.expect_line(screen, "12", screen[1][1] + 2)
    s.type(ctrl("c"))
    check(s.end() == -signal.SIGINT, "not ended by SIGINT")


CASES = {f.__name__: f for f in [
    backspace_over_japanese, digit_inserted_with_left, home_end_and_clearing_keys,
    up_brings_back_the_previous_fee, name_wider_than_the_terminal,
    ctrl_d_on_an_empty_line_ends_the_run, ctrl_c_restores_the_terminal]}

if __name__ == "__main__":
    session = Session()
    try:
        CASES[sys.argv[2]](session)
    except Failure as failure:
        print("FAILED:", failure)
        sys.exit(1)
    finally:
        session.close()
    print("passed")
