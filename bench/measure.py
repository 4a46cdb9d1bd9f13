#!/usr/bin/env python3
"""Measures a release build of hoiku-claim against its performance budgets.

Called by bench/run after the build: measure.py BUILD_DIR [--runs N]. Prints
what it measures as it goes, then one line per budget (figure, budget, ok or
FAIL); exits with 1 when a budget fails.
"""
import argparse
import fcntl
import json
import mmap
import os
import random
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

SEED = 6
CLEAR = b"\x1b[H\x1b[2J"
MAIN_PROMPT_END = "Enter:リセット): ".encode()
MENU_FOOTER = " [a] 新規追加   [e] 選択中を修正        [d] 選択中を削除    [Esc/q] 戻る\n".encode()
# The settings file that the sessions start with.
SETTINGS = "# LAST_ACTIVE:試算\n試算,400,10000\n"

results = []  # (holds, text) for the summary


def note(text):
    print(text, flush=True)


def budget(name, figure, limit, holds):
    results.append((holds, f"{'ok  ' if holds else 'FAIL'}  {name}: {figure}  (budget: {limit})"))


def rows_input(rows):
    """A session of rows days/fee entries from a fixed seed, then q."""
    rng = random.Random(SEED)
    lines = []
    for _ in range(rows):
        lines.append(str(rng.randint(1, 31)))
        lines.append(str(rng.randint(0, 20000)))
    lines.append("q")
    return ("\n".join(lines) + "\n").encode()


def place(work, name, exe, settings):
    """A copy of the program in its own directory, with its settings file."""
    directory = os.path.join(work, name)
    os.makedirs(directory)
    target = os.path.join(directory, "hoiku-claim")
    shutil.copy2(exe, target)
    if settings is not None:
        with open(os.path.join(directory, "設定.txt"), "w", encoding="utf-8") as file:
            file.write(settings)
    return target


def write_file(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return path


# ---- One write per screen ---------------------------------------------------

WRITE_LINE = re.compile(r'^\d+\s+write\(1, "(?:\\x[0-9a-f]{2})*"(?:\.\.\.)?, \d+\)\s+=\s+(-?\d+)')


def write_sizes(log_path):
    sizes = []
    with open(log_path, encoding="ascii", errors="replace") as log:
        for line in log:
            match = WRITE_LINE.match(line)
            if match and int(match.group(1)) > 0:
                sizes.append(int(match.group(1)))
    return sizes


def writes_per_screen(output, sizes, prompt_end):
    """For each screen (a clear up to the end of its prompt): how many write
    calls carried its bytes. Screens without such a prompt are skipped."""
    starts = []
    offset = 0
    for size in sizes:
        starts.append(offset)
        offset += size
    if offset != len(output):
        raise SystemExit(f"strace saw {offset} bytes written, the output has {len(output)}")
    counts = []
    at = output.find(CLEAR)
    while at >= 0:
        following = output.find(CLEAR, at + 1)
        end = output.find(prompt_end, at)
        if end >= 0 and (following < 0 or end < following):
            end += len(prompt_end)
            counts.append(sum(1 for s, n in zip(starts, sizes) if s < end and s + n > at))
        at = following
    return counts


def strace_command(log):
    return ["strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none", "-xx", "-o", log]


def main_loop_writes(work, exe):
    """A scripted session of the main loop: rows, a rejected entry, r, d,
    a reset and q."""
    program = place(work, "writes-main", exe, SETTINGS)
    lines = []
    for days, fee in [(20, 8000), (20, 9000), (26, 12000), (3, 0), (31, 20000)] * 20:
        lines += [str(days), str(fee)]
    lines += ["abc", "0", "r", "2", "15", "7000", "d", "1", "r", "", "", "5", "5000", "q"]
    stdin = write_file(os.path.join(work, "writes-main.in"), ("\n".join(lines) + "\n").encode())
    log = os.path.join(work, "writes-main.log")
    with open(stdin, "rb") as source:
        done = subprocess.run(strace_command(log) + [program], stdin=source, stdout=subprocess.PIPE,
                              cwd=os.path.dirname(program), check=True)
    return writes_per_screen(done.stdout, write_sizes(log), MAIN_PROMPT_END), len(write_sizes(log))


def long_session_writes(work, exe, rows):
    """The screens of a long scripted session, of up to some 80 KB each."""
    program = place(work, "writes-long", exe, SETTINGS)
    stdin = write_file(os.path.join(work, "writes-long.in"), rows_input(rows))
    log = os.path.join(work, "writes-long.log")
    with open(stdin, "rb") as source:
        done = subprocess.run(strace_command(log) + [program], stdin=source, stdout=subprocess.PIPE,
                              cwd=os.path.dirname(program), check=True)
    sizes = write_sizes(log)
    return writes_per_screen(done.stdout, sizes, MAIN_PROMPT_END), len(sizes)


def menu_writes(work, exe):
    """A session through the preset menu on a pseudo-terminal: keys are typed
    only once their screen is out, as a user does."""
    program = place(work, "writes-menu", exe, SETTINGS)
    stdin_text = "20\n9000\n26\n12000\np\np\n新規\n500\n12000\np\nq\n".encode()
    # One key per menu screen: down, up, an unbound key, Enter; then add a
    # preset (its answers come from standard input) and apply it with 2;
    # then Esc.
    keys = [b"\x1b[B", b"\x1b[A", b"z", b"\r", b"a", b"2", b"\x1b"]
    log = os.path.join(work, "writes-menu.log")
    master, slave = os.openpty()
    slave_name = os.ttyname(slave)
    stdin_read, stdin_write = os.pipe()
    stdout_read, stdout_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.setsid()
        terminal = os.open(slave_name, os.O_RDWR)
        fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
        os.dup2(stdin_read, 0)
        os.dup2(stdout_write, 1)
        for fd in (terminal, slave, master, stdin_read, stdin_write, stdout_read, stdout_write):
            os.close(fd)
        os.chdir(os.path.dirname(program))
        os.execvp("strace", strace_command(log) + [program])
    os.close(stdin_read)
    os.close(stdout_write)
    os.write(stdin_write, stdin_text)
    os.close(stdin_write)
    output = b""
    sent = 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if output.count(MENU_FOOTER) > sent and sent < len(keys):
            os.write(master, keys[sent])
            sent += 1
        ready, _, _ = select.select([stdout_read, master], [], [], 1.0)
        if master in ready:
            try:
                os.read(master, 4096)
            except OSError:
                pass
        if stdout_read in ready:
            chunk = os.read(stdout_read, 65536)
            if not chunk:
                break
            output += chunk
    else:
        os.kill(child, signal.SIGKILL)
        raise SystemExit("the menu session did not end")
    os.waitpid(child, 0)
    for fd in (stdout_read, master, slave):
        os.close(fd)
    sizes = write_sizes(log)
    return (writes_per_screen(output, sizes, MENU_FOOTER), writes_per_screen(output, sizes, MAIN_PROMPT_END),
            sent == len(keys))


def describe(counts):
    worst = max(counts) if counts else 0
    return f"{worst} write{'s' if worst != 1 else ''} at most, for each of {len(counts):,} screens", worst


# ---- A long typed line ----------------------------------------------------------


def long_line_seconds(work, exe, name):
    """The program on a pseudo-terminal (its standard input, output and
    controlling terminal): at the first prompt a word of 65,535 bytes is
    pasted, then Ctrl-W and Enter. The time from the paste's first byte to
    the next screen's prompt (the empty line is the reset command)."""
    program = place(work, name, exe, SETTINGS)
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    child = subprocess.Popen([program], cwd=os.path.dirname(program), stdin=slave, stdout=slave,
                             stderr=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    output = b""

    def read_some(timeout):
        nonlocal output
        ready, _, _ = select.select([master], [], [], timeout)
        if ready:
            output += os.read(master, 65536)

    deadline = time.monotonic() + 10
    while not output.endswith(MAIN_PROMPT_END):
        if time.monotonic() > deadline:
            raise SystemExit("the first prompt did not come")
        read_some(0.1)
    output = b""
    paste = b"x" * 65535 + b"\x17\r"
    sent = 0
    fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
    begin = time.perf_counter()
    while not (CLEAR in output and output.endswith(MAIN_PROMPT_END)):
        if sent < len(paste):
            try:
                sent += os.write(master, paste[sent:sent + 4096])
            except BlockingIOError:
                pass
        ready, writable, _ = select.select([master], [master] if sent < len(paste) else [], [], 5)
        if not ready and not writable:
            raise SystemExit("the screen after the long line did not come")
        if ready:
            try:
                output += os.read(master, 65536)
            except BlockingIOError:
                pass
    elapsed = time.perf_counter() - begin
    os.write(master, b"q\r")
    child.wait(timeout=10)
    os.close(master)
    return elapsed


# ---- Timing -------------------------------------------------------------------


def shell_seconds(command, cwd):
    begin = time.perf_counter()
    subprocess.run(["bash", "-c", command], cwd=cwd, check=True)
    return time.perf_counter() - begin


def spawn_seconds(argv, cwd, stdin_path="/dev/null"):
    """Wall time of one run, from the spawn to the exit; output to /dev/null."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]
    here = os.getcwd()
    os.chdir(cwd)
    try:
        begin = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - begin
    finally:
        os.chdir(here)
    if status != 0:
        raise SystemExit(f"{argv[0]} failed with status {status}")
    return elapsed


def cpu_seconds(argv, cwd, stdin_path):
    """Processor time (user and system) of one run; output to /dev/null."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]
    here = os.getcwd()
    os.chdir(cwd)
    try:
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
    finally:
        os.chdir(here)
    if status != 0:
        raise SystemExit(f"{argv[0]} failed with status {status}")
    return usage.ru_utime + usage.ru_stime


def side_by_side(first, second, runs):
    """Runs the two measurements alternately; their medians."""
    a, b = [], []
    first()
    second()  # warm the caches
    for _ in range(runs):
        a.append(first())
        b.append(second())
    return statistics.median(a), statistics.median(b)


def long_session(work, exe, rows, runs):
    program = place(work, f"rows-{rows}", exe, SETTINGS)
    directory = os.path.dirname(program)
    write_file(os.path.join(directory, "session.in"), rows_input(rows))
    subprocess.run(["bash", "-c", "./hoiku-claim < session.in > recorded-output"], cwd=directory, check=True)
    size = os.path.getsize(os.path.join(directory, "recorded-output"))
    program_time, replay_time = side_by_side(
        lambda: shell_seconds("./hoiku-claim < session.in | cat > /dev/null", directory),
        lambda: shell_seconds("cat recorded-output | cat > /dev/null", directory), runs)
    return size, program_time, replay_time


def memory_use(argv, cwd, stdin_path):
    """Peak resident memory in KiB and the number of page faults of one run."""
    with open(stdin_path, "rb") as source, open(os.devnull, "wb") as sink:
        done = subprocess.run(["/usr/bin/time", "-f", "%M %R"] + argv, cwd=cwd, stdin=source, stdout=sink,
                              stderr=subprocess.PIPE, check=True)
    peak, faults = done.stderr.decode().strip().splitlines()[-1].split()
    return int(peak), int(faults)


def page_fault_microseconds():
    """What the first touch of a page of fresh memory costs on this machine."""
    pages = 2048
    area = mmap.mmap(-1, pages * mmap.PAGESIZE)
    begin = time.perf_counter()
    for page in range(pages):
        area[page * mmap.PAGESIZE] = 1
    elapsed = time.perf_counter() - begin
    area.close()
    return elapsed / pages * 1e6


def presets_text(count, active):
    lines = [f"# LAST_ACTIVE:プリセット{active:06d}"]
    rng = random.Random(SEED)
    for i in range(1, count + 1):
        lines.append(f"プリセット{i:06d},{rng.randint(0, 1000)},{rng.randint(1, 30000)}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="the release build directory")
    parser.add_argument("--runs", type=int, default=9, help="runs of each timed measurement")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    exe = os.path.join(build, "hoiku-claim")
    hello = os.path.join(build, "bench", "hoiku-hello")
    hello_c = os.path.join(build, "bench", "hoiku-hello-c")
    runs = max(1, arguments.runs)
    work = tempfile.mkdtemp(prefix="hoiku-bench-")
    try:
        measure(work, exe, hello, hello_c, runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    note("")
    note("Budgets:")
    for _, text in results:
        note("  " + text)
    return 0 if all(holds for holds, _ in results) else 1


def measure(work, exe, hello, hello_c, runs):
    note(f"hoiku-claim: {exe}; {runs} runs of each timing, medians")

    # 1. One write per screen.
    counts, total_writes = main_loop_writes(work, exe)
    note(f"main loop, rows and dialogs: {describe(counts)[0]}; {total_writes} writes in all "
         f"(with the prompts of the dialogs)")
    long_counts, long_writes = long_session_writes(work, exe, 1000)
    note(f"main loop, 1,000 rows: {describe(long_counts)[0]}; {long_writes:,} writes in all "
         f"(with the fee prompts)")
    figure, worst = describe(counts + long_counts)
    budget("one write per screen, main loop", figure, "1", worst == 1 and len(long_counts) == 1001)
    menu_counts, after_menu, all_keys = menu_writes(work, exe)
    figure, worst = describe(menu_counts)
    budget("one write per screen, preset menu", figure, "1", worst == 1 and all_keys and len(menu_counts) == 7)
    figure, worst = describe(after_menu)
    note(f"main loop screens of the menu session: {figure}")

    # 2. A typed line of the longest length, pasted, removed by Ctrl-W and
    # entered: every key costs at most one pass over the line.
    line_times = [long_line_seconds(work, exe, f"long-line-{i}") for i in range(runs)]
    line_time = statistics.median(line_times)
    note(f"a pasted line of 65,535 bytes, Ctrl-W and Enter at a terminal: {line_time * 1e3:.1f} ms "
         f"(least {min(line_times) * 1e3:.1f} ms)")
    budget("a pasted 65,535-byte line, Ctrl-W and Enter, to the next screen", f"{line_time * 1e3:.1f} ms",
           "< 50 ms", line_time < 0.05)

    # 3. Long sessions, and how their cost grows.
    for rows in (500, 1000, 2000):
        size, program_time, replay_time = long_session(work, exe, rows, 2 * runs if rows == 1000 else max(3, runs // 2))
        note(f"{rows:5} rows: {size / 1e6:6.1f} MB of screens, program | cat {program_time * 1e3:7.1f} ms, "
             f"cat recorded | cat {replay_time * 1e3:7.1f} ms, ratio {program_time / replay_time:.2f}")
        if rows == 1000:
            budget("1,000-row session vs replaying its bytes", f"{program_time / replay_time:.2f}× "
                   f"({program_time * 1e3:.1f} ms vs {replay_time * 1e3:.1f} ms, {size / 1e6:.1f} MB)", "≤ 1.5×",
                   program_time <= 1.5 * replay_time)
    # Every turn draws all rows so far, so the bytes of a session grow with
    # the square of its rows. The cost per turn is linear in the rows when
    # each further byte costs the program as much as the ones before: its
    # processor time (the least of the runs, output to /dev/null so that the
    # pipe's scheduling stays out) from 1,000 to 2,000 rows and from 2,000 to
    # 4,000, per byte added.
    cpu = {}
    sizes = {}
    for rows in (1000, 2000, 4000):
        directory = os.path.join(work, f"cpu-{rows}")
        place(work, f"cpu-{rows}", exe, SETTINGS)
        session = write_file(os.path.join(directory, "session.in"), rows_input(rows))
        with open(session, "rb") as source:
            sizes[rows] = len(subprocess.run(["./hoiku-claim"], cwd=directory, stdin=source, stdout=subprocess.PIPE,
                                             check=True).stdout)
        cpu[rows] = min(cpu_seconds(["./hoiku-claim"], directory, session) for _ in range(runs))
        note(f"{rows:5} rows: processor time {cpu[rows] * 1e3:.1f} ms for {sizes[rows] / 1e6:.1f} MB")
    lower = (cpu[2000] - cpu[1000]) / (sizes[2000] - sizes[1000])
    upper = (cpu[4000] - cpu[2000]) / (sizes[4000] - sizes[2000])
    growth = upper / lower
    budget("per-turn cost linear in the rows", f"{lower * 1e9:.3f} ns per further byte from 1,000 to 2,000 rows, "
           f"{upper * 1e9:.3f} from 2,000 to 4,000 (×{growth:.2f})", "≤ 1.25×", growth <= 1.25)

    # 4. Start-up to the first prompt, with 20 presets (standard input empty:
    # the program draws its first screen, finds the end of input and ends).
    program = place(work, "startup", exe, presets_text(20, 7))
    directory = os.path.dirname(program)
    startup_runs = 40 * runs
    program_time, hello_time = side_by_side(lambda: spawn_seconds([program], directory),
                                            lambda: spawn_seconds([hello], directory), startup_runs)
    hello_c_time = statistics.median(spawn_seconds([hello_c], directory) for _ in range(startup_runs))
    note(f"start-up: {program_time * 1e3:.2f} ms, C++ hello world {hello_time * 1e3:.2f} ms, "
         f"C hello world (no C++ runtime) {hello_c_time * 1e3:.2f} ms")
    budget("start-up to the first prompt, 20 presets, vs hello world",
           f"{program_time / hello_time:.2f}× ({program_time * 1e3:.2f} ms vs {hello_time * 1e3:.2f} ms)", "≤ 2×",
           program_time <= 2 * hello_time)

    # 5. Peak resident memory of the 1,000-row session.
    directory = os.path.join(work, "rows-1000")
    rss, _ = memory_use(["./hoiku-claim"], directory, os.path.join(directory, "session.in"))
    hello_rss, _ = memory_use([hello], directory, "/dev/null")
    note(f"peak RSS: 1,000-row session {rss} KiB, C++ hello world {hello_rss} KiB")
    budget("peak RSS of the 1,000-row session", f"{rss / 1024:.1f} MiB", "< 8 MiB", rss < 8 * 1024)

    # 6. Loading 100,000 presets, against the least it can cost: reading the
    # file (wc -l) and taking fresh memory of the file's size, whose first
    # touch of each page is what most of holding the presets costs.
    program = place(work, "presets", exe, presets_text(100000, 99999))
    directory = os.path.dirname(program)
    settings = os.path.join(directory, "設定.txt")
    file_size = os.path.getsize(settings)
    touch = os.path.join(os.path.dirname(exe), "bench", "hoiku-touch")
    load_time, wc_time = side_by_side(lambda: spawn_seconds([program], directory),
                                      lambda: spawn_seconds(["/usr/bin/wc", "-l", settings], directory), 3 * runs)
    touch_time = statistics.median(spawn_seconds([touch, settings], directory) for _ in range(3 * runs))
    baseline = wc_time + touch_time
    note(f"100,000 presets ({file_size / 1e6:.1f} MB): start, load and first screen "
         f"{load_time * 1e3:.1f} ms ({(load_time - program_time) * 1e3:.1f} ms more than with 20 presets), "
         f"wc -l {wc_time * 1e3:.1f} ms, touching {file_size / 1e6:.1f} MB of fresh memory {touch_time * 1e3:.1f} ms")
    _, faults = memory_use([program], directory, "/dev/null")
    _, wc_faults = memory_use(["/usr/bin/wc", "-l", settings], directory, "/dev/null")
    cost = min(page_fault_microseconds() for _ in range(5))
    note(f"  page faults: {faults:,} (wc -l {wc_faults:,}); the first touch of a page of memory costs "
         f"{cost:.1f} µs on this machine, which makes about {faults * cost / 1e3:.0f} ms for those faults")
    micro = os.path.join(os.path.dirname(exe), "bench", "hoiku-micro")
    if os.path.exists(micro):
        done = subprocess.run([micro, "--benchmark_filter=LoadSettings", "--benchmark_format=json"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        timing = json.loads(done.stdout)["benchmarks"][0]
        note(f"  reading the same settings text in a running program, its memory already touched "
             f"(hoiku-micro): {timing['real_time']:.1f} ms")
    budget("loading 100,000 presets vs wc -l and touching the file's size of memory",
           f"{load_time / baseline:.2f}× ({load_time * 1e3:.1f} ms vs {wc_time * 1e3:.1f} + "
           f"{touch_time * 1e3:.1f} ms)", "≤ 4×", load_time <= 4 * baseline)

    # 7. Peak memory of that load, above the program's own (20 presets).
    load_rss, _ = memory_use([program], directory, "/dev/null")
    startup_directory = os.path.join(work, "startup")
    base_rss, _ = memory_use(["./hoiku-claim"], startup_directory, "/dev/null")
    per_byte = (load_rss - base_rss) * 1024 / file_size
    note(f"peak RSS: 100,000 presets {load_rss} KiB, 20 presets {base_rss} KiB")
    budget("peak memory of loading 100,000 presets, per byte of the file", f"{per_byte:.2f} bytes "
           f"({load_rss - base_rss} KiB above {base_rss} KiB, {file_size / 1e6:.1f} MB file)", "≤ 4",
           per_byte <= 4)

if __name__ == "__main__":
    sys.exit(main())
