"""A bounded load and soak run of `server` on loopback: submissions, batches, listings, fetches,
cancels and retries at once while the workers deliver to a local ntfy stand-in that sometimes
refuses. Afterwards every accepted notification is stored with a final or in-progress status,
the statistics add up, memory grew only with the store, and descriptors and threads are back
where they started.

ORVANE_SOAK_SECONDS sets the length of the load phase (default 20); a longer soak is e.g.
ORVANE_SOAK_SECONDS=600 python3 -m unittest test_soak."""

import http.client
import json
import os
import random
import threading
import time
import unittest

from harness import ProgramTest, SIGTERM, WAIT, free_port, wait_until
from test_faults import Sink, _health, _read

LOAD_SECONDS = float(os.environ.get("ORVANE_SOAK_SECONDS", "20"))
# Set by the build for sanitizer builds, whose quarantine of freed memory inflates resident size.
SANITIZED = bool(os.environ.get("ORVANE_SANITIZE"))
STATUSES = {"pending", "queued", "processing", "sent", "retrying", "failed"}
# A pool thread that served a submission leaves after 30 idle seconds.
THREADS_SETTLE = 45.0
WORKERS = 4
# Each delivery worker keeps one HTTP client for life: a cached connection to the sink and the
# client's wake-up socket pair.
FDS_PER_WORKER = 3


class Client:
    """One keep-alive connection; reconnects when the server closed it."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def call(self, method, path, body=None):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
            try:
                payload = json.dumps(body) if body is not None else None
                self.conn.request(method, path, body=payload,
                                  headers={"Content-Type": "application/json"} if payload else {})
                resp = self.conn.getresponse()
                text = resp.read().decode("utf-8")
                return resp.status, json.loads(text) if text.strip() else None
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def proc_counts(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return fds, threads, rss * 1024


def note(i, recipients=("alerts",)):
    return {"type": "ntfy", "subject": f"soak {i}", "body": f"load {i} " + "x" * (i % 200),
            "recipients": list(recipients), "priority": i % 4, "max_retries": 3,
            "metadata": {"seq": i, "tags": ["soak"]}}


class SoakTest(ProgramTest):
    def test_mixed_load_keeps_every_notification_and_returns_resources(self):
        # Every tenth publish is refused, so that retries happen.
        sink = Sink(status_of=lambda n: 500 if n % 10 == 0 else 200)
        self.addCleanup(sink.close)
        port = free_port()
        state = os.path.join(self.workdir, "queue-state.json")
        config = f"queue:\n  local:\n    persist_to_disk: true\n    persist_path: {state}\n"
        server = self.start("server", config=config, env={
            "ORVANE_SERVER_HOST": "127.0.0.1",
            "ORVANE_SERVER_REST_PORT": str(port),
            "ORVANE_SERVER_MODE": "rest",
            "ORVANE_QUEUE_WORKER_COUNT": str(WORKERS),
            "ORVANE_NOTIFIERS_NTFY_SERVER_URL": sink.url,
            "ORVANE_LOGGING_LEVEL": "warn",
        })
        self.assertTrue(wait_until(lambda: _health(port)))
        pid = server.proc.pid
        start_fds, start_threads, _ = proc_counts(pid)

        accepted = []          # ids the server answered 202 for
        lock = threading.Lock()
        errors = []
        stop = threading.Event()
        counter = iter(range(10**9))

        def worker(body):
            client = Client(port)
            try:
                while not stop.is_set():
                    body(client)
            except Exception as e:  # reported by the main thread
                errors.append(repr(e))
            finally:
                client.close()

        def submitter(client):
            i = next(counter)
            if i % 5 == 0:
                status, answer = client.call("POST", "/api/v1/notifications/batch",
                                             {"notifications": [note(i * 10 + k) for k in range(5)]})
                if status != 202:
                    raise AssertionError(f"batch answered {status}: {answer}")
                ids = [r["notification_id"] for r in answer["results"]]
            else:
                status, answer = client.call("POST", "/api/v1/notifications", note(i))
                if status != 202:
                    raise AssertionError(f"submission answered {status}: {answer}")
                ids = [answer["result"]["notification_id"]]
            with lock:
                accepted.extend(ids)

        def pick():
            with lock:
                return random.choice(accepted) if accepted else None

        def reader(client):
            query = random.choice(["", "?status=sent", "?status=failed&limit=10", "?type=ntfy&offset=5&limit=20",
                                   "?recipient=alerts&limit=1"])
            status, answer = client.call("GET", "/api/v1/notifications" + query)
            if status != 200 or answer["total"] < len(answer["notifications"]):
                raise AssertionError(f"listing answered {status}")
            status, stats = client.call("GET", "/api/v1/stats")
            if status != 200:
                raise AssertionError(f"stats answered {status}")
            chosen = pick()
            if chosen:
                status, _ = client.call("GET", f"/api/v1/notifications/{chosen}")
                if status != 200:
                    raise AssertionError(f"accepted {chosen} not found")

        def canceller(client):
            chosen = pick()
            if chosen:
                status, answer = client.call("DELETE", f"/api/v1/notifications/{chosen}")
                if status not in (200, 400, 500):
                    raise AssertionError(f"cancel answered {status}: {answer}")
            time.sleep(0.01)

        def retrier(client):
            chosen = pick()
            if chosen:
                status, answer = client.call("POST", f"/api/v1/notifications/{chosen}/retry")
                if status not in (200, 400, 500):
                    raise AssertionError(f"retry answered {status}: {answer}")
            time.sleep(0.01)

        roles = [submitter] * 3 + [reader] * 2 + [canceller, retrier]
        threads = [threading.Thread(target=worker, args=(role,), daemon=True) for role in roles]
        for t in threads:
            t.start()
        time.sleep(min(2.0, LOAD_SECONDS / 4))
        _, _, rss_early = proc_counts(pid)
        stored_early = _stats(port)["total"]
        time.sleep(max(0.0, LOAD_SECONDS - min(2.0, LOAD_SECONDS / 4)))
        stop.set()
        for t in threads:
            t.join(WAIT)
        self.assertEqual(errors, [])
        self.assertGreater(len(accepted), 0)

        # The store settles: nothing stays waiting once the load ends.
        final = {"sent", "failed"}
        def settled():
            listing = _list(port)
            return listing if all(n["status"] in final for n in listing.values()) else None
        listing = wait_until(settled, timeout=60)
        self.assertIsNotNone(listing, "notifications still in progress after the load")

        # Every accepted notification is stored, with a known status.
        missing = [i for i in accepted if i not in listing]
        self.assertEqual(missing, [])
        self.assertEqual(len(listing), len(set(accepted)))
        for n in listing.values():
            self.assertIn(n["status"], STATUSES)
            if n["status"] == "sent":
                self.assertIn("sent_at", n)

        # The statistics add up to the store.
        stats = _stats(port)
        self.assertEqual(sum(stats["by_status"].values()), len(listing))
        self.assertEqual(sum(stats["by_type"].values()), len(listing))
        self.assertEqual(stats["total_sent"], stats["by_status"].get("sent", 0))
        self.assertEqual(stats["total_failed"], stats["by_status"].get("failed", 0))
        # Nothing is left live in the state file.
        self.assertTrue(wait_until(lambda: _read(state) == "{}"), _read(state)[:500])

        # Memory grew with the store, not with the requests: a generous bound per stored record.
        # A sanitizer build keeps freed memory in quarantine, so its resident size says nothing here.
        _, _, rss_end = proc_counts(pid)
        grown = max(0, rss_end - rss_early)
        added = max(1, len(listing) - stored_early)
        if not SANITIZED:
            self.assertLess(grown, 32 * 1024 * 1024 + added * 16 * 1024,
                            f"resident memory grew by {grown} bytes for {added} notifications")

        # A read-only phase adds nothing to the store, so it may not add to memory either.
        _, _, rss_before_reads = proc_counts(pid)
        client = Client(port)
        deadline = time.monotonic() + max(2.0, LOAD_SECONDS / 4)
        while time.monotonic() < deadline:
            client.call("GET", "/api/v1/notifications?limit=50")
            client.call("GET", "/api/v1/stats")
            client.call("GET", "/health")
        client.close()
        _, _, rss_after_reads = proc_counts(pid)
        if not SANITIZED:
            self.assertLess(rss_after_reads - rss_before_reads, 16 * 1024 * 1024)

        # Descriptors and threads come back to where they started.
        def back():
            fds, threads_now, _ = proc_counts(pid)
            return fds <= start_fds + WORKERS * FDS_PER_WORKER and threads_now <= start_threads
        self.assertTrue(wait_until(back, timeout=THREADS_SETTLE, interval=0.5),
                        f"fds/threads now {proc_counts(pid)[:2]}, at start {(start_fds, start_threads)}")

        server.signal(SIGTERM)
        self.assertEqual(server.wait(), 0)


def _list(port):
    client = Client(port)
    try:
        status, answer = client.call("GET", "/api/v1/notifications?limit=10000000")
        assert status == 200
        return {n["id"]: n for n in answer["notifications"]}
    finally:
        client.close()


def _stats(port):
    client = Client(port)
    try:
        status, stats = client.call("GET", "/api/v1/stats")
        assert status == 200
        stats["total"] = sum(stats["by_status"].values())
        return stats
    finally:
        client.close()


if __name__ == "__main__":
    unittest.main()
