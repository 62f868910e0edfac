#!/usr/bin/env python3
"""Large synchronous plug-in results through the real server, driven by
generation_large_result_bench.sh.

The fake studio plug-in (testdata of the generation plug-ins) is imported into a running
`serve` on an empty workspace, steered to answer one synchronous image request with an
inline PNG of IMAGE_BYTES and one synchronous text request with TEXT_BYTES of text. Both
tasks are submitted at once and polled until they are terminal. Figures, each beside its
bare baseline from the same run:

  terminal_s      seconds from the submissions until both tasks are terminal, beside the
                  plug-in alone writing both answers to /dev/null
  peak_rss_mib    the server's highest resident set (VmHWM) over the run, beside its
                  resident set before the submissions
  database_mb     the workspace database with its journal files after the run, beside the
                  same before the submissions
  artifacts_mb    the library and artifact files after the run, beside the two answers'
                  decoded sizes

  generation_large_result_bench.py --port P --pid PID --workspace WS --package DIR --work DIR
Prints one "name value unit" line per figure, then one line per task with its final state.
"""
import argparse
import http.client
import io
import json
import os
import subprocess
import sys
import time
import zipfile

IMAGE_BYTES = 50 << 20
TEXT_BYTES = 20 << 20
ACTIVE = ("submitting", "submitted", "running", "pending", "processing", "queued")
DEADLINE_SECONDS = 120


def call(port, method, path, body=None, headers=None, content_type="application/json"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    all_headers = dict(headers or {})
    if body is not None:
        all_headers["Content-Type"] = content_type
    conn.request(method, path, body=body, headers=all_headers)
    res = conn.getresponse()
    data = res.read()
    conn.close()
    if res.status != 200:
        raise SystemExit(f"{method} {path}: {res.status} {data[:400]!r}")
    return json.loads(data)["data"]


def package_zip(package_dir):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.write(os.path.join(package_dir, "manifest.json"), "manifest.json")
        info = zipfile.ZipInfo("bin/")
        info.external_attr = (0o40755 << 16) | 0x10
        z.writestr(info, "")
        info = zipfile.ZipInfo("bin/fake-studio")
        info.external_attr = 0o100755 << 16
        with open(os.path.join(package_dir, "bin", "fake-studio"), "rb") as f:
            z.writestr(info, f.read())
        z.writestr("inline-image-bytes", str(IMAGE_BYTES))
        z.writestr("text-bytes", str(TEXT_BYTES))
    return out.getvalue()


def install(port, package_dir):
    call(port, "POST", "/api/v1/settings/model-plugins/import", package_zip(package_dir),
         {"X-Model-Plugin-Trust": "local-code"}, "application/zip")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        listed = call(port, "GET", "/api/v1/settings/model-plugins")
        for plugin in listed.get("plugins") or []:
            if plugin["manifest"]["id"] == "fake.studio" and plugin.get("state") == "ready":
                return
        time.sleep(0.1)
    raise SystemExit("the fake plug-in did not become ready")


def status_value(pid, key):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def tree_bytes(*roots):
    total = 0
    for root in roots:
        for dirpath, _, files in os.walk(root):
            for name in files:
                try:
                    total += os.lstat(os.path.join(dirpath, name)).st_size
                except FileNotFoundError:
                    pass
    return total


def database_bytes(workspace):
    db = os.path.join(workspace, ".quorvel-pluvo", "db")
    return sum(os.path.getsize(os.path.join(db, n)) for n in os.listdir(db)
               if n.startswith("app.db"))


def bare_plugin_seconds(package_dir, work):
    # The plug-in alone: the same two answers written to /dev/null.
    bare = os.path.join(work, "bare-plugin")
    os.makedirs(os.path.join(bare, "bin"), exist_ok=True)
    with open(os.path.join(package_dir, "bin", "fake-studio"), "rb") as f:
        script = f.read()
    with open(os.path.join(bare, "bin", "fake-studio"), "wb") as f:
        f.write(script)
    for name, size in (("inline-image-bytes", IMAGE_BYTES), ("text-bytes", TEXT_BYTES)):
        with open(os.path.join(bare, name), "w", encoding="utf-8") as f:
            f.write(str(size))
    began = time.monotonic()
    for kind in ("image", "text"):
        request = json.dumps({"protocol": 1, "method": "generate",
                              "route": {"kind": kind, "model": "m"}, "input": {"Prompt": "x"}})
        subprocess.run([sys.executable, os.path.join(bare, "bin", "fake-studio")],
                       input=(request + "\n").encode(), stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--workspace", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    install(args.port, args.package)
    idle_rss = status_value(args.pid, "VmRSS")
    db_before = database_bytes(args.workspace)
    files = (os.path.join(args.workspace, ".quorvel-pluvo", "generation-artifacts"),
             os.path.join(args.workspace, "library"))
    tasks = {}
    began = time.monotonic()
    for kind, route in (("image", "fake.studio.image-sync"), ("text", "fake.studio.text-stream")):
        answer = call(args.port, "POST",
                      f"/api/v1/generation/sessions/conversation-studio-{kind}-default/messages",
                      json.dumps({"kind": kind, "routeId": route, "prompt": "a large " + kind}))
        tasks[kind] = answer["id"]

    final = {}
    peak_sampled = 0
    while len(final) < len(tasks) and time.monotonic() - began < DEADLINE_SECONDS:
        peak_sampled = max(peak_sampled, status_value(args.pid, "VmRSS"))
        for kind, task_id in tasks.items():
            if kind in final:
                continue
            task = call(args.port, "GET", f"/api/v1/generation/tasks/{task_id}")
            if task.get("status") not in ACTIVE:
                final[kind] = (time.monotonic() - began, task)
        time.sleep(0.2)
    terminal = max((t for t, _ in final.values()), default=float("inf"))
    if len(final) < len(tasks):
        terminal = float("inf")
    peak = max(peak_sampled, status_value(args.pid, "VmHWM"))
    bare_seconds = bare_plugin_seconds(args.package, args.work)

    print(f"terminal_s {terminal:.2f} s (bare plug-in {bare_seconds:.2f} s, "
          f"{terminal / bare_seconds:.1f}x)")
    print(f"peak_rss_mib {peak / 2**20:.0f} MiB (idle {idle_rss / 2**20:.0f} MiB)")
    print(f"database_mb {database_bytes(args.workspace) / 1e6:.1f} MB "
          f"(before {db_before / 1e6:.1f} MB)")
    print(f"artifacts_mb {tree_bytes(*files) / 1e6:.1f} MB "
          f"(answers {(IMAGE_BYTES + TEXT_BYTES) / 1e6:.1f} MB)")
    for kind, task_id in tasks.items():
        if kind not in final:
            task = call(args.port, "GET", f"/api/v1/generation/tasks/{task_id}")
            print(f"task {kind} not terminal: {task.get('status')} {task.get('message')}")
            continue
        seconds, task = final[kind]
        assets = [(a.get("kind"), a.get("url")) for a in task.get("assets") or []]
        print(f"task {kind} {task.get('status')} after {seconds:.2f} s: "
              f"{task.get('message')} | {task.get('error')} | text "
              f"{len((task.get('text') or '').encode())} bytes | assets {assets}")


if __name__ == "__main__":
    main()
