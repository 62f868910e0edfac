#!/usr/bin/env python3
"""A local service for tests: writes LOG_BYTES bytes of log lines (the first one marked, an
invalid UTF-8 byte on the last one), then answers every GET with 200.

usage: log_service.py PORT LOG_BYTES
"""
import http.server
import sys

port = int(sys.argv[1])
size = int(sys.argv[2]) if len(sys.argv) > 2 else 0
out = sys.stdout.buffer
out.write(b"first line of the log\n")
line = b"x" * 99 + b"\n"
for _ in range(size // len(line)):
    out.write(line)
out.write(b"last \xff line\n")
out.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, fmt, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
