"""The request guard of the management listener, black-box against `serve`: one table of requests and
their answers, each answer also checked for the security headers (HSTS only under TLS); the per-client
request window; the path spellings that must never reach a protected handler."""

import concurrent.futures
import json
import socket
import time
import uuid

import pytest

from api_fixtures import (ROOT, _serve, any_server, dev_server, expect_security_headers,  # noqa: F401
                          protocol, source, tls_server)

AMBIGUOUS = "Ambiguous request headers"
HOST = "Unexpected management host"
ORIGIN = "Origin not allowed"
LOGIN_ORIGIN = "Login requires the management origin"
AUTH = "Authentication required"
CSRF = "Session request verification failed"
RATE = "Request limit reached"


def login(server, source):
    reply = server.request("POST", "/api/v1/session",
                           [("Host", server.host), ("Origin", server.origin),
                            ("Content-Type", "application/json")],
                           json.dumps({"token": server.token}), source=source)
    assert reply.status == 200, reply
    cookie = reply.header("set-cookie").split(";")[0].split("=", 1)[1]
    return cookie, reply.json()["csrf"]


def guard_rows(server, cookie, csrf):
    """(name, method, target, headers, expected status, expected error or None for a handler's answer)"""
    host, origin, token = server.host, server.origin, server.token
    bearer = ("Authorization", f"Bearer {token}")
    session = ("Cookie", f"sv_manager={cookie}")
    unknown = f"/api/v1/instances/{uuid.uuid4()}/archive"
    other_scheme = origin.replace("https", "http") if server.tls else origin.replace("http", "https")
    H = ("Host", host)
    return [
        # Step 1: repeated security headers, before any other check.
        ("two hosts", "GET", "/health", [H, H], 400, AMBIGUOUS),
        ("two hosts, one wrong", "GET", "/health", [("Host", "wrong:1"), H], 400, AMBIGUOUS),
        ("two origins", "GET", "/health", [H, ("Origin", origin), ("Origin", origin)], 400, AMBIGUOUS),
        ("two authorizations", "GET", "/api/v1/status", [H, bearer, bearer], 400, AMBIGUOUS),
        ("two csrf headers on the console", "GET", "/", [H, ("x-csrf-token", "a"), ("X-CSRF-Token", "b")],
         400, AMBIGUOUS),
        ("two cookie headers may repeat", "GET", "/api/v1/status", [H, bearer, ("Cookie", "a=1"),
                                                                    ("Cookie", "b=2")], 200, None),
        # Step 2: Host exactly the management host and port.
        ("no host", "GET", "/health", [], 421, HOST),
        ("host without port", "GET", "/health", [("Host", "localhost")], 421, HOST),
        ("host in capitals", "GET", "/health", [("Host", host.upper())], 421, HOST),
        ("host with trailing dot", "GET", "/health", [("Host", host.replace(":", ".:"))], 421, HOST),
        ("host by address", "GET", "/health", [("Host", f"127.0.0.1:{server.port}")], 421, HOST),
        ("host not visible ascii", "GET", "/health", [("Host", host + "\x80")], 421, HOST),
        ("wrong host never shows the page", "GET", "/", [("Host", "attacker.test")], 421, HOST),
        # Step 3: a present Origin must be the console address.
        ("origin of another scheme", "GET", "/health", [H, ("Origin", other_scheme)], 403, ORIGIN),
        ("origin of another port", "GET", "/health", [H, ("Origin", origin + "1")], 403, ORIGIN),
        ("origin with trailing slash", "GET", "/health", [H, ("Origin", origin + "/")], 403, ORIGIN),
        ("null origin", "GET", "/health", [H, ("Origin", "null")], 403, ORIGIN),
        ("origin not visible ascii counts as absent", "GET", "/health", [H, ("Origin", origin + "\xff")],
         200, None),
        ("bearer with a foreign origin", "GET", "/api/v1/status", [H, bearer, ("Origin", "http://evil.test")],
         403, ORIGIN),
        ("bearer without origin", "GET", "/api/v1/status", [H, bearer], 200, None),
        # Step 7: the login path needs the management origin, whatever else is sent.
        ("login without origin", "POST", "/api/v1/session", [H], 403, LOGIN_ORIGIN),
        ("login without origin with bearer", "POST", "/api/v1/session", [H, bearer], 403, LOGIN_ORIGIN),
        ("session read needs credentials", "GET", "/api/v1/session", [H], 401, AUTH),
        ("logout needs credentials", "POST", "/api/v1/logout", [H, ("Origin", origin)], 401, AUTH),
        # Step 8: bearer forms.
        ("lower-case bearer prefix", "GET", "/api/v1/status", [H, ("Authorization", f"bearer {token}")],
         401, AUTH),
        ("prefix alone", "GET", "/api/v1/status", [H, ("Authorization", "Bearer")], 401, AUTH),
        ("basic scheme", "GET", "/api/v1/status", [H, ("Authorization", f"Basic {token}")], 401, AUTH),
        ("wrong token", "GET", "/api/v1/status", [H, ("Authorization", "Bearer " + "0" * 64)], 401, AUTH),
        ("short token", "GET", "/api/v1/status", [H, ("Authorization", f"Bearer {token[:63]}")], 401, AUTH),
        ("long token", "GET", "/api/v1/status", [H, ("Authorization", f"Bearer {token}0")], 401, AUTH),
        ("token in capitals", "GET", "/api/v1/status", [H, ("Authorization", f"Bearer {token.upper()}")],
         401, AUTH),
        ("no credentials", "GET", "/api/v1/status", [H], 401, AUTH),
        ("valid bearer beats an invalid cookie", "GET", "/api/v1/status",
         [H, bearer, ("Cookie", "sv_manager=" + "0" * 64)], 200, None),
        ("invalid bearer with a valid cookie", "GET", "/api/v1/status",
         [H, ("Authorization", "Bearer x"), session], 401, AUTH),
        # Step 8: cookie forms.
        ("session cookie", "GET", "/api/v1/status", [H, session], 200, None),
        ("session cookie after another", "GET", "/api/v1/status",
         [H, ("Cookie", f"theme=dark; sv_manager={cookie}")], 200, None),
        ("session cookie with spaces and tabs", "GET", "/api/v1/status",
         [H, ("Cookie", f"a=1;\t sv_manager={cookie} ;b=2")], 200, None),
        ("session cookie named twice", "GET", "/api/v1/status",
         [H, ("Cookie", f"sv_manager={cookie}; sv_manager={cookie}")], 401, AUTH),
        ("session cookie in a second cookie line", "GET", "/api/v1/status",
         [H, ("Cookie", "theme=dark"), session], 401, AUTH),
        ("unknown session", "GET", "/api/v1/status", [H, ("Cookie", "sv_manager=" + "0" * 64)], 401, AUTH),
        ("short session value", "GET", "/api/v1/status", [H, ("Cookie", f"sv_manager={cookie[:63]}")],
         401, AUTH),
        ("empty session value", "GET", "/api/v1/status", [H, ("Cookie", "sv_manager=")], 401, AUTH),
        ("cookie name in capitals", "GET", "/api/v1/status", [H, ("Cookie", f"SV_MANAGER={cookie}")],
         401, AUTH),
        # Step 8: a session's writes need the console Origin and the CSRF token; reads need neither.
        ("session head", "HEAD", "/api/v1/status", [H, session], 200, None),
        ("session write without csrf", "POST", unknown, [H, session, ("Origin", origin)], 403, CSRF),
        ("session write with another csrf", "POST", unknown,
         [H, session, ("Origin", origin), ("x-csrf-token", "0" * 64)], 403, CSRF),
        ("session write with the csrf in capitals", "POST", unknown,
         [H, session, ("Origin", origin), ("x-csrf-token", csrf.upper())], 403, CSRF),
        ("session write without origin", "POST", unknown, [H, session, ("x-csrf-token", csrf)], 403, CSRF),
        ("session write with a foreign origin", "POST", unknown,
         [H, session, ("Origin", "http://evil.test"), ("x-csrf-token", csrf)], 403, ORIGIN),
        ("session put without csrf", "PUT", f"/api/v1/instances/{uuid.uuid4()}",
         [H, session, ("Origin", origin)], 403, CSRF),
        ("session delete without csrf", "DELETE", f"/api/v1/instances/{uuid.uuid4()}/backups/{uuid.uuid4()}",
         [H, session, ("Origin", origin)], 403, CSRF),
        ("session write verified reaches the handler", "POST", unknown,
         [H, session, ("Origin", origin), ("x-csrf-token", csrf)], 409, None),
        ("bearer write needs no csrf", "POST", unknown, [H, bearer], 409, None),
        # Public paths are not examined for credentials; only exactly "/api/" begins a protected one.
        ("console with garbage authorization", "GET", "/", [H, ("Authorization", "garbage")], 200, None),
        ("health with garbage authorization", "GET", "/health", [H, ("Authorization", "Bearer x")],
         200, None),
        ("health", "GET", "/health", [H], 200, None),
        ("prefix in capitals is public", "GET", "/API/v1/status", [H], 404, "Not found"),
        ("prefix without its slash is public", "GET", "/api", [H], 404, "Not found"),
        ("prefix followed by more is public", "GET", "/apiv1/status", [H], 404, "Not found"),
        ("the prefix itself is protected", "GET", "/api/", [H], 401, AUTH),
        ("trailing slash is protected before it is unknown", "GET", "/api/v1/instances/", [H], 401, AUTH),
        ("trailing slash authenticated is unknown", "GET", "/api/v1/instances/", [H, bearer], 404,
         "Not found"),
        ("unknown api path with a wrong method", "DELETE", "/api/v1/instances", [H], 401, AUTH),
        ("openapi needs credentials", "GET", "/api/v1/openapi.json", [H], 401, AUTH),
    ]


def test_guard_table(any_server, protocol, source):
    server = any_server.speaking(protocol)
    cookie, csrf = login(server, source)
    rows = guard_rows(server, cookie, csrf)
    conn = server.connect(source)
    try:
        for name, method, target, headers, status, error in rows:
            reply = conn.request(method, target, headers)
            assert reply.status == status, (name, reply)
            if error is not None:
                assert reply.header("content-type") == "application/json", name
                assert reply.body == json.dumps({"error": error}, separators=(",", ":")).encode(), name
            expect_security_headers(reply, server.tls)
            if reply.header("connection") == "close":
                conn.close()
                conn = server.connect(source)
    finally:
        conn.close()
    # The session survived every refused write.
    assert server.request("GET", "/api/v1/session", [("Host", server.host), ("Cookie", f"sv_manager={cookie}")],
                          source=source).json() == {"csrf": csrf}


def test_openapi_document_with_credentials(any_server, source):
    reply = any_server.request("GET", "/api/v1/openapi.json", any_server.bearer(), source=source)
    assert reply.status == 200
    assert reply.header("content-type") == "application/json"
    assert reply.body == (ROOT / "assets" / "openapi.json").read_bytes()
    document = json.loads(reply.body)
    assert document["openapi"] == "3.1.0"
    expect_security_headers(reply, any_server.tls)


def test_request_window_counts_every_path_and_only_what_reaches_it(dev_server, source):
    server = dev_server
    with server.connect(source) as conn:
        # Refusals before the rate step are not counted.
        for _ in range(10):
            assert conn.request("GET", "/health", [("Host", "wrong:1")]).status == 421
        for i in range(1, 241):
            target = ("/health", "/nothing", "/api/v1/status")[i % 3]
            reply = conn.request("GET", target, [("Host", server.host)])
            assert reply.status != 429, (i, reply)
        for target in ("/health", "/nothing", "/api/v1/status", "/"):
            refused = conn.request("GET", target, [("Host", server.host)])
            assert refused.status == 429, target
            assert refused.json() == {"error": RATE}
            expect_security_headers(refused, server.tls)
        # Even a valid token is refused in this window.
        assert conn.request("GET", "/api/v1/status", server.bearer()).status == 429
    # Another source address is another client.
    other = source.rsplit(".", 1)[0] + ".251"
    assert server.request("GET", "/health", source=other).status == 200


PATH_SPELLINGS = [
    # (target, answer without credentials, answer with the bearer token)
    ("/%61pi/v1/status", 404, 404),
    ("/%2561pi/v1/status", 404, 404),
    ("/api%2Fv1/status", 404, 404),
    ("//api/v1/status", 404, 404),
    ("/./api/v1/status", 404, 404),
    ("/x/../api/v1/status", 404, 404),
    ("/API/v1/audit", 404, 404),
    ("/api/v1/../v1/status", 401, 404),
    ("/api/v1/./status", 401, 404),
    ("/api/v1//status", 401, 404),
    ("/api/v1/%73tatus", 401, 404),
    # An absolute-form target names the host it is for, and neither of these is the management host
    # (which carries the port).
    ("http://localhost/api/v1/status", 421, 421),
    ("http://attacker.test//api/v1/status", 421, 421),
]


@pytest.mark.parametrize("target,anonymous,authenticated", PATH_SPELLINGS)
def test_path_spellings_never_reach_a_protected_handler(dev_server, protocol, source, target, anonymous,
                                                          authenticated):
    server = dev_server.speaking(protocol)
    reply = server.request("GET", target, source=source)
    if protocol == "h2" and not target.startswith("/"):
        # HTTP/2 carries only the path of a request: another form is a malformed request, whose
        # stream is reset before any handler, with or without credentials.
        assert reply.reset == 1, reply
        assert server.request("GET", target, server.bearer(), source=source).reset == 1
        return
    assert reply.status == anonymous
    assert reply.json() == {"error": {401: AUTH, 421: HOST}.get(anonymous, "Not found")}
    expect_security_headers(reply, False)
    reply = server.request("GET", target, server.bearer(), source=source)
    assert reply.status == authenticated
    if authenticated == 200:
        assert reply.json()["version"] == "0.1.0"


# More addresses than the guard's rate tables hold (4,096 each).
FLOOD_ADDRESSES = 4100


def flood_source(i):
    """Addresses of 127.200.0.0/16, apart from the ones the other tests of a run take."""
    return f"127.200.{i // 250}.{1 + i % 250}"


def wrong_sign_in(server, source):
    """One sign-in with a wrong token on a connection of its own from `source`: the status it got."""
    body = b'{"token":"wrong"}'
    request = (f"POST /api/v1/session HTTP/1.1\r\nHost: {server.host}\r\nOrigin: {server.origin}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
               f"Connection: close\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", server.port), timeout=15, source_address=(source, 0)) as sock:
        sock.sendall(request)
        answer = b""
        while chunk := sock.recv(4096):
            answer += chunk
    return int(answer.split(b" ", 2)[1])


@pytest.fixture()
def fresh_server(manager_bin, community_server_bin, tmp_path):
    """`serve` in development mode whose rate tables no other test has touched."""
    server = _serve(manager_bin, community_server_bin, tmp_path, tls=False)
    yield server
    server.stop()


def test_a_full_rate_table_never_locks_out_the_administrator(fresh_server):
    server = fresh_server
    # One wrong sign-in from each of 4,100 addresses: every one counts in the request table and in the
    # sign-in table, and each is answered as itself, never refused because the tables are full.
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        statuses = list(pool.map(lambda i: wrong_sign_in(server, flood_source(i)), range(FLOOD_ADDRESSES)))
    flood_seconds = time.monotonic() - started
    assert statuses == [401] * FLOOD_ADDRESSES, {s: statuses.count(s) for s in set(statuses)}
    assert flood_seconds < 60, "the flood must fill the tables within one rate window"

    # The administrator, from an address of its own, gets in at once by token, by signing in, and with
    # the session that sign-in made.
    admin = "127.201.0.1"
    by_token = server.request("GET", "/api/v1/status", server.bearer(), source=admin)
    assert by_token.status == 200, by_token
    signed_in = server.request("POST", "/api/v1/session",
                               [("Host", server.host), ("Origin", server.origin),
                                ("Content-Type", "application/json")],
                               json.dumps({"token": server.token}), source="127.201.0.2")
    assert signed_in.status == 200, signed_in
    cookie = signed_in.header("set-cookie").split(";")[0]
    by_session = server.request("GET", "/api/v1/status", [("Host", server.host), ("Cookie", cookie)],
                                source="127.201.0.3")
    assert by_session.status == 200, by_session
