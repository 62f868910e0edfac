#!/usr/bin/env bash
# scripts/setup on a machine whose PATH holds no Node.js: it installs Debian's when that is
# new enough and otherwise stops with one line naming the version needed. apt-get, apt-cache,
# dpkg-query and sudo are stand-ins on PATH, so nothing is installed for real; every other
# command is the machine's own.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A PATH of links to the system's commands, node and npm left out.
bin="$work/bin"
mkdir -p "$bin"
for dir in /usr/local/bin /usr/bin /bin; do
  for cmd in "$dir"/*; do
    name=$(basename "$cmd")
    case "$name" in node | nodejs | npm | npx | corepack) continue ;; esac
    [ -e "$bin/$name" ] || ln -s "$cmd" "$bin/$name"
  done
done
stub() { rm -f "$bin/$1"; printf '#!/bin/bash\n%s\n' "$2" >"$bin/$1"; chmod +x "$bin/$1"; }
# Every Debian package of the build counts as installed; sudo runs the command as it is.
stub dpkg-query 'echo "install ok installed"'
stub sudo 'exec "$@"'

# Debian offers 18.20.4: setup stops at the Node step, before npm or the build, with one line.
stub apt-cache 'printf "nodejs:\n  Installed: (none)\n  Candidate: 18.20.4+dfsg-1~deb12u3\n"'
stub apt-get "echo \"apt-get \$*\" >>'$work/apt.log'"
out=$(cd "$root" && PATH="$bin" PLUVO_BUILD_DIR="$work/build" scripts/setup 2>"$work/err")
code=$?
[ "$code" -ne 0 ] || fail "setup went on without Node.js"
lines=$(grep -c . "$work/err" || true)
[ "$lines" -eq 1 ] || fail "expected one line on stderr, got $lines: $(cat "$work/err")"
grep -q "needs Node.js 20.6 or later" "$work/err" || fail "the line does not name 20.6: $(cat "$work/err")"
grep -q "found none, Debian offers 18.20.4" "$work/err" || fail "the line does not say what was found: $(cat "$work/err")"
[ ! -e "$work/apt.log" ] || fail "an unsuitable Node.js was installed: $(cat "$work/apt.log")"
[ ! -e "$work/build" ] || fail "setup went on to the build tree"
[ -z "$out" ] || fail "unexpected output: $out"

# Debian offers 20.19: the Node step installs nodejs and npm, then finds them on PATH.
stub apt-cache 'printf "nodejs:\n  Candidate: 20.19.2+dfsg-1\n"'
stub apt-get "echo \"apt-get \$*\" >>'$work/apt.log'
if [ \"\$1\" = install ]; then
  printf '#!/bin/sh\necho 20.19.2\n' >'$bin/node'; chmod +x '$bin/node'
  printf '#!/bin/sh\nexit 0\n' >'$bin/npm'; chmod +x '$bin/npm'
fi"
(cd "$root" && PATH="$bin" scripts/setup-node >"$work/out" 2>"$work/err") || fail "setup-node failed: $(cat "$work/err")"
grep -q "install -y -qq --no-install-recommends nodejs npm" "$work/apt.log" ||
  fail "nodejs and npm were not installed: $(cat "$work/apt.log" 2>/dev/null)"

# A node that is new enough is left alone.
rm -f "$work/apt.log"
(cd "$root" && PATH="$bin" scripts/setup-node >/dev/null 2>&1) || fail "setup-node refused a suitable Node.js"
[ ! -e "$work/apt.log" ] || fail "a suitable Node.js was installed again"

# An installed 20.5 is too old even with npm beside it.
stub node 'echo 20.5.1'
stub apt-cache 'printf "nodejs:\n  Candidate: 20.5.1-1\n"'
(cd "$root" && PATH="$bin" scripts/setup-node >/dev/null 2>"$work/err") && fail "setup-node took Node.js 20.5"
grep -q "found 20.5.1" "$work/err" || fail "the refusal does not name 20.5.1: $(cat "$work/err")"

[ "$failures" -eq 0 ] || exit 1
echo "setup without Node.js: ok"
