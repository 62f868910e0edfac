#!/usr/bin/python3
"""A stand-in for pi that misbehaves on purpose; the first argument picks how."""
import json
import os
import signal
import subprocess
import sys
import time

mode = sys.argv[1]
out = sys.stdout


def emit(obj):
    out.write(json.dumps(obj) + "\n")
    out.flush()


if mode == "echo":
    # Answers every command with its own line, after a reply nobody asked for and, for the
    # command "reject", a refusal with an error text of its own.
    for line in sys.stdin:
        command = json.loads(line)
        emit({"type": "response", "id": "nobody", "success": True, "data": {}})
        if command.get("type") == "reject":
            emit({"type": "response", "id": command["id"], "success": False,
                  "error": "pi's own words"})
        else:
            emit({"type": "response", "id": command["id"], "success": True,
                  "data": {"line": command}})
elif mode == "empty-line":
    out.write("\n")
    out.flush()
    sys.stdin.read()
elif mode == "flood":
    # 513 events while nobody reads them, with a grandchild in the group.
    subprocess.Popen(["sleep", "300"])
    for n in range(513):
        emit({"type": "tick", "n": n})
    time.sleep(300)
elif mode == "exit-after-command":
    sys.stdin.readline()
    sys.exit(0)
elif mode == "ignore-eof":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stdin.read()
    print(os.getpid(), file=sys.stderr)
    time.sleep(300)
elif mode == "fail":
    sys.exit(3)
