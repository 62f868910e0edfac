#!/usr/bin/python3
"""The pi side of agentpi_bench: answers each command line with a bare success reply, reading
its id from the line's end where the RPC client writes it, then ends at the end of input; or,
with the arguments "stream FILE", writes FILE in batches of 256 lines, each after the reader
acknowledged the one before with a line."""
import re
import sys

if len(sys.argv) > 2 and sys.argv[1] == "stream":
    with open(sys.argv[2], "rb") as source:
        lines = source.readlines()
    for start in range(0, len(lines), 256):
        sys.stdout.buffer.write(b"".join(lines[start:start + 256]))
        sys.stdout.buffer.flush()
        if start + 256 < len(lines) and not sys.stdin.buffer.readline():
            break
    sys.exit(0)

ID = re.compile(rb'"id":"([^"]+)","type":"[^"]+"}\s*$')
for line in sys.stdin.buffer:
    match = ID.search(line[-200:])
    sys.stdout.write('{"type":"response","id":"%s","success":true}\n' % match.group(1).decode())
    sys.stdout.flush()
