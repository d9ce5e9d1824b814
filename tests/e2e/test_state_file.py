"""The queue's state file across restarts of `server`: waiting deliveries survive a stop and a SIGKILL."""

import http.server
import json
import os
import random
import threading
import time
import unittest

from harness import connects, SIGKILL, SIGTERM, ProgramTest, free_port, request, wait_until


class Sink:
    """A local HTTP server standing in for ntfy: records every body it is sent."""

    def __init__(self):
        self.bodies = []
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                sink.bodies.append(self.rfile.read(length).decode("utf-8"))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def env_for(rest, ntfy_url, workers="2"):
    return {
        "ORVANE_SERVER_HOST": "127.0.0.1",
        "ORVANE_SERVER_REST_PORT": str(rest),
        "ORVANE_SERVER_MODE": "rest",
        "ORVANE_QUEUE_WORKER_COUNT": workers,
        "ORVANE_NOTIFIERS_NTFY_SERVER_URL": ntfy_url,
    }


def config_for(state_path):
    # persist_path has no built-in default, so only a file that names it makes it a known key.
    return f"queue:\n  local:\n    persist_to_disk: true\n    persist_path: {state_path}\n"


def closed_port_url():
    return f"http://127.0.0.1:{free_port()}"


class StateFileTest(ProgramTest):
    def test_waiting_delivery_survives_a_restart(self):
        state = os.path.join(self.workdir, "queue-state.json")
        rest = free_port()
        # First run: ntfy is down, so the notification keeps failing and stays live in the queue.
        p = self.start("server", env=env_for(rest, closed_port_url()), config=config_for(state))
        p.stdout.wait_for("REST server listening")
        self.assertTrue(wait_until(lambda: connects(rest)))
        status, _, body = request(rest, "POST", "/api/v1/notifications",
                                  {"type": "ntfy", "body": "survives restarts", "recipients": ["alerts"],
                                   "max_retries": 1000000000})
        self.assertEqual(status, 202, body)
        self.assertTrue(wait_until(lambda: "survives restarts" in _read(state)))
        p.signal(SIGTERM)
        self.assertEqual(p.wait(), 0)
        saved = json.loads(_read(state))
        self.assertEqual(len(saved), 1)

        # Second run: ntfy is up and gets the notification.
        sink = Sink()
        try:
            rest2 = free_port()
            p2 = self.start("server", env=env_for(rest2, f"http://127.0.0.1:{sink.port}"),
                            config=config_for(state))
            self.assertTrue(wait_until(lambda: any("survives restarts" in b for b in sink.bodies)))
            self.assertTrue(wait_until(lambda: _read(state) == "{}"))
            p2.signal(SIGTERM)
            self.assertEqual(p2.wait(), 0)
        finally:
            sink.close()

    def test_sigkill_at_any_moment_leaves_a_loadable_file(self):
        state = os.path.join(self.workdir, "queue-state.json")
        rng = random.Random(7)
        submitted = 0
        for round_ in range(5):
            rest = free_port()
            p = self.start("server", env=env_for(rest, closed_port_url(), workers="4"),
                           config=config_for(state))
            p.stdout.wait_for("REST server listening")
            self.assertTrue(wait_until(lambda: connects(rest)), p.stdout.text())
            stop = time.monotonic() + rng.uniform(0.2, 0.8)
            while time.monotonic() < stop:
                batch = [{"type": "ntfy" if i % 2 else "stdout", "body": f"r{round_}-{submitted + i}",
                          "recipients": ["t"], "max_retries": 2} for i in range(20)]
                status, _, _ = request(rest, "POST", "/api/v1/notifications/batch", {"notifications": batch})
                self.assertEqual(status, 202)
                submitted += len(batch)
            p.signal(SIGKILL)
            p.wait()
            content = _read(state)
            self.assertTrue(content, "the state file must never be empty")
            doc = json.loads(content)  # never torn
            for member, message in doc.items():
                self.assertEqual(member, message["id"])
                self.assertIn("notification", message)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""



if __name__ == "__main__":
    unittest.main()
