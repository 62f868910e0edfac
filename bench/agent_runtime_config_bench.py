#!/usr/bin/env python3
"""GET /api/v1/agent/runtime-config on the real server with the real pi bundle.

The server runs on a fresh workspace with the pi bundle of --tools (scripts/setup lays one
out in build/tools). Two phases, each of --rounds rounds:

  unconnected: no model connection; each round restarts nothing but changes no input either,
               so only the very first call lists (its figure is the server's first call).
  connected:   one chat-completions connection saved through the settings routes; each round
               saves a new key first, which is a new input, so the round's first call lists.

Every round then makes --later calls. Reports p50/p90 of the first calls and of the later
calls, and their ratio; the target is later calls <= 50 ms p50.

  python3 bench/agent_runtime_config_bench.py
  python3 bench/agent_runtime_config_bench.py --server build/bin/pluvo-server \
      --tools build/tools --rounds 5 --later 20
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        data = None if body is None else json.dumps(body)
        headers = {} if body is None else {"Content-Type": "application/json"}
        start = time.perf_counter()
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        return resp.status, raw, (time.perf_counter() - start) * 1000
    finally:
        conn.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_health(port):
    for _ in range(400):
        try:
            if request(port, "GET", "/api/v1/health")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit("bench: the server did not answer")


def must(result, what):
    status, raw, _ = result
    if status != 200:
        raise SystemExit(f"bench: {what} answered {status}: {raw[:300]!r}")
    return json.loads(raw)


def connect(port, key):
    settings = must(request(port, "GET", "/api/v1/settings/model-connections"), "settings")
    profile = {
        "revision": settings["data"]["revision"],
        "profiles": [{"name": "Loop", "baseURL": "http://127.0.0.1:9/v1", "model": "m1",
                      "protocol": "chatCompletions", "enabled": True}],
    }
    must(request(port, "PUT", "/api/v1/settings/model-connections", profile), "saving profile")
    rekey(port, key)


def rekey(port, key):
    must(request(port, "PUT", "/api/v1/settings/model-connections/profiles/loop/api-key",
                 {"apiKey": key}), "saving key")


def rounds(port, count, later, before_round):
    path = "/api/v1/agent/runtime-config"
    firsts, laters = [], []
    for i in range(count):
        if before_round:
            before_round(i)
        status, first, ms = request(port, "GET", path)
        if status != 200:
            raise SystemExit(f"bench: runtime-config answered {status}: {first[:300]!r}")
        firsts.append(ms)
        for _ in range(later):
            status, again, ms = request(port, "GET", path)
            if status != 200 or again != first:
                raise SystemExit("bench: a later runtime-config answer differs from the first")
            laters.append(ms)
    return firsts, laters


def report(name, firsts, laters):
    f50, l50 = pct(firsts, 50), pct(laters, 50)
    print(f"{name}: first calls p50 {f50:.1f} ms p90 {pct(firsts, 90):.1f} ms (n={len(firsts)}); "
          f"later calls p50 {l50:.2f} ms p90 {pct(laters, 90):.2f} ms (n={len(laters)}); "
          f"later/first {l50 / f50:.4f}")
    return l50


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(root, "build/bin/pluvo-server"))
    parser.add_argument("--tools", default=os.path.join(root, "build/tools"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--later", type=int, default=20)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="runtime-config-bench-")
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": work + "/home", "XDG_CONFIG_HOME": work + "/config",
           "NO_COLOR": "1", "QUORVEL_SERVER_PORT": str(port),
           "QUORVEL_AGENT_BIN_DIR": os.path.abspath(args.tools)}
    os.makedirs(env["HOME"])
    log = open(os.path.join(work, "console.log"), "wb")
    server = subprocess.Popen([args.server, "serve", "--workspace", work + "/ws"], env=env,
                              stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_health(port)
        firsts, laters = rounds(port, 1, args.later * args.rounds, None)
        report("unconnected", firsts, laters)
        connect(port, "sk-0")
        firsts, laters = rounds(port, args.rounds, args.later,
                                lambda i: rekey(port, f"sk-{i + 1}"))
        l50 = report("connected", firsts, laters)
        print(f"target: later calls <= 50 ms p50: {'met' if l50 <= 50 else 'MISSED'}")
    finally:
        server.terminate()
        server.wait(timeout=30)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
