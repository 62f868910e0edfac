#!/usr/bin/env python3
"""Media work of a real `serve` over loopback against the bare tools, in one run.

Three figures, each the median of alternated rounds (ours, then the tool, round by round),
on media made by ffmpeg in the run:

  cover       a new video's library cover: from the upload's answer until the asset's
              metadata is ready, against one ffmpeg run that makes the same cover.
  poster      the poster of a new video on demand (GET .../poster as soon as the upload
              answers, before any cover exists, so that the server extracts one), against
              one ffmpeg run that makes the same poster.
  thumbnails  four thumbnails of four photographs (4000 x 3000) asked for at once, each
              file touched before the round so that every thumbnail is rendered anew,
              against four `vipsthumbnail` runs at once at the same size and quality.

Every video is a new upload and every photograph changes before its round, so no figure
profits from an earlier round; ffmpeg, ffprobe and vipsthumbnail come from the search path,
as the server finds them.

With --uploads, the upload routes instead: one file of --mib MiB (distinct bytes each
round) sent to each route that stores an uploaded file, from the request until its answer,
against `dd conv=fsync` of the same bytes into the workspace in the same round; the body is
built before the clock starts, so the figure is the server's receiving and storing.

  bench/media_bench.py --server build/bin/pluvo-server [--rounds 9]
  bench/media_bench.py --server build/bin/pluvo-server --uploads [--mib 50] [--rounds 7]
"""

import argparse
import concurrent.futures
import glob
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

COVER_ARGS = ["-frames:v", "1", "-vf", "scale=640:-2:force_original_aspect_ratio=decrease",
              "-q:v", "3"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000


class Client:
    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def upload(self, path, mime):
        boundary = uuid.uuid4().hex
        with open(path, "rb") as f:
            data = f.read()
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"{os.path.basename(path)}\"\r\nContent-Type: {mime}\r\n\r\n"
                ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
        status, answer = self.request(
            "POST", "/api/v1/media-assets", body,
            {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        if status != 200:
            sys.exit(f"upload failed: {status} {answer[:200]!r}")
        return json.loads(answer)["data"]["id"]

    def send(self, method, path, body, headers):
        """The answer to one request whose body is ready; exits on anything but 200."""
        status, answer = self.request(method, path, body, headers)
        if status != 200:
            sys.exit(f"{method} {path} failed: {status} {answer[:200]!r}")
        return json.loads(answer)["data"]

    def metadata_status(self, asset_id):
        status, answer = self.request("GET", f"/api/v1/asset-catalog/assets/{asset_id}")
        if status != 200:
            sys.exit(f"detail failed: {status} {answer[:200]!r}")
        return json.loads(answer)["data"].get("metadataStatus", "")

    def get_ok(self, path):
        status, answer = self.request("GET", path)
        if status != 200:
            sys.exit(f"GET {path} failed: {status} {answer[:200]!r}")
        return answer


def multipart(fields, data, filename, mime, after=()):
    """A form of the text fields, one file part and the fields after it, and its Content-Type."""
    boundary = uuid.uuid4().hex

    def texts(pairs):
        return b"".join(
            (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
             ).encode() for k, v in pairs)
    head = texts(fields)
    head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
             f"filename=\"{filename}\"\r\nContent-Type: {mime}\r\n\r\n").encode()
    body = head + data + b"\r\n" + texts(after) + f"--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def upload_figures(client, work, workspace, rounds, mib):
    """Each upload route against dd conv=fsync of the same bytes into the workspace."""
    session = client.send("POST", "/api/v1/agent/sessions", b"", {})["sessionId"]
    project = client.send("POST", "/api/v1/projects", json.dumps({"name": "bench"}).encode(),
                          {"Content-Type": "application/json"})["id"]
    # (name, method, path of round r, the form's text fields of round r before the file,
    # and after it: the desktop shell may send the source address once the file is out)
    routes = [
        ("media-assets", "POST", lambda r: "/api/v1/media-assets", lambda r: [], lambda r: []),
        ("project media", "POST", lambda r: f"/api/v1/projects/{project}/media-assets",
         lambda r: [], lambda r: []),
        ("catalog import", "POST", lambda r: "/api/v1/asset-catalog/imports",
         lambda r: [("operationId", f"bench-{r}")], lambda r: []),
        ("agent attachment", "POST", lambda r: f"/api/v1/agent/sessions/{session}/attachments",
         lambda r: [], lambda r: []),
        ("desktop transfer", "PUT", lambda r: f"/api/v1/desktop-transfers/{uuid.uuid4()}",
         lambda r: [], lambda r: [("sourceUrl", f"https://example.com/clip-{r}.mp4")]),
    ]
    size = mib << 20
    source = os.path.join(work, "source.bin")
    ours = {route[0]: [] for route in routes}
    tool = {route[0]: [] for route in routes}
    for r in range(rounds + 1):
        for n, (name, method, path, fields, after) in enumerate(routes):
            data = os.urandom(size)
            with open(source, "wb") as f:
                f.write(data)
            target = os.path.join(workspace, f"dd-{r}-{n}.bin")
            dd_ms = timed(lambda: run(["dd", f"if={source}", f"of={target}", "bs=1M",
                                       "conv=fsync"]))
            os.remove(target)
            body, headers = multipart(fields(r), data, f"clip-{r}-{n}.mp4", "video/mp4",
                                      after(r))
            url = path(r)
            ms = timed(lambda: client.send(method, url, body, headers))
            if r > 0:  # the first round warms the caches and is not counted
                ours[name].append(ms)
                tool[name].append(dd_ms)
    print(f"{mib} MiB per upload, median of {rounds} alternated rounds, ms")
    print(f"{'':18} {'ours':>9} {'dd fsync':>9} {'ratio':>7}  target")
    for name, *_ in routes:
        a, b = statistics.median(ours[name]), statistics.median(tool[name])
        print(f"{name:18} {a:9.1f} {b:9.1f} {a / b:7.2f}  <= 1.3")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--uploads", action="store_true")
    parser.add_argument("--mib", type=int, default=50)
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="mediabench-")
    server = None
    try:
        media = os.path.join(work, "media")
        os.makedirs(media)
        rounds = max(1, opts.rounds)
        # Distinct bytes per round, so that every upload is a new asset and file.
        clips, photos = [], []
        for r in range(0 if opts.uploads else 2 * rounds + 1):
            clip = os.path.join(media, f"clip-{r}.mp4")
            run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 f"testsrc2=size=1280x720:rate=30:duration={5 + r * 0.1:.1f}", "-c:v", "libx264",
                 "-preset", "veryfast", "-pix_fmt", "yuv420p", clip])
            clips.append(clip)
        for i in range(0 if opts.uploads else 4):
            photo = os.path.join(media, f"photo-{i}.jpg")
            run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 f"testsrc2=size=4000x3000:rate=1:duration=1,hue=h={i * 40}",
                 "-frames:v", "1", "-q:v", "3", photo])
            photos.append(photo)

        port = free_port()
        home = os.path.join(work, "home")
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": home + "/config",
               "NO_COLOR": "1", "QUORVEL_SERVER_PORT": str(port)}
        workspace = os.path.join(work, "ws")
        with open(os.path.join(work, "console.log"), "wb") as console:
            server = subprocess.Popen([opts.server, "serve", "--workspace", workspace], env=env,
                                      stdout=console, stderr=subprocess.STDOUT)
        client = Client(port)
        for _ in range(400):
            try:
                if client.request("GET", "/api/v1/health")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.025)
        else:
            sys.exit("no answer from the server")
        if opts.uploads:
            upload_figures(client, work, workspace, rounds, max(1, opts.mib))
            return

        def wait_ready(asset_id):
            while True:
                state = client.metadata_status(asset_id)
                if state == "ready":
                    return
                if state == "failed":
                    sys.exit("metadata failed")
                time.sleep(0.002)

        # The photographs' assets, complete before the rounds, so that no background work
        # runs beside them; a first round of each, not counted, warms the caches.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            photo_ids = list(pool.map(lambda p: client.upload(p, "image/jpeg"), photos))
        warm = client.upload(clips[2 * rounds], "video/mp4")
        for asset_id in photo_ids + [warm]:
            wait_ready(asset_id)
        photo_files = []
        for asset_id in photo_ids:
            found = glob.glob(os.path.join(workspace, "library", "**", asset_id, "source.*"),
                              recursive=True)
            if len(found) != 1:
                sys.exit(f"content of {asset_id} not found")
            photo_files.append(found[0])

        cover_ours, cover_tool = [], []
        poster_ours, poster_tool = [], []
        thumbs_ours, thumbs_tool = [], []
        out = os.path.join(work, "out")
        os.makedirs(out)
        for r in range(rounds):
            # Cover: from the upload's answer until the metadata is ready.
            asset = client.upload(clips[2 * r], "video/mp4")
            start = time.perf_counter()
            wait_ready(asset)
            cover_ours.append((time.perf_counter() - start) * 1000)
            target = os.path.join(out, f"cover-{r}.jpg")
            cover_tool.append(timed(lambda: run(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-n", "-i",
                 clips[2 * r]] + COVER_ARGS + [target])))

            # Poster on demand of a video that has no cover yet.
            asset = client.upload(clips[2 * r + 1], "video/mp4")
            poster_ours.append(timed(lambda: client.get_ok(
                f"/api/v1/media-assets/{asset}/poster")))
            wait_ready(asset)
            target = os.path.join(out, f"poster-{r}.jpg")
            poster_tool.append(timed(lambda: run(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-ss", "0.500", "-i",
                 clips[2 * r + 1]] + COVER_ARGS + [target])))

            # Four thumbnails at once, of files that have just changed.
            for path in photo_files:
                os.utime(path, None)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                thumbs_ours.append(timed(lambda: list(pool.map(
                    lambda i: client.get_ok(f"/api/v1/media-assets/{i}/thumbnail"), photo_ids))))

            def four_tools():
                procs = [subprocess.Popen(
                    ["vipsthumbnail", p, "--size", "960x960",
                     "-o", os.path.join(out, f"thumb-{r}-{n}.jpg[Q=80]")])
                    for n, p in enumerate(photos)]
                for proc in procs:
                    if proc.wait() != 0:
                        sys.exit("vipsthumbnail failed")
            thumbs_tool.append(timed(four_tools))

        print(f"median of {rounds} alternated rounds, ms")
        print(f"{'':12} {'ours':>9} {'tool':>9} {'ratio':>7}  target")
        for name, ours, tool, goal in (("poster", poster_ours, poster_tool, 1.1),
                                       ("cover", cover_ours, cover_tool, 1.2),
                                       ("thumbnails", thumbs_ours, thumbs_tool, 1.1)):
            a, b = statistics.median(ours), statistics.median(tool)
            print(f"{name:12} {a:9.1f} {b:9.1f} {a / b:7.2f}  <= {goal}")
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
