"""Starts the built programs as processes in a scratch directory of their own and reads their output."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY_DIR = os.environ.get("ORVANE_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "default"))
PROGRAMS = {
    "server": os.path.join(BINARY_DIR, "cmd", "server", "server"),
    "tavrel": os.path.join(BINARY_DIR, "cmd", "tavrel", "tavrel"),
}
WAIT = 20.0  # generous upper bound for any single expectation; never a timing assertion


def free_port():
    """A port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Output:
    """Collects the lines of one stream of a process as they arrive."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    closed = False

    def wait_for(self, text, timeout=WAIT):
        """The first line containing `text`; fails the test when none arrives in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.closed:
                    raise AssertionError(f"no line containing {text!r}; got:\n" + "\n".join(self.lines))
                self._cond.wait(remaining)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)

    def join(self, timeout=WAIT):
        self._thread.join(timeout)


class Program:
    """One running program with its own working directory, HOME and environment."""

    def __init__(self, name, workdir, env=None, config=None):
        self.workdir = workdir
        if config is not None:
            with open(os.path.join(workdir, "config.yaml"), "w") as f:
                f.write(config)
        full_env = {"PATH": "/usr/bin:/bin", "HOME": workdir, "TZ": os.environ.get("TZ", "UTC")}
        full_env.update(env or {})
        self.proc = subprocess.Popen([PROGRAMS[name]], cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = Output(self.proc.stdout)
        self.stderr = Output(self.proc.stderr)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=WAIT):
        code = self.proc.wait(timeout)
        self._drain()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._drain()

    def _drain(self):
        self.stdout.join()
        self.stderr.join()
        for stream in (self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()


class ProgramTest(unittest.TestCase):
    """Gives each test a scratch directory and ends every program it started."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="orvane-e2e-")
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def start(self, name, env=None, config=None, workdir=None):
        p = Program(name, workdir or self.workdir, env=env, config=config)
        self.programs.append(p)
        return p


def request(port, method, path, body=None, timeout=WAIT):
    """One HTTP request on a fresh connection; returns (status, headers, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        payload = json.dumps(body) if isinstance(body, (dict, list)) else body
        conn.request(method, path, body=payload, headers={"Content-Type": "application/json"} if payload else {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8")
    finally:
        conn.close()


def wait_until(predicate, timeout=WAIT, interval=0.05):
    """Polls `predicate` until it returns a true value; returns it, or None at the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return None


def connects(port):
    """True when something accepts connections on the port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def index_of(lines, text):
    """The index of the first line containing `text`."""
    return next(i for i, line in enumerate(lines) if text in line)


SIGINT, SIGTERM, SIGKILL = signal.SIGINT, signal.SIGTERM, signal.SIGKILL
