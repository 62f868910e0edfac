# A static HTTPS file server on loopback for catalog and package downloads in tests.
# Usage: https_server.py <directory> <request log> <certificate> <key>
# Prints the port it listens on, then serves until terminated. /redirect answers with a
# redirect to /catalog.json; every request line is appended to the request log.
import functools
import http.server
import ssl
import sys

directory, request_log, cert, key = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", "/catalog.json")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, fmt, *args):
        with open(request_log, "a") as log:
            log.write(self.requestline + "\n")


server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=directory))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
