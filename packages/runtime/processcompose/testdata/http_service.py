#!/usr/bin/env python3
"""A tiny HTTP service for tests: answers every GET with the given status.

usage: http_service.py PORT [STATUS]
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status = int(sys.argv[2]) if len(sys.argv) > 2 else 200
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, fmt, *args):
        sys.stdout.write("request " + (fmt % args) + "\n")
        sys.stdout.flush()


http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
