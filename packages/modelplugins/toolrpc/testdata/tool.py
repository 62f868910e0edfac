#!/usr/bin/python3
# A plug-in tool process for the client's tests: the tool id (or the action id of a
# management call) picks how it behaves, well or badly.
import json
import os
import subprocess
import sys
import time


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def result(text, **more):
    body = {"text": text}
    body.update(more)
    send({"protocol": 1, "result": body})


def host_call(method, payload, events=False):
    call = {"method": method, "input": payload}
    if events:
        call["events"] = True
    send({"protocol": 1, "hostCall": call})
    seen = []
    for line in sys.stdin:
        reply = json.loads(line)
        if "event" in reply and "output" not in reply and "error" not in reply:
            seen.append(reply["event"])
            continue
        return reply, seen
    return {"error": "input ended"}, seen


def main():
    request = json.loads(sys.stdin.readline())
    control = request.get("control")
    mode = control["id"] if control else request["input"]["id"]
    args = (control or request["input"]).get("arguments") or {}

    if mode == "echo":
        result(json.dumps(request, sort_keys=True), data={"argv": sys.argv[1:]})
    elif mode == "environment":
        result("", data={"env": dict(os.environ), "cwd": os.getcwd()})
    elif mode == "silent":
        pass
    elif mode == "exit_after_reply":
        result("done")
        sys.exit(1)
    elif mode == "blank_line":
        sys.stdout.write("\n")
        sys.stdout.flush()
    elif mode == "late_line":
        result("done")
        result("again")
    elif mode == "hold_output":
        result("done")
        time.sleep(600)
    elif mode == "result_and_control":
        send({"protocol": 1, "result": {"text": "x"}, "control": {"data": {}}})
    elif mode == "echo_control":
        send({"protocol": 1, "control": {"data": request}})
    elif mode == "control_reply":
        send({"protocol": 1, "control": {"data": {}}})
    elif mode == "neither":
        send({"protocol": 1})
    elif mode == "reported_error":
        send({"protocol": 1, "error": "secret detail", "result": {"text": "x"}})
    elif mode == "wrong_protocol":
        send({"protocol": 2, "result": {"text": "x"}})
    elif mode == "progress":
        send({"protocol": 1, "progress": {"label": {"en": "a", "zh-CN": "a"},
                                          "completed": 1, "total": 2}})
        result("done")
    elif mode == "host_call":
        reply, _ = host_call(args.get("method", "files@1/read"), {"path": "a"})
        result(json.dumps(reply, sort_keys=True))
    elif mode == "host_events":
        reply, seen = host_call("files@1/watch", {}, events=True)
        result(json.dumps(reply, sort_keys=True), data={"events": seen})
    elif mode == "two_host_calls":
        send({"protocol": 1, "hostCall": {"method": "files@1/read", "input": {}}})
        send({"protocol": 1, "hostCall": {"method": "files@1/read", "input": {}}})
        time.sleep(600)
    elif mode == "reply_during_call":
        send({"protocol": 1, "hostCall": {"method": "files@1/slow", "input": {}}})
        result("too soon")
        time.sleep(600)
    elif mode == "spawn_and_wait":
        child = subprocess.Popen(["/bin/sleep", "600"])
        with open(args["pidFile"], "w") as f:
            f.write(str(child.pid))
        time.sleep(600)
    elif mode == "refresh":
        for i in range(3):
            send({"protocol": 1, "progress": {"itemId": "model", "label": {"en": "step",
                  "zh-CN": "步骤"}, "completed": i + 1, "total": 3, "unit": "count"}})
        send({"protocol": 1, "control": {"data": {"refreshed": True}}})
    elif mode == "bad_progress":
        send({"protocol": 1, "progress": {"label": {"en": "a", "zh-CN": "a"},
                                          "completed": 3, "total": 2}})
        send({"protocol": 1, "control": {"data": {}}})
    else:
        send({"protocol": 1, "error": "unknown mode " + mode})


main()
