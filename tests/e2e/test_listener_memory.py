"""The management listener's memory under HTTP/2 clients that never read their answers, black-box against
`serve` in development mode: a crowd of connections that each open with a zero flow-control window and
ask for the console script on 29 streams, renewed as they are cut, while the administrator is served; the
manager's memory stays bounded while it lasts and goes back near its start once the crowd has gone."""

import selectors
import socket
import time

from api_fixtures import Connection, next_source
from test_api_http2 import PREFACE, frame, literal, rss_kib
from test_listener_limits import enough_descriptors, own_server  # noqa: F401

ADDRESSES = 300
PER_ADDRESS = 4
STREAMS = 29
ATTACK_SECONDS = 32
ADMIN_EVERY = 4.0
ADMIN_WITHIN = 3.0
SETTLE_SECONDS = 30
# A cut connection comes back at most this often, so that the crowd renews itself without spinning.
RENEW_AFTER = 1.0

MIB = 1024


def crowd_source(n):
    """The crowd's own addresses, apart from those of next_source()."""
    return f"127.1.{n // 250}.{1 + n % 250}"


def zero_window_opening(host):
    """The preface, SETTINGS_INITIAL_WINDOW_SIZE 0, then GET /app.js on 29 streams: every answer's head is
    sent, its body waits on a window that the client never opens."""
    settings = frame(4, 0, 0, (4).to_bytes(2, "big") + (0).to_bytes(4, "big"))
    block = (literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/app.js") +
             literal(":authority", host))
    heads = b"".join(frame(1, 0x5, 1 + 2 * i, block) for i in range(STREAMS))  # END_HEADERS | END_STREAM
    return PREFACE + settings + heads


class ZeroWindowCrowd:
    """ADDRESSES x PER_ADDRESS connections that read every frame the server sends and never open a
    window; one that the server closes is opened again (at most once per RENEW_AFTER)."""

    def __init__(self, server):
        self.port = server.port
        self.opening = zero_window_opening(server.host)
        self.selector = selectors.DefaultSelector()
        self.slots = [crowd_source(n) for n in range(ADDRESSES) for _ in range(PER_ADDRESS)]
        self.sockets = [None] * len(self.slots)
        self.cut_at = [0.0] * len(self.slots)
        self.opened = 0

    def open(self, slot):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                            source_address=(self.slots[slot], 0))
            sock.sendall(self.opening)
        except OSError:
            self.cut_at[slot] = time.monotonic()
            return
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ, slot)
        self.sockets[slot] = sock
        self.opened += 1

    def hold(self, seconds, tick):
        """Opens the whole crowd, then keeps it up for `seconds`, renewing what is cut; `tick()` runs between
        rounds (about ten a second) and ends the crowd early by answering False."""
        for slot in range(len(self.slots)):
            self.open(slot)
            if slot % 64 == 0:
                self.read(0)
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            self.read(0.1)
            self.renew()
            if tick() is False:
                return

    def renew(self):
        now = time.monotonic()
        for slot, sock in enumerate(self.sockets):
            if sock is None and now - self.cut_at[slot] >= RENEW_AFTER:
                self.open(slot)

    def read(self, timeout):
        for key, _ in self.selector.select(timeout):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                self.cut(key.data)

    def cut(self, slot):
        sock = self.sockets[slot]
        self.selector.unregister(sock)
        sock.close()
        self.sockets[slot] = None
        self.cut_at[slot] = time.monotonic()

    def close(self):
        for slot, sock in enumerate(self.sockets):
            if sock is not None:
                self.cut(slot)
        self.selector.close()


def administrator_status(server):
    """The administrator's bearer GET /api/v1/instances from a fresh address: its status, or the error
    that kept it from coming within ADMIN_WITHIN seconds."""
    try:
        conn = Connection(server.port, next_source(), timeout=ADMIN_WITHIN)
        try:
            return conn.request("GET", "/api/v1/instances", server.bearer()).status
        finally:
            conn.close()
    except OSError as error:
        return repr(error)


def test_zero_window_crowd_keeps_memory_bounded_and_the_administrator_served(own_server):
    server = own_server
    assert server.request("GET", "/app.js", source=next_source()).status == 200
    start = rss_kib(server.proc.pid)
    crowd = ZeroWindowCrowd(server)
    answers, peak = [], start
    next_admin = time.monotonic() + ADMIN_EVERY

    def tick():
        nonlocal peak, next_admin
        peak = max(peak, rss_kib(server.proc.pid))
        if time.monotonic() >= next_admin:
            asked = time.monotonic()
            answers.append((administrator_status(server), round(time.monotonic() - asked, 2)))
            next_admin += ADMIN_EVERY

    try:
        crowd.hold(ATTACK_SECONDS, tick)
    finally:
        crowd.close()
    opened = crowd.opened
    time.sleep(SETTLE_SECONDS)
    after = rss_kib(server.proc.pid)
    report = (f"RSS start {start // MIB} MiB, peak {peak // MIB} MiB, {SETTLE_SECONDS} s after {after // MIB} MiB; "
              f"{opened} crowd connections opened; administrator {answers}")
    print(report)
    assert server.proc.poll() is None
    assert peak <= start + 192 * MIB, report
    assert after <= start + 96 * MIB, report
    assert answers and all(status == 200 and took <= ADMIN_WITHIN for status, took in answers), report
    assert server.request("GET", "/health", source=next_source()).status == 200
