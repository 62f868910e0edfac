#!/usr/bin/env python3
"""Peak resident memory of the real server over one large document save or import, driven by
document_memory_bench.sh.

Each case gets a fresh `serve` on an empty workspace with one project and one small
document. Just before the case the server's resident size (VmRSS) is read and its high-water
mark is reset (clear_refs 5); the high-water mark (VmHWM) after the answers, less that
resident size, is the case's peak over idle. The texts are Markdown screenplay prose with a
heading every 40 lines, of 1, 4 and 15 MiB (and one of 16 KiB, for what any save costs):
  - save N: PATCH .../workspace/documents/<id> with the text as the document's content;
  - import N: the preview, then the import of the same file through
    .../workspace/document-import (preview, then import with the preview's hash);
  - 3 saves of 15 at once, from three clients.
Targets: a refused request peaks at no more than 2 x its body over idle, an accepted one at
no more than 10 x its text over idle.

  document_memory_bench.py --server BIN --scratch DIR [--only save|import|parallel]
Prints one line per case: its answer, body size, peak over idle and the ratio to its target.
"""
import argparse
import http.client
import json
import os
import shutil
import subprocess
import threading
import time

from memory_return_bench import free_port, status_kib

MIB = 1024 * 1024


def screenplay(size):
    """Markdown of exactly size bytes: a heading every 40 lines of prose."""
    parts, total, n = [], 0, 0
    while True:
        n += 1
        chunk = f"## 第{n}场\n\n" + "".join(
            f"第{i}行：阿梅推着车走过夜市，look around the stalls of scene {n}, "
            "然后离开。\n" for i in range(40)) + "\n"
        data = chunk.encode()
        if total + len(data) > size:
            break
        parts.append(chunk)
        total += len(data)
    text = "".join(parts)
    return text + "x" * (size - len(text.encode()))


def call(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    data = json.dumps(body, ensure_ascii=False).encode() if body is not None else None
    headers = {"Content-Type": "application/json"} if data is not None else {}
    conn.request(method, path, body=data, headers=headers)
    res = conn.getresponse()
    answer = res.read()
    conn.close()
    try:
        parsed = json.loads(answer)
    except ValueError:
        parsed = {"raw": answer[:200].decode(errors="replace")}
    return res.status, parsed, len(data or b"")


class Server:
    def __init__(self, binary, scratch, name):
        self.home = os.path.join(scratch, name, "home")
        self.workspace = os.path.join(scratch, name, "ws")
        shutil.rmtree(os.path.join(scratch, name), ignore_errors=True)
        os.makedirs(self.home)
        self.port = free_port()
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home,
               "XDG_CONFIG_HOME": self.home + "/config", "NO_COLOR": "1",
               "QUORVEL_SERVER_PORT": str(self.port)}
        self.console = open(os.path.join(scratch, name, "console.log"), "wb")
        self.proc = subprocess.Popen([binary, "serve", "--workspace", self.workspace], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.console,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                if call(self.port, "GET", "/api/v1/health")[0] == 200:
                    break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the server did not start")
            time.sleep(0.05)
        status, body, _ = call(self.port, "POST", "/api/v1/projects", {"name": "memory"})
        if status != 200:
            raise SystemExit(f"creating the project: {status} {body}")
        self.project = body["data"]["id"]
        self.base = f"/api/v1/projects/{self.project}/workspace"
        status, body, _ = call(self.port, "POST", self.base + "/documents",
                               {"title": "长篇", "content": "# 开场\n\n夜市。\n",
                                "category": "screenplay"})
        if status != 200:
            raise SystemExit(f"creating the document: {status} {body}")
        self.document = body["data"]["document"]
        # The start-up's own background work settles first.
        time.sleep(2)

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        return status_kib(self.proc.pid, "VmRSS")

    def peak(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.console.close()


def save(server, text):
    doc = server.document
    return call(server.port, "PATCH", f"{server.base}/documents/{doc['id']}",
                {"content": text, "expectedVersion": doc["version"]})


def import_file(server, text):
    request = {"filename": "长篇.md", "content": text, "operationId": "bench-import"}
    status, body, sent = call(server.port, "POST", server.base + "/document-import/preview",
                              request)
    if status != 200:
        return status, body, sent
    request["previewHash"] = body["data"].get("previewHash", "")
    return call(server.port, "POST", server.base + "/document-import", request)


def report(name, answers, text_bytes, idle_kib, peak_kib):
    growth = (peak_kib - idle_kib) * 1024
    accepted = all(status == 200 for status, _, _ in answers)
    body = max(sent for _, _, sent in answers)
    # Refused: against its body; accepted: against its text.
    limit = 10 * text_bytes if accepted else 2 * body * len(answers)
    statuses = ",".join(str(status) for status, _, _ in answers)
    first_refusal = next((b.get("message", b) for s, b, _ in answers if s != 200), "")
    print(f"{name}: answer {statuses} {first_refusal}".rstrip())
    print(f"  body {body / MIB:.1f} MiB, text {text_bytes / MIB:.1f} MiB, idle "
          f"{idle_kib / 1024:.1f} MiB, peak {peak_kib / 1024:.1f} MiB, peak over idle "
          f"{growth / MIB:.1f} MiB = {growth / text_bytes:.2f} x text; target "
          f"{'10 x text' if accepted else '2 x body'} = {limit / MIB:.1f} MiB: "
          f"{'met' if growth <= limit else 'MISSED'}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--only", choices=["save", "import", "parallel"])
    args = parser.parse_args()

    texts = {n: screenplay(n * MIB) for n in (1, 4, 15)}
    small = screenplay(16 * 1024)
    # What any save costs besides its text: the request, the rows read, the thread's heap.
    cases = [("save", "save 16 KiB", lambda s: [save(s, small)], len(small) / MIB)]
    for n in (1, 4, 15):
        cases.append(("save", f"save {n} MiB", lambda s, t=texts[n]: [save(s, t)], n))
    for n in (1, 4, 15):
        cases.append(("import", f"import {n} MiB",
                      lambda s, t=texts[n]: [import_file(s, t)], n))

    def three_saves(server):
        answers = [None] * 3
        def one(i):
            answers[i] = save(server, texts[15])
        threads = [threading.Thread(target=one, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return answers
    cases.append(("parallel", "3 saves of 15 MiB at once", three_saves, 15))

    for kind, name, run, n in cases:
        if args.only and args.only != kind:
            continue
        server = Server(args.server, args.scratch, kind + str(n))
        try:
            idle = server.reset_peak()
            answers = run(server)
            peak = server.peak()
        finally:
            server.stop()
        report(name, answers, int(n * MIB), idle, peak)


if __name__ == "__main__":
    main()
