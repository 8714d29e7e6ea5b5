"""Browser sign-in against `serve`, in development mode and under TLS: the login attempt window, token
refusals, the exact session cookie, the session's CSRF token, logout and the end of the old cookie."""

import json
import re

from api_fixtures import (any_server, dev_server, expect_security_headers, protocol, source,  # noqa: F401
                          tls_server)

REFUSED = {"error": "Access token not accepted"}
TOO_MANY = {"error": "Too many login attempts; wait one minute"}


def attempt(server, source, body, content_type="application/json"):
    headers = [("Host", server.host), ("Origin", server.origin)]
    if content_type:
        headers.append(("Content-Type", content_type))
    return server.request("POST", "/api/v1/session", headers,
                          body if isinstance(body, str) else json.dumps(body), source=source)


def session_cookie_pattern(server):
    secure = "; Secure" if server.tls else ""
    return re.compile(r"sv_manager=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict; Max-Age=28800"
                      + re.escape(secure))


def expiring_cookie(server):
    return "sv_manager=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" + ("; Secure" if server.tls else "")


def signed_in(server, reply):
    assert reply.status == 200, reply
    assert reply.all("set-cookie") and len(reply.all("set-cookie")) == 1
    match = session_cookie_pattern(server).fullmatch(reply.header("set-cookie"))
    assert match, reply.header("set-cookie")
    body = reply.json()
    assert list(body) == ["csrf"] and re.fullmatch(r"[0-9a-f]{64}", body["csrf"])
    expect_security_headers(reply, server.tls)
    return match.group(1), body["csrf"]


def test_five_logins_then_429(any_server, protocol, source):
    server = any_server.speaking(protocol)
    sessions = [signed_in(server, attempt(server, source, {"token": server.token})) for _ in range(5)]
    assert len({cookie for cookie, _ in sessions}) == 5
    assert len({csrf for _, csrf in sessions}) == 5
    refused = attempt(server, source, {"token": server.token})
    assert refused.status == 429
    assert refused.json() == TOO_MANY
    assert refused.header("set-cookie") is None
    expect_security_headers(refused, server.tls)
    # Every session made works, and the window is per client address.
    for cookie, csrf in sessions:
        reply = server.request("GET", "/api/v1/session",
                               [("Host", server.host), ("Cookie", f"sv_manager={cookie}")], source=source)
        assert reply.json() == {"csrf": csrf}


def test_token_refusals_are_counted_and_unreadable_bodies_are_not(any_server, protocol, source):
    server = any_server.speaking(protocol)
    token = server.token
    # Bodies the HTTP layer refuses never reach the attempt count.
    assert attempt(server, source, {"token": token, "extra": 1}).status == 422
    assert attempt(server, source, {"token": token}, content_type="text/plain").status == 415
    assert attempt(server, source, '{"token":').status == 400
    assert attempt(server, source, {"token": 5}).status == 422
    for wrong in (token[:63], token + "0", "0" * 64 if token != "0" * 64 else "1" * 64):
        reply = attempt(server, source, {"token": wrong})
        assert reply.status == 401, wrong
        assert reply.json() == REFUSED
        assert reply.header("set-cookie") is None
        expect_security_headers(reply, server.tls)
    signed_in(server, attempt(server, source, {"token": token}))
    signed_in(server, attempt(server, source, {"token": token}))
    assert attempt(server, source, {"token": token}).json() == TOO_MANY


def test_session_csrf_logout_twice_and_the_old_cookie(any_server, protocol, source):
    server = any_server.speaking(protocol)
    cookie, csrf = signed_in(server, attempt(server, source, {"token": server.token}))
    other_cookie, other_csrf = signed_in(server, attempt(server, source, {"token": server.token}))
    with_cookie = [("Host", server.host), ("Cookie", f"sv_manager={cookie}")]

    assert server.request("GET", "/api/v1/session", with_cookie, source=source).json() == {"csrf": csrf}
    assert server.request("GET", "/api/v1/session", server.bearer(), source=source).json() == {"csrf": None}

    # A write with another session's CSRF token is refused and ends nothing.
    logout = with_cookie + [("Origin", server.origin)]
    refused = server.request("POST", "/api/v1/logout", logout + [("x-csrf-token", other_csrf)], source=source)
    assert refused.status == 403
    assert refused.json() == {"error": "Session request verification failed"}
    assert server.request("GET", "/api/v1/status", with_cookie, source=source).status == 200

    first = server.request("POST", "/api/v1/logout", logout + [("x-csrf-token", csrf)], source=source)
    assert first.status == 200
    assert first.body == b'{"ok":true}'
    assert first.all("set-cookie") == [expiring_cookie(server)]
    expect_security_headers(first, server.tls)
    # The old cookie no longer authenticates; a logout by bearer token with it still expires the cookie.
    gone = server.request("GET", "/api/v1/status", with_cookie, source=source)
    assert gone.status == 401 and gone.json() == {"error": "Authentication required"}
    second = server.request("POST", "/api/v1/logout", server.bearer(("Cookie", f"sv_manager={cookie}")),
                            source=source)
    assert second.status == 200
    assert second.body == b'{"ok":true}'
    assert second.all("set-cookie") == [expiring_cookie(server)]
    assert server.request("GET", "/api/v1/session", with_cookie, source=source).status == 401
    # The other session lives on.
    assert server.request("GET", "/api/v1/session",
                          [("Host", server.host), ("Cookie", f"sv_manager={other_cookie}")],
                          source=source).json() == {"csrf": other_csrf}
