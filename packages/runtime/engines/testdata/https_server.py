# A static HTTPS file server on loopback for engine download tests.
# Usage: https_server.py <directory> <request log> <certificate> <key>
# Prints the port it listens on, then serves until terminated. Files are sent without a
# Content-Length (the connection's end closes the body), so a body longer than the client
# expects reaches it; /redirect/<path> answers with a redirect to /<path>; every request path
# is appended to the request log.
import http.server
import os
import ssl
import sys

directory, request_log, cert, key = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(request_log, "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect"):])
            self.end_headers()
            return
        path = os.path.join(directory, self.path.lstrip("/"))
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
