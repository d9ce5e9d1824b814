#!/usr/bin/python3
"""Stores COUNT notifications in a running server through batch submissions of 100, then waits
until every one of them has been delivered (GET /api/v1/stats reports them all sent).

    rest_fill.py PORT COUNT
"""
import http.client
import json
import sys
import threading
import time

NOTIFICATION = {
    "type": "stdout", "priority": 1, "subject": "Deployment finished",
    "body": "Release 2025.01.3 of the billing service is live on all 12 hosts; "
            "error rate unchanged, p99 latency down 4%.",
    "recipients": ["ops@example.org", "oncall@example.org"],
    "metadata": {"service": "billing", "region": "eu-west-1", "build": 4711},
}
BATCH = json.dumps({"notifications": [NOTIFICATION] * 100})
SENDERS = 8
DEADLINE_S = 60


def send(port, batches, failures):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(batches):
        conn.request("POST", "/api/v1/notifications/batch", BATCH, {"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        if response.status != 202:
            failures.append(response.status)
            return
    conn.close()


def total_sent(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/v1/stats")
    stats = json.loads(conn.getresponse().read())
    conn.close()
    return stats["total_sent"]


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    batches = count // 100
    failures = []
    senders = [threading.Thread(target=send, args=(port, batches // SENDERS + (i < batches % SENDERS), failures))
               for i in range(SENDERS)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    if failures:
        sys.exit(f"batch submission answered {failures[0]}")
    deadline = time.monotonic() + DEADLINE_S
    while total_sent(port) < batches * 100:
        if time.monotonic() > deadline:
            sys.exit("deliveries did not finish in time")
        time.sleep(0.05)


if __name__ == "__main__":
    main()
