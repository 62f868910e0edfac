#!/usr/bin/env python3
"""An agent message's cost at 30 and at 3,000 installed prompt packs, on the real server.

The server runs on a fresh workspace with the pi bundle of --tools (scripts/setup lays one
out in build/tools) and one chat-completions connection to a loopback model that answers
every request with a short streamed text. The packs go straight into the workspace's
settings database, as installed packs sit there: every pack holds three prompts (one slug
offered by every pack, so that they conflict); the first --small packs also hold a skill
and a linked copy of the previous pack's skill, so that both sizes send the model the same
skill index and differ only in what is installed.

Each size gets a new project session, one untimed turn (pi is started and kept), then
--rounds turns, each timed from the POST of the message to its answer and to the model's
request. Reports the medians at each size and their ratios; the target is a ratio of at
most 2.

  python3 bench/pack_message_serve_bench.py
  python3 bench/pack_message_serve_bench.py --server build/bin/pluvo-server \\
      --tools build/tools --rounds 9 --small 30 --large 3000
"""
import argparse
import http.client
import http.server
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MODEL = "custom-loop/m1"


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        data = None if body is None else json.dumps(body)
        headers = {} if body is None else {"Content-Type": "application/json"}
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def must(result, what):
    status, raw = result
    if status != 200:
        raise SystemExit(f"bench: {what} answered {status}: {raw[:300]!r}")
    return json.loads(raw)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Model:
    """A loopback chat-completions model noting when each request's body has arrived."""

    def __init__(self):
        self.arrivals = []
        self.cv = threading.Condition()
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = b'{"object":"list","data":[{"id":"m1","object":"model"}]}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with model.cv:
                    model.arrivals.append(time.perf_counter())
                    model.cv.notify_all()
                chunk = {"id": "c1", "object": "chat.completion.chunk", "created": 1,
                         "model": "m1", "choices": [{"index": 0, "finish_reason": None,
                                                     "delta": {"role": "assistant",
                                                               "content": "ok"}}]}
                done = dict(chunk, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}])
                body = (f"data: {json.dumps(chunk)}\n\ndata: {json.dumps(done)}\n\n"
                        "data: [DONE]\n\n").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def arrival_after(self, index, timeout=60):
        with self.cv:
            if not self.cv.wait_for(lambda: len(self.arrivals) > index, timeout):
                raise SystemExit("bench: the model saw no request within 60 s")
            return self.arrivals[index]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def add_packs(db_path, start, end, skilled):
    """Packs [start, end) with their entries, written as the pack repository writes them."""
    now = time.strftime("%Y-%m-%d %H:%M:%S.000000000+00:00", time.gmtime())
    text = "b" * 600 + "\n"
    db = sqlite3.connect(db_path, timeout=30)
    try:
        with db:
            for p in range(start, end):
                pack = f"pack-{p:05d}"
                db.execute("INSERT INTO packs (id, name, version, source, enabled, created_at, "
                           "updated_at) VALUES (?, ?, '1.0.0', 'local', 1, ?, ?)",
                           (pack, pack, now, now))
                entries = [("prompt", slug, "", text, '{"category":"art"}')
                           for slug in ("intro", f"scene-{p:05d}", f"close-{p:05d}")]
                if p < skilled:
                    skill = f"writer-{p:05d}"
                    entries.append(("skill", skill, f"Writes scene {p}",
                                    f"---\nname: {skill}\ndescription: Writes scene {p}\n---\n"
                                    + text, "{}"))
                    if p > 0:
                        previous, copied = f"pack-{p - 1:05d}", f"writer-{p - 1:05d}"
                        link = json.dumps({"linked": True, "copied_from":
                                           f"{previous}/skill/{copied}",
                                           "copied_from_pack": previous})
                        entries.append(("skill", "copy-" + copied, f"Writes scene {p - 1}", "",
                                        link))
                for kind, slug, description, body, metadata in entries:
                    db.execute("INSERT INTO pack_entries (id, pack_id, kind, slug, name, "
                               "description, body, metadata, source, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pack', ?, ?)",
                               (f"{pack}/{kind}/{slug}", pack, kind, slug, slug, description,
                                body, metadata, now, now))
    finally:
        db.close()


class Serve:
    def __init__(self, args, work, model):
        self.port = free_port()
        env = {"PATH": "/usr/bin:/bin", "HOME": work + "/home",
               "XDG_CONFIG_HOME": work + "/config", "NO_COLOR": "1",
               "QUORVEL_SERVER_PORT": str(self.port),
               "QUORVEL_AGENT_BIN_DIR": os.path.abspath(args.tools)}
        os.makedirs(env["HOME"])
        self.workspace = work + "/ws"
        self.log = open(os.path.join(work, "console.log"), "wb")
        self.process = subprocess.Popen([args.server, "serve", "--workspace", self.workspace],
                                        env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                if request(self.port, "GET", "/api/v1/health")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.05)
        else:
            raise SystemExit("bench: the server did not answer")
        settings = must(request(self.port, "GET", "/api/v1/settings/model-connections"),
                        "settings")
        must(request(self.port, "PUT", "/api/v1/settings/model-connections",
                     {"revision": settings["data"]["revision"],
                      "profiles": [{"name": "Loop", "baseURL": model.base_url(), "model": "m1",
                                    "protocol": "chatCompletions", "enabled": True}]}),
             "saving the profile")
        must(request(self.port, "PUT", "/api/v1/settings/model-connections/profiles/loop/api-key",
                     {"apiKey": "sk-loop"}), "saving the key")

    def settings_db(self):
        for root, _, files in os.walk(self.workspace):
            if "settings.db" in files:
                return os.path.join(root, "settings.db")
        raise SystemExit("bench: the workspace holds no settings.db")

    def new_session(self):
        project = must(request(self.port, "POST", "/api/v1/projects", {"name": "Bench"}),
                       "creating a project")["data"]["id"]
        sessions = f"/api/v1/projects/{project}/agent/sessions"
        session = must(request(self.port, "POST", sessions), "creating a session")
        return f"{sessions}/{session['data']['sessionId']}"

    def turn(self, base, model):
        """The milliseconds from the POST to its answer and to the model's request."""
        seen = len(model.arrivals)
        start = time.perf_counter()
        status, raw = request(self.port, "POST", base + "/messages",
                              {"prompt": "hi", "model": {"value": MODEL}})
        answered = time.perf_counter()
        if status != 200:
            raise SystemExit(f"bench: POST messages answered {status}: {raw[:300]!r}")
        arrived = model.arrival_after(seen)
        for _ in range(3000):
            st = must(request(self.port, "GET", base + "/status"), "status")["data"]
            last = st.get("lastStatus", "")
            if last and last != "running" and not st.get("running", False):
                if last != "completed":
                    raise SystemExit(f"bench: the turn ended {last}: {st}")
                break
            time.sleep(0.02)
        else:
            raise SystemExit("bench: the turn did not end within 60 s")
        return (answered - start) * 1000, (arrived - start) * 1000

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(root, "build/bin/pluvo-server"))
    parser.add_argument("--tools", default=os.path.join(root, "build/tools"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--small", type=int, default=30)
    parser.add_argument("--large", type=int, default=3000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pack-message-bench-")
    model = Model()
    serve = Serve(args, work, model)
    figures = {}
    try:
        installed = 0
        for size in (args.small, args.large):
            add_packs(serve.settings_db(), installed, size, args.small)
            installed = size
            base = serve.new_session()
            serve.turn(base, model)
            answers, to_model = zip(*(serve.turn(base, model) for _ in range(args.rounds)))
            figures[size] = (statistics.median(answers), statistics.median(to_model))
            print(f"{size} packs: POST answered in {figures[size][0]:.1f} ms, model asked "
                  f"after {figures[size][1]:.1f} ms (medians of {args.rounds})")
    finally:
        serve.close()
        model.close()
        shutil.rmtree(work, ignore_errors=True)
    small, large = figures[args.small], figures[args.large]
    answer_ratio, model_ratio = large[0] / small[0], large[1] / small[1]
    print(f"ratio {args.large}/{args.small} packs: POST answer {answer_ratio:.2f}, "
          f"model asked {model_ratio:.2f}")
    met = answer_ratio <= 2 and model_ratio <= 2
    print(f"target: both ratios <= 2: {'met' if met else 'MISSED'}")


if __name__ == "__main__":
    sys.exit(main())
