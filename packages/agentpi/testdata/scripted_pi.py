#!/usr/bin/python3
"""A stand-in for pi that misbehaves on purpose; SCRIPTED_PI_MODE or the first argument picks
how."""
import json
import os
import signal
import subprocess
import sys
import time

mode = os.environ.get("SCRIPTED_PI_MODE") or sys.argv[1]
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
elif mode == "delta-flood":
    # A long answer in small pieces while nobody reads: text deltas of two parts, thinking
    # deltas, and a tool update between them, then "done".
    def delta(kind, index, text):
        emit({"type": "message_update",
              "assistantMessageEvent": {"type": kind, "contentIndex": index, "delta": text}})

    emit({"type": "message_start", "message": {"role": "assistant", "content": []}})
    for n in range(5000):
        delta("text_delta", 0, "t%d;" % n)
    for n in range(3):
        delta("thinking_delta", 1, "h%d;" % n)
    emit({"type": "tool_execution_update", "toolCallId": "c1"})
    for n in range(5000, 5002):
        delta("text_delta", 0, "t%d;" % n)
    delta("text_delta", 2, "another part")
    emit({"type": "done"})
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
elif mode in ("models", "models-unchecked"):
    # A model list with a reasoning model whose thinking levels pi does not name; without
    # the managed extension's check command in "models-unchecked".
    def reply(command, data=None):
        emit({"type": "response", "id": command.get("id"), "command": command["type"],
              "success": True, **({"data": data} if data is not None else {})})

    for line in sys.stdin:
        command = json.loads(line)
        kind = command.get("type")
        if kind == "get_commands":
            names = [] if mode == "models-unchecked" else [{"name": "pluvo-runtime-check"}]
            reply(command, {"commands": names})
        elif kind == "prompt":
            emit({"type": "extension_ui_request", "id": "n1", "method": "notify",
                  "message": json.dumps({"type": "pluvo_runtime_status", "ready": True,
                                         "version": "1"})})
            reply(command)
        elif kind == "get_available_models":
            reply(command, {"models": [
                {"id": "plain", "name": "Plain", "provider": "p", "api": "openai-completions",
                 "input": ["text"], "reasoning": False, "contextWindow": 1000,
                 "maxTokens": 100, "cost": {"input": 0}},
                {"id": "thinker", "name": "Thinker", "provider": "p", "description": "deep",
                 "reasoning": True}]})
        elif kind == "get_state":
            reply(command, {"thinkingLevel": "off"})
        elif kind == "cycle_thinking_level":
            emit({"type": "response", "id": command.get("id"), "command": kind,
                  "success": True, "data": None})
        else:
            reply(command)
elif mode in ("rpc", "rpc-empty-line", "rpc-stubborn", "rpc-timeout"):
    # Enough of pi's RPC for one run: after the prompt it asks a selection and answers with
    # the chosen option; every line it reads goes to the file named by SCRIPTED_PI_LOG.
    args = sys.argv[1:]
    session = args[args.index("--session") + 1]
    model = args[args.index("--model") + 1]
    provider = args[args.index("--provider") + 1]
    log = open(os.environ["SCRIPTED_PI_LOG"], "a")
    messages = 0
    stubborn = mode == "rpc-stubborn"  # takes steering in silently, ignores abort and EOF
    if stubborn:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

    def reply(command, data=None):
        emit({"type": "response", "id": command.get("id"), "command": command["type"],
              "success": True, **({"data": data} if data is not None else {})})

    for line in sys.stdin:
        log.write(line)
        log.flush()
        command = json.loads(line)
        kind = command.get("type")
        if kind == "get_state":
            reply(command, {"sessionId": "own-uuid", "sessionFile": session,
                            "messageCount": messages, "thinkingLevel": "off",
                            "model": {"id": model, "provider": provider, "input": ["text"]}})
        elif kind == "get_commands":
            reply(command, {"commands": [{"name": "pluvo-runtime-check"}]})
        elif kind == "prompt" and command["message"] == "/pluvo-runtime-check":
            emit({"type": "extension_ui_request", "id": "n1", "method": "notify",
                  "message": json.dumps({"type": "pluvo_runtime_status", "ready": True,
                                         "version": "1"})})
            reply(command)
        elif kind == "prompt":
            reply(command)
            if mode == "rpc-empty-line":
                out.write("\n")
                out.flush()
                continue
            question = {"type": "extension_ui_request", "id": "q1", "method": "select",
                        "title": "Pick one", "options": ["a", "b", "c"]}
            if mode == "rpc-timeout":
                question["timeout"] = 1000
            emit(question)
        elif kind == "steer" and stubborn:
            reply(command)
        elif kind == "abort" and stubborn:
            pass
        elif kind == "steer":
            reply(command)
            emit({"type": "message_start",
                  "message": {"role": "user",
                              "content": [{"type": "text", "text": command["message"]}]}})
        elif kind == "extension_ui_response":
            messages = 2
            open(session, "w").write("{}\n")
            text = "chose " + command.get("value", "nothing")
            emit({"type": "message_start", "message": {"role": "assistant", "content": []}})
            emit({"type": "message_end", "message": {"role": "assistant", "stopReason": "stop",
                                                     "content": [{"type": "text", "text": text}]}})
            emit({"type": "agent_end", "messages": []})
        else:
            reply(command)
    if stubborn:
        time.sleep(300)
