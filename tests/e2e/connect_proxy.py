#!/usr/bin/python3
"""A local HTTP CONNECT proxy that reaches only the hosts it is told about.

Each mapping sends a requested "host:port" to a port on 127.0.0.1; every other destination is refused
with 403, so a client that honours the proxy settings can never leave this machine through it.

    connect_proxy.py --map platform.sarovel.test:443=PORT [--map ...] [--port 0] [--auth USER:PASSWORD]

prints "listening 127.0.0.1 PORT" once it accepts connections and serves until interrupted.
"""

import argparse
import base64
import select
import socket
import socketserver
import sys
import threading


class ConnectProxy:
    """The proxy on 127.0.0.1, run on a background thread.

    `routes` maps "host:port" to a local port. `auth` ("user:password"), when set, is required in
    Proxy-Authorization. `tunnels` lists the "host:port" of every CONNECT request seen, refused or not.
    """

    def __init__(self, routes, port=0, auth=None):
        self.routes = dict(routes)
        self.auth = auth
        self.tunnels = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                proxy._handle(self.request)

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True

        self._server = Server(("127.0.0.1", port), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _handle(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk or len(head) > 16384:
                return
            head += chunk
        head, _, early = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = parts[1]
        self.tunnels.append(target)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if self.auth is not None:
            expected = "Basic " + base64.b64encode(self.auth.encode()).decode()
            if headers.get("proxy-authorization") != expected:
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
                return
        port = self.routes.get(target)
        if port is None:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if early:
                upstream.sendall(early)
            self._pipe(client, upstream)

    @staticmethod
    def _pipe(a, b):
        peers = {a: b, b: a}
        while True:
            ready, _, _ = select.select(list(peers), [], [], 30)
            if not ready:
                return
            for sock in ready:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                peers[sock].sendall(data)


def parse_map(text):
    target, _, port = text.rpartition("=")
    if not target or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT=LOCALPORT")
    return target, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", type=parse_map, action="append", default=[], required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth", help="require these proxy credentials (USER:PASSWORD)")
    args = parser.parse_args()
    proxy = ConnectProxy(args.map, port=args.port, auth=args.auth)
    print(f"listening 127.0.0.1 {proxy.port}", flush=True)
    try:
        proxy._server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
