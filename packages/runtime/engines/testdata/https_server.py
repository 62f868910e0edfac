# A static HTTPS file server on loopback for engine download tests.
# Usage: https_server.py <directory> <request log> <certificate> <key>
# Prints the port it listens on, then serves until terminated. Files are sent without a
# Content-Length (the connection's end closes the body), so a body longer than the client
# expects reaches it; /redirect/<path> answers with a redirect to /<path>; every request path
# is appended to the request log; /hold/<path> serves /<path> once it has removed a file whose
# name begins with "open-" from the directory (each such file lets one request through). The events log beside
# the request log gets "start <path>" and "end <path>" around every request.
import http.server
import os
import ssl
import sys
import time

directory, request_log, cert, key = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(request_log, "a") as log:
            log.write(self.path + "\n")
        self.event("start")
        try:
            self.serve()
        finally:
            self.event("end")

    def take_token(self):
        for name in os.listdir(directory):
            if name.startswith("open-"):
                try:
                    os.remove(os.path.join(directory, name))
                    return True
                except FileNotFoundError:
                    pass
        return False

    def event(self, what):
        with open(request_log + ".events", "a") as log:
            log.write(what + " " + self.path + "\n")

    def serve(self):
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect"):])
            self.end_headers()
            return
        path = self.path
        if path.startswith("/hold/"):
            while not self.take_token():
                time.sleep(0.01)
            path = path[len("/hold"):]
        path = os.path.join(directory, path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                chunk = f.read(4096)
                if not chunk:
                    break
                self.wfile.write(chunk)

    def log_message(self, fmt, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
