"""The processes of the service's Wine session, seen from Linux: every
process whose environment names the prefix (the wine server, the service
manager, the service, the programs it starts). Sampled over a run, they tell
whether the session or the service has ended, and which processes went
first, so that a run names what ended instead of failing on a process that
is no longer there."""

import os
import time

# Processes gone within this many seconds before the end are the ones named
# with it: the demo children come and go all the time before that.
LAST_SECONDS = 5.0


def _read(pid, what):
    try:
        with open(f"/proc/{pid}/{what}", "rb") as f:
            return f.read()
    except OSError:
        return None  # gone meanwhile, or not ours to read


def name_of(cmdline):
    """The program's file name: the last part of its Windows or Linux path."""
    first = cmdline.split(b"\0")[0].decode(errors="replace")
    return first.replace("\\", "/").rsplit("/", 1)[-1] or "?"


def is_wine(name):
    """A process of the session itself: a Windows program (or one that Wine
    is still loading), or the wine server; not a Linux client of the run,
    which has the prefix in its environment too."""
    return name.lower().endswith(".exe") or name.startswith("wine")


class Session:
    """Samples of the prefix's processes. `log`, when given, is a file that
    gets one line for each process that appears or goes."""

    def __init__(self, prefix, service_pid, wineserver_pid, log=None):
        self.marker = b"WINEPREFIX=" + os.fsencode(prefix)
        self.service_pid, self.wineserver_pid = service_pid, wineserver_pid
        self.running = {}  # pid -> name
        self.gone = []  # (time.monotonic(), pid, name), in the order they were missed
        self.log = log
        self.sample()

    def _note(self, sign, pid, name):
        if self.log:
            self.log.write(f"{time.strftime('%T')} {sign} {pid} {name}\n")
            self.log.flush()

    def _processes(self):
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            cmdline = _read(pid, "cmdline")
            if not cmdline:
                continue  # gone, or a process that has none
            if pid not in self.running:
                environ = _read(pid, "environ")
                if environ is None or self.marker not in environ.split(b"\0") or not is_wine(name_of(cmdline)):
                    continue
            # Read again each time: a Wine process starts under its
            # parent's name and takes its own once Wine has loaded it.
            found[pid] = name_of(cmdline)
        return found

    def sample(self):
        now = time.monotonic()
        found = self._processes()
        for pid, name in self.running.items():
            if pid not in found:
                self.gone.append((now, pid, name))
                self._note("-", pid, name)
        for pid, name in found.items():
            if self.running.get(pid) != name:
                self._note("+", pid, name)
        self.running = found

    def ended(self, since):
        """None while the wine server and the service run; else the failure
        text that says what ended, when (in seconds from `since`, a
        time.monotonic()), and what was gone first."""
        missing = [(t, pid, name) for t, pid, name in self.gone if pid in (self.wineserver_pid, self.service_pid)]
        if not missing:
            return None
        end = missing[0][0]
        what = "the service's Wine session" if any(pid == self.wineserver_pid for _, pid, _ in missing) \
            else "the service process"
        first = [f"{name} ({pid}) at {t - since:.1f} s" for t, pid, name in self.gone if end - LAST_SECONDS <= t <= end]
        left = ", ".join(f"{name} ({pid})" for pid, name in sorted(self.running.items())) or "none"
        return f"{what} ended at {end - since:.0f} s: these processes were gone first: {', '.join(first)}; still running: {left}"
