#!/usr/bin/env python3
"""Loopback HTTPS server for the catalog-model download tests.

Serves the files under --root on 127.0.0.1 only, over TLS with the given certificate.
The first --fail-first requests of a run answer with --fail-status instead of the file; the
next --short-body-first file responses announce the whole length but send only half of it
and close the connection.
Every request is appended to --log as one line "<path>\t<user-agent>". The chosen port is
printed as "PORT <n>" on stdout once the socket listens. The server stops by itself after
--max-seconds, so a test that dies cannot leave it running for long.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--fail-first", type=int, default=0)
    ap.add_argument("--fail-status", type=int, default=503)
    ap.add_argument("--short-body-first", type=int, default=0)
    ap.add_argument("--max-seconds", type=float, default=120.0)
    args = ap.parse_args()

    root = os.path.realpath(args.root)
    state = {"failures_left": args.fail_first, "short_left": args.short_body_first}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # keep stderr quiet
            pass

        def do_GET(self):
            with lock:
                with open(args.log, "a", encoding="utf-8") as f:
                    f.write(f"{self.path}\t{self.headers.get('User-Agent', '')}\n")
                fail_now = state["failures_left"] > 0
                if fail_now:
                    state["failures_left"] -= 1
            if fail_now:
                self._reply(args.fail_status, b"unavailable\n")
                return
            rel = self.path.split("?", 1)[0].lstrip("/")
            target = os.path.realpath(os.path.join(root, rel))
            if not target.startswith(root + os.sep) or not os.path.isfile(target):
                self._reply(404, b"not found\n")
                return
            with lock:
                short = state["short_left"] > 0
                if short:
                    state["short_left"] -= 1
            with open(target, "rb") as f:
                self._reply(200, f.read(), "application/gzip", short)

        def _reply(self, status, body, ctype="text/plain", short=False):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: len(body) // 2] if short else body)
            if short:
                self.wfile.flush()
                self.close_connection = True

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    timer = threading.Timer(args.max_seconds, httpd.shutdown)
    timer.daemon = True
    timer.start()
    print(f"PORT {httpd.server_address[1]}", flush=True)
    try:
        httpd.serve_forever()
    finally:
        httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
