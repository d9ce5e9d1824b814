"""The `tavrel` program as a process: plain log lines on standard error, REST only, signals."""

import re
import socket
import unittest

from harness import connects, index_of, SIGINT, SIGTERM, ProgramTest, free_port, request, wait_until

LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def tavrel_env(port, **extra):
    env = {"ORVANE_SERVER_HOST": "127.0.0.1", "ORVANE_SERVER_REST_PORT": str(port)}
    env.update(extra)
    return env


class TavrelTest(ProgramTest):
    def test_serves_rest_and_delivers_to_the_console(self):
        port = free_port()
        p = self.start("tavrel", env=tavrel_env(port, ORVANE_SERVER_MODE="grpc"))
        err = p.stderr
        err.wait_for(f"Starting Orvane REST Server on port {port}")
        err.wait_for("Using local queue")
        err.wait_for("Registered stdout notifier")
        err.wait_for("Warning: failed to create SMTP notifier: SMTP host is required")
        err.wait_for("Registered Ntfy notifier")
        err.wait_for("Started 10 worker(s)")
        err.wait_for(f"REST server listening on 127.0.0.1:{port}")
        for line in err.lines:
            self.assertRegex(line, LINE)
            self.assertNotRegex(line, r"\[(INFO|WARN|ERROR|FATAL)\]")

        self.assertTrue(wait_until(lambda: connects(port)))
        status, _, body = request(port, "POST", "/api/v1/notifications",
                                  {"type": "stdout", "body": "tavrel says hi", "recipients": ["ops"]})
        self.assertEqual(status, 202, body)
        p.stdout.wait_for("tavrel says hi")
        nid = body.split('"notification_id":"')[1].split('"')[0]
        self.assertTrue(wait_until(
            lambda: '"status":"sent"' in request(port, "GET", f"/api/v1/notifications/{nid}")[2]))

        p.signal(SIGINT)
        self.assertEqual(p.wait(), 0)
        lines = err.lines
        self.assertLess(index_of(lines, "Shutting down server..."), index_of(lines, "Server stopped"))

    def test_invalid_configuration_falls_back(self):
        p = self.start("tavrel", config="server:\n  rest_port: 0\n")
        p.stderr.wait_for("Warning: failed to load config, using defaults: invalid configuration: invalid REST port: 0")
        p.stderr.wait_for("Starting Orvane REST Server on port 8080")
        p.stderr.wait_for("Supported notification types: [stdout]")
        p.stderr.wait_for("Started 5 worker(s)")
        p.signal(SIGTERM)
        p.wait()

    def test_taken_port_is_fatal(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        try:
            p = self.start("tavrel", env=tavrel_env(holder.getsockname()[1]))
            self.assertEqual(p.wait(), 1)
            p.stderr.wait_for("Failed to start server: ")
        finally:
            holder.close()




if __name__ == "__main__":
    unittest.main()
