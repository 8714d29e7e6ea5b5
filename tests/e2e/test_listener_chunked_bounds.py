"""What a chunked request body whose framing never ends can make the manager keep, black-box against `serve`,
plain and TLS.

Each client sends the sign-in (`POST /api/v1/session` with the management Origin, a route that reads its
body, open to anyone) with `Transfer-Encoding: chunked` and a body whose framing never ends: a chunk-size
line (`1`, then `a` after `a`, never a CRLF) or, after the last chunk `0\\r\\n`, a trailer section of short
field lines that never reaches its empty line. The listener holds a chunk-size line to 4 KiB and a trailer
section to the head's limit (8 KiB), so it answers 400 and closes once one of them is passed; the client
then opens a new connection and starts again, as an attacker would, for as long as the case lasts.

One connection at a time, as fast as the client can send, and a crowd of 256 at 1 MB/s each (half of
them endless chunk-size lines, half endless trailer sections): the manager's RSS, sampled every quarter of
a second, stays within its serving size and what the connections may keep, every connection that ends is
answered 400 or closed, and the administrator is answered every 3 s throughout.

Run as a script (`endless`), this file is the sending client, in a process of its own."""

import argparse
import json
import selectors
import signal
import socket
import ssl
import struct
import sys
import time

import pytest

from api_fixtures import next_source
from test_api_http2 import rss_kib
from test_listener_http2_bounds import administrator_answer
from test_listener_limits import enough_descriptors, server_of_its_own  # noqa: F401
from test_listener_memory import run_capped_client

MIB = 1024  # in KiB, as VmRSS counts

# What one connection may make the manager keep however its framing goes on: its read buffer, whose
# maximum is the CRLF after a chunk's data, a chunk-size line and a trailer section (2 + 4,096 + 8,192 =
# 12,290 bytes), its 16 KiB body scratch, its parser and, over TLS, its TLS state (some 100 KiB), with the
# allocator's slack around them; a client that comes back at once after each refusal leaves the freed
# connections of the moment before beside the new one. Counted at a few MiB in all.
ONE_CONNECTION_MIB = 6
# What each connection of the crowd may cost beside what the manager needs to serve: its read buffer (12 KiB
# at most), its 16 KiB body scratch, socket and parser, over TLS its TLS session (an idle HTTP/1.1
# connection measured some 22 KiB plain); and the allocator's slack. Each of the manager's threads allocates
# from a glibc arena of its own, and a crowd that is refused and comes back as fast as it can (some 9,000
# connections a second plain, 900 over TLS) spreads its connections' memory over all of them: over TLS the
# peak measured 137 to 162 MiB from 18 MiB (52 MiB with a single arena), the same as with a chunk-size line
# that is refused at once, and RSS went back to 26 MiB within seconds of the crowd's end.
CROWD_CONNECTION_KIB = {False: 128, True: 640}
# A slack in all beside the connections: the request-rate windows of the addresses the crowd comes from
# (at most 4,096) and the allocator's arenas of the threads that serve the administrator.
CROWD_SLACK_MIB = 16

CASE_SECONDS = 40
ADMIN_PERIOD = 3.0
# Where a case's sending is stopped whatever the test would conclude: a manager that keeps the framing it
# reads (measured some 50 MB/s from one connection, 270 MB/s from the crowd) is already past every bound
# here, and the cap keeps it from taking the machine's memory.
RSS_CAP_MIB = 300

CROWD_CONNECTIONS = 256
CROWD_RATE = 1_000_000  # bytes a second, each

# The client takes a fresh address after this many connections, well inside an address's 240 requests a
# minute and its 128 connections: every connection is read by the sign-in route, none is refused by the
# rate window before its body is read.
PER_ADDRESS = 64

FRAMINGS = ("line", "trailer")


def sign_in_head(host, origin):
    return (f"POST /api/v1/session HTTP/1.1\r\nHost: {host}\r\nOrigin: {origin}\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode()


# The endless part of each framing repeats with a short period: `a` after `a` in a chunk-size line, or
# 64-byte trailer field lines.
PATTERNS = {"line": b"a", "trailer": b"x-trailer: " + b"t" * 51 + b"\r\n"}
OPENINGS = {"line": b"1", "trailer": b"0\r\n"}
PIECE = 16 * 1024  # the most sent in one write: one TLS record


class Sender:
    """One connection of the client. Its connect (and TLS handshake) does not wait: the client keeps the
    other connections going meanwhile. Then the sign-in head and the framing's opening, then the framing's
    endless part, PIECE bytes at most per write; a write the TLS layer could not finish is offered again
    with the same bytes."""

    def __init__(self, sock, head, framing):
        self.sock = sock
        self.state = "connecting"  # then "handshake" (TLS), then "sending"
        self.opened = time.monotonic()
        self.framing = framing
        pattern = PATTERNS[framing]
        self.block = pattern * (PIECE // len(pattern) + 2)
        self.period = len(pattern)
        self.offset = 0  # of the endless part sent so far, modulo its period
        self.pending = memoryview(head + OPENINGS[framing])
        self.received = b""
        self.budget = 0.0
        self.sent = 0

    def send(self, most):
        """Sends at most `most` bytes (a pending write in full first); how many were sent, or None once the
        server has ended the connection."""
        if not self.pending:
            size = min(PIECE, int(most))
            if size <= 0:
                return 0
            start = self.offset % self.period
            self.pending = memoryview(self.block)[start:start + size]
        try:
            sent = self.sock.send(self.pending)
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            return 0
        except OSError:
            return None
        self.pending = self.pending[sent:]
        self.offset += sent
        self.sent += sent
        return sent

    def status(self, ended=False):
        """The answer's status ("400"), "closed" when the server ended the connection without one, or None
        while neither has happened; once a write found the connection `ended`, what it holds is all."""
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            if not ended:
                return None
            data = b""
        except OSError:  # reset, or a TLS connection cut short
            data = b""
        if data:
            self.received += data
            if b"\r\n" not in self.received:
                return self.status(ended)
        if self.received.startswith(b"HTTP/1.1 ") and len(self.received) >= 12:
            return self.received[9:12].decode("ascii", "replace")
        return "closed" if not self.received else f"unreadable {self.received[:20]!r}"

    def close(self):
        # Reset at once, as an attacker that wants the next connection would: nothing lingers on either side.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()


class EndlessFraming:
    """`connections` concurrent connections from addresses of `network` (127.N.x.y), each sending a sign-in
    whose chunked framing never ends (`framings`, taken in turn by the connections), at `rate` bytes a second
    each, or as fast as the connection takes them when `rate` is 0. A connection that is answered or closed
    is counted and opened again at once; it stops after `seconds` or on SIGTERM."""

    # A connect and TLS handshake not done in this time counts as failed, and the connection is tried again.
    CONNECT_LIMIT = 10.0

    def __init__(self, port, host, origin, network, connections, rate, framings, seconds, ca=None):
        self.port, self.network, self.rate, self.seconds = port, network, rate, seconds
        self.head = sign_in_head(host, origin)
        self.framings = [framings[n % len(framings)] for n in range(connections)]
        self.context = ssl.create_default_context(cafile=ca) if ca else None
        self.selector = selectors.DefaultSelector()
        self.senders = [None] * connections
        self.retry_at = [0.0] * connections
        self.stopped = False
        self.opens = self.failed = self.bytes = 0
        self.outcomes = {}
        # What the client wrote into its sockets (the kernel's buffers take far more than the manager reads
        # before its answer), in all and the most on one connection that ended.
        self.most_sent = 0

    def source(self):
        n = self.opens // PER_ADDRESS
        return f"{self.network}.{n // 250 % 250}.{1 + n % 250}"

    def connect(self, slot):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            sock.bind((self.source(), 0))
            self.opens += 1
            sock.connect_ex(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            self.failed += 1
            self.retry_at[slot] = time.monotonic() + 0.2
            return
        self.senders[slot] = Sender(sock, self.head, self.framings[slot])
        self.selector.register(sock, selectors.EVENT_WRITE, slot)

    def fail(self, slot):
        sender = self.senders[slot]
        self.selector.unregister(sender.sock)
        sender.close()
        self.senders[slot] = None
        self.failed += 1
        self.retry_at[slot] = time.monotonic() + 0.2

    def sending(self, slot, sender):
        sender.state = "sending"
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if not self.rate else 0)
        self.selector.modify(sender.sock, events, slot)

    def handshake(self, slot, sender):
        try:
            sender.sock.do_handshake()
        except ssl.SSLWantReadError:
            self.selector.modify(sender.sock, selectors.EVENT_READ, slot)
        except ssl.SSLWantWriteError:
            self.selector.modify(sender.sock, selectors.EVENT_WRITE, slot)
        except OSError:
            self.fail(slot)
        else:
            self.sending(slot, sender)

    def connected(self, slot, sender):
        if sender.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
            self.fail(slot)
            return
        if self.context is None:
            self.sending(slot, sender)
            return
        self.selector.unregister(sender.sock)
        sender.sock = self.context.wrap_socket(sender.sock, server_hostname="localhost",
                                               do_handshake_on_connect=False)
        sender.state = "handshake"
        self.selector.register(sender.sock, selectors.EVENT_WRITE, slot)
        self.handshake(slot, sender)

    def end(self, slot, outcome):
        sender = self.senders[slot]
        self.selector.unregister(sender.sock)
        sender.close()
        self.senders[slot] = None
        self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1
        if outcome != "open at the end":
            self.most_sent = max(self.most_sent, sender.sent)

    def event(self, slot, mask):
        sender = self.senders[slot]
        if sender.state == "connecting":
            self.connected(slot, sender)
            return
        if sender.state == "handshake":
            self.handshake(slot, sender)
            return
        if mask & selectors.EVENT_READ:
            outcome = sender.status()
            if outcome is not None:
                self.end(slot, outcome)
                return
        if mask & selectors.EVENT_WRITE:
            sent = sender.send(PIECE)
            if sent is None:
                self.end(slot, sender.status(ended=True))
            else:
                self.bytes += sent

    def paced_round(self, grant):
        """Sends each connection its allowance since the last round, at most a tenth of a second's."""
        for slot, sender in enumerate(self.senders):
            if sender is None or sender.state != "sending":
                continue
            sender.budget = min(sender.budget + grant, self.rate / 10)
            while sender.budget >= 1:
                sent = sender.send(sender.budget)
                if sent is None:
                    self.end(slot, sender.status(ended=True))
                if not sent:
                    break
                sender.budget -= sent
                self.bytes += sent

    def run(self):
        deadline = time.monotonic() + self.seconds
        last = time.monotonic()
        while not self.stopped and time.monotonic() < deadline:
            now = time.monotonic()
            for slot, sender in enumerate(self.senders):
                if sender is None and now >= self.retry_at[slot] and not self.stopped:
                    self.connect(slot)
                elif sender is not None and sender.state != "sending" and now - sender.opened > self.CONNECT_LIMIT:
                    self.fail(slot)
            for key, mask in self.selector.select(timeout=0.01):
                self.event(key.data, mask)
            if self.rate:
                now = time.monotonic()
                self.paced_round(self.rate * (now - last))
                last = now
        for slot, sender in enumerate(self.senders):
            if sender is not None:
                self.end(slot, "open at the end")
        self.selector.close()
        return {"connections": self.opens, "failed": self.failed, "bytes_written": self.bytes,
                "outcomes": self.outcomes, "most_sent_on_one": self.most_sent}


def client_command(server, network, connections, rate, framings, seconds):
    command = [sys.executable, __file__, "endless", "--port", str(server.port), "--host", server.host,
               "--origin", server.origin, "--network", network, "--connections", str(connections),
               "--rate", str(rate), "--framings", *framings, "--seconds", str(seconds)]
    if server.tls:
        command += ["--ca", str(server.ca)]
    return command


def warmed_up(server):
    """The manager's RSS once it has served the administrator on a few connections of their own, which
    proves the administrator's address (its threads and buffers in use)."""
    admin = next_source()
    for _ in range(4):
        assert administrator_answer(server, admin) == 200
    time.sleep(1.0)
    return rss_kib(server.proc.pid), admin


def under_endless_framing(server, admin, network, connections, rate, framings, seconds=CASE_SECONDS):
    """Runs the client for `seconds` while the administrator, from an address proven before, asks every
    ADMIN_PERIOD seconds on a new connection; the figures: RSS (KiB) at the start, the peak and at the end,
    whether the cap stopped the client, the administrator's answers and the client's counts."""
    pid = server.proc.pid
    start = rss_kib(pid)

    def ask():
        asked = time.monotonic()
        return administrator_answer(server, admin), round(time.monotonic() - asked, 2)

    command = client_command(server, network, connections, rate, framings, seconds)
    rss, counts, answers, _ = run_capped_client(pid, command, RSS_CAP_MIB * MIB, seconds, ask=ask,
                                                period=ADMIN_PERIOD)
    return {"start": start, "peak": rss.peak, "end": rss_kib(pid), "samples": rss.samples, "capped": rss.capped,
            "administrator": answers, "client": counts}


def check(server, serving, bound, figures, what, bound_text):
    report = (f"{'TLS' if server.tls else 'plain'}, {what}: RSS serving {serving / MIB:.1f} MiB, start "
              f"{figures['start'] / MIB:.1f} MiB, peak {figures['peak'] / MIB:.1f} MiB, end "
              f"{figures['end'] / MIB:.1f} MiB (bound {bound / MIB:.1f} MiB: {bound_text}"
              f"{'; the client was stopped at the cap' if figures['capped'] else ''}), {figures['samples']} "
              f"samples; client {figures['client']}; administrator (status, seconds) {figures['administrator']}")
    print("\n" + report)
    client = figures["client"]
    outcomes = client.get("outcomes", {})
    assert server.proc.poll() is None, report
    assert client.get("bytes_written", 0) > 0, report
    assert figures["peak"] <= bound, report
    # The framing was refused, connection after connection, and in no other way.
    assert outcomes.get("400", 0) + outcomes.get("closed", 0) > 0, report
    assert set(outcomes) <= {"400", "closed", "open at the end"}, report
    assert figures["administrator"] and all(status == 200 for status, _ in figures["administrator"]), report


@pytest.mark.parametrize("framing", FRAMINGS, ids=["endless chunk-size line", "endless trailer section"])
def test_one_connection_with_framing_that_never_ends_stays_within_its_bound(server_of_its_own, framing):
    """One connection at a time sends a sign-in whose chunk-size line, or trailer section, never ends, as
    fast as the client can, for 40 s; once answered or closed it comes back at once on a new connection.
    The manager's RSS stays within its serving size and ONE_CONNECTION_MIB, every connection is refused
    (400, or closed), and the administrator is answered every 3 s."""
    server = server_of_its_own
    serving, admin = warmed_up(server)
    network = {"line": "127.50", "trailer": "127.51"}[framing]
    figures = under_endless_framing(server, admin, network, 1, 0, [framing])
    bound = serving + ONE_CONNECTION_MIB * MIB
    check(server, serving, bound, figures, f"one connection, endless {framing}",
          f"serving + {ONE_CONNECTION_MIB} MiB")


def test_a_crowd_with_framing_that_never_ends_stays_within_its_bound(server_of_its_own):
    """256 connections at once, half with an endless chunk-size line and half with an endless trailer
    section, each paced at 1 MB/s and opened again at once when answered or closed, for 40 s. The manager's
    RSS stays within its serving size, CROWD_CONNECTION_KIB for each connection and CROWD_SLACK_MIB, every
    connection is refused (400, or closed), and the administrator is answered every 3 s."""
    server = server_of_its_own
    serving, admin = warmed_up(server)
    figures = under_endless_framing(server, admin, "127.52", CROWD_CONNECTIONS, CROWD_RATE, list(FRAMINGS))
    per_connection = CROWD_CONNECTION_KIB[server.tls]
    bound = serving + CROWD_CONNECTIONS * per_connection + CROWD_SLACK_MIB * MIB
    check(server, serving, bound, figures, f"{CROWD_CONNECTIONS} connections at 1 MB/s", f"serving + "
          f"{CROWD_CONNECTIONS} x {per_connection} KiB + {CROWD_SLACK_MIB} MiB")


def main():
    parser = argparse.ArgumentParser(description="the sending client of these tests")
    parser.add_argument("mode", choices=["endless"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--network", required=True, help="127.N: the client's addresses are 127.N.x.y")
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--rate", type=int, default=0, help="bytes a second per connection; 0: as fast as it can")
    parser.add_argument("--framings", nargs="+", choices=FRAMINGS, default=["line"])
    parser.add_argument("--seconds", type=float, default=CASE_SECONDS)
    parser.add_argument("--ca")
    args = parser.parse_args()
    client = EndlessFraming(args.port, args.host, args.origin, args.network, args.connections, args.rate,
                            args.framings, args.seconds, args.ca)

    def stop(*_):
        client.stopped = True

    signal.signal(signal.SIGTERM, stop)
    print(json.dumps(client.run()), flush=True)


if __name__ == "__main__":
    main()
