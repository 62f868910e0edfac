#!/usr/bin/env python3
"""The project service of the real server under load, driven by project_bench.sh.

Against a running `serve` on an empty workspace: 1,000 sequential creates, then creates
from 8 concurrent clients up to 3,000 projects, the project list timed at 1,000 and at
3,000 projects (median of repeated requests over one kept-alive connection). Each figure
comes with a bare baseline measured in the same run: the same number of directories with
one small JSON file written by a plain file-system loop (for creates), and a JSON body of
the same size read from nginx (for the list).

With --list-sizes the list is timed at each of those sizes instead (creates from 8 clients
between them), each beside two baselines of the same moment: nginx sending the very bytes
the server answered, and a bare `SELECT * FROM projects` loop over the server's own
database file, run on --baseline-cpus (the CPUs the server and nginx are pinned to). Every
figure is the median of --repeats requests with its spread (p10 and p90), and the ratio to
nginx is checked against the goal of 3.

Start-up: the time from exec to the first answered health request and to the first
answered project list, with the projects of a workspace already on disk, beside a bare
loop that lists the projects directory and reads every manifest.

  project_bench.py --port P --nginx-port N --nginx-root DIR --scratch DIR
  project_bench.py --startup BINARY --workspace WS --home DIR --runs 10
Prints one "name value unit" line per figure.
"""
import argparse
import http.client
import json
import os
import signal
import socket
import statistics
import subprocess
import threading
import time

CONCURRENT_CLIENTS = 8
SEQUENTIAL = 1000
TOTAL = 3000
LIST_REPEATS = 30


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def call(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, body=body, headers=headers)
        res = self.conn.getresponse()
        data = res.read()
        if res.status != 200:
            raise SystemExit(f"{method} {path}: {res.status} {data[:200]!r}")
        return data

    def create(self, n):
        body = json.dumps({"name": f"第{n}集 夜市", "description": "短剧"})
        return self.call("POST", "/api/v1/projects", body)


def timed_list(port, path, repeats=LIST_REPEATS):
    times, body = timed_requests(port, path, repeats)
    return statistics.median(times), len(body)


def timed_requests(port, path, repeats):
    """Milliseconds of each of repeats requests over one kept-alive connection, and the
    last body."""
    client = Client(port)
    client.call("GET", path)  # warm
    times = []
    body = b""
    for _ in range(repeats):
        began = time.perf_counter()
        body = client.call("GET", path)
        times.append((time.perf_counter() - began) * 1000)
    return times, body


def spread(times):
    """Median, p10 and p90 of a list of milliseconds."""
    ordered = sorted(times)

    def pick(q):
        return ordered[min(len(ordered) - 1, int(q * len(ordered)))]

    return statistics.median(ordered), pick(0.1), pick(0.9)


def sqlite_select_all(database, repeats, cpus):
    """Milliseconds of a bare SELECT * over the projects table, on the given CPUs."""
    import sqlite3
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        conn = sqlite3.connect(f"file:{database}?mode=ro", uri=True)
        conn.execute("SELECT * FROM projects").fetchall()  # warm
        times = []
        for _ in range(repeats):
            began = time.perf_counter()
            conn.execute("SELECT * FROM projects").fetchall()
            times.append((time.perf_counter() - began) * 1000)
        conn.close()
        return times
    finally:
        os.sched_setaffinity(0, before)


def create_concurrently(port, first, count, clients=CONCURRENT_CLIENTS):
    errors = []
    per_client = (count + clients - 1) // clients

    def worker(k):
        try:
            c = Client(port)
            for i in range(k * per_client, min(count, (k + 1) * per_client)):
                c.create(first + i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit(f"concurrent creates failed: {errors[0]}")


def list_sizes(args):
    """The list at each size beside nginx sending the same bytes and a bare SELECT *."""
    cpus = {int(c) for part in args.baseline_cpus.split(",") for c in
            (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}
    database = os.path.join(args.workspace, ".quorvel-pluvo", "db", "app.db")
    created = 0
    worst = 0.0
    for size in (int(n) for n in args.list_sizes.split(",")):
        create_concurrently(args.port, created, size - created)
        created = size
        count = listed_count(args.port)
        if count != size:
            raise SystemExit(f"listed {count} projects, want {size}")
        server, body = timed_requests(args.port, "/api/v1/projects", args.repeats)
        name = f"list-{size}.json"
        with open(os.path.join(args.nginx_root, name), "wb") as f:
            f.write(body)
        os.chmod(os.path.join(args.nginx_root, name), 0o644)
        nginx, same = timed_requests(args.nginx_port, "/" + name, args.repeats)
        if same != body:
            raise SystemExit("nginx did not send the same bytes")
        bare = sqlite_select_all(database, args.repeats, cpus)
        s, n, q = spread(server), spread(nginx), spread(bare)
        ratio = s[0] / n[0]
        worst = max(worst, ratio)
        print(f"list_{size} {s[0]:.2f} ms (p10 {s[1]:.2f}, p90 {s[2]:.2f}; {len(body)} bytes)")
        print(f"list_{size}_nginx_same_bytes {n[0]:.2f} ms (p10 {n[1]:.2f}, p90 {n[2]:.2f})")
        print(f"list_{size}_sqlite_select_all {q[0]:.2f} ms (p10 {q[1]:.2f}, p90 {q[2]:.2f})")
        print(f"ratio list_{size}/nginx {ratio:.2f} (p90/p10 of the server "
              f"{s[2] / s[1]:.2f}); list/select_all {s[0] / q[0]:.2f}", flush=True)
    print(f"worst ratio list/nginx {worst:.2f} (goal <= 3.00): "
          f"{'met' if worst <= 3.0 else 'NOT met'}")


def listed_count(port):
    data = json.loads(Client(port).call("GET", "/api/v1/projects"))
    return len(data["data"]["projects"])


def raw_creates(scratch, count):
    """The bare file-system work of a create: a directory, a file, a sync, a rename."""
    began = time.perf_counter()
    for i in range(count):
        d = os.path.join(scratch, f"p{i}")
        os.mkdir(d)
        tmp = os.path.join(d, ".tmp")
        with open(tmp, "w") as f:
            f.write('{"id":"p%d"}\n' % i)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, os.path.join(d, "project.media.json"))
        fd = os.open(d, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    return (time.perf_counter() - began) * 1000


def answered(port, path):
    """One request on a fresh connection; True for a 200 answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      .encode())
            return s.recv(12) == b"HTTP/1.1 200"
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def startup(binary, workspace, home, runs):
    health, first_list = [], []
    for _ in range(runs):
        port = free_port()
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
               "NO_COLOR": "1", "QUORVEL_SERVER_PORT": str(port)}
        began = time.perf_counter()
        proc = subprocess.Popen([binary, "serve", "--workspace", workspace], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = began + 20
        while not answered(port, "/api/v1/health"):
            if time.perf_counter() > deadline or proc.poll() is not None:
                proc.kill()
                raise SystemExit("the server did not answer within 20 s")
            time.sleep(0.0002)
        health.append((time.perf_counter() - began) * 1000)
        while not answered(port, "/api/v1/projects"):
            time.sleep(0.0002)
        first_list.append((time.perf_counter() - began) * 1000)
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
    return statistics.median(health), statistics.median(first_list)


def raw_read_projects(projects_dir):
    """The bare work of finding the projects on disk: one listing, one manifest read each."""
    began = time.perf_counter()
    n = 0
    with os.scandir(projects_dir) as entries:
        for e in entries:
            if not e.is_dir(follow_symlinks=False):
                continue
            try:
                with open(os.path.join(e.path, "project.media.json"), "rb") as f:
                    f.read()
                n += 1
            except OSError:
                pass
    return (time.perf_counter() - began) * 1000, n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    parser.add_argument("--nginx-port", type=int)
    parser.add_argument("--nginx-root")
    parser.add_argument("--scratch")
    parser.add_argument("--startup")
    parser.add_argument("--workspace")
    parser.add_argument("--projects-dir")
    parser.add_argument("--home")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--list-sizes", help="comma-separated project counts")
    parser.add_argument("--repeats", type=int, default=LIST_REPEATS)
    parser.add_argument("--baseline-cpus", default="0-3")
    args = parser.parse_args()
    if args.list_sizes:
        list_sizes(args)
        return
    if args.startup:
        health_ms, list_ms = startup(args.startup, args.workspace, args.home, args.runs)
        raw_ms, n = raw_read_projects(args.projects_dir)
        print(f"startup_{TOTAL}_to_health {health_ms:.1f} ms (median of {args.runs})")
        print(f"startup_{TOTAL}_to_first_list {list_ms:.1f} ms")
        print(f"startup_raw_fs_read_{n} {raw_ms:.1f} ms")
        return

    client = Client(args.port)
    began = time.perf_counter()
    for i in range(SEQUENTIAL):
        client.create(i)
    sequential_ms = (time.perf_counter() - began) * 1000
    raw_ms = raw_creates(args.scratch, SEQUENTIAL)
    print(f"create_sequential_1000 {sequential_ms:.0f} ms")
    print(f"create_sequential_per_project {sequential_ms / SEQUENTIAL:.3f} ms")
    print(f"create_raw_fs_loop_1000 {raw_ms:.0f} ms")

    list_1000, size_1000 = timed_list(args.port, "/api/v1/projects")
    print(f"list_1000 {list_1000:.2f} ms ({size_1000} bytes)")

    remaining = TOTAL - SEQUENTIAL
    per_client = remaining // CONCURRENT_CLIENTS
    errors = []

    def worker(k):
        try:
            c = Client(args.port)
            for i in range(per_client):
                c.create(SEQUENTIAL + k * per_client + i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(CONCURRENT_CLIENTS)]
    began = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    concurrent_ms = (time.perf_counter() - began) * 1000
    if errors:
        raise SystemExit(f"concurrent creates failed: {errors[0]}")
    created = per_client * CONCURRENT_CLIENTS
    print(f"create_concurrent_{CONCURRENT_CLIENTS}x{per_client} {concurrent_ms:.0f} ms "
          f"({created / concurrent_ms * 1000:.0f} creates/s)")

    count = listed_count(args.port)
    if count != TOTAL:
        raise SystemExit(f"listed {count} projects, want {TOTAL}")
    list_3000, size_3000 = timed_list(args.port, "/api/v1/projects")
    print(f"list_3000 {list_3000:.2f} ms ({size_3000} bytes)")

    # The bare baseline: nginx serving a static body of the same size.
    with open(os.path.join(args.nginx_root, "list.json"), "wb") as f:
        f.write(b"x" * size_3000)
    os.chmod(os.path.join(args.nginx_root, "list.json"), 0o644)
    nginx_ms, _ = timed_list(args.nginx_port, "/list.json")
    print(f"list_3000_nginx_same_bytes {nginx_ms:.2f} ms")


if __name__ == "__main__":
    main()
