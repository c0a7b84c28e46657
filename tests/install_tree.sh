#!/usr/bin/env bash
# An installed tree runs on its own: `cmake --install` of a build into a temporary prefix, then the
# installed kavi-serve finds its resource folder under <prefix>/share/kavi-writer and reads a built-in
# soul document there; a copy of the executable alone names the folder it misses.
#   tests/install_tree.sh build/release
set -euo pipefail
BUILD=${1:-build/release}
WORK=$(mktemp -d /tmp/kavi-install.XXXXXX)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
for f in bin/kavi-serve share/applications/kavi-writer.desktop share/icons/hicolor/128x128/apps/kavi-writer.png; do
  [ -e "$WORK/prefix/$f" ] || { echo "install: $f is missing"; exit 1; }
done
DOC=$(find "$WORK/prefix/share/kavi-writer/skills/soulskill" -name '*.md' -print -quit)
[ -n "$DOC" ] || { echo "install: no built-in soul document under share/kavi-writer/skills/soulskill"; exit 1; }

mkdir -p "$WORK/home"
HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" "$WORK/prefix/bin/kavi-serve" >"$WORK/out" 2>"$WORK/err" &
PID=$!
for _ in $(seq 100); do grep -q '^kavi-serve: ' "$WORK/out" 2>/dev/null && break; sleep 0.1; done
URL=$(head -n1 "$WORK/out" | sed 's/^kavi-serve: //')
[ -n "$URL" ] || { echo "install: the installed kavi-serve printed no address"; cat "$WORK/err"; exit 1; }
BASE=${URL%%/#token=*}
TOKEN=${URL##*#token=}
TOKEN=${TOKEN%%&*}
call() { curl -sf -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d "$2" "$BASE/ipc/$1"; }
RES=$(call get_resource_dir '{}')
[ "$RES" = "\"$WORK/prefix/share/kavi-writer\"" ] || { echo "install: resource folder is $RES"; exit 1; }
TEXT=$(call read_file "{\"path\":\"$DOC\"}")
[ "${#TEXT}" -gt 20 ] || { echo "install: the soul document did not read back"; exit 1; }
kill "$PID"; wait "$PID" || true; PID=""

# The executable alone, outside any tree: it says which folder it misses.
mkdir -p "$WORK/alone"
cp "$WORK/prefix/bin/kavi-serve" "$WORK/alone/"
HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data2" "$WORK/alone/kavi-serve" >"$WORK/out2" 2>"$WORK/err2" &
PID=$!
for _ in $(seq 100); do grep -q '^kavi-serve: ' "$WORK/out2" 2>/dev/null && break; sleep 0.1; done
grep -q "找不到内置资料文件夹：$WORK/alone/skills" "$WORK/err2" || { echo "install: a lone executable did not name its missing folder"; cat "$WORK/err2"; exit 1; }
echo "install tree: ok"
