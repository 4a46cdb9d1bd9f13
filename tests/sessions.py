"""Ending what a test started, whole: every process of the sessions it
started, found through /proc, since a process whose parent ended is no child
of the test and only its session tells where it came from."""
import os
import signal
import time


def processes_in_sessions(sessions):
    """The processes of those sessions (by their session's number) that are
    still running, zombies left out."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                # pid (comm) state ppid pgrp session ...: comm may hold any
                # byte, so the fields are read after its last ")".
                state, _, _, session = f.read().rsplit(")", 1)[1].split()[:4]
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
        if int(session) in sessions and state not in "ZX":
            found.append(int(entry))
    return found


def end_sessions(sessions, reap=lambda: None):
    """Ends every process of the sessions, whatever signals they take:
    SIGKILL to each, again until none is left running (reap waits for the
    test's own children meanwhile). Gives what still runs after ten seconds,
    which fails the test."""
    deadline = time.monotonic() + 10
    while True:
        running = processes_in_sessions(sessions)
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap()
        if not running or time.monotonic() > deadline:
            return running
        time.sleep(0.01)
