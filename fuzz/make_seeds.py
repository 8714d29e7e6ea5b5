#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from the unit tests'
fixtures (every raw string literal of the tests that read that kind of input) and a few whole
documents and requests. Run again after the fixtures change; the output is kept in the repository."""

import hashlib
import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]
CORPUS = ROOT / "fuzz" / "corpus"
RAW = re.compile(r'R"\((.*?)\)"', re.S)

SOURCES = {
    "config": ["tests/unit/config/config_test.cpp"],
    "state": ["tests/unit/config/records_test.cpp"],
    "releases": ["tests/unit/config/releases_test.cpp"],
    "jobs": ["tests/unit/maintenance/jobs_test.cpp"],
    "transaction": ["tests/unit/maintenance/recovery_test.cpp", "tests/unit/maintenance/opening_test.cpp",
                    "tests/unit/maintenance/recovery_fixture.hpp"],
    "health": ["tests/unit/manager/start_test.cpp", "tests/support/start_fixture.hpp"],
    "server_json": ["tests/unit/manager/instance_create_test.cpp", "tests/unit/manager/instance_change_test.cpp"],
    "manifest": ["tests/unit/backup/snapshot_manifest_test.cpp"],
}

HOST = "localhost:8443"
TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
INSTANCE = "0b5d6a1e-2f4c-4f7e-9a51-6a0c3f2b9d11"


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / hashlib.sha256(data).hexdigest()[:16]).write_bytes(data)


def http1_requests():
    bearer = f"Authorization: Bearer {TOKEN}\r\n"
    body = json.dumps({"request_id": "7c1e9e52-4d8a-4b6b-8f3e-1d2a3b4c5d6e",
                       "settings": {"label": "Community", "region": "eu-west", "relay_enabled": False,
                                    "relay_mbps": 100, "memory_mib": 1024, "autostart": False}})
    return [
        f"GET /health HTTP/1.1\r\nHost: {HOST}\r\n\r\n",
        f"GET /api/v1/status HTTP/1.1\r\nHost: {HOST}\r\n{bearer}\r\n",
        f"GET /api/v1/instances HTTP/1.1\r\nHost: {HOST}\r\n{bearer}Connection: keep-alive\r\n\r\n"
        f"HEAD / HTTP/1.1\r\nHost: {HOST}\r\n\r\n",
        f"POST /api/v1/instances HTTP/1.1\r\nHost: {HOST}\r\n{bearer}Content-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n{body}",
        f"POST /api/v1/session HTTP/1.1\r\nHost: {HOST}\r\nOrigin: http://{HOST}\r\n"
        f"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        f"{len(TOKEN) + 13:x}\r\n{{\"token\":\"{TOKEN}\"}}\r\n0\r\n\r\n",
        f"PUT /api/v1/instances/{INSTANCE} HTTP/1.1\r\nHost: {HOST}\r\nCookie: a=1; sv_manager=x\r\n"
        f"x-csrf-token: y\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{{}}",
        f"GET http://localhost/api/v1/jobs?x=1 HTTP/1.0\r\nHost: {HOST}\r\n{bearer}\r\n",
    ]


def chunked_bodies():
    """Chunked bodies after the two bytes that choose the piece size, request or answer, and the limits."""
    bodies = [
        "5;a=b\r\nhello\r\n7;q=\"x;y\"\r\n, world\r\n0;end\r\nX-T: v\r\nX-U: w\r\n\r\n",
        "0\r\n\r\n",
        "000003 ; e\r\nabc\r\n0\r\nA: b\r\n\r\n",
        "1;" + "e" * 100 + "\r\na\r\n0\r\n\r\n",
        "5\r\nhello\r\n0\r\n" + "X-A: b\r\n" * 40 + "\r\n",
    ]
    return [bytes([choice, limits]) + body.encode() for body in bodies for choice, limits in ((0, 0), (0x87, 40))]


def framing_fields():
    """Transfer-Encoding and Content-Length values after the byte that chooses a request or an answer, the
    version and which field each value goes to (bit 2 and up: Content-Length)."""
    values = [
        (0x00, ["chunked"]),
        (0x01, [", ,chunked , "]),
        (0x00, [";, chunked"]),
        (0x00, [";a=\", chunked;\""]),
        (0x00, ["gzip;q=1, chunked"]),
        (0x00, ["chunked;a=b"]),
        (0x02, ["chunked"]),
        (0x0C, ["16, 16", "016"]),
        (0x04, ["18446744073709551616"]),
        (0x08, ["chunked", "5"]),
        (0x04, ["5", "chunked"]),
        (0x00, ["", "chunked"]),
    ]
    return [bytes([flags]) + "\0".join(items).encode() for flags, items in values]


def instance_record():
    return {"id": INSTANCE, "request_id": "7c1e9e52-4d8a-4b6b-8f3e-1d2a3b4c5d6e",
            "created_at": "2026-01-01T00:00:00Z", "revision": 3, "archived": False,
            "settings": {"label": "Community", "region": "eu-west", "relay_enabled": False, "relay_mbps": 100,
                         "memory_mib": 1024, "autostart": False},
            "ports": {"https": 10000, "backend": 11000, "turn": 12000, "media_start": 13000, "media_end": 13099},
            "release": "a" * 64}


def manifests():
    """Whole manifest.json documents: a valid one and the reader's refusals (paths, duplicates that differ
    only in case, sizes that overflow, a missing server.json)."""
    def manifest(files, total=None):
        return {"schema": 1, "id": "3f0c2a8e-5b1d-4c7a-9e6f-0a1b2c3d4e5f", "created_at": "2026-02-01T00:00:00Z",
                "reason": "manual", "instance": instance_record(),
                "bytes": sum(f[1] for f in files) if total is None else total,
                "files": [{"path": f[0], "bytes": f[1], "sha256": f[2]} for f in files]}
    one, two = "1" * 64, "2" * 64
    documents = [
        manifest([("server.json", 10, one), ("logs/a.txt", 5, two)]),
        manifest([("SERVER.JSON", 10, one)]),
        manifest([("server.json", 10, one), ("Logs/\u00c9t\u00e9.txt", 1, two), ("logs/\u00e9t\u00e9.txt", 1, two)]),
        manifest([("server.json", 18446744073709551615, one), ("a", 1, two)], 0),
        manifest([("x/server.json", 1, one), (".config/a b/x.y", 1, two)]),
        manifest([("server.json", 1, one), ("a/../b", 1, two), ("c:/d", 1, two), ("e.", 1, two)]),
        manifest([("server.json", 1, one), ("\u0130stanbul", 1, two), ("\u00df", 1, two), ("SS", 1, two)]),
    ]
    # Escaped and raw UTF-8 spellings of the same paths.
    return [json.dumps(d, indent=2) for d in documents] + [json.dumps(d, ensure_ascii=False) for d in documents[2:]]


def transactions():
    """transaction.json in the object form and the two-element array form."""
    before = instance_record()
    switch = "9d2e4f6a-1b3c-4d5e-8f70-112233445566"
    return [json.dumps({"id": switch, "before": before}, indent=2), json.dumps([switch, before]),
            json.dumps({"before": before, "id": switch}), json.dumps({"id": switch, "before": None})]


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return bytes([0, len(name)]) + name + bytes([len(value)]) + value


def http2_streams():
    """Frames after the preface (the target adds the preface)."""
    settings = frame(4, 0, 0, (4).to_bytes(2, "big") + (65535).to_bytes(4, "big"))
    get = literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/api/v1/status") + \
        literal(":authority", HOST) + literal("authorization", f"Bearer {TOKEN}")
    post = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/api/v1/instances") + \
        literal(":authority", HOST) + literal("authorization", f"Bearer {TOKEN}") + \
        literal("content-type", "application/json")
    return [
        settings + frame(1, 5, 1, get),
        settings + frame(1, 4, 1, post) + frame(0, 0, 1, b'{"request_id":') + frame(0, 1, 1, b"1}"),
        settings + frame(1, 1, 1, get[:20]) + frame(9, 4, 1, get[20:]),
        settings + frame(1, 5, 1, get) + frame(3, 0, 1, (8).to_bytes(4, "big")) +
        frame(6, 0, 0, b"12345678") + frame(8, 0, 0, (1000).to_bytes(4, "big")),
        settings + frame(1, 5, 3, get) + frame(7, 0, 0, (0).to_bytes(8, "big")),
    ]


def main():
    for target, files in SOURCES.items():
        for name in files:
            path = ROOT / name
            if not path.exists():
                continue
            for literal_text in RAW.findall(path.read_text()):
                write(target, literal_text)
    config = {"schema": 1, "domain": "localhost", "admin_domain": None, "admin_bind": "127.0.0.1",
              "public_bind": "127.0.0.1", "admin_port": 8443,
              "https_ports": {"start": 10000, "end": 10999}, "backend_ports": {"start": 11000, "end": 11999},
              "relay_ports": {"start": 12000, "end": 12999}, "media_ports": {"start": 13000, "end": 22999},
              "media_block": 100, "max_instances": 32, "tls": None, "development": True, "public_ip": None,
              "server_sha256": "a" * 64, "token_hash": "b" * 64,
              "public_jwk": {"kty": "EC", "crv": "P-256", "x": "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                             "y": "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0", "kid": "test"}}
    write("config", json.dumps(config, indent=2))
    write("state", json.dumps({"schema": 1, "instances": {}, "audit": []}, indent=2))
    write("server_json", json.dumps({"id": INSTANCE, "issuer": "https://platform.sarovel.test", "name": "x",
                                     "relay": {"enabled": False}, "extra": [1, {"a": None}]}, indent=2))
    write("health", json.dumps({"status": "ok", "implementation": "abcd", "relay": {"ready": True}}))
    for document in manifests():
        write("manifest", document)
    for document in transactions():
        write("transaction", document)
    for request in http1_requests():
        write("http1", request)
    for stream in http2_streams():
        write("http2", stream)
    for body in chunked_bodies():
        write("chunked_framing", body)
    for fields in framing_fields():
        write("framing_fields", fields)


if __name__ == "__main__":
    main()
