"""The management listener under crowds that loop requests as fast as they are answered, black-box against
`serve`: nine addresses that never passed authentication, 118 connections each, every connection sending its
next request (over HTTP/2, opening its next stream) the moment the last one is answered or reset, while a
new administrator is served and the manager holds no more connections than its bound."""

import multiprocessing
import os
import selectors
import socket
import ssl
import statistics
import threading
import time

import pytest

from test_api_http2 import PREFACE, frame, literal
from test_listener_limits import (MOST_HELD, ManagerSockets, crowd_addresses, enough_descriptors,  # noqa: F401
                                  serve_the_administrator_beside, server_of_its_own)
from test_serve_shutdown import wait_until

# The length that a POST announces and never sends.
ANNOUNCED_LENGTH = 16000

# Where each process of a crowd publishes its counts: these fields, then how many answers had each status.
FIELDS = ("opens", "held", "answers", "received", "resets", "goaways", "cut", "refused", "reached")
STATUSES = 600
WIDTH = len(FIELDS) + STATUSES
OPENS, HELD, ANSWERS, RECEIVED, RESETS, GOAWAYS, CUT, REFUSED, REACHED = range(len(FIELDS))

CONNECTING, HANDSHAKE, READY, LOOPING = range(4)

# The answer statuses of HPACK's static table (RFC 7541, appendix A), and the Huffman codes of the digits
# (appendix B): enough to read the status at the head of a connection's first answer, whose header block
# can refer to nothing in a dynamic table yet.
STATIC_STATUSES = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
HUFFMAN_DIGITS = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4", "011011": "5",
                  "011100": "6", "011101": "7", "011110": "8", "011111": "9"}


def first_status(block):
    """The status of an answer's header block sent first on its connection, when the block begins with it
    (as an index of the static table, or a literal whose name is the table's `:status`); None otherwise."""
    if not block:
        return None
    if block[0] & 0x80:
        return STATIC_STATUSES.get(block[0] & 0x7F)
    if block[0] not in (0x48, 0x08, 0x18) or len(block) < 2:
        return None
    length = block[1] & 0x7F
    value = block[2:2 + length]
    if not block[1] & 0x80:
        return int(value) if value.isdigit() else None
    bits, digits = "".join(f"{byte:08b}" for byte in value), ""
    while bits and not (len(bits) < 8 and set(bits) == {"1"}):  # the rest is the padding of ones
        code = next((bits[:n] for n in (5, 6) if bits[:n] in HUFFMAN_DIGITS), None)
        if code is None:
            return None
        digits += HUFFMAN_DIGITS[code]
        bits = bits[len(code):]
    return int(digits) if digits else None


class Link:
    """One connection of a looping crowd, from its connect to its last answer."""

    __slots__ = ("sock", "state", "since", "tls", "incoming", "outgoing", "received", "unsent", "stream",
                 "answered")

    def __init__(self, sock):
        self.sock = sock
        self.state = CONNECTING
        self.since = time.monotonic()
        self.tls = None
        self.received = bytearray()
        self.unsent = b""
        self.stream = 1
        self.answered = False


class LoopWorker:
    """One process of a LoopingCrowd: its share of the connections, every one non-blocking on one selector
    from its connect on (TLS through memory buffers), so that a connection that waits, connects or shakes
    hands never holds up the others' loops."""

    def __init__(self, crowd, sources, slot):
        self.port = crowd.server.port
        self.tls_context = crowd.server.tls_context
        self.http2 = crowd.http2
        self.opening, self.request = crowd.opening, crowd.request
        self.sources = sources
        self.counters, self.base = crowd.counters, slot * WIDTH
        self.stop, self.go = crowd.stop, crowd.go
        self.time_limit = crowd.time_limit

    def run(self):
        self.selector = selectors.DefaultSelector()
        self.links = [None] * len(self.sources)
        self.counts = [0] * len(FIELDS)
        self.statuses = {}
        self.reached = set()
        self.renew, self.later = [], []
        self.going = False
        deadline = time.monotonic() + self.time_limit
        for index in range(len(self.sources)):
            self.open(index)
        next_look = 0.0
        while True:
            for key, mask in self.selector.select(0.05):
                self.handle(key.data, mask)
            while self.renew:
                self.open(self.renew.pop())
            now = time.monotonic()
            if now >= next_look:
                # A fifth of a second between looks: what was refused comes back, what hangs is given up.
                next_look = now + 0.2
                if not self.going and self.go.is_set():
                    self.going = True
                    for index, link in enumerate(self.links):
                        if link is not None and link.state == READY:
                            self.loop(index, link)
                waiting, self.later = self.later, []
                for index in waiting:
                    self.open(index)
                for index, link in enumerate(self.links):
                    if link is not None and link.state < READY and now - link.since > 10:
                        self.drop(index, REFUSED)
                self.publish()
                if now >= deadline:
                    break
            if self.stop.is_set():
                break
        self.publish()
        for index, link in enumerate(self.links):
            if link is not None:
                link.sock.close()
        self.selector.close()
        # Straight out: the process was forked from one with threads (the manager's output readers, the
        # samplers), and the usual exit would flush streams whose locks one of them may have held.
        os._exit(0)

    def publish(self):
        self.counts[HELD] = sum(1 for link in self.links if link is not None)
        self.counts[REACHED] = len(self.reached)
        for field, count in enumerate(self.counts):
            self.counters[self.base + field] = count
        for status, count in self.statuses.items():
            self.counters[self.base + len(FIELDS) + status] = count

    def open(self, index):
        self.counts[OPENS] += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            # The port is chosen at connect, for this destination alone: the crowd's thousands of
            # renewals from nine addresses do not run out of ports.
            sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.bind((self.sources[index], 0))
            error = sock.connect_ex(("127.0.0.1", self.port))
            if error not in (0, 115):  # EINPROGRESS
                raise OSError(error, os.strerror(error))
        except OSError:
            sock.close()
            self.counts[REFUSED] += 1
            self.later.append(index)
            return
        self.links[index] = Link(sock)
        self.selector.register(sock, selectors.EVENT_WRITE, index)

    def drop(self, index, reason=None):
        """Closes a connection and opens its successor; `reason` counts it as cut or refused, else it was
        closed after a closing answer."""
        link = self.links[index]
        self.selector.unregister(link.sock)
        link.sock.close()
        self.links[index] = None
        if reason is not None:
            self.counts[reason] += 1
        self.renew.append(index)

    def closed(self, index, link):
        """The manager closed the connection: a cut once it had answered, else a refusal."""
        self.drop(index, CUT if link.answered else REFUSED)

    def handle(self, index, mask):
        link = self.links[index]
        if link is None:
            return
        if link.state == CONNECTING:
            if link.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self.drop(index, REFUSED)
                return
            self.selector.modify(link.sock, selectors.EVENT_READ, index)
            if self.tls_context is None:
                self.start(index, link)
            else:
                link.state = HANDSHAKE
                link.incoming, link.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                link.tls = self.tls_context.wrap_bio(link.incoming, link.outgoing, server_hostname="localhost")
                self.handshake(index, link)
            return
        if mask & selectors.EVENT_WRITE:
            unsent, link.unsent = link.unsent, b""
            if not self.write(index, link, unsent):
                return
            if not link.unsent:
                self.selector.modify(link.sock, selectors.EVENT_READ, index)
        if mask & selectors.EVENT_READ:
            self.read(index, link)

    def handshake(self, index, link):
        try:
            link.tls.do_handshake()
        except ssl.SSLWantReadError:
            self.write(index, link, link.outgoing.read())
            return
        except (ssl.SSLError, OSError):
            self.drop(index, REFUSED)
            return
        self.start(index, link)

    def start(self, index, link):
        """A connection made (its TLS session too): it loops at once, or once the whole crowd is ready."""
        link.state = READY
        self.reached.add(index)
        if self.opening and not self.send(index, link, self.opening):
            return
        if self.going:
            self.loop(index, link)

    def loop(self, index, link):
        link.state = LOOPING
        self.send(index, link, self.request(link.stream))

    def send(self, index, link, data):
        if link.tls is not None:
            link.tls.write(data)
            data = link.outgoing.read()
        return self.write(index, link, data)

    def write(self, index, link, data):
        """Sends `data` after what waits already, the rest once the socket takes it; False when the
        connection is gone."""
        if link.unsent:
            link.unsent += data
            return True
        try:
            sent = link.sock.send(data) if data else 0
        except BlockingIOError:
            sent = 0
        except OSError:
            self.closed(index, link)
            return False
        if sent < len(data):
            link.unsent = data[sent:]
            self.selector.modify(link.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, index)
        return True

    def read(self, index, link):
        try:
            data = link.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.closed(index, link)
            return
        self.counts[RECEIVED] += len(data)
        if link.tls is not None:
            link.incoming.write(data)
            if link.state == HANDSHAKE:
                self.handshake(index, link)
                if self.links[index] is not link or link.state < READY:
                    return
            data = b""
            while True:
                try:
                    chunk = link.tls.read(65536)
                except ssl.SSLWantReadError:
                    break
                except (ssl.SSLError, OSError):
                    chunk = b""
                if not chunk:  # the manager's close notification
                    self.closed(index, link)
                    return
                data += chunk
        if data:
            (self.frames if self.http2 else self.answers)(index, link, data)

    def count(self, status):
        if status is not None and 100 <= status < STATUSES:
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def frames(self, index, link, data):
        """HTTP/2: answers SETTINGS and PING, and opens the next stream once the current one is answered
        (its END_STREAM) or reset; a GOAWAY ends the connection."""
        received = link.received
        received += data
        replies, at, end = [], 0, len(received)
        next_stream = False
        while end - at >= 9:
            length = int.from_bytes(received[at:at + 3], "big")
            if at + 9 + length > end:
                break
            kind, flags = received[at + 3], received[at + 4]
            stream = int.from_bytes(received[at + 5:at + 9], "big") & 0x7FFFFFFF
            if stream == link.stream and not next_stream:
                if kind == 1 and link.stream == 1:
                    skip = (1 if flags & 0x8 else 0) + (5 if flags & 0x20 else 0)
                    self.count(first_status(received[at + 9 + skip:at + 9 + length]))
                if kind in (0, 1) and flags & 0x1:
                    next_stream = True
                    self.counts[ANSWERS] += 1
                elif kind == 3:
                    next_stream = True
                    self.counts[RESETS] += 1
            elif kind == 4 and not flags & 0x1:
                replies.append(SETTINGS_ACK)
            elif kind == 6 and not flags & 0x1:
                replies.append(frame(6, 0x1, 0, bytes(received[at + 9:at + 9 + length])))
            elif kind == 7:
                self.counts[GOAWAYS] += 1
                self.closed(index, link)
                return
            at += 9 + length
        del received[:at]
        if next_stream:
            link.answered = True
            link.stream += 2
            replies.append(self.request(link.stream))
        if replies:
            self.send(index, link, b"".join(replies))

    def answers(self, index, link, data):
        """HTTP/1.1: sends the next request once an answer is whole, or opens the next connection when the
        answer closed this one."""
        received = link.received
        received += data
        while True:
            end = received.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(received[:end]).lower()
            length = 0
            at = head.find(b"\r\ncontent-length:")
            if at >= 0:
                line_end = head.find(b"\r\n", at + 2)
                length = int(head[at + 17:line_end if line_end >= 0 else None])
            if len(received) < end + 4 + length:
                return
            del received[:end + 4 + length]
            link.answered = True
            self.counts[ANSWERS] += 1
            self.count(int(head[9:12]))
            if b"\r\nconnection: close" in head:
                self.drop(index)
            else:
                self.send(index, link, self.request(0))
            return


SETTINGS_ACK = frame(4, 0x1, 0)


def loop_requests(server, http2, method, right_host):
    """(what a connection sends first, a function of the stream id that gives each request) for `method`
    on /health; a POST announces ANNOUNCED_LENGTH bytes that it never sends."""
    host = server.host if right_host else "elsewhere"
    if not http2:
        length = f"Content-Length: {ANNOUNCED_LENGTH}\r\n" if method == "POST" else ""
        request = f"{method} /health HTTP/1.1\r\nHost: {host}\r\n{length}\r\n".encode()
        return b"", lambda _: request
    fields = [(":method", method), (":scheme", "https" if server.tls else "http"), (":path", "/health"),
              (":authority", host)]
    if method == "POST":
        fields.append(("content-length", str(ANNOUNCED_LENGTH)))
    block = b"".join(literal(name, value) for name, value in fields)
    # HEADERS that end the stream for a GET; a POST's stream stays open for a body that never comes.
    head = frame(1, 0x5 if method == "GET" else 0x4, 0, block)
    # The connection's receive window raised to 1 GiB: the answers never wait on flow control.
    opening = PREFACE + frame(4, 0, 0) + frame(8, 0, 0, (2 ** 30).to_bytes(4, "big"))
    return opening, lambda stream: head[:5] + stream.to_bytes(4, "big") + head[9:]


class LoopingCrowd:
    """`addresses` source addresses of `network`, `per_address` connections from each, every one sending
    its next request the moment the last one is answered (HTTP/2: opening its next stream once the last one
    is answered or reset), and renewed at once when the manager closes it. The connections are spread over
    a few processes, each looping its share on one selector, until stopped or `time_limit` runs out.

    The crowd is `filled` once every connection has been made (TLS sessions and all): only then do they all
    begin their loops, since TLS handshakes beside a thousand loops would take minutes to come through.

    It counts answers, bytes read, streams reset, GOAWAYs, connections opened, cut (closed by the manager
    after an answer) and refused (closed before one, or not connected); and the statuses of the answers
    (over HTTP/2, of each connection's first answer, whose header block names its status plainly). Sampled
    every second from then on: the answers and bytes a second, and the manager's CPU time. It `holds` the
    connections that are open or being opened (a connection that the manager closes is renewed at once,
    though its connect may wait for the listener's backlog)."""

    def __init__(self, server, http2, method, right_host, addresses, per_address, network, time_limit=120,
                 processes=None):
        self.server = server
        self.http2 = http2
        self.opening, self.request = loop_requests(server, http2, method, right_host)
        self.time_limit = time_limit
        self.slots = [source for source in crowd_addresses(network, addresses) for _ in range(per_address)]
        self.processes = processes or max(2, min(4, (os.cpu_count() or 2) // 2))
        context = multiprocessing.get_context("fork")
        self.counters = context.Array("q", self.processes * WIDTH, lock=False)
        self.stop, self.go = context.Event(), context.Event()
        self.workers = [context.Process(target=LoopWorker(self, self.slots[slot::self.processes], slot).run,
                                        daemon=True) for slot in range(self.processes)]
        self.exit_codes = []  # each process's exit status, or "ended" when it did not leave in time
        self.ended = 0
        self.filled = threading.Event()
        self.samples = []  # (time, answers, bytes read, the manager's CPU seconds)
        self._done = threading.Event()
        self._monitor = threading.Thread(target=self._watch, daemon=True)

    def __enter__(self):
        for worker in self.workers:
            worker.start()
        self._monitor.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self._done.set()
        self._monitor.join(timeout=10)
        # One minute for all of them to close their connections and leave: a process that the machine's
        # load keeps from that is ended, and told apart from one that failed (its counts, published five
        # times a second, stand).
        deadline = time.monotonic() + 60
        for worker in self.workers:
            worker.join(timeout=max(0.0, deadline - time.monotonic()))
        for worker in self.workers:
            if worker.is_alive():
                worker.kill()
                worker.join(timeout=10)
                self.ended += 1
                self.exit_codes.append("ended")
            else:
                self.exit_codes.append(worker.exitcode)

    def total(self, field):
        return sum(self.counters[slot * WIDTH + field] for slot in range(self.processes))

    def holding(self):
        return self.total(HELD)

    @property
    def opens(self):
        return self.total(OPENS)

    @property
    def cut(self):
        return self.total(CUT)

    @property
    def failed(self):
        return self.total(REFUSED)

    def statuses(self):
        counts = {status: sum(self.counters[slot * WIDTH + len(FIELDS) + status] for slot in range(self.processes))
                  for status in range(STATUSES)}
        return {status: count for status, count in counts.items() if count}

    def _cpu_seconds(self):
        with open(f"/proc/{self.server.proc.pid}/stat") as stat:
            fields = stat.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime

    def _watch(self):
        while not self._done.wait(1.0 if self.filled.is_set() else 0.1):
            if not self.filled.is_set() and self.total(REACHED) == len(self.slots):
                self.go.set()
                self.filled.set()
            if self.filled.is_set():
                self.samples.append((time.monotonic(), self.total(ANSWERS), self.total(RECEIVED),
                                     self._cpu_seconds()))

    def report(self):
        name = "HTTP/2" if self.http2 else "HTTP/1.1"
        which = "first answers on each connection" if self.http2 else "answers"
        counts = (f"{which} {self.statuses()}; {self.total(RESETS)} streams reset, {self.total(GOAWAYS)} "
                  f"GOAWAYs; {self.opens} connections opened ({self.cut} cut, {self.failed} refused)")
        if len(self.samples) < 2:
            return f"{name} crowd: it never had every connection made; {counts}"
        rates = [(b[1] - a[1]) / (b[0] - a[0]) for a, b in zip(self.samples, self.samples[1:])]
        (start, answers, taken, cpu), (end, answers_end, taken_end, cpu_end) = self.samples[0], self.samples[-1]
        span = end - start
        return (f"{name} crowd of {len(self.slots)} connections in {self.processes} processes: "
                f"{(answers_end - answers) / span:.0f} answers a second over {span:.0f} s (each second "
                f"{min(rates):.0f} to {max(rates):.0f}, median {statistics.median(rates):.0f}), "
                f"{(taken_end - taken) / span / 1e6:.2f} MB/s read; the manager used "
                f"{(cpu_end - cpu) / span:.1f} cores; {counts}")


def listen_overflows():
    """How many connections the kernel has turned away at a full listen queue, on every listener of the
    machine (TcpExt ListenOverflows)."""
    with open("/proc/net/netstat") as netstat:
        lines = [line.split() for line in netstat if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1]))["ListenOverflows"])


# (name, HTTP/2, method, whether the authority is the management host, what its answers may be, whether it
# floods the listen queue). Over the rate window's 240 requests a minute an address is answered 429; a
# wrong authority is refused first, 421, and never counted. An HTTP/1.1 POST whose body never comes is
# answered without it and its connection closed, so that loop reconnects after every answer: thousands of
# connects a second, as fast as the manager accepts them, and the kernel drops SYNs while the listen queue
# is full.
LOOPS = [
    ("http2 GET", True, "GET", True, {200, 429}, False),
    ("http2 POST unsent body", True, "POST", True, {405, 429}, False),
    ("http2 GET wrong authority", True, "GET", False, {421}, False),
    ("http1 GET", False, "GET", True, {200, 429}, False),
    ("http1 POST unsent body", False, "POST", True, {405, 429}, True),
]


@pytest.mark.parametrize("name,http2,method,right_host,statuses,flood", LOOPS, ids=[loop[0] for loop in LOOPS])
def test_request_loops_leave_room_for_a_new_administrator(server_of_its_own, name, http2, method, right_host,
                                                          statuses, flood):
    """Nine addresses that never passed authentication, 118 connections each (1,062, more than the 1,024
    places), every connection looping one request on /health, its next sent the moment the last is answered
    or reset: HTTP/2 GETs, HTTP/2 POSTs announcing a 16,000-byte body that never comes (answered without
    it), HTTP/2 GETs with a wrong authority (421, never counted by the rate window), and the GET and POST
    loops over HTTP/1.1 keep-alive; a connection that the manager closes is renewed at once. For 32 s the
    administrator, from a fresh address every 4 s, is answered 200 within 3 s every time (under the loop
    that reconnects after every answer, within 3 s of its connect, which the kernel may have delayed by
    dropping its SYN at the full listen queue); sampled every quarter second, the manager never holds more
    connections than its places, the reserve, the leaving places and its arriving newcomers, nor more
    descriptors than those and its own."""
    server = server_of_its_own
    sockets = ManagerSockets(server)
    assert wait_until(lambda: sockets.sample()[1] == 0, timeout=10)
    own = sockets.sample()[0]
    crowd = LoopingCrowd(server, http2, method, right_host, addresses=9, per_address=118, network="127.24")
    overflows = listen_overflows()
    try:
        with sockets:
            serve_the_administrator_beside(server, crowd, rounds=8, period=4.0, path="/api/v1/instances",
                                           settle=2.0, limit=3.0, connect_limit=8.0 if flood else None)
    finally:
        print(f"{'TLS' if server.tls else 'plain'} {name}: {crowd.report()}; "
              f"{listen_overflows() - overflows} connects dropped at the full listen queue")
        print(f"over {sockets.describe()} the manager held at most {sockets.peak_held} connections (bound "
              f"{MOST_HELD}) and {sockets.peak_descriptors} descriptors ({own} of its own; bound {own + MOST_HELD})")
    # Every process of the crowd did its part; one that the load kept from leaving within a minute of the
    # end was ended (its counts stand), one that failed would leave its counts short.
    assert set(crowd.exit_codes) <= {0, "ended"}, crowd.exit_codes
    # The crowd asked what it was meant to: answered, and with the statuses of its kind.
    assert crowd.statuses() and set(crowd.statuses()) <= statuses, crowd.statuses()
    assert sockets.peak_held <= MOST_HELD
    assert sockets.peak_descriptors <= own + MOST_HELD
