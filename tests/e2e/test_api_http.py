"""The HTTP layer's own answers behind the guard, black-box against `serve`: unknown paths, wrong
methods with Allow, HEAD, path parameters that are not UUIDs, the request-body limit and the JSON body
reader's refusals, each with the security headers."""

import json
import uuid

from api_fixtures import create_body, dev_server, expect_security_headers, protocol, source  # noqa: F401

TEXT = "text/plain; charset=utf-8"
LIMIT = 16384


def padded(document, size):
    """`document` as JSON followed by spaces up to exactly `size` bytes."""
    text = json.dumps(document)
    assert len(text) <= size
    return text + " " * (size - len(text))


def test_refusal_table(dev_server, protocol, source):
    server = dev_server.speaking(protocol)
    json_type = ("Content-Type", "application/json")
    instance = server.create_instance(source)
    secret = "f" * 64
    rows = [
        # (name, method, target, headers, body, status, content type, body or body prefix, Allow)
        ("unknown path", "GET", "/nothing", server.bearer(), None, 404, "application/json",
         b'{"error":"Not found"}', None),
        ("unknown api path", "GET", "/api/v1/nothing", server.bearer(), None, 404, "application/json",
         b'{"error":"Not found"}', None),
        ("post to health", "POST", "/health", [("Host", server.host)], None, 405, None, b"", "GET,HEAD"),
        ("delete on the instance list", "DELETE", "/api/v1/instances", server.bearer(), None, 405, None, b"",
         "GET,HEAD,POST"),
        ("put on the status", "PUT", "/api/v1/status", server.bearer(), None, 405, None, b"", "GET,HEAD"),
        ("get on a write route", "GET", f"/api/v1/instances/{instance}/archive", server.bearer(), None, 405,
         None, b"", "POST"),
        ("method names are case-sensitive", "get", "/health", [("Host", server.host)], None, 405, None, b"",
         "GET,HEAD"),
        ("not a uuid", "POST", "/api/v1/instances/not-a-uuid/archive", server.bearer(), None, 400, TEXT,
         b"Invalid URL: Cannot parse `id` as a UUID", None),
        ("uuid without hyphens", "PUT", f"/api/v1/instances/{uuid.UUID(instance).hex}",
         server.bearer(json_type), "{}", 400, TEXT, b"Invalid URL: ", None),
        ("other content type", "POST", "/api/v1/instances", server.bearer(("Content-Type", "text/plain")),
         json.dumps(create_body()), 415, TEXT, b"Expected request with `Content-Type: application/json`", None),
        ("no content type", "POST", "/api/v1/instances", server.bearer(), json.dumps(create_body()), 415, TEXT,
         b"Expected request with `Content-Type: application/json`", None),
        ("not json", "POST", "/api/v1/instances", server.bearer(json_type), '{"request_id":', 400, TEXT,
         b"Failed to parse the request body as JSON", None),
        ("extra member", "POST", "/api/v1/instances", server.bearer(json_type),
         json.dumps({**create_body(), "owner": secret}), 422, TEXT,
         b"Failed to deserialize the JSON body into the target type: ", None),
        ("wrong type", "PUT", f"/api/v1/instances/{instance}", server.bearer(json_type),
         json.dumps({"revision": "1", "settings": create_body()["settings"]}), 422, TEXT,
         b"Failed to deserialize the JSON body into the target type: ", None),
        ("missing member", "POST", "/api/v1/instances", server.bearer(json_type),
         json.dumps({"request_id": str(uuid.uuid4())}), 422, TEXT,
         b"Failed to deserialize the JSON body into the target type: ", None),
        ("login body with an extra member", "POST", "/api/v1/session",
         [("Host", server.host), ("Origin", server.origin), json_type],
         json.dumps({"token": secret, "admin": True}), 422, TEXT,
         b"Failed to deserialize the JSON body into the target type: ", None),
        ("body at the limit", "POST", "/api/v1/instances", server.bearer(json_type),
         padded(create_body("At the limit"), LIMIT), 200, "application/json", b'{"instance":', None),
        ("body over the limit", "POST", "/api/v1/instances", server.bearer(json_type),
         padded(create_body("Over the limit"), LIMIT + 1), 413, TEXT, b"Failed to buffer the request body",
         None),
    ]
    for name, method, target, headers, body, status, content_type, expected, allow in rows:
        reply = server.request(method, target, headers, body, source=source)
        assert reply.status == status, (name, reply)
        if content_type is not None:
            assert reply.header("content-type") == content_type, name
        assert reply.body.startswith(expected), (name, reply)
        if expected == b"":
            assert reply.body == b"", name
        if allow is not None:
            assert reply.header("allow") == allow, name
        assert secret.encode() not in reply.body, name
        expect_security_headers(reply, False)
    # The refused bodies created nothing: the first instance and the one at the limit.
    labels = sorted(item["instance"]["settings"]["label"]
                    for item in server.request("GET", "/api/v1/instances", server.bearer(),
                                               source=source).json()["instances"])
    assert "Over the limit" not in labels and "At the limit" in labels


def test_head_answers_the_get_head_without_a_body(dev_server, protocol, source):
    server = dev_server.speaking(protocol)
    for target, headers in (("/", [("Host", server.host)]), ("/app.js", [("Host", server.host)]),
                            ("/health", [("Host", server.host)]), ("/api/v1/status", server.bearer())):
        with server.connect(source) as conn:
            got = conn.request("GET", target, headers)
            head = conn.request("HEAD", target, headers)
            # The connection is still in step: nothing of a body followed the HEAD answer.
            again = conn.request("GET", target, headers)
        assert head.status == got.status == 200, target
        assert head.body == b""
        assert again.body == got.body
        assert head.header("content-length") == str(len(got.body)), target
        assert head.header("content-type") == got.header("content-type"), target
        expect_security_headers(head, False)


def test_console_assets_and_health(dev_server, source):
    server = dev_server
    answers = {
        "/": "text/html; charset=utf-8",
        "/app.js": "text/javascript; charset=utf-8",
        "/app.css": "text/css; charset=utf-8",
        "/health": "application/json",
    }
    for target, content_type in answers.items():
        first = server.request("GET", target, source=source)
        second = server.request("GET", target, source=source)
        assert first.status == 200 and first.header("content-type") == content_type, target
        assert first.body == second.body
        expect_security_headers(first, False)
    assert server.request("GET", "/health", source=source).body == \
        b'{"service":"sarovel-cluster-manager","status":"ok","version":"0.1.0"}'
