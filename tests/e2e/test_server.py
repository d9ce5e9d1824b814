"""The `server` program as a process: start-up lines, REST, gRPC reflection, signals."""

import os
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import connects, index_of, SIGINT, SIGTERM, ProgramTest, free_port, request, wait_until


def server_env(rest_port, grpc_port, **extra):
    env = {
        "ORVANE_SERVER_HOST": "127.0.0.1",
        "ORVANE_SERVER_REST_PORT": str(rest_port),
        "ORVANE_SERVER_GRPC_PORT": str(grpc_port),
    }
    env.update(extra)
    return env


class ServerStartupTest(ProgramTest):
    def test_defaults_start_both_endpoints_and_deliver_to_the_console(self):
        rest, grpc = free_port(), free_port()
        p = self.start("server", env=server_env(rest, grpc))
        out = p.stdout
        order = [
            "[INFO] Starting Orvane Service in mode: both",
            "[INFO] Using local queue",
            "[INFO] Registered stdout notifier",
            "[WARN] Failed to create SMTP notifier: SMTP host is required",
            "[INFO] Registered Ntfy notifier",
            "[INFO] Supported notification types: [",
            "[INFO] Started 10 worker(s)",
        ]
        positions = [out.lines.index(out.wait_for(text)) for text in order]
        self.assertEqual(positions, sorted(positions), out.text())
        types = out.wait_for("Supported notification types:")
        self.assertRegex(types, r"\[(stdout ntfy|ntfy stdout)\]$")
        out.wait_for(f"[INFO] gRPC server listening on 127.0.0.1:{grpc}")
        out.wait_for(f"[INFO] REST server listening on 127.0.0.1:{rest}")
        self.assertRegex(out.lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[INFO\] ")

        wait_until(lambda: connects(rest))
        status, headers, body = request(rest, "POST", "/api/v1/notifications",
                                        {"type": "stdout", "subject": "Hi", "body": "from the e2e test",
                                         "recipients": ["ops"]})
        self.assertEqual(status, 202, body)
        self.assertIn('"message":"notification queued successfully"', body)
        out.wait_for("from the e2e test")
        nid = body.split('"notification_id":"')[1].split('"')[0]
        sent = wait_until(lambda: '"status":"sent"' in request(rest, "GET", f"/api/v1/notifications/{nid}")[2])
        self.assertTrue(sent)

        p.signal(SIGINT)
        self.assertEqual(p.wait(), 0)
        out.wait_for("[INFO] Shutting down servers...")
        out.wait_for("[INFO] Servers stopped")

    def test_invalid_configuration_falls_back_to_built_in_values(self):
        p = self.start("server", config="server:\n  mode: http\n")
        out = p.stdout
        out.wait_for("[WARN] Failed to load config, using defaults: invalid configuration: invalid server mode: http")
        out.wait_for("[INFO] Starting Orvane Service in mode: both")
        out.wait_for("[INFO] Supported notification types: [stdout]")
        out.wait_for("[INFO] Started 5 worker(s)")
        p.signal(SIGTERM)
        p.wait()  # the fallback ports are fixed and may be taken on this machine; the lines above are the point

    def test_worker_count_zero_starts_ten_workers(self):
        p = self.start("server", env=server_env(free_port(), free_port(), ORVANE_QUEUE_WORKER_COUNT="0"))
        p.stdout.wait_for("[INFO] Started 10 worker(s)")
        p.signal(SIGTERM)
        self.assertEqual(p.wait(), 0)

    def test_mode_selects_the_listeners(self):
        for mode, present, absent in [("grpc", "gRPC server listening", "REST server listening"),
                                      ("rest", "REST server listening", "gRPC server listening")]:
            with self.subTest(mode=mode):
                p = self.start("server", env=server_env(free_port(), free_port(), ORVANE_SERVER_MODE=mode))
                p.stdout.wait_for(present)
                p.signal(SIGTERM)
                self.assertEqual(p.wait(), 0)
                self.assertNotIn(absent, p.stdout.text())
                self.assertIn("Servers stopped", p.stdout.text())

    def test_kafka_queue_is_fatal(self):
        p = self.start("server", env=server_env(free_port(), free_port()),
                       config="queue:\n  type: kafka\n  kafka:\n    topic: t\n")
        self.assertEqual(p.wait(), 1)
        p.stdout.wait_for("[FATAL] Queue type kafka not implemented yet")

    def test_taken_ports_are_fatal(self):
        for which in ("rest", "grpc"):
            with self.subTest(port=which):
                holder = socket.socket()
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("127.0.0.1", 0))
                holder.listen()
                taken = holder.getsockname()[1]
                rest, grpc = (taken, free_port()) if which == "rest" else (free_port(), taken)
                try:
                    p = self.start("server", env=server_env(rest, grpc))
                    self.assertEqual(p.wait(), 1)
                    if which == "rest":
                        p.stdout.wait_for("[FATAL] Failed to start REST server: ")
                    else:
                        p.stdout.wait_for(f"[FATAL] Failed to listen on 127.0.0.1:{taken}: ")
                        self.assertNotIn("REST server listening", p.stdout.text())
                finally:
                    holder.close()


class ServerShutdownTest(ProgramTest):
    def test_signals_while_idle_stop_in_order(self):
        for sig in (SIGINT, SIGTERM):
            with self.subTest(signal=sig):
                rest = free_port()
                p = self.start("server", env=server_env(rest, free_port()))
                p.stdout.wait_for("REST server listening")
                wait_until(lambda: connects(rest))
                p.signal(sig)
                self.assertEqual(p.wait(), 0)
                lines = p.stdout.lines
                self.assertLess(index_of(lines, "Shutting down servers..."), index_of(lines, "Servers stopped"))

    def test_request_in_flight_is_answered_during_shutdown(self):
        rest = free_port()
        p = self.start("server", env=server_env(rest, free_port()))
        p.stdout.wait_for("REST server listening")
        wait_until(lambda: connects(rest))
        body = b'{"type":"stdout","body":"late","recipients":["x"]}'
        conn = socket.create_connection(("127.0.0.1", rest))
        conn.sendall(b"POST /api/v1/notifications HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body[:10])
        wait_until(lambda: False, timeout=0.3)  # let the server start reading the request
        p.signal(SIGTERM)
        p.stdout.wait_for("Shutting down servers...")
        conn.sendall(body[10:])
        conn.settimeout(20)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = conn.recv(4096)
            if not chunk:
                break
            answer += chunk
        conn.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 202"), answer)
        self.assertEqual(p.wait(), 0)
        p.stdout.wait_for("Servers stopped")

    def test_a_second_signal_does_not_cut_the_shutdown_short(self):
        rest = free_port()
        p = self.start("server", env=server_env(rest, free_port()))
        p.stdout.wait_for("REST server listening")
        p.signal(SIGINT)
        p.stdout.wait_for("Shutting down servers...")
        p.signal(SIGINT)
        self.assertEqual(p.wait(), 0)
        p.stdout.wait_for("Servers stopped")


class ReflectionClientTest(ProgramTest):
    """A real gRPC client (Python grpcio) against the reflection endpoint."""

    def test_lists_exactly_the_two_reflection_services_and_serves_their_files(self):
        try:
            import grpc  # noqa: F401
        except ImportError:
            self.skipTest("python3-grpcio is not installed")
        gen = tempfile.mkdtemp(dir=self.workdir)
        for version in ("v1", "v1alpha"):
            subprocess.run(["protoc", "-I/usr/share/grpc-proto", f"--python_out={gen}",
                            f"grpc/reflection/{version}/reflection.proto"], check=True)
        # Debian's grpcio owns the top-level "grpc" package, so the generated modules are run from
        # their files into fresh module objects instead of being imported.
        import types

        import grpc
        from google.protobuf import descriptor_pb2

        def load(version):
            path = os.path.join(gen, "grpc", "reflection", version, "reflection_pb2.py")
            module = types.ModuleType(f"reflection_{version}_pb2")
            with open(path) as f:
                exec(compile(f.read(), path, "exec"), module.__dict__)
            return module

        v1, v1alpha = load("v1"), load("v1alpha")

        grpc_port = free_port()
        p = self.start("server", env=server_env(free_port(), grpc_port, ORVANE_SERVER_MODE="grpc"))
        p.stdout.wait_for("gRPC server listening")
        channel = grpc.insecure_channel(f"127.0.0.1:{grpc_port}")
        grpc.channel_ready_future(channel).result(timeout=20)
        for name, module in (("grpc.reflection.v1.ServerReflection", v1),
                             ("grpc.reflection.v1alpha.ServerReflection", v1alpha)):
            with self.subTest(service=name):
                call = channel.stream_stream(f"/{name}/ServerReflectionInfo",
                                             request_serializer=module.ServerReflectionRequest.SerializeToString,
                                             response_deserializer=module.ServerReflectionResponse.FromString)
                listing, files = list(call(iter([module.ServerReflectionRequest(list_services=""),
                                                 module.ServerReflectionRequest(file_containing_symbol=name)]),
                                           timeout=20))
                self.assertEqual(sorted(s.name for s in listing.list_services_response.service),
                                 ["grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"])
                first = descriptor_pb2.FileDescriptorProto.FromString(
                    files.file_descriptor_response.file_descriptor_proto[0])
                self.assertEqual(first.service[0].name, "ServerReflection")
        channel.close()
        p.signal(SIGTERM)
        self.assertEqual(p.wait(), 0)




if __name__ == "__main__":
    threading.excepthook = lambda args: None
    unittest.main()
