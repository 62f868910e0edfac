#!/usr/bin/env python3
"""Resident memory of the real server over media and document work, driven by
memory_return_bench.sh.

Starts `serve` on an empty workspace and reads VmRSS of /proc/<pid>/status once it
answers. Then, pass after pass: library uploads through POST /asset-catalog/imports (JPEG,
PNG with alpha, GIF and WebP photos and H.264 clips made by ffmpeg, new files every pass),
their thumbnails and posters from several clients at once, and document creates and
updates in one project. VmHWM gives the peak; VmRSS is read again after the idle time.

Baselines of the same run: the server's own memory at start, and the largest peak of the
bare tools (vipsthumbnail and ffmpeg, one process per file) making the same previews. The
target is idle memory within 1.5 x start plus the configured budgets of the in-memory caches
that the passes fill, each printed:
  - SQLite's page cache of 8,192 KiB per connection, for the 4 idle connections each
    database file keeps, bounded by the file's size (a cache never holds more than its file);
  - the documents service's decoded-document cache, 64 MiB (DecodedDocuments'
    kDefaultBudgetBytes), filled by the document pass.
Counted as nothing: the thumbnail, poster and cover caches live on disk; libvips' own
operation cache is switched off; the video probe and file analysis caches are bounded by
entry counts (1,024 and 512) of small records, not by bytes. The ratio against the
SQLite page caches alone, the target of earlier runs, is printed as well.

  memory_return_bench.py --server BIN --scratch DIR [--passes 2] [--images 32]
      [--videos 12] [--documents 16] [--clients 8] [--idle 30] [--server-env K=V]
      [--cpus 0-3] [--client-cpus 4-7]
The server and the bare tools run pinned to --cpus (taskset), the clients to --client-cpus.
Prints one "name value unit" line per figure (the idle memory also by kind of mapping: main
heap, other threads' heaps, thread stacks, other anonymous mappings, files), then the ratios.
"""
import argparse
import glob
import http.client
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import uuid

from bench_cpus import cpu_list

FORMATS = [  # extension, MIME type, size, ffmpeg output options
    ("jpg", "image/jpeg", "4000x3000", ["-q:v", "3"]),
    ("png", "image/png", "2400x1800", []),
    ("gif", "image/gif", "1600x1200", []),
    ("webp", "image/webp", "3000x2000", ["-quality", "80"]),
]
DOCUMENT_BYTES = 48 * 1024
DOCUMENT_UPDATES = 4
SQLITE_PAGE_CACHE_KIB = 8192  # the server connections' cache_size of -8192
SQLITE_IDLE_CONNECTIONS = 4  # kSQLiteFileMaxIdleConns
DECODED_DOCUMENTS_BUDGET_KIB = 64 * 1024  # DecodedDocuments::kDefaultBudgetBytes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} for {pid}")


ARENA_ALIGN = 64 * 1024 * 1024  # glibc maps each thread heap at this alignment


def resident_by_kind(pid):
    """Resident KiB of the process by kind of mapping, to show what holds memory: the main
    heap, the heaps of other threads, thread stacks (a mapping right after a guard page),
    other anonymous mappings (large blocks, library pools) and file mappings."""
    kinds = {"main_heap": 0, "thread_heaps": 0, "thread_stacks": 0, "other_anonymous": 0,
             "files": 0}
    previous_guard_end = None
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                start, end = (int(x, 16) for x in head[0].split("-"))
                perms, path = head[1], head[5] if len(head) > 5 else ""
                if path == "[heap]":
                    current = "main_heap"
                elif path.startswith("/"):
                    current = "files"
                elif path.startswith("["):
                    current = "thread_stacks" if path == "[stack]" else "files"
                elif start % ARENA_ALIGN == 0 and end - start <= ARENA_ALIGN:
                    current = "thread_heaps"
                elif previous_guard_end == start:
                    current = "thread_stacks"
                else:
                    current = "other_anonymous"
                # A guard is a page or a few; a thread heap's unused tail, also ---p, is larger.
                guard = perms.startswith("---") and not path and end - start <= 64 * 1024
                previous_guard_end = end if guard else None
            elif head[0] == "Rss:" and current:
                kinds[current] += int(head[1])
    return kinds


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def unique(pass_no, i):
    """A filter that makes every file of the run differ: its own hue and grain."""
    seed = pass_no * 1000 + i
    return f"hue=h={seed * 7 % 360}:s=1.2,noise=alls=6:allf=u:all_seed={seed}"


def make_media(scratch, pass_no, images, videos):
    """New files for one pass, so every upload is a new asset; files already in scratch
    from an earlier run are used again."""
    out = []
    for i in range(images):
        ext, mime, size, opts = FORMATS[i % len(FORMATS)]
        path = os.path.join(scratch, f"p{pass_no}-{i}.{ext}")
        graph = f"testsrc2=size={size}:rate=1,{unique(pass_no, i)}"
        if ext == "png":
            # Half of the picture translucent, so the render composites on white.
            graph += ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,W/2),96,255)'"
        if not os.path.exists(path):
            ffmpeg(["-f", "lavfi", "-i", graph, "-frames:v", "1", *opts, path])
        out.append((path, mime))
    for i in range(videos):
        path = os.path.join(scratch, f"p{pass_no}-{i}.mp4")
        if not os.path.exists(path):
            ffmpeg(["-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=25,{unique(pass_no, i)}",
                    "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    path])
        out.append((path, "video/mp4"))
    return out


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def call(self, method, path, body=None, content_type="application/json"):
        headers = {"Content-Type": content_type} if body is not None else {}
        self.conn.request(method, path, body=body, headers=headers)
        res = self.conn.getresponse()
        data = res.read()
        if res.status != 200:
            raise SystemExit(f"{method} {path}: {res.status} {data[:300]!r}")
        return data

    def json(self, method, path, body=None):
        return json.loads(self.call(method, path, json.dumps(body) if body is not None else None))

    def upload(self, path, mime):
        boundary = uuid.uuid4().hex
        with open(path, "rb") as f:
            content = f.read()
        name = os.path.basename(path)
        body = b"".join([
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"operationId\"\r\n\r\n"
            f"{uuid.uuid4().hex}\r\n".encode(),
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: {mime}\r\n\r\n".encode(),
            content,
            f"\r\n--{boundary}--\r\n".encode(),
        ])
        data = self.call("POST", "/api/v1/asset-catalog/imports", body,
                         f"multipart/form-data; boundary={boundary}")
        return json.loads(data)["data"]["id"]


def run_clients(port, clients, jobs):
    """Shares the jobs (functions of a client) out over clients threads."""
    lock = threading.Lock()
    pending = list(jobs)
    failure = []

    def worker():
        client = Client(port)
        while True:
            with lock:
                if not pending or failure:
                    return
                job = pending.pop()
            try:
                job(client)
            except BaseException as e:  # noqa: BLE001 - raised after the join
                failure.append(e)
                return

    threads = [threading.Thread(target=worker) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failure:
        raise failure[0]


def media_pass(port, clients, files):
    ids = []
    lock = threading.Lock()

    def upload(path, mime):
        def job(client):
            asset = client.upload(path, mime)
            with lock:
                ids.append((asset, mime))
        return job

    run_clients(port, clients, [upload(p, m) for p, m in files])
    previews = []
    for asset, mime in ids:
        route = "poster" if mime.startswith("video/") else "thumbnail"
        previews.append(lambda c, a=asset, r=route: c.call("GET", f"/api/v1/media-assets/{a}/{r}"))
    run_clients(port, clients, previews)


def document_pass(port, project, pass_no, documents):
    client = Client(port)
    base = f"/api/v1/projects/{project}/workspace/documents"
    line = "夜市的灯一盏盏亮起，阿梅推着车走过湿漉漉的石板路。\n"
    for i in range(documents):
        text = f"# 第{pass_no}-{i}场\n\n" + line * (DOCUMENT_BYTES // len(line.encode()))
        doc = client.json("POST", base, {"title": f"场景 {pass_no}-{i}", "content": text,
                                         "category": "screenplay"})["data"]["document"]
        for u in range(DOCUMENT_UPDATES):
            doc = client.json("PATCH", f"{base}/{doc['id']}",
                              {"content": text + f"\n## 改稿 {u}\n\n" + line * 20,
                               "expectedVersion": doc["version"]})["data"]["document"]


def bare_peak_kib(files, scratch):
    """The largest max RSS of the bare tools making the same previews, one process a file."""
    out = os.path.join(scratch, "bare")
    os.makedirs(out, exist_ok=True)
    peak = 0
    for path, mime in files:
        target = os.path.join(out, os.path.basename(path) + ".jpg")
        if mime.startswith("video/"):
            argv = ["ffmpeg", "-v", "error", "-y", "-ss", "0.5", "-i", path, "-frames:v", "1",
                    "-vf", "scale=640:-2:force_original_aspect_ratio=decrease", "-q:v", "3",
                    target]
        else:
            argv = ["vipsthumbnail", path, "--size", "960x960", "-o", target + "[Q=80,strip]"]
        child = subprocess.Popen([*PIN, *argv])
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise SystemExit(f"{argv[0]} failed on {path}")
        peak = max(peak, usage.ru_maxrss)
    return peak


def page_cache_budget_kib(workspace):
    """SQLite's page caches at their configured size, bounded by each database's size."""
    total = 0
    for db in glob.glob(os.path.join(workspace, ".quorvel-pluvo", "db", "*.db")):
        per_connection = min(SQLITE_PAGE_CACHE_KIB, os.path.getsize(db) // 1024)
        total += SQLITE_IDLE_CONNECTIONS * per_connection
    return total


def wait_for_health(port, proc):
    deadline = time.monotonic() + 30
    while True:
        try:
            Client(port).call("GET", "/api/v1/health")
            return
        except (OSError, SystemExit):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("the server did not answer within 30 s")
            time.sleep(0.05)


PIN = []


def main():
    global PIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--passes", type=int, default=2)
    parser.add_argument("--images", type=int, default=32)
    parser.add_argument("--videos", type=int, default=12)
    parser.add_argument("--documents", type=int, default=16)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("--server-env", action="append", default=[],
                        help="KEY=VALUE added to the server's environment")
    parser.add_argument("--cpus", default="0-3")
    parser.add_argument("--client-cpus", default="4-7")
    args = parser.parse_args()
    PIN = ["taskset", "-c", args.cpus] if args.cpus else []
    if args.client_cpus:
        os.sched_setaffinity(0, cpu_list(args.client_cpus))

    media_dir = os.path.join(args.scratch, "media")
    os.makedirs(media_dir, exist_ok=True)
    passes = [make_media(media_dir, n, args.images, args.videos) for n in range(args.passes)]

    home = os.path.join(args.scratch, "home")
    os.makedirs(home, exist_ok=True)
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
           "NO_COLOR": "1", "QUORVEL_SERVER_PORT": str(port)}
    env.update(kv.split("=", 1) for kv in args.server_env)
    workspace = os.path.join(args.scratch, "ws")
    shutil.rmtree(workspace, ignore_errors=True)
    with open(os.path.join(args.scratch, "console.log"), "wb") as console:
        proc = subprocess.Popen([*PIN, args.server, "serve", "--workspace", workspace], env=env,
                                stdin=subprocess.DEVNULL, stdout=console,
                                stderr=subprocess.STDOUT)
    try:
        wait_for_health(port, proc)
        # The start figure once the start-up's own background work has settled.
        time.sleep(2)
        start = status_kib(proc.pid, "VmRSS")
        project = Client(port).json("POST", "/api/v1/projects",
                                    {"name": "memory", "description": "bench"})["data"]["id"]
        began = time.monotonic()
        for n, files in enumerate(passes):
            media_pass(port, args.clients, files)
            document_pass(port, project, n, args.documents)
            print(f"after_pass_{n + 1} {status_kib(proc.pid, 'VmRSS') / 1024:.1f} MiB",
                  flush=True)
        work_s = time.monotonic() - began
        peak = status_kib(proc.pid, "VmHWM")
        time.sleep(args.idle)
        idle = status_kib(proc.pid, "VmRSS")
        idle_kinds = resident_by_kind(proc.pid)
        threads = status_kib(proc.pid, "Threads")
    finally:
        proc.terminate()
        proc.wait(timeout=30)

    page_caches = page_cache_budget_kib(workspace)
    # The document pass is what fills the decoded-document cache; without it nothing is held.
    decoded_documents = DECODED_DOCUMENTS_BUDGET_KIB if args.documents > 0 else 0
    budget = page_caches + decoded_documents
    bare = bare_peak_kib([f for files in passes for f in files], args.scratch)
    target = 1.5 * start + budget
    page_cache_target = 1.5 * start + page_caches

    def mib(kib):
        return kib / 1024

    print(f"work {work_s:.1f} s")
    print(f"start_rss {mib(start):.1f} MiB")
    print(f"peak_rss {mib(peak):.1f} MiB")
    print(f"idle_rss {mib(idle):.1f} MiB (after {args.idle:.0f} s)")
    for kind, kib in idle_kinds.items():
        print(f"idle_rss_{kind} {mib(kib):.1f} MiB")
    print(f"idle_threads {threads}")
    print(f"bare_tool_peak_rss {mib(bare):.1f} MiB")
    print(f"budget_sqlite_page_caches {mib(page_caches):.1f} MiB")
    print(f"budget_decoded_documents {mib(decoded_documents):.1f} MiB")
    print(f"cache_budgets {mib(budget):.1f} MiB")
    print(f"target {mib(target):.1f} MiB (1.5 x start + cache budgets)")
    print(f"ratio idle/start {idle / start:.2f}")
    print(f"ratio idle/target {idle / target:.2f} (target <= 1.00)")
    print(f"ratio idle/(1.5 x start + page caches) {idle / page_cache_target:.2f} "
          "(the SQLite page caches alone)")
    print(f"ratio peak/start {peak / start:.2f}")
    if bare:
        print(f"ratio peak/bare_tool_peak {peak / bare:.2f}")


if __name__ == "__main__":
    main()
