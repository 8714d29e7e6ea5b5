"""HTTP/2 on the management listener, black-box against `serve`: a stock client with prior knowledge,
ALPN that still selects HTTP/1.1 alone, and hostile clients that are cut while the manager keeps
serving others within bounded memory."""

import pathlib
import socket
import subprocess

import pytest

from api_fixtures import any_server, dev_server, expect_security_headers, source, tls_server  # noqa: F401

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):
    name, value = name.encode(), value.encode()
    return bytes([0, len(name)]) + name + bytes([len(value)]) + value


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def curl(server, *args):
    host, port = "localhost", server.port
    command = ["curl", "-sS", "--resolve", f"{host}:{port}:127.0.0.1", "-o", "/dev/null", "-w",
               "%{http_code} %{http_version}", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=30)


def test_stock_client_with_prior_knowledge(dev_server):
    server = dev_server
    done = curl(server, "--http2-prior-knowledge", "-H", f"Authorization: Bearer {server.token}",
                f"http://localhost:{server.port}/api/v1/status")
    assert done.stdout == "200 2", done.stderr
    done = curl(server, "--http2-prior-knowledge", f"http://localhost:{server.port}/api/v1/status")
    assert done.stdout == "401 2", done.stderr


def test_alpn_still_selects_http1_only(tls_server):
    server = tls_server
    # A client that negotiates through ALPN is given HTTP/1.1 even when it asks for HTTP/2.
    done = curl(server, "--http2", "--cacert", str(server.ca), "-H", f"Authorization: Bearer {server.token}",
                f"https://localhost:{server.port}/api/v1/status")
    assert done.stdout == "200 1.1", done.stderr
    reply = server.speaking("h2").request("GET", "/api/v1/status", server.bearer())
    assert reply.status == 200
    expect_security_headers(reply, True)


def rapid_reset():
    out = b""
    for stream in range(1, 8000, 2):
        block = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/health")
        out += frame(1, 4, stream, block) + frame(3, 0, stream, (8).to_bytes(4, "big"))
    return out


def continuation_flood():
    block = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/health")
    return frame(1, 0, 1, block) + b"".join(frame(9, 0, 1, literal("x-a", "b")) for _ in range(5000))


def hpack_bomb():
    block = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/health")
    # A 4,000-byte value into the dynamic table (length 4,000 as an HPACK integer), then referenced
    # 4,000 times: 16 MB of header list from a few kilobytes.
    big = b"\x40\x06x-bomb" + bytes([0x7f, 0xA1, 0x1E]) + b"v" * 4000
    return frame(1, 0, 1, block + big) + frame(9, 4, 1, bytes([0x80 | 62]) * 4000)


def goaway_in(received):
    """Whether the server's frames include a GOAWAY."""
    at = 0
    while at + 9 <= len(received):
        length = int.from_bytes(received[at:at + 3], "big")
        if received[at + 3] == 7:
            return True
        at += 9 + length
    return False


ATTACKS = {
    "rapid reset": rapid_reset,
    "continuation flood": continuation_flood,
    "hpack bomb": hpack_bomb,
    "settings flood": lambda: b"".join(frame(4, 0, 0, (4).to_bytes(2, "big") + (65535).to_bytes(4, "big"))
                                       for _ in range(20000)),
    "ping flood": lambda: b"".join(frame(6, 0, 0, b"12345678") for _ in range(20000)),
}


@pytest.mark.parametrize("name", list(ATTACKS))
def test_hostile_clients_are_cut_and_others_served(dev_server, source, name):
    server = dev_server
    h2 = server.speaking("h2")
    assert h2.request("GET", "/health", source=source).status == 200
    before = rss_kib(server.proc.pid)
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=30, source_address=(source, 0))
    try:
        try:
            sock.sendall(PREFACE + frame(4, 0, 0) + ATTACKS[name]())
        except (BrokenPipeError, ConnectionResetError):
            pass
        # Another client is served meanwhile.
        assert h2.request("GET", "/health", source=source).status == 200
        # The attacker's connection ends: GOAWAY, then the end of the stream (or a reset).
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        assert goaway_in(received), name
    finally:
        sock.close()
    assert server.proc.poll() is None
    assert rss_kib(server.proc.pid) < before + 64 * 1024
    assert h2.request("GET", "/health", source=source).status == 200


def frames(received):
    """(type, flags, stream, payload) of each whole HTTP/2 frame in `received`."""
    out, at = [], 0
    while at + 9 <= len(received):
        length = int.from_bytes(received[at:at + 3], "big")
        if at + 9 + length > len(received):
            break
        out.append((received[at + 3], received[at + 4], int.from_bytes(received[at + 5:at + 9], "big") & 0x7fffffff,
                    received[at + 9:at + 9 + length]))
        at += 9 + length
    return out


def test_a_route_without_a_body_answers_a_trickling_stream_at_once(dev_server, source):
    """POST /health takes no body: its stream is answered (405, no body) while the DATA still trickles, the
    rest of the upload is stopped with a reset, and the connection serves on."""
    server = dev_server
    post = (literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/health") +
            literal(":authority", server.host) + literal("content-length", "16000"))
    get = (literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/health") +
           literal(":authority", server.host))
    with socket.create_connection(("127.0.0.1", server.port), timeout=10, source_address=(source, 0)) as sock:
        sock.sendall(PREFACE + frame(4, 0, 0) + frame(1, 0x4, 1, post) + frame(0, 0, 1, b"{"))
        received = b""
        while not any(kind == 3 and stream == 1 for kind, _, stream, _ in frames(received)):
            chunk = sock.recv(65536)
            assert chunk, frames(received)
            received += chunk
        on_stream = [(kind, flags & 0x1, payload) for kind, flags, stream, payload in frames(received) if stream == 1]
        # The answer's head ends the stream (a 405 has no body), then the upload is reset with NO_ERROR.
        assert on_stream == [(1, 1, on_stream[0][2]), (3, 0, (0).to_bytes(4, "big"))], on_stream
        sock.sendall(frame(1, 0x5, 3, get))
        received = b""
        while not any(kind == 0 and stream == 3 and flags & 0x1 for kind, flags, stream, _ in frames(received)):
            chunk = sock.recv(65536)
            assert chunk, frames(received)
            received += chunk
        assert b'"status":"ok"' in b"".join(p for kind, _, stream, p in frames(received) if kind == 0 and stream == 3)
