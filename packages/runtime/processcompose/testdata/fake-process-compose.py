#!/usr/bin/env python3
"""A stand-in for process-compose in tests: reads the generated configuration, starts the
target and what it depends on in depends_on order, each command through /bin/sh in a
process group of its own with its output appended to its log_location, and on SIGINT stops
them (TERM to each group, KILL after 5 s) and exits 0.

Behaviour switches come before the subcommand:
  --ignore-sigint       SIGINT does nothing; only SIGKILL ends it
  --exit-after-start N  exits with status N once the processes started
  --hold-stop-until F   writes up-<pid> into the directory of F once its processes started,
                        and on SIGINT first writes stopping-<pid> there and waits until F
                        exists
"""
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import yaml


def parse(argv):
    opts = {"ignore_sigint": False, "exit_after_start": None, "hold": None}
    i = 0
    while argv[i] != "up":
        if argv[i] == "--ignore-sigint":
            opts["ignore_sigint"] = True
        elif argv[i] == "--exit-after-start":
            i += 1
            opts["exit_after_start"] = int(argv[i])
        elif argv[i] == "--hold-stop-until":
            i += 1
            opts["hold"] = argv[i]
        i += 1
    rest = argv[i + 1:]
    target, config = rest[0], None
    flags = set()
    j = 1
    while j < len(rest):
        if rest[j] == "--config":
            config = rest[j + 1]
            j += 2
            continue
        flags.add(rest[j])
        j += 1
    expected = {"--disable-dotenv", "--tui=false", "--no-server"}
    if flags != expected or config is None:
        sys.exit("fake process-compose: unexpected arguments %r" % rest)
    return opts, target, config


def healthy(probe):
    get = probe["http_get"]
    host = get["host"]
    if ":" in host:
        host = "[" + host + "]"
    url = "%s://%s:%d%s" % (get["scheme"], host, get["port"], get.get("path", "/"))
    try:
        with urllib.request.urlopen(url, timeout=1) as reply:
            return 200 <= reply.status < 400
    except urllib.error.HTTPError as err:
        return 200 <= err.code < 400
    except OSError:
        return False


def main():
    opts, target, config_path = parse(sys.argv[1:])
    with open(config_path) as f:
        config = yaml.safe_load(f)
    if config.get("version") != "0.5" or config.get("disable_env_expansion") is not True:
        sys.exit("fake process-compose: unexpected configuration header")
    processes = config["processes"]

    order = []

    def visit(name, path):
        if name in order:
            return
        if name in path:
            sys.exit("fake process-compose: dependency cycle at %s" % name)
        for dependency in sorted(processes[name].get("depends_on") or {}):
            visit(dependency, path + [name])
        order.append(name)

    visit(target, [])

    children = []
    stopping = {"now": False}

    def stop(signum, frame):
        stopping["now"] = True

    signal.signal(signal.SIGINT, signal.SIG_IGN if opts["ignore_sigint"] else stop)

    for name in order:
        process = processes[name]
        for dependency, wanted in (process.get("depends_on") or {}).items():
            if wanted["condition"] == "process_healthy":
                probe = processes[dependency]["readiness_probe"]
                while not healthy(probe) and not stopping["now"]:
                    time.sleep(0.05)
        if stopping["now"]:
            break
        log = open(process["log_location"], "ab")
        # A shell runs a lone command in place, so the launch script leads its group.
        child = subprocess.Popen(["/bin/sh", "-c", "exec " + process["command"]],
                                 cwd=process["working_dir"], stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=log, process_group=0)
        log.close()
        children.append(child)

    if opts["hold"]:
        open(os.path.join(os.path.dirname(opts["hold"]), "up-%d" % os.getpid()), "w").close()

    if opts["exit_after_start"] is not None:
        sys.exit(opts["exit_after_start"])

    while not stopping["now"]:
        for child in children:
            child.poll()  # reaps a child that ended, as a supervisor does
        time.sleep(0.02)

    if opts["hold"]:
        marker = os.path.join(os.path.dirname(opts["hold"]), "stopping-%d" % os.getpid())
        open(marker, "w").close()
        while not os.path.exists(opts["hold"]):
            for child in children:
                child.poll()
            time.sleep(0.01)

    for child in reversed(children):
        try:
            os.killpg(child.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    for child in reversed(children):
        try:
            child.wait(max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    sys.exit(0)


if __name__ == "__main__":
    main()
