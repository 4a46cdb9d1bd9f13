#!/usr/bin/env python3
"""hoiku-claim.exe under Wine saving while another Windows program is in its folder.

Usage: wine_folder_watcher.py WORK_DIR WINDOWS_EXE FOLDER_WATCHER_EXE WINE WINE_PREFIX [CASE...]

Each case runs the .exe in a folder of its own, its console a pseudo-terminal
that this script types the menu's keys into, its standard input a file of the
dialogs' answers and its standard output a file that this script reads screen
by screen. Its saves are 24: add a preset, then apply the other of the two
first presets, twelve times over, each save made once the screen after the
last one is drawn (back to back) or 0.6 s after the last one. Meanwhile
folder_watcher.exe is another program in the folder:

- a watcher on every file, on new files only, or on 設定.txt only, which opens
  each such file within about a millisecond and holds it 20 to 300 ms, as an
  antivirus, an indexer or a sync client does: no save may be told failed,
  設定.txt must be a new file after each save (its file index, which under
  Wine is the inode, changed: a rewrite in place keeps it), it must hold the
  save's text right after each save, and no temporary file may be left when
  the run ends;
- a spreadsheet that keeps 設定.txt open (read and write, sharing reading):
  every save is told failed, with the line that says why right after the
  failure line; when it lets go before q, the save at the end of the run
  puts the added preset in the file.

File indices and contents are read from this side (stat and read), which
Wine's sharing rules do not see, so the measure does not hold the file itself.
A case that cannot tell (the other program did not start or saw nothing, the
.exe did not come to its menu) fails. The table of what was measured is
printed at the end.
"""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

from sessions import end_sessions

SETTINGS = "設定.txt"
MENU_END = " [a] 新規追加   [e] 選択中を修正        [d] 選択中を削除    [Esc/q] 戻る\n"
CLEAR = "\x1b[H\x1b[2J"
PROMPT_END = " 日数(r:修正, d:削除, p:設定, q:終了, Enter:リセット): "
FAILURE_LINE = " ※ 設定を保存できませんでした。変更は終了すると失われます。\n"
IN_USE_LINE = " ※ 設定.txt を他のプログラムが開いているため書き込めませんでした。\n"
TEMPORARY = re.compile(r"^\.設定\.txt\..*\.tmp$")
FIRST_PRESETS = [("A", 100, 1000), ("B", 200, 2000)]
ROUNDS = 12
WAIT = 60  # seconds for any one step, saves retried for seconds included

# name: (other program or None, its mode, rounds, pace in seconds or None for
# back to back). Alone, the .exe shows that the measure itself disturbs no save.
CASES = {
    "alone-back-to-back": (None, None, ROUNDS, None),
    "every-file-paced": ("watch", "every", ROUNDS, 0.6),
    "every-file-back-to-back": ("watch", "every", ROUNDS, None),
    "new-files-paced": ("watch", "new", ROUNDS, 0.6),
    "new-files-back-to-back": ("watch", "new", ROUNDS, None),
    "settings-only-back-to-back": ("watch", "settings", ROUNDS, None),
    "spreadsheet-holds": ("spreadsheet", "forever", 2, None),
    "spreadsheet-lets-go": ("spreadsheet", "5", 0, None),
}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def settings_text(presets, active):
    return ("# LAST_ACTIVE:" + active + "\n" + "".join(f"{n},{d},{m}\n" for n, d, m in presets)).encode()


class Failure(Exception):
    pass


class Run:
    """One case: the .exe on its pseudo-terminal and the other program."""

    def __init__(self, work, name, exe, watcher, wine, env):
        self.base = os.path.join(work, name)
        self.folder = os.path.join(self.base, "folder")
        shutil.rmtree(self.base, ignore_errors=True)
        os.makedirs(self.folder)
        shutil.copy(exe, os.path.join(self.folder, "hoiku-claim.exe"))
        self.watcher, self.wine, self.env = watcher, wine, env
        self.log = os.path.join(self.base, "other.log")
        self.stop = os.path.join(self.base, "stop")
        self.out = os.path.join(self.base, "out.txt")
        self.pid = self.pty = self.other = self.started = None
        self.status = None
        self.seen = 0  # bytes of the output taken into the screens counted

    def settings(self):
        return os.path.join(self.folder, SETTINGS)

    def pump(self, seconds):
        """Drains the console's output for SECONDS."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.pty], [], [], max(0, min(left, 0.002)))
            if ready:
                try:
                    os.read(self.pty, 65536)
                except OSError:
                    pass
            if left <= 0:
                return

    def start_other(self, kind, mode):
        target = windows_path(self.folder) if kind == "watch" else windows_path(self.settings())
        self.other = subprocess.Popen(
            [self.wine, self.watcher, kind, target, mode, windows_path(self.log), windows_path(self.stop)],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.base, "other.err"), "wb"), start_new_session=True)
        deadline = time.monotonic() + WAIT
        while " ready" not in self.other_log():
            if self.other.poll() is not None or time.monotonic() > deadline:
                raise Failure(f"the other program did not start: {self.other_log().strip()!r}")
            self.pump(0.01)

    def other_log(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def start_program(self, answers):
        with open(os.path.join(self.base, "in.txt"), "w", encoding="utf-8") as file:
            file.write(answers)
        self.pid, self.pty = pty.fork()
        self.started = self.pid
        if self.pid == 0:
            try:
                os.chdir(self.folder)
                os.execve(self.wine, [self.wine, "cmd", "/c", "hoiku-claim.exe <..\\in.txt >..\\out.txt"], self.env)
            finally:
                os._exit(127)

    def output(self):
        try:
            with open(self.out, "rb") as file:
                return file.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_menu(self, count, since=0):
        """Waits until the COUNT-th menu is drawn; gives the whole screens
        drawn after the first SINCE characters of the output."""
        deadline = time.monotonic() + WAIT
        while True:
            text = self.output()
            if text.count(MENU_END) >= count:
                return text[since:].split(CLEAR)[1:]
            if time.monotonic() > deadline:
                raise Failure(f"menu {count} never came (see {self.out})")
            self.pump(0.001)

    def key(self, key):
        os.write(self.pty, key.encode())

    def wait_for_end(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                self.pid = None
                return
            self.pump(0.01)
        raise Failure("the program did not end")

    def stop_other(self):
        if self.other is None:
            return
        open(self.stop, "w").close()
        try:
            self.other.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass

    def end(self):
        """Ends whatever of the case still runs, each session whole (the
        program's and the other program's lead one each): what is left
        running then is told."""
        def reap():
            if self.pid and os.waitpid(self.pid, os.WNOHANG)[0]:
                self.pid = None
            if self.other:
                self.other.poll()
        sessions = {pid for pid in (self.started, self.other.pid if self.other else None) if pid}
        running = end_sessions(sessions, reap)
        if self.pid:
            os.waitpid(self.pid, 0)
            self.pid = None
        if self.other:
            self.other.wait()
        if self.pty is not None:
            os.close(self.pty)
            self.pty = None
        return running


def identity(path):
    try:
        with open(path, "rb") as file:
            return os.fstat(file.fileno()).st_ino, file.read()
    except FileNotFoundError:
        return None, None


def run_case(work, name, exe, watcher, wine, env):
    kind, mode, rounds, pace = CASES[name]
    presets, active = list(FIRST_PRESETS), "A"
    answers = "".join(f"p\nN{r:02d}\n{r}\n{1000 + r}\n" for r in range(1, max(rounds, 1) + 1))
    answers += "p\nq\n" if rounds else "q\n"
    run = Run(work, name, exe, watcher, wine, env)
    first = settings_text(presets, active)
    with open(run.settings(), "wb") as file:
        file.write(first)
    row = {"saves": 0, "failed": 0, "in use": 0, "in place": 0, "replaced": 0, "wrong": 0, "left": 0,
           "seen": 0, "problems": []}
    problems = row["problems"]
    try:
        run.start_program(answers)
        run.wait_for_menu(1)
        if kind:
            run.start_other(kind, mode)
        keys = []
        for r in range(1, rounds + 1):
            keys += [("add", f"N{r:02d}", r, 1000 + r), ("apply", "2" if r % 2 else "1")]
        if not rounds:  # one added preset, while the spreadsheet holds the file
            keys = [("add", "N01", 1, 1001)]
        last = time.monotonic()
        for number, step in enumerate(keys, start=1):
            if pace:
                run.pump(max(0, last + pace - time.monotonic()))
            before, before_text = identity(run.settings())
            since = len(run.output())
            last = time.monotonic()
            if step[0] == "add":
                presets.append(step[1:])
                run.key("a")
            else:
                active = presets[int(step[1]) - 1][0]
                run.key(step[1])
            # After an apply the main screen, then the menu again; after an
            # add the menu. Each tells the save alike.
            screens = run.wait_for_menu(number + 1, since)
            after, text = identity(run.settings())
            if kind == "spreadsheet" and " closed" in run.other_log():
                raise Failure(f"the spreadsheet let go of the file before save {number} was told: it cannot tell")
            told = FAILURE_LINE in screens[-1]
            if any((FAILURE_LINE in screen) != told for screen in screens):
                problems.append(f"save {number}: the screens after it disagree on whether it failed")
            row["saves"] += 1
            row["failed"] += told
            row["in use"] += all((FAILURE_LINE + IN_USE_LINE) in screen for screen in screens)
            if after is None:
                problems.append(f"save {number}: {SETTINGS} is gone")
                row["wrong"] += 1
                continue
            if after != before:
                row["replaced"] += 1
            elif not told or text != before_text:
                row["in place"] += 1
            expected = settings_text(presets, active)
            if text != expected and (not told or text != before_text):
                row["wrong"] += 1
                problems.append(f"save {number}: {SETTINGS} holds {text!r}")
        if kind == "spreadsheet" and mode != "forever":
            while " closed" not in run.other_log():
                if run.other.poll() is not None and " closed" not in run.other_log():
                    raise Failure("the spreadsheet ended without letting go of the file")
                run.pump(0.05)
            run.pump(0.5)  # nothing changes after the spreadsheet lets go
        run.key("q")
        run.wait_for_end()
        run.stop_other()
        if run.status != 0:
            problems.append(f"exit status {run.status}")
        # The save at the end of the run shows nothing.
        if not run.output().endswith(PROMPT_END):
            problems.append(f"output after the last prompt: {run.output()[-200:]!r}")
        _, final = identity(run.settings())
        if kind == "spreadsheet":
            # Held for ever the file keeps what it had; let go, it gets the
            # presets at the end of the run.
            expected = first if mode == "forever" else settings_text(presets, active)
            if final != expected:
                problems.append(f"at the end {SETTINGS} holds {final!r}, not {expected!r}")
        log = run.other_log()
        row["seen"] = len(re.findall(r"^\d+ (?:open|refused|gone) ", log, re.M))
        if kind == "watch" and row["seen"] == 0:
            problems.append("the watcher saw no file: it cannot tell")
        names = os.listdir(run.folder)
        left = [n for n in names if TEMPORARY.match(n)]
        row["left"] = len(left)
        others = [n for n in names if n not in ("hoiku-claim.exe", SETTINGS, ".設定.txt.lock") and
                  not TEMPORARY.match(n)]
        if others:
            problems.append(f"other files left: {others}")
        if row["saves"] != len(keys):
            problems.append(f"{row['saves']} saves measured of {len(keys)}")
    except Failure as failure:
        problems.append(str(failure))
    finally:
        running = run.end()
        if running:
            problems.append(f"still running after the case: {running}")
    # What each case must measure.
    if kind != "spreadsheet":
        for column in ("failed", "in use", "in place", "wrong", "left"):
            if row[column]:
                problems.append(f"{row[column]} {column}")
        if row["replaced"] != row["saves"]:
            problems.append(f"{row['replaced']} of {row['saves']} saves replaced the file")
    else:
        if row["failed"] != row["saves"] or row["in use"] != row["saves"]:
            problems.append(f"told failed {row['failed']}, with the in-use line {row['in use']}, "
                            f"of {row['saves']} saves")
        for column in ("in place", "replaced", "left"):
            if row[column]:
                problems.append(f"{row[column]} {column}")
    return row


def main():
    # A test stopped from outside still ends what it started.
    for stop in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGALRM):
        signal.signal(stop, lambda number, frame: sys.exit(128 + number))
    # Ended before CTest's limit (300 s) kills it, which no handler sees.
    signal.alarm(280)
    if len(sys.argv) < 6:
        print(__doc__)
        return 2
    work, exe, watcher, wine, prefix = sys.argv[1:6]
    names = sys.argv[6:] or list(CASES)
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEPREFIX=prefix)
    os.makedirs(work, exist_ok=True)
    # The file index that Windows gives is the inode that this side reads.
    probe = os.path.join(work, "probe.txt")
    open(probe, "w").close()
    shown = subprocess.run([wine, watcher, "id", windows_path(probe)], env=env, capture_output=True, text=True,
                           timeout=WAIT).stdout.split()
    if len(shown) != 2 or shown[1] != str(os.stat(probe).st_ino):
        print(f"FAIL: the file index that Windows gives ({shown}) is not the inode ({os.stat(probe).st_ino})")
        return 1
    rows = []
    for name in names:
        started = time.monotonic()
        row = run_case(work, name, exe, watcher, wine, env)
        row["seconds"] = time.monotonic() - started
        verdict = "FAIL" if row["problems"] else "ok  "
        print(f"{verdict} {name} ({row['seconds']:.1f} s){': ' if row['problems'] else ''}"
              f"{'; '.join(row['problems'])}", flush=True)
        rows.append((name, row))
    columns = [("saves", "saves"), ("failed", "told failed"), ("in use", "with in-use line"),
               ("in place", "rewritten in place"), ("replaced", "replaced"), ("wrong", "content wrong"),
               ("left", "temporaries left"), ("seen", "files the watcher opened, was refused or found gone")]
    print()
    print("| case | " + " | ".join(title for _, title in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for name, row in rows:
        print(f"| {name} | " + " | ".join(str(row[key]) for key, _ in columns) + " |")
    failed = sum(1 for _, row in rows if row["problems"])
    print(f"\n{len(rows) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
