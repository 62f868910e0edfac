#!/usr/bin/python3
# The tool executable of the agent tool session tests: echoes a call, waits to be killed,
# or asks its host for the workspace context first.
import json
import sys
import time

request = json.loads(sys.stdin.readline())
tool = request["input"]["id"]
answer = {"request": request}
if tool == "slow":
    time.sleep(600)
if tool == "ask_host":
    sys.stdout.write(json.dumps({"protocol": 1, "hostCall": {
        "method": "workspace-files@1/context", "input": {}}}) + "\n")
    sys.stdout.flush()
    answer["host"] = json.loads(sys.stdin.readline())
sys.stdout.write(json.dumps({"protocol": 1, "result": {
    "text": json.dumps(answer, sort_keys=True)}}) + "\n")
