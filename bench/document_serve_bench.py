#!/usr/bin/env python3
"""Document routes of the real server against bare SQLite doing the same row work.

Driven by document_serve_bench.sh against a running `serve`. Every figure is the median of
alternated rounds: one request through the route, then the bare row work on a WAL SQLite
file with synchronous=FULL (so every commit syncs, as the server's does), or with
--bare-postgres on a copy of the server's own PostgreSQL table, constraints included:

  write_200k      PATCH of a 200 KB document | UPDATE of its 200 KB snapshot + commit
                  (in a project of 3 documents, and write_200k_1000 in one of 1,000)
  create_<n>      POST of a 2 KB document    | INSERT of a 2 KB snapshot + commit
                  (and create_<n>_alone: as many POSTs in a row to a project of their own,
                  with no bare write between them; create_answer_transfer: what a server
                  that only sends answers of the two sizes takes for them)
  read_<n>        GET of one document        | SELECT of its row + JSON decode
                  (and read_<n>_above_health: the same GET less a health request's round trip)
  list_1000       GET of the listing         | SELECT of every row + decode + encode

<n> is the number of documents the project already holds (10 and 1,000), so the flatness
of each route shows beside its bare cost. Then 200 clients mixing document and asset
routes (p99 of each), the read time of a small document of one project alone and
while 4 clients read a 3.9 MB document of another project, and the time of a small write
alone and while 4 clients write 200 KB documents of another project.

  document_serve_bench.py --port P --scratch DIR [--rounds N] [--bare-postgres DSN]
Prints one "name value unit" line per figure.
"""
import argparse
import http.client
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

CATEGORY = "screenplay"


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def call(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, body=body, headers=headers)
        res = self.conn.getresponse()
        data = res.read()
        if res.status != 200:
            raise SystemExit(f"{method} {path}: {res.status} {data[:300]!r}")
        return data

    def json(self, method, path, body=None):
        return json.loads(self.call(method, path, None if body is None else json.dumps(body)))


def text(n, size):
    """Markdown of about size bytes with level-two sections, numbered by n."""
    parts = [f"# 文档 {n}\n\n"]
    i = 0
    while sum(len(p.encode()) for p in parts) < size:
        parts.append(f"## 场景 {n}-{i}\n\n" + ("夜市的灯一盏盏亮起，人群慢慢涌来。" * 20) + "\n\n")
        i += 1
    return "".join(parts)


def project(client, name):
    data = client.json("POST", "/api/v1/projects", {"name": name, "description": "bench"})
    return data["data"]["id"] if "id" in data.get("data", {}) else data["data"]["project"]["id"]


def docs_path(pid, doc_id=None):
    base = f"/api/v1/projects/{pid}/workspace/documents"
    return base if doc_id is None else f"{base}/{doc_id}"


def create(client, pid, n, size, answer_sizes=None):
    """The document of a create; the answer is only read, not decoded, as a client that
    knows the id and version it asked for would."""
    doc = {"id": f"doc-{n}", "version": 1}
    answer = client.call("POST", docs_path(pid), json.dumps(
        {"id": doc["id"], "title": f"文档 {n}", "content": text(n, size), "category": CATEGORY}))
    if answer_sizes is not None:
        answer_sizes.append(len(answer))
    return doc


# A server that only answers: "POST /<n>" gets n bytes, from a body made once.
FLOOR_SERVER = r"""
import socket, sys
sizes = [int(a) for a in sys.argv[1:]]
bodies = {n: b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
          % n + b"x" * n for n in sizes}
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending = b""
while True:
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            sys.exit(0)
        pending += chunk
    head, _, pending = pending.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(pending) < length:
        chunk = conn.recv(65536)
        if not chunk:
            sys.exit(0)
        pending += chunk
    pending = pending[length:]
    conn.sendall(bodies[int(lines[0].split()[1][1:])])
"""


def transfer_floor(rounds, small, large, body):
    """The medians of the same client's POSTs to a server that only sends answers of the two
    sizes: what the larger answer alone costs over loopback."""
    server = subprocess.Popen([sys.executable, "-c", FLOOR_SERVER, str(small), str(large)],
                              stdout=subprocess.PIPE, text=True)
    try:
        client = Client(int(server.stdout.readline()))
        return alternate(rounds, lambda: client.call("POST", f"/{small}", body),
                         lambda: client.call("POST", f"/{large}", body))
    finally:
        server.kill()
        server.wait()


class Bare:
    """The row work of the document store on a plain SQLite file."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS docs (project TEXT, id TEXT, version INT,"
                        " snapshot TEXT, PRIMARY KEY (project, id))")
        self.next = 0

    def snapshot(self, n, size):
        return json.dumps({"id": f"d{n}", "title": f"文档 {n}", "version": 1,
                           "content": text(n, size), "category": CATEGORY}, ensure_ascii=False)

    def insert(self, project, snapshot):
        self.next += 1
        self.db.execute("BEGIN")
        self.db.execute("INSERT INTO docs VALUES (?, ?, 1, ?)", (project, f"d{self.next}", snapshot))
        self.db.execute("COMMIT")
        return f"d{self.next}"

    def update(self, project, doc_id, snapshot):
        self.db.execute("BEGIN")
        self.db.execute("UPDATE docs SET snapshot = ?, version = version + 1 WHERE project = ?"
                        " AND id = ?", (snapshot, project, doc_id))
        self.db.execute("COMMIT")

    def read(self, project, doc_id):
        row = self.db.execute("SELECT snapshot, version FROM docs WHERE project = ? AND id = ?",
                              (project, doc_id)).fetchone()
        return json.loads(row[0])

    def settle(self):
        """Nothing: the statements here plan alike with or without statistics."""

    def listing(self, project):
        rows = self.db.execute("SELECT snapshot FROM docs WHERE project = ? ORDER BY id",
                               (project,)).fetchall()
        return json.dumps([json.loads(r[0]) for r in rows], ensure_ascii=False)


class BarePostgres:
    """The same row work on PostgreSQL: a table made LIKE the server's own document_contents,
    with its check constraints (the stored snapshot is validated as JSON and read four times
    by them), in a schema of its own in the server's database."""

    def __init__(self, dsn):
        import psycopg2  # installed by bench_install_tools when a PostgreSQL DSN is given
        self.db = psycopg2.connect(dsn)
        self.db.autocommit = True
        cur = self.db.cursor()
        cur.execute("SELECT table_schema FROM information_schema.tables"
                    " WHERE table_name = 'document_contents'")
        schema = cur.fetchone()[0]
        cur.execute("DROP SCHEMA IF EXISTS pluvo_bench_bare CASCADE")
        cur.execute("CREATE SCHEMA pluvo_bench_bare")
        cur.execute(f'CREATE TABLE pluvo_bench_bare.docs (LIKE "{schema}".document_contents'
                    " INCLUDING DEFAULTS INCLUDING CONSTRAINTS INCLUDING INDEXES)")
        self.cur = cur
        self.next = 0
        self.versions = {}

    def snapshot(self, n, size):
        """The stored form around the version, which each write fills in."""
        head = '{"format": "quorvel-document", "schemaVersion": 3, "document": {"id": '
        body = json.dumps({"title": f"文档 {n}", "content": text(n, size),
                           "category": CATEGORY}, ensure_ascii=False)[1:-1]
        return head, body

    def _row(self, doc_id, version, snapshot):
        head, body = snapshot
        return f'{head}"{doc_id}", "version": {version}, {body}}}}}'

    def insert(self, project, snapshot):
        self.next += 1
        doc_id = f"d{self.next}"
        self.cur.execute("BEGIN")
        self.cur.execute("INSERT INTO pluvo_bench_bare.docs (project_id, document_id, version,"
                         " snapshot_json, created_at, updated_at) VALUES (%s, %s, 1, %s,"
                         " now(), now())", (project, doc_id, self._row(doc_id, 1, snapshot)))
        self.cur.execute("COMMIT")
        self.versions[doc_id] = 1
        return doc_id

    def update(self, project, doc_id, snapshot):
        version = self.versions[doc_id] + 1
        self.cur.execute("BEGIN")
        self.cur.execute("UPDATE pluvo_bench_bare.docs SET snapshot_json = %s, version = %s,"
                         " updated_at = now() WHERE project_id = %s AND document_id = %s",
                         (self._row(doc_id, version, snapshot), version, project, doc_id))
        self.cur.execute("COMMIT")
        self.versions[doc_id] = version

    def read(self, project, doc_id):
        self.cur.execute("SELECT snapshot_json, version FROM pluvo_bench_bare.docs"
                         " WHERE project_id = %s AND document_id = %s", (project, doc_id))
        return json.loads(self.cur.fetchone()[0])

    def settle(self):
        """The planner statistics of every table, the server's included, as autovacuum keeps
        them in a database that has lived a minute: a run of seconds never gets them, and a
        table without them is planned as if it were small."""
        self.cur.execute("ANALYZE")

    def listing(self, project):
        self.cur.execute("SELECT snapshot_json FROM pluvo_bench_bare.docs WHERE project_id = %s"
                         " ORDER BY document_id", (project,))
        return json.dumps([json.loads(r[0]) for r in self.cur.fetchall()], ensure_ascii=False)


def ms(fn):
    began = time.perf_counter()
    fn()
    return (time.perf_counter() - began) * 1000


def alternate(rounds, served, bare):
    """Medians of served and bare calls, alternated one by one."""
    a, b = [], []
    for _ in range(rounds):
        a.append(ms(served))
        b.append(ms(bare))
    return statistics.median(a), statistics.median(b)


def report(name, served, bare):
    print(f"{name} {served:.2f} ms (bare {bare:.3f} ms, {served / bare:.1f}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--mixed-clients", type=int, default=200)
    parser.add_argument("--bare-postgres", default="",
                        help="do the bare row work on this PostgreSQL database, not SQLite")
    args = parser.parse_args()
    c = Client(args.port)
    if args.bare_postgres:
        bare = BarePostgres(args.bare_postgres)
        print("bare: the same rows on PostgreSQL (ANALYZE before each timed group)")
    else:
        bare = Bare(os.path.join(args.scratch, "bare.db"))

    # A 200 KB write in a project of three documents.
    small = project(c, "写入")
    docs = [create(c, small, i, 2048) for i in range(2)]
    big = create(c, small, 2, 200 * 1024)
    bare_big = bare.insert("small", bare.snapshot(2, 200 * 1024))
    state = {"version": big["version"], "flip": 0}
    contents = [text(7, 200 * 1024), text(8, 200 * 1024)]

    def write():
        state["flip"] ^= 1
        c.call("PATCH", docs_path(small, big["id"]), json.dumps(
            {"content": contents[state["flip"]], "expectedVersion": state["version"]}))
        state["version"] += 1

    snapshots = [bare.snapshot(7, 200 * 1024), bare.snapshot(8, 200 * 1024)]
    write_small_project = alternate(args.rounds, write,
                                    lambda: bare.update("small", bare_big,
                                                        snapshots[state["flip"]]))
    report("write_200k", *write_small_project)

    # Creates and reads at 10 and at 1,000 documents.
    many = project(c, "一千")
    held = []
    bare_ids = []
    n = 0
    small_snapshot = bare.snapshot(0, 2048)
    for target in (10, 1000):
        while len(held) < target - args.rounds:
            held.append(create(c, many, n, 2048))
            bare_ids.append(bare.insert("many", small_snapshot))
            n += 1
        bare.settle()

        def one_create():
            nonlocal n
            held.append(create(c, many, n, 2048))
            n += 1

        def one_bare_create():
            bare_ids.append(bare.insert("many", small_snapshot))

        report(f"create_{target}", *alternate(args.rounds, one_create, one_bare_create))
        pick = held[len(held) // 2]["id"]
        bare_pick = bare_ids[len(bare_ids) // 2]
        report(f"read_{target}", *alternate(args.rounds,
                                            lambda: c.call("GET", docs_path(many, pick)),
                                            lambda: bare.read("many", bare_pick)))
        # What the read costs above the round trip of the cheapest route.
        read, health = alternate(args.rounds, lambda: c.call("GET", docs_path(many, pick)),
                                 lambda: c.call("GET", "/api/v1/health"))
        print(f"read_{target}_above_health {read - health:.3f} ms"
              f" (read {read:.3f} ms, health {health:.3f} ms)")
        report(f"list_{target}", *alternate(args.rounds, lambda: c.call("GET", docs_path(many)),
                                            lambda: bare.listing("many")))

    # The same creates, in a project of their own, with no other writer between them: on
    # PostgreSQL every bare write moves the server's count of transactions, so each served
    # create above lists its project's rows again, as it would beside any other writer of the
    # database.
    lone = project(c, "单独")
    lone_count = 0
    alone = {}
    answer_sizes = {}
    for target in (10, 1000):
        while lone_count < target - args.rounds:
            create(c, lone, lone_count, 2048)
            lone_count += 1
        bare.settle()

        def lone_create():
            nonlocal lone_count
            create(c, lone, lone_count, 2048, answer_sizes.setdefault(target, []))
            lone_count += 1

        alone[target] = statistics.median(ms(lone_create) for _ in range(args.rounds))
        print(f"create_{target}_alone {alone[target]:.2f} ms")
    print(f"create_1000_alone_over_create_10_alone {alone[1000] / alone[10]:.2f}x")
    # The part of create_1000 that is only the transfer of its larger answer, which holds the
    # project's whole state.
    small_answer = int(statistics.median(answer_sizes[10]))
    large_answer = int(statistics.median(answer_sizes[1000]))
    floor_small, floor_large = transfer_floor(
        args.rounds, small_answer, large_answer,
        json.dumps({"id": "floor", "title": "文档", "content": text(0, 2048),
                    "category": CATEGORY}))
    print(f"create_answer_transfer {large_answer} B {floor_large:.2f} ms, {small_answer} B"
          f" {floor_small:.2f} ms")
    print(f"create_1000_alone_less_transfer_over_create_10_alone"
          f" {(alone[1000] - (floor_large - floor_small)) / alone[10]:.2f}x")

    # The same 200 KB write in the project of 1,000 documents.
    big_many = create(c, many, n, 200 * 1024)
    bare_big_many = bare.insert("many", bare.snapshot(2, 200 * 1024))
    many_state = {"version": big_many["version"]}
    bare.settle()

    def write_many():
        state["flip"] ^= 1
        c.call("PATCH", docs_path(many, big_many["id"]), json.dumps(
            {"content": contents[state["flip"]], "expectedVersion": many_state["version"]}))
        many_state["version"] += 1

    write_many_project = alternate(args.rounds, write_many,
                                   lambda: bare.update("many", bare_big_many,
                                                       snapshots[state["flip"]]))
    report("write_200k_1000", *write_many_project)
    print(f"write_200k_1000_over_write_200k {write_many_project[0] / write_small_project[0]:.2f}x")

    # 200 clients mixing document reads and writes with asset listings.
    mixed = project(c, "混合")
    mixed_docs = [create(c, mixed, i, 8 * 1024) for i in range(20)]
    lat = {"doc": [], "asset": []}
    lock = threading.Lock()
    errors = []

    def mixed_client(k):
        try:
            cl = Client(args.port)
            doc = mixed_docs[k % len(mixed_docs)]
            for i in range(10):
                if k % 2 == 0 and i % 3 == 0 and k < len(mixed_docs):
                    began = time.perf_counter()
                    data = cl.json("PATCH", docs_path(mixed, doc["id"]),
                                   {"content": text(k * 100 + i, 8 * 1024),
                                    "expectedVersion": doc["version"]})
                    doc["version"] = data["data"]["document"]["version"]
                    kind = "doc"
                elif k % 2 == 0:
                    began = time.perf_counter()
                    cl.call("GET", docs_path(mixed, doc["id"]))
                    kind = "doc"
                else:
                    began = time.perf_counter()
                    cl.call("GET", f"/api/v1/projects/{mixed}/assets")
                    kind = "asset"
                took = (time.perf_counter() - began) * 1000
                with lock:
                    lat[kind].append(took)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=mixed_client, args=(k,)) for k in range(args.mixed_clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit(f"mixed clients failed: {errors[0]}")

    def p99(xs):
        return sorted(xs)[int(len(xs) * 0.99) - 1]

    print(f"mixed_{args.mixed_clients}_document_p99 {p99(lat['doc']):.1f} ms")
    print(f"mixed_{args.mixed_clients}_asset_p99 {p99(lat['asset']):.1f} ms")

    # A small read in one project while 4 clients read a 3.9 MB document of another.
    quiet = project(c, "安静")
    quiet_doc = create(c, quiet, 0, 2048)
    loud = project(c, "繁忙")
    loud_doc = create(c, loud, 0, 3900 * 1024)
    alone = [ms(lambda: c.call("GET", docs_path(quiet, quiet_doc["id"])))
             for _ in range(args.rounds)]
    stop = threading.Event()

    def reader():
        cl = Client(args.port)
        while not stop.is_set():
            cl.call("GET", docs_path(loud, loud_doc["id"]))

    readers = [threading.Thread(target=reader) for _ in range(4)]
    for t in readers:
        t.start()
    time.sleep(0.5)
    beside = [ms(lambda: c.call("GET", docs_path(quiet, quiet_doc["id"])))
              for _ in range(args.rounds)]
    stop.set()
    for t in readers:
        t.join()
    a, b = statistics.median(alone), statistics.median(beside)
    print(f"read_small_alone {a:.2f} ms")
    print(f"read_small_beside_4_readers_of_3.9MB {b:.2f} ms ({b / a:.1f}x)")

    # A small write in one project while 4 clients write 200 KB documents of another.
    quiet_state = {"version": quiet_doc["version"], "flip": 0}
    small_texts = [text(5, 2048), text(6, 2048)]

    def small_write():
        quiet_state["flip"] ^= 1
        c.call("PATCH", docs_path(quiet, quiet_doc["id"]), json.dumps(
            {"content": small_texts[quiet_state["flip"]],
             "expectedVersion": quiet_state["version"]}))
        quiet_state["version"] += 1

    alone = [ms(small_write) for _ in range(args.rounds)]
    stop.clear()
    busy = project(c, "写忙")
    big_texts = [text(7, 200 * 1024), text(8, 200 * 1024)]

    def writer(k):
        cl = Client(args.port)
        doc = create(cl, busy, k, 200 * 1024)
        version, flip = doc["version"], 0
        while not stop.is_set():
            flip ^= 1
            cl.call("PATCH", docs_path(busy, doc["id"]), json.dumps(
                {"content": big_texts[flip], "expectedVersion": version}))
            version += 1

    writers = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in writers:
        t.start()
    time.sleep(0.5)
    beside = [ms(small_write) for _ in range(args.rounds)]
    stop.set()
    for t in writers:
        t.join()
    a, b = statistics.median(alone), statistics.median(beside)
    print(f"write_small_alone {a:.2f} ms")
    print(f"write_small_beside_4_writers_of_200k {b:.2f} ms ({b / a:.1f}x)")


if __name__ == "__main__":
    main()
