#!/usr/bin/python3
"""A local stand-in for the platform's key server.

Serves GET /.well-known/jwks.json over HTTPS with the development platform's server certificate (made
for the reserved test host platform.sarovel.test in the build tree), publishing the public half of a
P-256 signing key as a JSON Web Key Set. Tests and the demo reach it through connect_proxy.py, which
maps the test host to this server on 127.0.0.1.

    keyserver.py --dir BUILD/dev-platform [--port 0] [--body-file FILE]

prints "listening 127.0.0.1 PORT" once it accepts connections and serves until interrupted.
"""

import argparse
import base64
import http.server
import json
import pathlib
import ssl
import subprocess
import sys
import threading

JWKS_PATH = "/.well-known/jwks.json"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def public_jwk(signing_key: pathlib.Path, kid: str = "sarovel-test-platform") -> dict:
    """The public JWK of a P-256 private key in PEM, read with the openssl command line."""
    der = subprocess.run(["openssl", "pkey", "-in", str(signing_key), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    # A P-256 SubjectPublicKeyInfo ends with the uncompressed point: 0x04, X (32 bytes), Y (32 bytes).
    point = der[-65:]
    if point[0] != 4:
        raise ValueError(f"{signing_key} is not a P-256 key")
    return {"kty": "EC", "crv": "P-256", "x": b64url(point[1:33]), "y": b64url(point[33:65]),
            "kid": kid, "use": "sig", "alg": "ES256"}


class KeyServer:
    """The key server on 127.0.0.1, run on a background thread.

    `body` is what GET /.well-known/jwks.json answers (bytes); `status` its status code. Both may be
    changed while the server runs. `requests` counts the requests served.
    """

    def __init__(self, platform_dir, body=None, status=200, port=0):
        platform_dir = pathlib.Path(platform_dir)
        self.jwk = public_jwk(platform_dir / "signing.key")
        self.body = body if body is not None else json.dumps({"keys": [self.jwk]}).encode()
        self.status = status
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):  # noqa: N802 (the base class names it)
                server.requests += 1
                if self.path != JWKS_PATH:
                    self._answer(404, b"not found\n", "text/plain")
                    return
                self._answer(server.status, server.body, "application/json")

            def _answer(self, status, body, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(platform_dir / "server.pem", platform_dir / "server.key")
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._httpd.daemon_threads = True
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="the build tree's dev-platform directory")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--body-file", help="serve this file instead of the key set")
    args = parser.parse_args()
    body = pathlib.Path(args.body_file).read_bytes() if args.body_file else None
    server = KeyServer(args.dir, body=body, port=args.port)
    print(f"listening 127.0.0.1 {server.port}", flush=True)
    try:
        server._httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
