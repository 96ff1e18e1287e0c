"""Shared by the soak scripts: processes whose output lines are kept with the time they came, the
development server with its tokens, the demos' once-a-second reports, and /proc samples."""
import os
import re
import signal
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# "receiving from bob: video "camera" 640x360 14.9 frames/s, audio ..." or "... no frame yet"
REPORT = re.compile(r'receiving from (\S+): video "camera" (?:\d+x\d+ ([0-9.]+) frames/s|no frame yet)')


class Proc:
    """A child process whose standard output and error are read into `lines` as (monotonic time, line)."""

    def __init__(self, name, args, env=None, on_line=None):
        self.name = name
        self.started = time.monotonic()
        self.on_line = on_line
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  env=env, text=True, errors="replace")
        self.pid = self.p.pid
        self.lines = []
        self.cv = threading.Condition()
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for line in self.p.stdout:
            now = time.monotonic()
            line = line.rstrip("\n")
            with self.cv:
                self.lines.append((now, line))
                self.cv.notify_all()
            if self.on_line:
                self.on_line(self, now, line)
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, pred, timeout, start=0):
        """The index of the first line from `start` on that `pred` accepts, or None after `timeout` s."""
        deadline = time.monotonic() + timeout
        with self.cv:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i][1]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and i >= len(self.lines)):
                    return None
                self.cv.wait(min(left, 0.2))

    def snapshot(self):
        with self.cv:
            return list(self.lines)

    def alive(self):
        return self.p.poll() is None

    def signal(self, sig):
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, timeout=15):
        """SIGINT (a clean leave), then SIGKILL if it has not ended within `timeout` s; the exit status."""
        if self.alive():
            self.signal(signal.SIGCONT)
            self.signal(signal.SIGINT)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.t.join(5)
        return self.p.returncode


def start_server(build, identities, room, secret, extra=()):
    """The devserver with a token for each identity in `room`: (server, url, {identity: token})."""
    env = dict(os.environ, PELORIX_DEVSERVER_SECRET=secret)
    cmd = [os.path.join(build, "devserver", "devserver"), *extra]
    for n in identities:
        cmd += ["--issue", n, room]
    server = Proc("devserver", cmd, env)
    first = server.wait_for(lambda l: l.startswith("devserver listening on "), 60)
    if first is None:
        raise RuntimeError("the devserver did not start: %s" % [l for _, l in server.snapshot()[-10:]])
    if server.wait_for(lambda l: True, 30, first + len(identities)) is None:
        raise RuntimeError("the devserver printed no tokens")
    lines = [l for _, l in server.snapshot()]
    url = lines[first][len("devserver listening on "):]
    # The tokens follow the URL on standard output; the log (standard error) may come between.
    tokens = [l for l in lines[first + 1:] if re.fullmatch(r"[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+", l)]
    if len(tokens) < len(identities):
        raise RuntimeError("the devserver printed %d tokens for %d identities" % (len(tokens), len(identities)))
    return server, url, dict(zip(identities, tokens))


def demo_args(build, url, token, extra=()):
    return [os.path.join(build, "demo", "pelorix-demo"), "--url", url, "--token", token, "--stay", *extra]


def video_report(line):
    """(peer, frames per second) of a demo's report of a peer's camera (0.0 for "no frame yet"), or None."""
    m = REPORT.search(line)
    if not m:
        return None
    return m.group(1), float(m.group(2)) if m.group(2) else 0.0


def proc_sample(pid):
    """(RSS in kB, threads) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            text = f.read()
    except OSError:
        return None
    rss = re.search(r"^VmRSS:\s+(\d+) kB", text, re.M)
    threads = re.search(r"^Threads:\s+(\d+)", text, re.M)
    if not rss or not threads:
        return None
    return int(rss.group(1)), int(threads.group(1))


REPEATS = re.compile(r" \((\d+) repeats? left out\)")


def occurrences(line):
    """How often a logged line occurred: the log writes one of a run of repeats, with their count."""
    m = REPEATS.search(line)
    return 1 + (int(m.group(1)) if m else 0)


def normalised(line):
    """A log line with its numbers, addresses and time stamps blanked, so lines of one kind count together."""
    line = REPEATS.sub("", line)
    line = re.sub(r"^\s*[+-]?[0-9.]+\s+", "", line)
    line = re.sub(r"0x[0-9a-fA-F]+", "#", line)
    line = re.sub(r"\b[0-9a-f]*[0-9][0-9a-f]*\b", "#", line)  # hexadecimal ids, e.g. of a port
    line = re.sub(r"\d+", "#", line)
    return line[:160]
