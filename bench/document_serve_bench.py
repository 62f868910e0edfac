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
                  with no bare write between them, each with the time to its answer's first
                  byte; create_answer_transfer: what a server that only sends answers of
                  the two sizes takes for them)
  read_<n>        GET of one document        | SELECT of its row
                  (and read_<n>_over_health: the same GET over a health request's)
  list_1000       GET of the listing         | SELECT of every row, the stored texts joined
                                               into one array

First the goal rows, each figure a median with its p10–p90, a ratio the median of the
alternated pairs' ratios (the shell pins the server, nginx and this script to the same CPUs):

  goal_write_200k_<b>_blocks_in_40[_save]
                  PATCH of a 200 KB text of <b> blocks (1,156 and 398) in a project of 40
                  documents | UPDATE of the very snapshot the server stored; texts without
                  section markers, and (_save) the text as answered with one paragraph changed
  goal_read_200k  GET of that document | nginx sending the answer's very bytes (with
                  --nginx-port); beside it read_200k, the same GET beside the SELECT of its
                  row alone, and goal_read_200k_over_row, the same goal against that floor
  create_<n>, delete_<n> at 10, 1,000 and 5,000 documents: the time to the first byte of
                  the answer (the project's whole state), over the same at 10 documents,
                  beside a server that only sends an answer of that size, sampled in the same
                  rounds; the time from that first byte to the last (_answer_sending), beside
                  that server's; and (_rows_alone, SQLite only) the rows the call writes,
                  written bare on the server's own tables, over the same at 10: the
                  database's part of the growth

<n> is the number of documents the project already holds (10 and 1,000), so the flatness
of each route shows beside its bare cost. Then 200 clients mixing document and asset
routes (p99 of each), the read time of a small document of one project alone and
while 4 clients read a 3.9 MB document of another project, and the time of a small write
alone and while 4 clients write 200 KB documents of another project.

  document_serve_bench.py --port P --scratch DIR [--rounds N] [--bare-postgres DSN]
      [--nginx-port P --nginx-root DIR] [--workspace DIR] [--goals-only]
Prints one "name value unit" line per figure.
"""
import argparse
import http.client
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

from bench_cpus import cpu_list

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


class BufferClient:
    """A keep-alive client that reads each answer into one buffer it keeps, and notes when
    the answer's first byte came and how long the rest took: the rows that time a large
    answer's sending must not time the client's own allocation of it, which varied by more
    than the cost they look for."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray(32 << 20)
        self.view = memoryview(self.buf)

    def _fill(self, have, need):
        while have < need:
            if need > len(self.buf):
                raise SystemExit("answer larger than the bench's buffer")
            n = self.sock.recv_into(self.view[have:])
            if n == 0:
                raise SystemExit("connection closed mid-answer")
            have += n
        return have

    def call(self, method, path, body=None):
        """The answer's body length; the status must be 200."""
        data = b"" if body is None else body.encode()
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Content-Length: {len(data)}\r\n")
        if body is not None:
            head += "Content-Type: application/json\r\n"
        start = time.perf_counter()
        self.sock.sendall(head.encode() + b"\r\n" + data)
        # The first byte alone, so that its time is not that of as much of the answer as
        # had come by then.
        have = self.sock.recv_into(self.view, 1)
        if have == 0:
            raise SystemExit("connection closed before the answer")
        first = time.perf_counter()
        self.first_byte_ms = (first - start) * 1e3
        while True:
            end = self.buf.find(b"\r\n\r\n", 0, have)
            if end >= 0:
                break
            have = self._fill(have, have + 1)
        lines = bytes(self.buf[:end]).split(b"\r\n")
        if lines[0].split()[1] != b"200":
            raise SystemExit(f"{method} {path}: {lines[0]!r}")
        fields = {k.strip().lower(): v.strip() for k, _, v in
                  (line.partition(b":") for line in lines[1:])}
        at = end + 4
        if b"content-length" in fields:
            length = int(fields[b"content-length"])
            have = self._fill(have, at + length)
            body_bytes = length
            rest = at + length
        else:  # chunked
            body_bytes = 0
            while True:
                while (line_end := self.buf.find(b"\r\n", at, have)) < 0:
                    have = self._fill(have, have + 1)
                size = int(bytes(self.buf[at:line_end]).split(b";")[0], 16)
                at = line_end + 2
                have = self._fill(have, at + size + 2)
                at += size + 2
                body_bytes += size
                if size == 0:
                    break
            rest = at
        if rest != have:
            raise SystemExit("bytes after the answer")
        # From the first byte to the last, both read by this call: never below zero.
        self.sending_ms = (time.perf_counter() - first) * 1e3
        return body_bytes


def text(n, size):
    """Markdown of about size bytes with level-two sections, numbered by n."""
    parts = [f"# 文档 {n}\n\n"]
    i = 0
    while sum(len(p.encode()) for p in parts) < size:
        parts.append(f"## 场景 {n}-{i}\n\n" + ("夜市的灯一盏盏亮起，人群慢慢涌来。" * 20) + "\n\n")
        i += 1
    return "".join(parts)


def text_blocks(n, size, blocks):
    """Markdown of about size bytes in the given number of blocks: a title, then level-two
    sections of a heading and one paragraph each (and one more paragraph for an even count)."""
    sections = (blocks - 1) // 2
    head = f"# 文档 {n}\n\n"
    heads = [f"## 场景 {n}-{i}\n\n" for i in range(sections)]
    paragraphs = sections + (1 - blocks % 2)
    room = size - len(head.encode()) - sum(len(h.encode()) for h in heads) - 2 * paragraphs
    chars = max(1, room // paragraphs // 3)  # the phrase's characters are three bytes each
    body = ("夜市的灯一盏盏亮起，人群慢慢涌来。" * (chars // 17 + 1))[:chars] + "\n\n"
    return head + "".join(h + body for h in heads) + (body if blocks % 2 == 0 else "")


def project(client, name):
    data = client.json("POST", "/api/v1/projects", {"name": name, "description": "bench"})
    return data["data"]["id"] if "id" in data.get("data", {}) else data["data"]["project"]["id"]


def docs_path(pid, doc_id=None):
    base = f"/api/v1/projects/{pid}/workspace/documents"
    return base if doc_id is None else f"{base}/{doc_id}"


def create(client, pid, n, size):
    """The document of a create; the answer is only read, not decoded, as a client that
    knows the id and version it asked for would."""
    doc = {"id": f"doc-{n}", "version": 1}
    client.call("POST", docs_path(pid), json.dumps(
        {"id": doc["id"], "title": f"文档 {n}", "content": text(n, size), "category": CATEGORY}))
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


# The calls of each kind taken in a row by the create and delete rows (see timed_calls).
CALL_BLOCK = 8


class TransferFloor:
    """A server that only sends answers of two sizes: what the larger answer alone costs
    over loopback, sampled in the same rounds as the served calls it stands beside."""

    def __init__(self, small, large, body, cpus=None, client=BufferClient):
        self.small, self.large, self.body = small, large, body
        self.server = subprocess.Popen(
            [sys.executable, "-c", FLOOR_SERVER, str(small), str(large)], stdout=subprocess.PIPE,
            text=True, preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.client = client(int(self.server.stdout.readline()))

    def times(self):
        """One POST for each size, the small one first."""
        return (ms(lambda: self.client.call("POST", f"/{self.small}", self.body)),
                ms(lambda: self.client.call("POST", f"/{self.large}", self.body)))

    def sample(self):
        """When the larger answer's first byte came and how long its bytes took after it
        (the client must be a BufferClient)."""
        self.client.call("POST", f"/{self.large}", self.body)
        return self.client.first_byte_ms, self.client.sending_ms

    def close(self):
        self.server.kill()
        self.server.wait()


def transfer_floor(rounds, small, large, body):
    """The medians of the same client's POSTs to a server that only sends answers of the two
    sizes: what the larger answer alone costs over loopback."""
    floor = TransferFloor(small, large, body, client=Client)
    try:
        smalls, larges = zip(*(floor.times() for _ in range(rounds)))
        return statistics.median(smalls), statistics.median(larges)
    finally:
        floor.close()


class Bare:
    """The row work of the document store on a plain SQLite file."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS docs (project TEXT, id TEXT, version INT,"
                        " snapshot TEXT, PRIMARY KEY (project, id))")
        self.next = 0

    def snapshot(self, n, size, content=None):
        return json.dumps({"id": f"d{n}", "title": f"文档 {n}", "version": 1,
                           "content": text(n, size) if content is None else content,
                           "category": CATEGORY}, ensure_ascii=False)

    def delete(self, project, doc_id):
        self.db.execute("BEGIN")
        self.db.execute("DELETE FROM docs WHERE project = ? AND id = ?", (project, doc_id))
        self.db.execute("COMMIT")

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
        """The row alone: what any read of the document has to fetch."""
        return self.db.execute("SELECT snapshot, version FROM docs WHERE project = ? AND id = ?",
                               (project, doc_id)).fetchone()

    def settle(self):
        """Nothing: the statements here plan alike with or without statistics."""

    def listing(self, project):
        """The rows, their stored texts joined into one array: the least a listing does."""
        rows = self.db.execute("SELECT snapshot FROM docs WHERE project = ? ORDER BY id",
                               (project,)).fetchall()
        return "[" + ",".join(r[0] for r in rows) + "]"


def server_database(workspace):
    """The path of the server's SQLite file below workspace that holds its documents, or
    None."""
    if not workspace:
        return None
    for root, _, files in os.walk(workspace):
        for name in files:
            if not name.endswith(".db"):
                continue
            path = os.path.join(root, name)
            db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
            try:
                found = db.execute("SELECT 1 FROM sqlite_master WHERE name = 'document_contents'"
                                   ).fetchone()
            except sqlite3.Error:
                found = None
            finally:
                db.close()
            if found:
                return path
    return None


class BareRows:
    """The rows a create and a delete of the server write, written bare: the server's own
    document tables as its database declares them (keys, indexes, foreign keys), with its
    connections' settings, each create copying the rows the server stored for one document
    of the project under a new document id, section ids and hashes. What these cost at 5,000
    documents over 10 is the database's own part of a create's or a delete's growth."""

    TABLES = ("projects", "documents", "document_contents", "document_sections")
    ID = "bare-document-id"

    def __init__(self, path, server_db, project_id, doc_id):
        src = sqlite3.connect(f"file:{server_db}?mode=ro", uri=True)
        src.row_factory = sqlite3.Row
        marks = ",".join("?" * len(self.TABLES))
        schema = src.execute(
            f"SELECT type, sql FROM sqlite_master WHERE tbl_name IN ({marks}) AND sql IS NOT NULL"
            " ORDER BY type = 'index'", self.TABLES).fetchall()

        def rows(sql, *args):
            return [dict(r) for r in src.execute(sql, args).fetchall()]

        project = rows("SELECT * FROM projects WHERE id = ?", project_id)
        self.document = rows("SELECT * FROM documents WHERE project_id = ? AND id = ?",
                             project_id, doc_id)[0]
        self.content = rows("SELECT * FROM document_contents WHERE project_id = ? AND"
                            " document_id = ?", project_id, doc_id)[0]
        self.sections = rows("SELECT * FROM document_sections WHERE project_id = ? AND"
                             " document_id = ? AND status = 'active'", project_id, doc_id)
        src.close()
        # The stored snapshot names its document, as the table's check requires.
        snapshot = json.loads(self.content["snapshot_json"])
        snapshot["document"]["id"] = self.ID
        self.snapshot = json.dumps(snapshot, ensure_ascii=False, separators=(",", ":"))
        self.project_id = project_id
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute("PRAGMA cache_size=-8192")
        self.db.execute("PRAGMA foreign_keys=ON")
        for _, sql in schema:
            self.db.execute(sql)
        self._insert("projects", project[0])
        self.next = 0

    def _insert(self, table, row):
        cols = ",".join(f'"{c}"' for c in row)
        self.db.execute(f'INSERT INTO "{table}" ({cols}) VALUES ({",".join("?" * len(row))})',
                        tuple(row.values()))

    def new_sections(self, doc_id):
        """The template's section rows for doc_id, each under a new id and hash, as rows
        for _insert_sections (made before a timed call, so that it times the database)."""
        cols = list(self.sections[0]) if self.sections else []
        return cols, [tuple({**section, "document_id": doc_id,
                             "section_id": f"section_{os.urandom(8).hex()}",
                             "content_hash": os.urandom(16).hex()}[c] for c in cols)
                      for section in self.sections]

    def _insert_sections(self, made):
        cols, rows = made
        if not rows:
            return
        names = ",".join(f'"{c}"' for c in cols)
        self.db.executemany(f'INSERT INTO document_sections ({names}) VALUES'
                            f' ({",".join("?" * len(cols))})', rows)

    def create(self):
        self.next += 1
        doc_id = f"bare-{self.next}"
        self.db.execute("BEGIN IMMEDIATE")
        self._insert("documents", {**self.document, "id": doc_id})
        self._insert("document_contents", {**self.content, "document_id": doc_id,
                                           "snapshot_json": self.snapshot.replace(self.ID, doc_id)})
        self._insert_sections(self.new_sections(doc_id))
        self.db.execute("COMMIT")
        return doc_id

    def write_all_new(self, doc_id, sections=None):
        """A write of doc_id whose every section is new: its snapshot stored again, and
        with sections (from new_sections), each present section row marked missing and one
        row for each new section."""
        self.db.execute("BEGIN IMMEDIATE")
        self.db.execute("UPDATE document_contents SET snapshot_json = ? WHERE project_id = ?"
                        " AND document_id = ?",
                        (self.snapshot.replace(self.ID, doc_id), self.project_id, doc_id))
        if sections is not None:
            self.db.execute("UPDATE document_sections SET status = 'missing' WHERE"
                            " project_id = ? AND document_id = ? AND status = 'active'",
                            (self.project_id, doc_id))
            self._insert_sections(sections)
        self.db.execute("COMMIT")

    def delete(self, doc_id):
        self.db.execute("BEGIN IMMEDIATE")
        self.db.execute("DELETE FROM document_contents WHERE project_id = ? AND document_id = ?",
                        (self.project_id, doc_id))
        self.db.execute("DELETE FROM documents WHERE project_id = ? AND id = ?",
                        (self.project_id, doc_id))
        self.db.execute("COMMIT")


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

    def snapshot(self, n, size, content=None):
        """The stored form around the version, which each write fills in."""
        head = '{"format": "quorvel-document", "schemaVersion": 3, "document": {"id": '
        body = json.dumps({"title": f"文档 {n}",
                           "content": text(n, size) if content is None else content,
                           "category": CATEGORY}, ensure_ascii=False)[1:-1]
        return head, body

    def delete(self, project, doc_id):
        self.cur.execute("BEGIN")
        self.cur.execute("DELETE FROM pluvo_bench_bare.docs WHERE project_id = %s"
                         " AND document_id = %s", (project, doc_id))
        self.cur.execute("COMMIT")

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
        """The row alone: what any read of the document has to fetch."""
        self.cur.execute("SELECT snapshot_json, version FROM pluvo_bench_bare.docs"
                         " WHERE project_id = %s AND document_id = %s", (project, doc_id))
        return self.cur.fetchone()

    def settle(self):
        """The planner statistics of every table, the server's included, as autovacuum keeps
        them in a database that has lived a minute: a run of seconds never gets them, and a
        table without them is planned as if it were small."""
        self.cur.execute("ANALYZE")

    def listing(self, project):
        """The rows, their stored texts joined into one array: the least a listing does."""
        self.cur.execute("SELECT snapshot_json FROM pluvo_bench_bare.docs WHERE project_id = %s"
                         " ORDER BY document_id", (project,))
        return "[" + ",".join(r[0] for r in self.cur.fetchall()) + "]"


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


def pairs(rounds, served, bare):
    """The times of served and bare calls, alternated one by one."""
    a, b = [], []
    for _ in range(rounds):
        a.append(ms(served))
        b.append(ms(bare))
    return a, b


def tenth(xs, k):
    """The k-th tenth of xs (0 the least, 10 the greatest)."""
    xs = sorted(xs)
    return xs[min(len(xs) - 1, round(k * (len(xs) - 1) / 10))]


def figure(xs, unit="ms", digits=2):
    return (f"{statistics.median(xs):.{digits}f} {unit}"
            f" ({tenth(xs, 1):.{digits}f}–{tenth(xs, 9):.{digits}f})")


def goal_line(name, a, b, goal, baseline="bare"):
    """One goal row: the served and bare medians with their p10–p90, and the ratio of each
    alternated pair, whose median the goal bounds."""
    ratios = [x / y for x, y in zip(a, b)]
    line = f"{name} {figure(a)} | {baseline} {figure(b, digits=3)} | {figure(ratios, 'x', 1)}"
    # A row without a bound states no goal.
    if goal != float("inf"):
        line += f" | goal <= {goal}x {'met' if statistics.median(ratios) <= goal else 'MISSED'}"
    print(line)


def stored_snapshot(workspace, project_id, doc_id):
    """The snapshot the server stored for the document, read from its SQLite file below
    workspace; None when there is none to read (rows in PostgreSQL, no workspace given)."""
    path = server_database(workspace)
    if path is None:
        return None
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        row = db.execute("SELECT snapshot_json FROM document_contents WHERE project_id = ?"
                         " AND document_id = ?", (project_id, doc_id)).fetchone()
    finally:
        db.close()
    return row[0] if row else None


def goals(args, c, bare):
    """The four goal rows, each against its baseline in this run. Figures are medians with
    p10–p90 in brackets; a ratio is the median of the alternated pairs' ratios."""
    rounds = args.rounds
    # The 200 KB write in a project of 40 documents, with a text of many short blocks and
    # one of fewer long ones; each write alternates between two texts of the same shape.
    forty = project(c, "四十")
    for i in range(38):
        create(c, forty, i, 2048)
    shapes = {}
    for k, blocks in enumerate((1156, 398)):
        n = 100 + k
        doc_id = f"doc-{n}"
        c.call("POST", docs_path(forty), json.dumps(
            {"id": doc_id, "title": f"文档 {n}", "content": text_blocks(n, 200 * 1024, blocks),
             "category": CATEGORY}))
        texts = [text_blocks(7 + 2 * k, 200 * 1024, blocks),
                 text_blocks(8 + 2 * k, 200 * 1024, blocks)]
        shapes[blocks] = {"id": doc_id, "version": 1, "flip": 0, "texts": texts,
                          "bare_id": bare.insert("forty", bare.snapshot(n, 0, texts[0])),
                          "snapshots": [bare.snapshot(n, 0, t) for t in texts]}
    for i in range(38):
        bare.insert("forty", bare.snapshot(i, 2048))
    bare.settle()
    for blocks, shape in shapes.items():
        def write(shape=shape):
            shape["flip"] ^= 1
            answer = c.json("PATCH", docs_path(forty, shape["id"]), {
                "content": shape["texts"][shape["flip"]], "expectedVersion": shape["version"]})
            shape["version"] += 1
            return answer["data"]["document"]["content"]

        def bare_write(shape=shape):
            bare.update("forty", shape["bare_id"], shape["snapshots"][shape["flip"]])

        def store(shape=shape):
            # The first writes of a kind read the stored row, as after a restart. The bare
            # UPDATE then writes the very bytes the server stored for each text, identities
            # and all, where the server's database can be read.
            for _ in (0, 1):
                marked = write()
                stored = stored_snapshot(args.workspace, forty, shape["id"])
                if stored is not None and isinstance(bare, Bare):
                    shape["snapshots"][shape["flip"]] = stored
            return marked

        # Texts without section markers: every write marks each heading with a new id, so
        # each section of the last version goes missing and a new one is stored.
        store()
        served, bare_times = pairs(rounds, write, bare_write)
        goal_line(f"goal_write_200k_{blocks}_blocks_in_40", served, bare_times, 10)
        server_db = None if args.bare_postgres else server_database(args.workspace)
        if server_db:
            # The database's part: the write's own rows, written bare on the server's tables
            # (its checks on the stored snapshot included), over the bare UPDATE.
            rows = BareRows(os.path.join(args.scratch, f"bare_write_{blocks}.db"), server_db,
                            forty, shape["id"])
            own = rows.create()
            made = [rows.new_sections(own) for _ in range(rounds)]
            alone = [ms(lambda: rows.write_all_new(own, made.pop())) for _ in range(rounds)]
            snapshot = [ms(lambda: rows.write_all_new(own)) for _ in range(rounds)]
            bare_median = statistics.median(bare_times)
            print(f"write_200k_{blocks}_blocks_in_40_rows_alone {figure(alone)}"
                  f" ({len(rows.sections)} sections), the snapshot's alone {figure(snapshot)}"
                  f" | {statistics.median(alone) / bare_median:.1f} x and"
                  f" {statistics.median(snapshot) / bare_median:.1f} x the bare UPDATE")
        # An editor's save: the text as the last answer gave it, markers and all, with one
        # paragraph in the middle changed, so one section changes.
        marked = store()
        middle = marked.index("\n\n", len(marked) // 2) + 2
        while marked[middle] in "#<":  # a paragraph's first character, not a heading's
            middle = marked.index("\n\n", middle) + 2
        shape["texts"] = [marked, marked[:middle] + "改" + marked[middle:]]
        store()
        goal_line(f"goal_write_200k_{blocks}_blocks_in_40_save", *pairs(rounds, write, bare_write),
                  10)

    # The read of one 200 KB document beside what any read of it has to do: the row's
    # SELECT, and sending the answer's bytes, which nginx does from a file as fast as a
    # server can; the latter is the goal's floor.
    wide = shapes[1156]
    answer = c.call("GET", docs_path(forty, wide["id"]))
    served, row = pairs(rounds, lambda: c.call("GET", docs_path(forty, wide["id"])),
                        lambda: bare.read("forty", wide["bare_id"]))
    print(f"read_200k {figure(served)} | row {figure(row, digits=3)} ({len(answer)} B)")
    # The goal stands against both floors, each stated: the row's SELECT alone, and nginx
    # sending the answer's bytes; meeting one says nothing of the other.
    goal_line("goal_read_200k_over_row", served, row, 3, "row")
    if args.nginx_port:
        with open(os.path.join(args.nginx_root, "answer.json"), "wb") as f:
            f.write(answer)
        nginx = Client(args.nginx_port)
        read_nginx = pairs(rounds, lambda: c.call("GET", docs_path(forty, wide["id"])),
                           lambda: nginx.call("GET", "/answer.json"))
        goal_line("goal_read_200k", *read_nginx, 3, "nginx")
    else:
        print("goal_read_200k not measured: its floor is nginx sending the answer (--nginx-port)")

    # Creates at 10, 1,000 and 5,000 documents, and deletes at 10 and 5,000: the time to each
    # answer's first byte, which the project's size must not move, is compared with the same
    # at 10 documents; a server that only sends answers of the same sizes stands beside it.
    grown = project(c, "五千")
    held = []
    n = 0
    bare_ids = []
    small_snapshot = bare.snapshot(0, 2048)
    first_bytes = {}  # when each call's answer began
    rows_alone = {}  # the call's own rows written bare (BareRows)
    create_body = json.dumps({"id": "floor", "title": "文档", "content": text(0, 2048),
                              "category": CATEGORY})

    timed = BufferClient(args.port)
    # What these rows look for is a fraction of a millisecond beside a transfer whose time
    # swings by one from round to round: three times the rounds, for a median that holds.
    flat_rounds = 3 * rounds
    # The served call and the floor are both sent from the server's CPUs to a client on
    # others, as the load clients of the other rows are: on shared CPUs, where the two ends
    # of a transfer ran varied its time by more than the cost these rows look for.
    server_cpus = os.sched_getaffinity(0)
    if args.client_cpus:
        os.sched_setaffinity(0, cpu_list(args.client_cpus))

    def timed_calls(kind, target, served_call, bare_call, rows_call=None):
        """Blocks of the served call, its bare row work and a call to a server that only
        sends an answer of its size, in turn, so that what drifts on the machine falls on all
        three alike. Gives the served and bare times.

        In blocks, not one of each in turn: a floor transfer between every two served calls
        pushed the server's answer out of the CPU caches (and the server's the floor's), so
        each side paid for the other's bytes; a server answering one project's writes in a
        row, as the floor sends its answers in a row, does not.

        Each figure is read off one call, never one call less another: when the answer's
        first byte came (what the server did before any of its answer went out: the goal's),
        and how long the bytes after it took, each beside the same of the bare sender."""
        sizes = []
        served_call(sizes)  # untimed: the answer's size for the floor
        bare_call()
        floor = TransferFloor(64, sizes[0], create_body, server_cpus)
        served, firsts, sendings, bare_times, floors, rows_times = [], [], [], [], [], []
        try:
            for begin in range(0, flat_rounds, CALL_BLOCK):
                block = range(min(CALL_BLOCK, flat_rounds - begin))
                for _ in block:
                    served.append(ms(lambda: served_call(sizes)))
                    firsts.append(timed.first_byte_ms)
                    sendings.append(timed.sending_ms)
                bare_times.extend(ms(bare_call) for _ in block)
                if rows_call:
                    rows_times.extend(ms(rows_call) for _ in block)
                floors.extend(floor.sample() for _ in block)
        finally:
            floor.close()
        first_bytes[(kind, target)] = firsts
        print(f"{kind}_{target}_first_byte {figure(firsts)} (bare sender"
              f" {figure([f for f, _ in floors])})")
        print(f"{kind}_{target}_answer_sending {figure(sendings)} (answer"
              f" {int(statistics.median(sizes))} B; bare sender {figure([s for _, s in floors])})")
        if rows_times:
            rows_alone[(kind, target)] = rows_times
            print(f"{kind}_{target}_rows_alone {figure(rows_times, digits=3)}")
        return served, bare_times

    def deletes(target):
        victims = [held.pop(0) for _ in range(flat_rounds + 1)]
        bare_victims = [bare_ids.pop(0) for _ in range(flat_rounds + 1)]
        rows_victims = [rows_ids.pop(0) for _ in range(flat_rounds)] if rows else []

        def one_delete(sizes):
            doc = victims.pop()
            sizes.append(timed.call("DELETE", docs_path(grown, doc["id"]) + "?expectedVersion=1"))

        served, bare_times = timed_calls("delete", target, one_delete,
                                         lambda: bare.delete("grown", bare_victims.pop()),
                                         rows and (lambda: rows.delete(rows_victims.pop())))
        print(f"delete_{target} {figure(served)} | bare {figure(bare_times, digits=3)}")

    # The rows of the project's creates and deletes, bare, copied from its first document's.
    held.append(create(c, grown, n, 2048))
    bare_ids.append(bare.insert("grown", small_snapshot))
    n += 1
    rows = None
    rows_ids = []
    server_db = None if args.bare_postgres else server_database(args.workspace)
    if server_db:
        rows = BareRows(os.path.join(args.scratch, "bare_rows.db"), server_db, grown,
                        held[0]["id"])
        rows_ids.append(rows.create())
    for target in (10, 1000, 5000):
        # Timed creates take the project from target documents to target + flat_rounds + 1,
        # and the deletes after them back to target - 1.
        while len(held) < target:
            held.append(create(c, grown, n, 2048))
            bare_ids.append(bare.insert("grown", small_snapshot))
            if rows:
                rows_ids.append(rows.create())
            n += 1
        bare.settle()

        def one_create(sizes):
            nonlocal n
            sizes.append(timed.call("POST", docs_path(grown), json.dumps(
                {"id": f"doc-{n}", "title": f"文档 {n}", "content": text(n, 2048),
                 "category": CATEGORY})))
            held.append({"id": f"doc-{n}", "version": 1})
            n += 1

        served, bare_times = timed_calls(
            "create", target, one_create,
            lambda: bare_ids.append(bare.insert("grown", small_snapshot)),
            rows and (lambda: rows_ids.append(rows.create())))
        goal_line(f"create_{target}", served, bare_times, float("inf"))
        if target in (10, 5000):
            deletes(target)
    for kind, target in (("create", 1000), ("create", 5000), ("delete", 5000)):
        ratios = [x / statistics.median(first_bytes[(kind, 10)])
                  for x in first_bytes[(kind, target)]]
        met = "met" if statistics.median(ratios) <= 1.5 else "MISSED"
        print(f"goal_{kind}_{target}_first_byte_over_{kind}_10 {figure(ratios, 'x')}"
              f" | goal flat (<= 1.5x) {met}")
        if (kind, target) in rows_alone:
            # The database's own growth: the same rows written bare, over the same at 10.
            ratios = [x / statistics.median(rows_alone[(kind, 10)])
                      for x in rows_alone[(kind, target)]]
            print(f"{kind}_{target}_rows_alone_over_{kind}_10 {figure(ratios, 'x')}"
                  f" ({statistics.median(rows_alone[(kind, target)]):.3f} ms,"
                  f" {statistics.median(rows_alone[(kind, 10)]):.3f} ms at 10)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--mixed-clients", type=int, default=200)
    parser.add_argument("--bare-postgres", default="",
                        help="do the bare row work on this PostgreSQL database, not SQLite")
    parser.add_argument("--nginx-port", type=int, default=0,
                        help="an nginx serving --nginx-root, the floor of the read")
    parser.add_argument("--nginx-root", default="")
    parser.add_argument("--workspace", default="",
                        help="the server's workspace, whose database gives the stored bytes")
    parser.add_argument("--client-cpus", default="",
                        help="CPUs (as 0,1,2 or 4-7) the client of the create and delete rows"
                             " runs on, away from the server's and the transfer floor's")
    parser.add_argument("--goals-only", action="store_true",
                        help="only the goal rows of writes, reads, creates and deletes")
    args = parser.parse_args()
    c = Client(args.port)
    if args.bare_postgres:
        bare = BarePostgres(args.bare_postgres)
        print("bare: the same rows on PostgreSQL (ANALYZE before each timed group)")
    else:
        bare = Bare(os.path.join(args.scratch, "bare.db"))
    goals(args, c, bare)
    if args.goals_only:
        return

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
        # The read beside the round trip of the cheapest route.
        read, health = alternate(args.rounds, lambda: c.call("GET", docs_path(many, pick)),
                                 lambda: c.call("GET", "/api/v1/health"))
        print(f"read_{target}_over_health {read / health:.1f}x"
              f" (read {read:.3f} ms, health {health:.3f} ms)")
        report(f"list_{target}", *alternate(args.rounds, lambda: c.call("GET", docs_path(many)),
                                            lambda: bare.listing("many")))

    # The same creates, in a project of their own, with no other writer between them: on
    # PostgreSQL every bare write moves the server's count of transactions, so each served
    # create above lists its project's rows again, as it would beside any other writer of the
    # database.
    lone = project(c, "单独")
    lone_client = BufferClient(args.port)
    lone_count = 0
    alone = {}
    alone_first = {}
    answer_sizes = {}
    for target in (10, 1000):
        while lone_count < target - args.rounds:
            create(c, lone, lone_count, 2048)
            lone_count += 1
        bare.settle()
        firsts = alone_first.setdefault(target, [])

        def lone_create():
            nonlocal lone_count
            answer_sizes.setdefault(target, []).append(lone_client.call(
                "POST", docs_path(lone), json.dumps(
                    {"id": f"doc-{lone_count}", "title": f"文档 {lone_count}",
                     "content": text(lone_count, 2048), "category": CATEGORY})))
            firsts.append(lone_client.first_byte_ms)
            lone_count += 1

        alone[target] = statistics.median(ms(lone_create) for _ in range(args.rounds))
        print(f"create_{target}_alone {alone[target]:.2f} ms"
              f" (first byte {statistics.median(firsts):.2f} ms)")
    print(f"create_1000_alone_over_create_10_alone {alone[1000] / alone[10]:.2f}x")
    # The same before any of the answer went out, which holds the project's whole state and
    # so grows with it.
    print(f"create_1000_alone_first_byte_over_create_10_alone"
          f" {statistics.median(alone_first[1000]) / statistics.median(alone_first[10]):.2f}x")
    # What the answers' transfer alone takes: a server that only sends answers of their sizes.
    small_answer = int(statistics.median(answer_sizes[10]))
    large_answer = int(statistics.median(answer_sizes[1000]))
    floor_small, floor_large = transfer_floor(
        args.rounds, small_answer, large_answer,
        json.dumps({"id": "floor", "title": "文档", "content": text(0, 2048),
                    "category": CATEGORY}))
    print(f"create_answer_transfer {large_answer} B {floor_large:.2f} ms, {small_answer} B"
          f" {floor_small:.2f} ms")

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
