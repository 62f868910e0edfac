#!/usr/bin/env python3
"""Two loads on the real server, driven over loopback by settings_library_load_bench.sh.

  settings:  200 clients read GET /api/v1/settings/model-connections for --seconds while
             health is timed; reports p50/p99 of both (the shell driver uses wrk for this
             figure, whose client costs less than these threads).
  library:   the library is seeded to --assets assets (one real import cloned in the
             workspace database while the server is stopped), then 32 clients list the
             library (first pages and cursor pages) while 4 clients import small files;
             reports imports per second, import p50/p99 and list p50/p99.
"""
import argparse
import http.client
import json
import os
import sqlite3
import threading
import time
import uuid


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def request(port, method, path, body=None, headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        start = time.perf_counter()
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, data, (time.perf_counter() - start) * 1000
    finally:
        conn.close()


def run_clients(count, seconds, fn):
    """fn() -> (ok, millis); runs count threads for seconds, returns (latencies, errors)."""
    stop = time.monotonic() + seconds
    lock = threading.Lock()
    latencies, errors = [], [0]

    def loop():
        mine, bad = [], 0
        while time.monotonic() < stop:
            try:
                ok, ms = fn()
            except Exception:  # a timeout or a reset counts as an error
                ok, ms = False, 0
            if ok:
                mine.append(ms)
            else:
                bad += 1
        with lock:
            latencies.extend(mine)
            errors[0] += bad

    threads = [threading.Thread(target=loop) for _ in range(count)]
    for t in threads:
        t.start()
    return threads, latencies, errors


def join(threads):
    for t in threads:
        t.join()


def settings_load(args):
    path = "/api/v1/settings/model-connections"
    status, body, alone = request(args.port, "GET", path)
    assert status == 200, (status, body[:200])
    singles = [request(args.port, "GET", path)[2] for _ in range(50)]

    def read():
        status, _, ms = request(args.port, "GET", path)
        return status == 200, ms

    def health():
        status, _, ms = request(args.port, "GET", "/api/v1/health")
        time.sleep(0.02)
        return status == 200, ms

    threads, lat, err = run_clients(args.clients, args.seconds, read)
    hthreads, hlat, herr = run_clients(1, args.seconds, health)
    join(threads)
    join(hthreads)
    print(json.dumps({
        "bench": "model_connections_under_load",
        "clients": args.clients,
        "seconds": args.seconds,
        "alone_p50_ms": round(pct(singles, 50), 2),
        "requests": len(lat),
        "errors": err[0],
        "rps": round(len(lat) / args.seconds, 1),
        "p50_ms": round(pct(lat, 50), 2),
        "p99_ms": round(pct(lat, 99), 2),
        "health_p99_ms": round(pct(hlat, 99), 2),
        "health_errors": herr[0],
    }))


def multipart(name, data, fields):
    boundary = "bench" + uuid.uuid4().hex
    parts = []
    for k, v in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                     .encode())
    parts.append((f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                  f'filename="{name}"\r\nContent-Type: text/plain\r\n\r\n').encode() + data +
                 b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def import_one(port, i):
    body, headers = multipart(f"bench-{i}.txt", f"bench import {i} {uuid.uuid4()}".encode(),
                              {"operationId": "op-" + uuid.uuid4().hex})
    return request(port, "POST", "/api/v1/asset-catalog/imports", body, headers)


def library_database(workspace):
    for root, _, files in os.walk(workspace):
        for f in files:
            if not f.endswith((".db", ".sqlite", ".sqlite3")):
                continue
            p = os.path.join(root, f)
            try:
                db = sqlite3.connect(p)
                n = db.execute("SELECT COUNT(*) FROM library_assets").fetchone()[0]
                db.close()
                if n > 0:
                    return p
            except sqlite3.Error:
                pass
    raise SystemExit("no workspace database with library assets under " + workspace)


def library_seed(args):
    """With the server stopped: clones the one imported asset to --assets rows."""
    db = sqlite3.connect(library_database(args.workspace))
    cols = [r[1] for r in db.execute("PRAGMA table_info(library_assets)")]
    row = dict(zip(cols, db.execute("SELECT * FROM library_assets LIMIT 1").fetchone()))
    imp_cols = [r[1] for r in db.execute("PRAGMA table_info(library_imports)")]
    imp = dict(zip(imp_cols, db.execute("SELECT * FROM library_imports WHERE asset_id = ?",
                                        (row["id"],)).fetchone()))
    base_id, base_sort = row["id"], row["created_at_sort"]
    rows, imps = [], []
    for i in range(args.assets - 1):
        new_id = f"seed{i:07d}"
        r = dict(row)
        r["id"] = new_id
        r["payload"] = row["payload"].replace(base_id, new_id)
        r["filename"] = f"seed-{i}.txt"
        r["created_at_sort"] = base_sort[:-12] + f"{i:09d}" + base_sort[-3:]
        r["content_hash"] = f"{i:064x}"
        rows.append(tuple(r[c] for c in cols))
        m = dict(imp)
        m["operation_id"] = "seed-op-" + new_id
        m["asset_id"] = new_id
        imps.append(tuple(m[c] for c in imp_cols))
    db.executemany(f"INSERT INTO library_assets ({', '.join(cols)}) VALUES "
                   f"({', '.join('?' * len(cols))})", rows)
    db.executemany(f"INSERT INTO library_imports ({', '.join(imp_cols)}) VALUES "
                   f"({', '.join('?' * len(imp_cols))})", imps)
    db.commit()
    print(json.dumps({"seeded": db.execute("SELECT COUNT(*) FROM library_assets").fetchone()[0]}))


def library_load(args):
    # One lister walks the first page and then a few cursor pages, as a client scrolling.
    def lister():
        status, body, ms = request(args.port, "GET", "/api/v1/asset-catalog/assets?limit=100")
        total = ms
        cursor = json.loads(body).get("data", {}).get("nextCursor") if status == 200 else None
        for _ in range(2):
            if not cursor or status != 200:
                break
            status, body, ms = request(args.port, "GET",
                                       "/api/v1/asset-catalog/assets?limit=100&cursor=" + cursor)
            total += ms
            cursor = json.loads(body).get("data", {}).get("nextCursor") if status == 200 else None
        # A cursor made stale by an import is the documented 409.
        return status in (200, 409), total

    counter = [0]
    lock = threading.Lock()

    def importer():
        with lock:
            counter[0] += 1
            i = counter[0]
        status, _, ms = import_one(args.port, i)
        return status == 200, ms

    # Imports alone first, then the same importers under the listers.
    ithreads, base, ierr = run_clients(args.importers, args.seconds, importer)
    join(ithreads)
    lthreads, llat, lerr = run_clients(args.listers, args.seconds, lister)
    ithreads, ilat, ierr2 = run_clients(args.importers, args.seconds, importer)
    join(lthreads)
    join(ithreads)
    print(json.dumps({
        "bench": "library_imports_under_listing",
        "assets": args.assets,
        "listers": args.listers,
        "importers": args.importers,
        "seconds": args.seconds,
        "imports_per_s_alone": round(len(base) / args.seconds, 1),
        "import_p50_ms_alone": round(pct(base, 50), 2),
        "imports_per_s_listed": round(len(ilat) / args.seconds, 1),
        "import_p50_ms_listed": round(pct(ilat, 50), 2),
        "import_p99_ms_listed": round(pct(ilat, 99), 2),
        "import_errors": ierr[0] + ierr2[0],
        "list_walks": len(llat),
        "list_walk_p50_ms": round(pct(llat, 50), 2),
        "list_walk_p99_ms": round(pct(llat, 99), 2),
        "list_errors": lerr[0],
    }))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["settings", "import-one", "library-seed", "library"])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--workspace", default="")
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--listers", type=int, default=32)
    ap.add_argument("--importers", type=int, default=4)
    ap.add_argument("--assets", type=int, default=34000)
    ap.add_argument("--seconds", type=float, default=15)
    args = ap.parse_args()
    if args.mode == "settings":
        settings_load(args)
    elif args.mode == "import-one":
        status, body, _ = import_one(args.port, 0)
        assert status == 200, (status, body[:300])
    elif args.mode == "library-seed":
        library_seed(args)
    else:
        library_load(args)


if __name__ == "__main__":
    main()
