"""The management API against the built `serve`, for what the other black-box modules leave to the
component tests: the host status of a directory made by `init`, the exact header set of the fixed
answers, the in-flight limit of the guard, and an instance whose server process dies on its own."""

import hashlib
import json
import signal
import os
import socket
import subprocess
import types

import pytest

from api_fixtures import (ROOT, SECURITY_HEADERS, DataDir, HeldRequest, ServeProcess, create_body,  # noqa: F401
                          dev_server, expect_security_headers, free_port, next_source, read_status_line, source,
                          wait_until)

BUSY = b'{"error":"Manager is busy; retry shortly"}'
EXITED = "The server process exited. Restart it after checking the instance settings."


def port_outside_the_pools():
    """A free port above the instance pools that init writes (10000 to 49999)."""
    for _ in range(200):
        port = free_port()
        if port > 49999:
            return port
    pytest.skip("no free port above 49999 on this machine")


def init_development_dir(manager_bin, community_server_bin, env, root, port):
    """A data directory made by `init` in development mode, with the management port given."""
    digest = hashlib.sha256(open(community_server_bin, "rb").read()).hexdigest()
    path = root / "data"
    out = subprocess.run([manager_bin, "init", "--data-dir", str(path), "--server-binary", community_server_bin,
                          "--server-sha256", digest, "--domain", "localhost", "--development", "--public-bind",
                          "127.0.0.1", "--admin-port", str(port)],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return types.SimpleNamespace(path=path, admin_port=port, tls=None,
                                 token=(path / "bootstrap-token.txt").read_text())


def test_host_status_of_an_init_directory_is_byte_exact(manager_bin, community_server_bin, platform_env,
                                                         key_server, tmp_path, source):
    data = init_development_dir(manager_bin, community_server_bin, platform_env, tmp_path,
                                port_outside_the_pools())
    server = ServeProcess(manager_bin, data)
    try:
        with server.connect(source) as conn:
            reply = conn.request("GET", "/api/v1/status", server.bearer())
            head = conn.request("HEAD", "/api/v1/status", server.bearer())
        assert reply.status == 200
        assert reply.body == (
            b'{"development":true,"domain":"localhost","max_instances":32,"platform":"linux",'
            b'"ports":{"backend":{"end":20999,"start":20000},"https":{"end":10999,"start":10000},'
            b'"media":{"end":49999,"start":40000},"media_block":100,"turn":{"end":30999,"start":30000}},'
            b'"tls":false,"version":"0.1.0"}')
        assert reply.header("content-type") == "application/json"
        expect_security_headers(reply, False)
        assert (head.status, head.body) == (200, b"")
        assert head.header("content-length") == str(len(reply.body))
        expect_security_headers(head, False)
    finally:
        assert server.stop() == 0
    assert server.stderr_text(settle=0) == ""


FIXED_ANSWERS = [
    # (target, content type, asset file or None for the health answer, needs the bearer token)
    ("/", "text/html; charset=utf-8", "index.html", False),
    ("/app.js", "text/javascript; charset=utf-8", "app.js", False),
    ("/app.css", "text/css; charset=utf-8", "app.css", False),
    ("/health", "application/json", None, False),
    ("/api/v1/openapi.json", "application/json", "openapi.json", True),
]


@pytest.mark.parametrize("target,content_type,asset,protected", FIXED_ANSWERS)
def test_fixed_answers_carry_their_type_and_the_guard_headers_only(dev_server, source, target, content_type,
                                                                   asset, protected):
    server = dev_server
    headers = server.bearer() if protected else [("Host", server.host)]
    with server.connect(source) as conn:
        first = conn.request("GET", target, headers)
        second = conn.request("GET", target, headers)
        head = conn.request("HEAD", target, headers)
        wrong_host = conn.request("GET", target, [("Host", "elsewhere.test:1"), *headers[1:]])
    expected = ((ROOT / "assets" / asset).read_bytes() if asset
                else b'{"service":"sarovel-cluster-manager","status":"ok","version":"0.1.0"}')
    assert (first.status, first.body) == (200, expected)
    assert second.body == first.body
    for reply in (first, head):
        # The handler sets the content type; the guard adds its six headers; the HTTP layer frames it.
        assert sorted(name for name, _ in reply.headers) == sorted(
            ["content-type", "content-length", *SECURITY_HEADERS]), reply.headers
        assert reply.header("content-type") == content_type
        assert reply.header("content-length") == str(len(expected))
        expect_security_headers(reply, False)
    assert head.body == b""
    assert wrong_host.status == 421
    assert wrong_host.json() == {"error": "Unexpected management host"}


def test_the_thirty_third_request_in_flight_is_refused_at_once(manager_bin, community_server_bin, tmp_path):
    server = ServeProcess(manager_bin, DataDir(tmp_path, community_server_bin, free_port()))
    held = []
    try:
        # A start whose health probe never succeeds holds the operation lock (and its permit) until the
        # start time limit; 31 creations queue behind it for the lock, each holding a permit of its own.
        # (Requests whose bodies are still arriving hold none: the body is read before the permit.)
        slow = server.create_instance(next_source())
        (server.data_dir.path / "instances" / slow / "community-server-test.json").write_text(
            '{"health": {"hang": true}}')
        held = [SentRequest(server, "POST", f"/api/v1/instances/{slow}/start", None, next_source())]

        # The creations are sent once the start holds the lock: sent together, a creation could take the
        # lock first on a loaded machine, finish, and give its permit back before the start queued.
        def starting():
            reply = server.request("GET", "/api/v1/instances", server.bearer(), source=next_source())
            listed = reply.expect_json()
            return any(e["instance"]["id"] == slow and e["status"] == "starting" for e in listed["instances"])

        assert wait_until(starting, timeout=60, interval=0.05), "the start never began"
        held += [SentRequest(server, "POST", "/api/v1/instances", create_body(), next_source()) for _ in range(31)]
        def refused():
            # Each probe from an address of its own: the probes must not use up one address's rate
            # window (240 a minute) while the held requests take their permits on a loaded machine.
            reply = server.request("GET", "/health", source=next_source())
            return reply if reply.status == 429 else None

        # Until all 32 handlers run, a probe still finds a free permit and is answered normally.
        busy = wait_until(refused, timeout=20, interval=0.05)
        assert busy, "32 held requests never took every permit"
        assert busy.body == BUSY
        expect_security_headers(busy, False)
        # Whatever the path and the credentials: refused by the guard before any handler.
        other = server.request("GET", "/api/v1/status", server.bearer(), source=next_source())
        assert (other.status, other.body) == (429, BUSY)

        # Once the held requests have their answers, their permits are free again: the start fails at
        # its time limit and the creations then run one after another.
        assert [request.status_line() for request in held] == ["HTTP/1.1 409 Conflict"] + ["HTTP/1.1 200 OK"] * 31
        held = []
        assert server.request("GET", "/health", source=next_source()).status == 200
        listed = server.request("GET", "/api/v1/instances", server.bearer(), source=next_source()).json()
        assert len(listed["instances"]) == 32
    finally:
        for request in held:
            request.sock.close()
        assert server.stop() == 0


class SentRequest:
    """A whole bearer request sent on a connection of its own; its answer is read later."""

    def __init__(self, server, method, target, body, source):
        data = b"" if body is None else json.dumps(body).encode()
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=60, source_address=(source, 0))
        head = (f"{method} {target} HTTP/1.1\r\nHost: {server.host}\r\nAuthorization: Bearer {server.token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode()
        self.sock.sendall(head + data)

    def status_line(self):
        return read_status_line(self.sock)


def test_an_exited_server_process_lists_as_failed(dev_server, source):
    server = dev_server
    instance = server.create_instance(source)
    base = f"/api/v1/instances/{instance}"

    def listed():
        reply = server.request("GET", "/api/v1/instances", server.bearer(), source=source)
        for item in reply.expect_json()["instances"]:
            if item["instance"]["id"] == instance:
                return item
        raise AssertionError(f"{instance} is not listed")

    started = server.request("POST", f"{base}/start", server.bearer(), source=source)
    assert (started.status, started.body) == (200, b'{"ok":true}'), started
    running = listed()
    assert running["status"] == "running" and isinstance(running["pid"], int), running

    os.kill(running["pid"], signal.SIGKILL)
    failed = wait_until(lambda: (lambda item: item if item["status"] == "failed" else None)(listed()),
                        timeout=10, interval=0.1)
    assert failed, listed()
    assert failed["error"] == EXITED
    assert failed["pid"] is None and failed["started_at"] is None
    newest = server.request("GET", "/api/v1/audit", server.bearer(), source=source).json()["events"][0]
    assert (newest["action"], newest["instance"], newest["outcome"]) == ("process-exit", instance, "failed")

    # It is not restarted by itself; a start brings it back and clears the error text.
    again = server.request("POST", f"{base}/start", server.bearer(), source=source)
    assert again.status == 200, again
    back = listed()
    assert (back["status"], back["error"]) == ("running", None)
    assert server.request("POST", f"{base}/stop", server.bearer(), source=source).status == 200
    assert listed()["status"] == "stopped"
