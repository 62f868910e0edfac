#!/usr/bin/python3
# A plug-in's management executable for the management action tests: the action id picks
# what it does; ask_host calls back into a host service and answers what the host said.
# Background actions report progress and wait for a release file named in
# their arguments, so a test decides when they finish. The asset actions answer inventories,
# normalised arguments, created assets and resource hook results.
import json
import os
import sys
import time


def send(obj):
    obj["protocol"] = 1
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def label(text):
    return {"en": text, "zh-CN": text}


def main():
    request = json.loads(sys.stdin.readline())
    control = request["control"]
    action = control["id"]
    args = control.get("arguments") or {}
    if action == "view":
        send({"control": {"view": {"groups": []}}})
    elif action == "data_only":
        send({"control": {"data": {"only": "data"}}})
    elif action == "queue_view":
        send({"control": {"view": {"groups": [], "queueTarget": "lab"}}})
    elif action == "echo":
        send({"control": {"data": {"arguments": args, "values": control.get("values", {}),
                                   "cwd": os.getcwd()}}})
    elif action == "ask_host":
        send({"hostCall": {"method": args.get("method", "workspace-files@1/context"),
                           "input": {}}})
        answer = json.loads(sys.stdin.readline())
        send({"control": {"data": {"host": answer, "cwd": os.getcwd()}}})
    elif action in ("long", "other_long"):
        send({"progress": {"label": label("working"), "completed": 1, "total": 2}})
        release = args.get("release", "")
        deadline = time.time() + 60
        while not os.path.exists(release) and time.time() < deadline:
            time.sleep(0.02)
        if os.path.exists(release + ".fail"):
            send({"error": "boom"})
            return
        send({"control": {"data": {"finished": args.get("tag", "")}}})
    elif action == "assets_list":
        send({"control": {"data": {
            "assets": [{"id": "m1", "kind": "model", "name": "M1", "status": "ready"},
                       {"id": "w1", "kind": "workflow", "name": "W1", "status": "ready",
                        "relativePath": "workflows/w1.json", "extra": "ignored"}],
            "warnings": ["slow disk"]}}})
    elif action == "assets_text":
        send({"control": {"data": "text"}})
    elif action == "normalize":
        send({"control": {"data": {"name": "normalized", "size": 2}}})
    elif action == "normalize_list":
        send({"control": {"data": [1]}})
    elif action == "normalize_null":
        send({"control": {"data": None}})
    elif action == "create":
        send({"control": {"data": {"status": "created", "fingerprint": "f1", "asset": {
            "pluginId": "spoofed", "id": "new", "kind": "model", "name": args.get("name", ""),
            "status": "ready"}}}})
    elif action == "create_bad":
        send({"control": {"data": {"status": "created"}}})
    elif action == "lab_status":
        send({"control": {"data": {"resourceId": args.get("resourceId"), "ok": True}}})
    elif action in ("hang", "hang_fg", "hang_short", "prepare_bg"):
        time.sleep(600)
    else:
        send({"error": "unknown action"})


main()
