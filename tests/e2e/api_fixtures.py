"""Fixtures of the management API's black-box tests: a data directory built by hand (development
mode, optionally with TLS files), the built manager running `serve` on it, and an HTTP client that
sends exactly the request line and header fields it is given, from a chosen 127.0.0.N source address.

The data directory is written here rather than by `init` so that these tests depend on `serve` alone;
its files are what `init` writes (manager.json, state.json, the pinned server, the token file).
"""

import copy
import hashlib
import http.client
import itertools
import json
import os
import pathlib
import queue
import random
import secrets
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
READY_PREFIX = "Sarovel Cluster Manager 0.1.0 ready at "

SECURITY_HEADERS = {
    "cache-control": "no-store",
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "referrer-policy": "no-referrer",
    "permissions-policy": "camera=(), microphone=(), geolocation=()",
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                               "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
                               "form-action 'self'",
}
HSTS = ("strict-transport-security", "max-age=31536000")

# Any 32-byte coordinates pass the manager's key check.
TEST_PUBLIC_JWK = {"kty": "EC", "crv": "P-256", "x": "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                   "y": "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0", "kid": "test"}

_sources = itertools.count()


def next_source():
    """A 127.0.0.0/8 address no other test of this run has used: rate windows count per address."""
    n = next(_sources)
    return f"127.0.{10 + n // 250}.{1 + n % 250}"


def wait_until(predicate, timeout=20.0, interval=0.05, longest=0.5):
    """`predicate()`'s first true value, or its value once `timeout` has passed. The pause between
    polls grows from `interval` to `longest`, so that a poll of the management API from one address
    stays well within that address's 240 requests a minute however long it waits (at most some 125
    polls a minute), while a condition that holds soon is still seen soon."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(min(interval, max(0.0, deadline - time.monotonic())))
        interval = min(interval * 2, longest)
    return predicate()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def write_private(path, data, mode=0o600):
    path = pathlib.Path(path)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_certificates(directory):
    """A throwaway CA and a leaf for localhost and 127.0.0.1, made with the openssl command line.
    Returns (ca, cert, key) paths."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca_key, ca_cert = directory / "ca.key", directory / "ca.pem"
    key, csr, cert = directory / "server.key", directory / "server.csr", directory / "server.pem"
    ext = directory / "ext.cnf"
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=Sarovel API Test CA", "-keyout", str(ca_key), "-out", str(ca_cert))
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", str(key), "-out", str(csr))
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
        "-days", "2", "-extfile", str(ext), "-out", str(cert))
    return ca_cert, cert, key


# The TCP pools (https, backend, relay) lie below the kernel's ephemeral range, where no outgoing
# connection takes a port between an instance's creation and its start, and above the port lanes of the
# unit tests (10100-30899). Concurrent runs share them: creation passes over ports in use.
TCP_POOLS = {"https_ports": (30900, 600), "backend_ports": (31500, 600), "relay_ports": (32100, 600)}
MEDIA_POOL_SPAN = 10000


def random_media_base(admin_port):
    """A random first port for the media pool (UDP, which outgoing connections rarely take), clear of
    `admin_port`, so that instances of concurrent runs rarely meet."""
    while True:
        base = random.randrange(33000, 60000 - MEDIA_POOL_SPAN, 100)
        if not base <= admin_port < base + MEDIA_POOL_SPAN:
            return base


class DataDir:
    """A data directory in development mode on loopback, with `token` as administrator token."""

    def __init__(self, root, server_bin, admin_port, tls=None, max_instances=32):
        self.path = pathlib.Path(root) / "data"
        self.token = secrets.token_hex(32)
        self.admin_port = admin_port
        self.tls = tls
        os.mkdir(self.path, 0o700)
        os.mkdir(self.path / "bin", 0o700)
        os.mkdir(self.path / "instances", 0o700)
        binary = pathlib.Path(server_bin).read_bytes()
        write_private(self.path / "bin" / "sarovel-server.exe", binary, 0o700)
        write_private(self.path / "bootstrap-token.txt", self.token.encode())
        pool = lambda start, size: {"start": start, "end": start + size - 1}  # noqa
        config = {
            "schema": 1,
            "domain": "localhost",
            "admin_domain": None,
            "admin_bind": "127.0.0.1",
            "public_bind": "127.0.0.1",
            "admin_port": admin_port,
            "https_ports": pool(*TCP_POOLS["https_ports"]),
            "backend_ports": pool(*TCP_POOLS["backend_ports"]),
            "relay_ports": pool(*TCP_POOLS["relay_ports"]),
            "media_ports": pool(random_media_base(admin_port), MEDIA_POOL_SPAN),
            "media_block": 100,
            "max_instances": max_instances,
            "tls": {"cert": str(tls[0]), "key": str(tls[1])} if tls else None,
            "development": True,
            "public_ip": None,
            "server_sha256": sha256_hex(binary),
            "token_hash": sha256_hex(self.token.encode()),
            "public_jwk": TEST_PUBLIC_JWK,
        }
        write_private(self.path / "manager.json", json.dumps(config, indent=2).encode())
        state = {"schema": 1, "instances": {}, "audit": []}
        write_private(self.path / "state.json", json.dumps(state, indent=2).encode())


class Reply:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = [(k.lower(), v) for k, v in response.getheaders()]
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None

    def all(self, name):
        return [value for key, value in self.headers if key == name]

    def json(self):
        return json.loads(self.body)

    def expect_json(self, status=200):
        """The body as JSON once the status is `status`; any other answer fails with the answer shown
        (a 429 of the rate limit, say, rather than a missing key)."""
        assert self.status == status, f"expected {status}, got {self!r}"
        return self.json()

    def __repr__(self):
        return f"<Reply {self.status} {self.body[:200]!r}>"


class Connection:
    """One kept-alive HTTP/1.1 connection to the management listener. `request` sends the header
    fields exactly as given (duplicates included; no Host unless given) and a Content-Length for a
    body."""

    def __init__(self, port, source="127.0.0.1", tls_context=None, timeout=15):
        if tls_context is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                                   source_address=(source, 0))
        else:
            self.conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout,
                                                    source_address=(source, 0), context=tls_context)

    def request(self, method, target, headers=(), body=None):
        if isinstance(body, str):
            body = body.encode()
        self.conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            self.conn.putheader(name, value)
        if body is not None:
            self.conn.putheader("Content-Length", str(len(body)))
        self.conn.endheaders(body)
        response = self.conn.getresponse()
        return Reply(response, response.read())

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


H2_CLIENT = pathlib.Path(os.environ.get("SAROVEL_BUILD_DIR", ROOT / "build" / "dev")) / "tests" / "sarovel-h2-request"


class H2Reply(Reply):
    """An answer read by the HTTP/2 client; `reset` holds the error code of a stream the server reset."""

    def __init__(self, line):
        answer = json.loads(line)
        self.reset = answer.get("reset")
        self.status = answer.get("status")
        self.headers = [(k, v.encode("latin-1").decode("utf-8", "replace")) for k, v in answer.get("headers", [])]
        self.body = bytes.fromhex(answer.get("body_hex", ""))


class H2Connection:
    """HTTP/2 with prior knowledge (plain, or TLS without ALPN) through the small client on the
    protocol engine: the header fields go exactly as given (names in lower case, duplicates
    included, no Host unless given), each request on a connection of its own."""

    def __init__(self, port, source="127.0.0.1", ca=None, timeout=15):
        self.port, self.source, self.ca, self.timeout = port, source, ca, timeout

    def command(self, method, target, headers=()):
        args = [str(H2_CLIENT), "--port", str(self.port), "--source", self.source]
        if self.ca is not None:
            args += ["--ca", str(self.ca)]
        args += ["--method", method, "--path", target]
        for name, value in headers:
            args += ["-H", f"{name}: {value}"]
        return args

    def request(self, method, target, headers=(), body=None):
        args = self.command(method, target, headers)
        body_file = None
        try:
            if body is not None:
                if isinstance(body, str):
                    body = body.encode()
                fd, body_file = tempfile.mkstemp(prefix="h2-body-")
                with os.fdopen(fd, "wb") as f:
                    f.write(body)
                args += ["--body-file", body_file]
            done = subprocess.run(args, capture_output=True, timeout=self.timeout)
        finally:
            if body_file is not None:
                os.unlink(body_file)
        assert done.returncode == 0, done.stderr
        return H2Reply(done.stdout.decode().splitlines()[0])

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


PROTOCOLS = ["http/1.1", "h2"]


class ServeProcess:
    """The built manager running `serve` on a data directory, until stopped with SIGINT."""

    protocol = "http/1.1"

    def __init__(self, manager_bin, data_dir, ca=None):
        self.ca = ca
        self.data_dir = data_dir
        self.port = data_dir.admin_port
        self.tls = data_dir.tls is not None
        self.host = f"localhost:{self.port}"
        self.origin = f"{'https' if self.tls else 'http'}://{self.host}"
        self.token = data_dir.token
        self.tls_context = None
        if self.tls:
            self.tls_context = ssl.create_default_context(cafile=str(ca))
        self.stdout_lines = queue.Queue()
        self.stderr_lines = []
        self.proc = subprocess.Popen([manager_bin, "serve", "--data-dir", str(data_dir.path)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines.put),
                         daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines.append),
                         daemon=True).start()
        try:
            line = self.stdout_lines.get(timeout=20)
        except queue.Empty:
            line = None
        if line is None or not line.startswith(READY_PREFIX):
            self.stop()
            raise RuntimeError(f"serve did not become ready: {line!r}; stderr: {self.stderr_lines}")
        assert line.rstrip("\n") == READY_PREFIX + self.origin

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line)
        sink(None)  # end of stream: a waiting reader need not wait out its time-out

    def connect(self, source="127.0.0.1"):
        if self.protocol == "h2":
            return H2Connection(self.port, source, self.ca)
        return Connection(self.port, source, self.tls_context)

    def speaking(self, protocol):
        """This server seen through `protocol` ("http/1.1" or "h2"): the same process, data and
        token, requests sent in that protocol."""
        view = copy.copy(self)
        view.protocol = protocol
        return view

    def request(self, method, target, headers=None, body=None, source="127.0.0.1"):
        """One request on a new connection; Host defaults to the management host."""
        if headers is None:
            headers = [("Host", self.host)]
        with self.connect(source) as conn:
            return conn.request(method, target, headers, body)

    def bearer(self, *extra):
        return [("Host", self.host), ("Authorization", f"Bearer {self.token}"), *extra]

    def create_instance(self, source="127.0.0.1", **settings):
        """Creates an instance through the API (settings as in `create_body`) and returns its id."""
        created = self.request("POST", "/api/v1/instances", self.bearer(("Content-Type", "application/json")),
                               json.dumps(create_body(**settings)), source=source)
        assert created.status == 200, created
        return created.json()["instance"]["id"]

    def stderr_text(self, settle=0.2):
        """What the manager printed so far, after `settle` seconds in which more may arrive (for
        checks that nothing was printed)."""
        time.sleep(settle)
        return "".join(line for line in self.stderr_lines if line is not None)

    def stderr_once_it_holds(self, text, timeout=60):
        """What the manager printed, as soon as it holds `text` (or when `timeout` only catches a hang)."""
        deadline = time.monotonic() + timeout
        printed = self.stderr_text(settle=0)
        while text not in printed and time.monotonic() < deadline:
            time.sleep(0.05)
            printed = self.stderr_text(settle=0)
        return printed

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def expect_security_headers(reply, tls):
    for name, value in SECURITY_HEADERS.items():
        assert reply.all(name) == [value], (name, reply.headers)
    if tls:
        assert reply.all(HSTS[0]) == [HSTS[1]]
    else:
        assert reply.header(HSTS[0]) is None


def create_body(label="Community", request_id=None, **settings):
    values = {"label": label, "region": "eu-west", "relay_enabled": False, "relay_mbps": 100,
              "memory_mib": 1024, "autostart": False}
    values.update(settings)
    return {"request_id": request_id or str(uuid.uuid4()), "settings": values}


@pytest.fixture()
def source():
    """A source address of this test's own."""
    return next_source()


def _serve(manager_bin, community_server_bin, root, tls):
    ca = None
    files = None
    if tls:
        ca, cert, key = make_certificates(pathlib.Path(root) / "certs")
        files = (cert, key)
    data_dir = DataDir(root, community_server_bin, free_port(), tls=files)
    return ServeProcess(manager_bin, data_dir, ca)


@pytest.fixture(scope="module")
def dev_server(manager_bin, community_server_bin, tmp_path_factory):
    """`serve` in development mode (plain HTTP on loopback), shared by the tests of a module."""
    server = _serve(manager_bin, community_server_bin, tmp_path_factory.mktemp("dev-serve"), tls=False)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def tls_server(manager_bin, community_server_bin, tmp_path_factory):
    """`serve` with TLS files (HTTPS on loopback), shared by the tests of a module."""
    server = _serve(manager_bin, community_server_bin, tmp_path_factory.mktemp("tls-serve"), tls=True)
    yield server
    server.stop()


@pytest.fixture(scope="module", params=["dev", "tls"])
def any_server(request):
    """Each test once against the development server and once against the TLS server."""
    return request.getfixturevalue(f"{request.param}_server")


def server_receive_queue(server_port, client_port):
    """Unread bytes in the receive queue of the manager's end of one loopback TCP connection, from
    /proc/net/tcp and tcp6; None while the connection is not listed."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if local_port == server_port and remote_port == client_port:
                    return int(fields[4].split(":")[1], 16)
    return None


@pytest.fixture(params=PROTOCOLS)
def protocol(request):
    """Each test once over HTTP/1.1 and once over HTTP/2 with prior knowledge."""
    return request.param


class HeldRequest:
    """POST /api/v1/instances whose header has been sent and whose body is held back after its first
    bytes, so that the request is in progress: past the guard's checks, its body still being read (it
    takes a permit only once the body is complete).
    `source` picks the client's address (a source of its own keeps the per-client window apart)."""

    def __init__(self, server, body, source=None):
        self.body = json.dumps(body).encode()
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=30,
                                             source_address=(source, 0) if source else None)
        head = (f"POST /api/v1/instances HTTP/1.1\r\nHost: {server.host}\r\n"
                f"Authorization: Bearer {server.token}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(self.body)}\r\n\r\n").encode()
        self.sock.sendall(head + self.body[:10])
        self.server_port = server.port

    def wait_taken(self, limit=30):
        """Waits until the manager has read everything sent so far (its socket's receive queue is
        empty), so that the request is in its hands rather than in the kernel's."""
        client_port = self.sock.getsockname()[1]
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            queued = server_receive_queue(self.server_port, client_port)
            if queued == 0:
                return
            time.sleep(0.01)  # polling interval of the condition, not a wait for it
        raise AssertionError(f"the manager never read the held request (queue {queued})")

    def finish(self):
        """Sends the rest of the body and gives the status line of the answer."""
        self.sock.sendall(self.body[10:])
        return read_status_line(self.sock)


def read_status_line(sock):
    """The status line of the answer on `sock`, which is then closed."""
    answer = b""
    while b"\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    sock.close()
    return answer.split(b"\r\n", 1)[0].decode()
