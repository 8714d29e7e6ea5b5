"""The management listener's memory under HTTP/2 clients that never read their answers, black-box against
`serve` in development mode: a crowd of connections that each open with a zero flow-control window and
ask for the console script on 29 streams, renewed as they are cut, while the administrator is served; the
manager's memory stays bounded while it lasts and goes back near its start once the crowd has gone. Then
crowds whose streams carry request bodies that never end behind the same shut windows, plain and TLS: the
manager's memory stays within its serving size and the HTTP/2 budgets. Last, a crowd of TLS sign-ins that
trickle in, cut and renewed hundreds of times a second for two minutes: the manager's memory stays within
what its connections cost and goes back near its serving size once the crowd has gone."""

import http.client
import json
import multiprocessing
import os
import selectors
import signal
import socket
import subprocess
import time

import pytest

from api_fixtures import Connection, _serve, next_source
from test_api_http2 import PREFACE, frame, literal, rss_kib
from test_listener_limits import (Crowd, Sampling, enough_descriptors, own_server,  # noqa: F401
                                  serve_the_administrator_beside, server_of_its_own, trickled_sign_in)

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


# The body crowds: 600 connections from 20 addresses, each opening with SETTINGS_INITIAL_WINDOW_SIZE 0 and 32
# streams that each carry 16,385 body bytes (one more than any route takes) without END_STREAM, renewed as
# they are cut, for 40 s.
BODY_ADDRESSES = 20
BODY_PER_ADDRESS = 30
BODY_STREAMS = 32
BODY_BYTES = 16385
BODY_SECONDS = 40
# The budget of what the HTTP/2 connections keep for their clients over all of them (Http2Limits, see
# docs/network.md), and what each connection costs beside what it keeps: its socket, session, buffers and,
# over TLS, its TLS state. An idle HTTP/2 connection measured some 57 KiB plain and 123 KiB over TLS;
# counted at about twice that.
KEPT_TOTAL_MIB = 64
CONNECTION_KIB = {False: 128, True: 256}


def body_streams(server, fields):
    """The preface, SETTINGS_INITIAL_WINDOW_SIZE 0, then BODY_STREAMS streams of `fields` (after the
    pseudo-fields but :authority, which `fields` gives), each with BODY_BYTES of DATA and no END_STREAM."""
    settings = frame(4, 0, 0, (4).to_bytes(2, "big") + (0).to_bytes(4, "big"))
    block = b"".join(literal(name, value) for name, value in fields)
    scheme = literal(":scheme", "https" if server.tls else "http")
    opening = PREFACE + settings
    for i in range(BODY_STREAMS):
        stream = 1 + 2 * i
        opening += frame(1, 0x4, stream, scheme + block)  # END_HEADERS
        opening += frame(0, 0, stream, b"x" * 16384) + frame(0, 0, stream, b"x" * (BODY_BYTES - 16384))
    return opening


def misdirected_health(server):
    """GET /health with a wrong :authority: answered 421 before the rate limit counts it, without reading
    the body."""
    return body_streams(server, [(":method", "GET"), (":path", "/health"), (":authority", "elsewhere.invalid")])


def sign_in_bodies(server):
    """POST /api/v1/session with the right :authority and Origin: a route that reads its body."""
    return body_streams(server, [(":method", "POST"), (":path", "/api/v1/session"), (":authority", server.host),
                                 ("origin", server.origin), ("content-type", "application/json")])


class PeakRss(Sampling):
    """The manager's VmRSS sampled every `period` seconds by a process of its own while in use; its peak."""

    def __init__(self, pid, period=0.1):
        super().__init__(period, (rss_kib(pid),))
        self.pid = pid

    def measure(self):
        return (rss_kib(self.pid),)

    @property
    def peak(self):
        return self.peak_of(0)


class CappedRss(PeakRss):
    """The manager's peak VmRSS, sampled every quarter of a second in a process of its own; the sampler
    stops the client with SIGTERM once RSS passes `cap` (KiB), and notes when (`capped_at`, monotonic). The
    client is named by a pidfd opened before the sampler forks, so that the signal can only reach that
    process."""

    def __init__(self, pid, client, cap):
        super().__init__(pid, period=0.25)
        self.cap = cap
        self.client = os.pidfd_open(client.pid)
        self._capped_at = multiprocessing.get_context("fork").Value("d", 0.0, lock=False)

    def measure(self):
        rss = rss_kib(self.pid)
        if rss >= self.cap and not self._capped_at.value:
            self._capped_at.value = time.monotonic()
            try:
                signal.pidfd_send_signal(self.client, signal.SIGTERM)
            except ProcessLookupError:
                pass  # gone already
        return (rss,)

    @property
    def capped(self):
        return bool(self._capped_at.value)

    @property
    def capped_at(self):
        return self._capped_at.value

    def __exit__(self, *exc):
        super().__exit__(*exc)
        os.close(self.client)


def run_capped_client(pid, command, cap_kib, seconds, ask=None, period=3.0):
    """Runs the client `command`, whose last line of output is its counts as JSON, while the manager's RSS
    is sampled and the client stopped once it passes `cap_kib`; while the client runs, `ask()` is called
    every `period` seconds (when given), for at most `seconds` + 15 s. Returns the sampler, the client's
    counts, what `ask` gave and when the client began (monotonic)."""
    client = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    began = time.monotonic()
    answers = []
    try:
        with CappedRss(pid, client, cap_kib) as rss:
            while ask is not None and client.poll() is None and time.monotonic() - began < seconds + 15:
                asked = time.monotonic()
                answers.append(ask())
                time.sleep(max(0.0, period - (time.monotonic() - asked)))
            try:
                out, err = client.communicate(timeout=30 if ask is not None else seconds + 60)
            except subprocess.TimeoutExpired:
                client.kill()
                out, err = client.communicate()
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    try:
        counts = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        counts = {"error": f"the client printed {out!r}, {err[-500:]!r}"}
    return rss, counts, answers, began


BODY_CROWDS = [("misdirected health", misdirected_health, "127.26"), ("sign-in", sign_in_bodies, "127.27")]


@pytest.mark.parametrize("name,opening,network", BODY_CROWDS, ids=[c[0] for c in BODY_CROWDS])
def test_bodies_behind_shut_windows_stay_within_the_budgets(server_of_its_own, name, opening, network):
    """600 HTTP/2 connections from 20 addresses that never passed authentication, each with its receive
    windows shut and 32 streams whose 16,385-byte bodies never end, renewed as they are cut, for 40 s. The
    manager keeps none of a body that nobody reads and counts every body byte it keeps in its budgets, so
    its RSS peak stays within its serving size, the budget over all connections and each connection's own
    cost; the administrator, from an address proven before the crowd came, is answered every 4 s."""
    server = server_of_its_own
    pid = server.proc.pid
    admin = next_source()
    proof = server.request("GET", "/api/v1/instances", server.bearer(), source=admin)
    assert proof.status == 200, proof
    serving = rss_kib(pid)
    connections = BODY_ADDRESSES * BODY_PER_ADDRESS
    bound = serving + KEPT_TOTAL_MIB * MIB + connections * CONNECTION_KIB[server.tls]
    crowd = Crowd(server, addresses=BODY_ADDRESSES, per_address=BODY_PER_ADDRESS, opening=opening,
                  network=network, time_limit=120)
    started = time.monotonic()
    with PeakRss(pid) as rss:
        serve_the_administrator_beside(server, crowd, rounds=8, period=ADMIN_EVERY, path="/api/v1/instances",
                                       source=admin, holding=connections // 2,
                                       until=lambda: time.monotonic() - started >= BODY_SECONDS)
    time.sleep(SETTLE_SECONDS)
    after = rss_kib(pid)
    report = (f"{'TLS' if server.tls else 'plain'}, {name}: RSS serving {serving // MIB} MiB, peak "
              f"{rss.peak // MIB} MiB (bound {bound // MIB} MiB: serving + {KEPT_TOTAL_MIB} MiB kept in all + "
              f"{connections} x {CONNECTION_KIB[server.tls]} KiB), {SETTLE_SECONDS} s after {after // MIB} MiB; "
              f"{crowd.opens} crowd connections opened, {crowd.cut} cut")
    print(report)
    assert server.proc.poll() is None
    assert rss.peak <= bound, report


# The churning crowd: 1,416 TLS connections from 12 addresses (118 from each, under the 128 an address may
# hold), each signing in with a body of 16,000 bytes announced and one byte of it sent every 3 s, renewed
# the moment the listener cuts it. More than the listener's places, so newcomers keep taking the place of
# tricklers, which come back at once: hundreds of TLS handshakes and closings a second, for two minutes.
CHURN_ADDRESSES = 12
CHURN_PER_ADDRESS = 118
CHURN_PROCESSES = 8
CHURN_SECONDS = 120
CHURN_ADMIN_EVERY = 15.0
# What the manager may hold of such a crowd (test_listener_limits.MOST_HELD): its 1,024 places, the 32 of
# the reserve, 16 leaving and 8 arriving.
CHURN_HELD = 1080
# Each of them at the most that docs/network.md gives a TLS connection: 294.5 KiB, one in its handshake with
# the largest ClientHello pending. (One that has sent nothing holds 143.7 KiB, and with a sign-in body being
# read at most 175.7 KiB; under a churn of one to two thousand connections a second many are in their
# handshakes, and the arenas keep what one connection freed until the next takes it: measured at 200 to
# 225 KiB a connection.) What an allocator that keeps each thread's frees apart adds shows after the crowd.
CHURN_CONNECTION_KIB = 294.5
# What may stay 30 s after the crowd, with no connection left: what the listener remembers of the crowd's
# addresses and the fragments the allocator could not give back, measured at 7 to 15 MiB (27 MiB and
# more with an arena for every thread).
CHURN_LEFT_MIB = 24


def churn_share(server, network, addresses, seconds, counts, slot, filled, stop):
    """One process's share of the churning crowd: opens its connections, tells `filled`, then keeps them
    up (renewing what is cut) until `stop` or `seconds` + 60 s; publishes (opens, cut, refused) in
    counts[3 * slot:] every half second, and exits."""
    crowd = Crowd(server, addresses=addresses, per_address=CHURN_PER_ADDRESS, opening=trickled_sign_in,
                  trickle=b" ", period=3.0, network=network, time_limit=seconds + 60, max_opens=10_000_000)
    with crowd:
        crowd.filled.wait(timeout=120)
        filled.release()
        end = time.monotonic() + seconds + 60
        while not stop.wait(0.5) and time.monotonic() < end:
            counts[3 * slot:3 * slot + 3] = [crowd.opens, crowd.cut, crowd.failed]
        counts[3 * slot:3 * slot + 3] = [crowd.opens, crowd.cut, crowd.failed]
    # Straight out: forked from a process with threads, whose locks the usual exit could find taken.
    os._exit(0)


def sign_in_churn(server, pid, seconds, after, ask, ask_every=CHURN_ADMIN_EVERY, network="127.32", log=print,
                  processes=CHURN_PROCESSES):
    """Runs the churning crowd against the manager `pid` (`server`: port, host, origin, tls, tls_context)
    in `processes` processes of its own for `seconds` (its filling of the listener included), calling
    `ask()` every `ask_every` seconds once it has filled it; logs the manager's RSS and descriptors every
    second, during the crowd and for `after` seconds after it. Every wait is bounded. Returns the figures
    (KiB)."""
    context = multiprocessing.get_context("fork")
    counts = context.Array("q", 3 * processes, lock=False)
    filled = context.Semaphore(0)
    stop = context.Event()
    share = [CHURN_ADDRESSES // processes + (p < CHURN_ADDRESSES % processes) for p in range(processes)]
    workers = [context.Process(target=churn_share, daemon=True,
                               args=(server, f"{network}.{1 + p}", share[p], seconds, counts, p, filled, stop))
               for p in range(processes)]
    figures = {"start": rss_kib(pid), "answers": [], "rss": [], "after_rss": []}

    def second(into, since):
        rss = rss_kib(pid)
        into.append(rss)
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        opens, cut, _ = (sum(counts[3 * p + i] for p in range(processes)) for i in range(3))
        log(f"{time.monotonic() - since:6.1f} s  RSS {rss / MIB:6.1f} MiB  descriptors {descriptors:5d}  "
            f"crowd opened {opens}, cut {cut}")

    with PeakRss(pid) as peak:
        try:
            for worker in workers:
                worker.start()
            since = time.monotonic()
            waiting, next_ask = len(workers), None
            while time.monotonic() - since < seconds:
                tick = time.monotonic()
                second(figures["rss"], since)
                while waiting and filled.acquire(block=False):
                    waiting -= 1
                    if not waiting:
                        figures["filled_after"] = round(time.monotonic() - since, 1)
                        next_ask = time.monotonic() + ask_every / 2
                if next_ask is not None and tick >= next_ask:
                    figures["answers"].append(ask())
                    next_ask += ask_every
                time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
            if waiting:
                raise AssertionError(f"the crowd did not open its connections within {seconds} s")
        finally:
            stop.set()
            for worker in workers:
                worker.join(timeout=60)
                if worker.is_alive():
                    worker.kill()
                    worker.join(timeout=10)
    figures["peak"] = max(peak.peak, *figures["rss"])
    figures["sampled"] = peak.describe()
    figures["opens"], figures["cut"], figures["refused"] = (
        sum(counts[3 * p + i] for p in range(processes)) for i in range(3))
    ended = time.monotonic()
    while time.monotonic() - ended < after:
        tick = time.monotonic()
        second(figures["after_rss"], ended)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    figures["after"] = rss_kib(pid)
    return figures


@pytest.fixture()
def tls_server_of_its_own(manager_bin, community_server_bin, tmp_path):
    server = _serve(manager_bin, community_server_bin, tmp_path, tls=True)
    yield server
    server.stop()


def test_a_churning_tls_crowd_stays_within_its_connections_and_leaves_nothing(tls_server_of_its_own):
    """The churning crowd (1,416 TLS sign-ins that trickle, renewed as cut) for two minutes, while an
    administrator from an address proven before it came is answered every 15 s. The manager's RSS, printed
    every second, stays within its serving size and what the connections it may hold cost by their
    documented figures; 30 s after the crowd has gone it is back near its serving size: what a crowd frees
    goes back to the system rather than staying with the allocator."""
    server = tls_server_of_its_own
    pid = server.proc.pid
    admin = next_source()
    proof = server.request("GET", "/api/v1/instances", server.bearer(), source=admin)
    assert proof.status == 200, proof
    serving = rss_kib(pid)
    bound = serving + int(CHURN_HELD * CHURN_CONNECTION_KIB)
    left = serving + CHURN_LEFT_MIB * MIB

    def ask():
        asked = time.monotonic()
        try:
            status = server.request("GET", "/api/v1/instances", server.bearer(), source=admin).status
        except (OSError, http.client.HTTPException) as error:
            status = repr(error)
        return status, round(time.monotonic() - asked, 2)

    figures = sign_in_churn(server, pid, CHURN_SECONDS, SETTLE_SECONDS, ask)
    report = (f"RSS serving {serving / MIB:.1f} MiB, peak {figures['peak'] / MIB:.1f} MiB (bound {bound / MIB:.1f} "
              f"MiB: serving + {CHURN_HELD} x {CHURN_CONNECTION_KIB} KiB), {SETTLE_SECONDS} s after "
              f"{figures['after'] / MIB:.1f} MiB (bound {left / MIB:.1f} MiB: serving + {CHURN_LEFT_MIB} MiB); "
              f"crowd filled in {figures['filled_after']} s, opened {figures['opens']}, cut {figures['cut']}, "
              f"refused {figures['refused']}; RSS {figures['sampled']}; administrator {figures['answers']}")
    print(report)
    assert server.proc.poll() is None, report
    assert figures["peak"] <= bound, report
    assert figures["after"] <= left, report
    assert figures["answers"] and all(status == 200 for status, _ in figures["answers"]), report
