"""`server` under faults around it: the state file's disk filling up or its directory going away,
clients that send half a request and go quiet, and thousands of idle keep-alive connections.
Throughout, no accepted notification may be lost or reported wrongly."""

import http.client
import http.server
import json
import os
import resource
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import PROGRAMS, WAIT, Output, ProgramTest, SIGTERM, free_port, request, wait_until


class Sink:
    """A local HTTP server standing in for ntfy. By default it refuses with 500, after a pause
    that keeps the workers' immediate retries from spinning, until it is opened; `status_of`
    (the publish's ordinal, from 1) replaces that rule."""

    def __init__(self, status_of=None):
        self.bodies = []
        self.open = False
        self.count = 0
        self.lock = threading.Lock()
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8")
                with sink.lock:
                    sink.count += 1
                    status = status_of(sink.count) if status_of else 200 if sink.open else 500
                    if status == 200:
                        sink.bodies.append(body)
                if not status_of and status != 200:
                    time.sleep(0.2)
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda request, address: None  # a client that left mid-answer
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Server:
    """`server` with SIGXFSZ ignored, so that a file-size limit fails writes the way a full disk
    does instead of killing the process."""

    def __init__(self, workdir, env):
        full_env = {"PATH": "/usr/bin:/bin", "HOME": workdir, "TZ": "UTC"}
        full_env.update(env)
        self.proc = subprocess.Popen([PROGRAMS["server"]], cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, restore_signals=False,
                                     preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
        self.stdout = Output(self.proc.stdout)
        self.stderr = Output(self.proc.stderr)

    @property
    def pid(self):
        return self.proc.pid

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=WAIT):
        code = self.proc.wait(timeout)
        self.stdout.join()
        self.stderr.join()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def submit(port, text, max_retries=1000000000):
    return request(port, "POST", "/api/v1/notifications",
                   {"type": "ntfy", "body": text, "recipients": ["alerts"], "max_retries": max_retries})


def stored(port, notification_id):
    status, _, body = request(port, "GET", f"/api/v1/notifications/{notification_id}")
    return json.loads(body) if status == 200 else None


def all_stored(port):
    status, _, body = request(port, "GET", "/api/v1/notifications?limit=100000")
    assert status == 200, body
    return {n["id"]: n for n in json.loads(body)["notifications"]}


class FaultTest(ProgramTest):
    def serve(self, env=None, state=None, ntfy="http://127.0.0.1:9"):
        port = free_port()
        full = {
            "ORVANE_SERVER_HOST": "127.0.0.1",
            "ORVANE_SERVER_REST_PORT": str(port),
            "ORVANE_SERVER_MODE": "rest",
            "ORVANE_QUEUE_WORKER_COUNT": "2",
            "ORVANE_NOTIFIERS_NTFY_SERVER_URL": ntfy,
        }
        if state:
            # persist_path has no built-in default, so only a file that names it makes it a known key.
            with open(os.path.join(self.workdir, "config.yaml"), "w") as f:
                f.write(f"queue:\n  local:\n    persist_to_disk: true\n    persist_path: {state}\n")
        full.update(env or {})
        server = Server(self.workdir, full)
        self.programs.append(server)
        server.stdout.wait_for("REST server listening")
        self.assertTrue(wait_until(lambda: _health(port)))
        return server, port


class StateFileFaultTest(FaultTest):
    def _run_through_fault(self, break_storage, mend_storage):
        """Submits before, during and after a storage fault; returns what the clients were told."""
        statedir = os.path.join(self.workdir, "state")
        os.mkdir(statedir)
        state = os.path.join(statedir, "queue.json")
        sink = Sink()
        self.addCleanup(sink.close)
        server, port = self.serve(state=state, ntfy=sink.url)

        answers = {}  # body text -> HTTP status
        ids = {}      # body text -> id, for every answer that named one
        def send(text):
            status, _, body = submit(port, text)
            answers[text] = status
            if status == 202:
                ids[text] = json.loads(body)["result"]["notification_id"]
            return status, body

        for i in range(5):
            self.assertEqual(send(f"before {i}")[0], 202)
        self.assertTrue(wait_until(lambda: _read(state).count("before ") == 5))

        break_storage(server, state)
        refused = []
        for i in range(5):
            status, body = send(f"during {i}")
            if status != 202:
                refused.append(f"during {i}")
                self.assertEqual(status, 500, body)
                self.assertIn("failed to write queue state", body)
            # The process keeps serving whatever the disk does.
            self.assertTrue(_health(port))
        # Whatever the file holds while the fault lasts is a whole state, never a torn one.
        if os.path.isfile(state):
            json.loads(_read(state))
        mend_storage(server, state)

        for i in range(5):
            self.assertEqual(send(f"after {i}")[0], 202)
        sink.open = True

        # Every submission the clients were told was accepted is delivered, exactly as accepted.
        accepted = [text for text, status in answers.items() if status == 202]
        self.assertTrue(wait_until(lambda: all(any(t in b for b in sink.bodies) for t in accepted), timeout=60),
                        f"undelivered: {[t for t in accepted if not any(t in b for b in sink.bodies)]}")
        for text in accepted:
            self.assertTrue(wait_until(lambda: stored(port, ids[text])["status"] == "sent"),
                            f"{text}: {stored(port, ids[text])}")
        # Refused ones are not lost silently either: they stay fetchable in the store, and the
        # answer told the truth: they were not queued, so they stay "pending" and undelivered.
        texts = {n["body"]: n for n in all_stored(port).values()}
        for text in refused:
            self.assertIn(text, texts)
            self.assertEqual(texts[text]["status"], "pending")
            self.assertFalse(any(text in b for b in sink.bodies), f"{text} was refused yet delivered")
        self.assertTrue(wait_until(lambda: _read(state) == "{}"), _read(state))
        server.signal(SIGTERM)
        self.assertEqual(server.wait(), 0)
        return refused

    def test_disk_full_while_running(self):
        def fill(server, state):
            # The file already holds more than this, so the next rewrite of it fails.
            resource.prlimit(server.pid, resource.RLIMIT_FSIZE, (256, resource.RLIM_INFINITY))
        def free(server, state):
            resource.prlimit(server.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        refused = self._run_through_fault(fill, free)
        self.assertEqual(len(refused), 5)

    def test_state_directory_going_away_while_running(self):
        def remove(server, state):
            directory = os.path.dirname(state)
            os.rename(directory, directory + ".away")
            # A plain file where the directory was: as root, permission bits alone would not stop a write.
            with open(directory, "w") as f:
                f.write("not a directory")
        def restore(server, state):
            directory = os.path.dirname(state)
            os.remove(directory)
            os.rename(directory + ".away", directory)
        refused = self._run_through_fault(remove, restore)
        self.assertEqual(len(refused), 5)


class ConnectionFaultTest(FaultTest):
    def test_half_sent_requests_do_not_hold_the_server(self):
        server, port = self.serve()
        quiet = []
        for i in range(20):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(b"POST /api/v1/notifications HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 200\r\n\r\n{\"type\":\"ntfy\",\"body\":\"half " + str(i).encode() + b"\"")
            quiet.append(s)
        one_header = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        one_header.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        quiet.append(one_header)

        # Everybody else is still served at once, reads and submissions alike.
        self.assertTrue(_health(port))
        status, _, body = submit(port, "whole request")
        self.assertEqual(status, 202, body)
        # No half request turned into a notification.
        bodies = [n["body"] for n in all_stored(port).values()]
        self.assertEqual(bodies, ["whole request"])

        # The server ends each quiet connection when its read time runs out.
        for s in quiet:
            s.settimeout(40)
            try:
                rest = s.recv(65536)
                while rest:
                    rest = s.recv(65536)
            except ConnectionResetError:
                pass
            s.close()
        server.signal(SIGTERM)
        self.assertEqual(server.wait(), 0)

    def test_thousands_of_idle_keep_alive_connections(self):
        count = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = count * 2 + 1000
        if soft < wanted:
            if hard != resource.RLIM_INFINITY and hard < wanted:
                self.skipTest(f"open-file limit {hard} is below {wanted}")
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        server, port = self.serve()
        baseline = fd_count(server.pid)

        idle = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(_read_response(s).startswith(b"HTTP/1.1 200"))
            idle.append(s)
        # A few descriptors of the baseline may have been passing ones.
        self.assertGreaterEqual(fd_count(server.pid), baseline + count - 5)

        # Fresh clients are served as usual while they all wait.
        self.assertTrue(_health(port))
        status, _, body = request(port, "POST", "/api/v1/notifications",
                                  {"type": "stdout", "body": "among the idle", "recipients": ["ops"]})
        self.assertEqual(status, 202, body)
        # Each idle connection is still usable.
        for s in idle[::100]:
            s.sendall(b"GET /api/v1/stats HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(_read_response(s).startswith(b"HTTP/1.1 200"))

        # Half of them leave: the server lets go of their descriptors.
        for s in idle[: count // 2]:
            s.close()
        del idle[: count // 2]
        self.assertTrue(wait_until(lambda: fd_count(server.pid) <= baseline + len(idle)),
                        f"{fd_count(server.pid)} descriptors open, expected at most {baseline + len(idle)}")

        # Shutdown closes the rest, which are idle, without waiting for them.
        server.signal(SIGTERM)
        self.assertEqual(server.wait(), 0)
        for s in idle[::50]:
            s.settimeout(WAIT)
            try:
                self.assertEqual(s.recv(1), b"")
            except ConnectionResetError:
                pass
        for s in idle:
            s.close()


def _health(port):
    try:
        return request(port, "GET", "/health", timeout=5)[0] == 200
    except OSError:
        return False


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def _read_response(s):
    """One whole HTTP response with a Content-Length body from a raw socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


if __name__ == "__main__":
    unittest.main()
