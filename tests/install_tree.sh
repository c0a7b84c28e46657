#!/usr/bin/env bash
# An installed tree runs on its own: `cmake --install` of a build into a temporary prefix, then the
# installed kavi-serve finds its resource folder under <prefix>/share/kavi-writer and reads a built-in
# soul document there; a copy of the executable alone names the folder it misses; and the installed
# window (when the build has one) shows a built-in soul document under a virtual X server: a new
# novel, 灵魂 → 角色灵魂, and the first built-in aura's SKILL.md is read from the installed tree and
# shown without the page's red failure line.
#   tests/install_tree.sh build/release   (screenshot: build/test-artifacts/kavi-writer-installed-soul.png)
set -euo pipefail
BUILD=$(realpath "${1:-build/release}")
cd "$(dirname "$0")/.."
WORK=$(mktemp -d /tmp/kavi-install.XXXXXX)
PID="" XVFB_PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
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
kill "$PID"; wait "$PID" || true; PID=""
echo "install tree: kavi-serve ok"

# The installed window, when the build made one.
WRITER="$WORK/prefix/bin/kavi-writer"
if [ ! -x "$WRITER" ]; then
  echo "install tree: no kavi-writer in this build (GTK or WebKitGTK missing): the window is not checked"
  exit 0
fi
for tool in Xvfb dbus-run-session python3 xdotool; do
  command -v "$tool" >/dev/null || { echo "install: $tool is missing (run scripts/setup)"; exit 1; }
done
ART=build/test-artifacts
mkdir -p "$ART" "$WORK/whome"
. e2e/desktop/steps.sh
start_xvfb "$WORK" || exit 1
export HOME="$WORK/whome" XDG_DATA_HOME="$WORK/whome/data" XDG_CONFIG_HOME="$WORK/whome/config"
export NO_AT_BRIDGE=1 KAVI_BRIDGE_PROBE=1
set +e
timeout 120 dbus-run-session -- bash -s "$WRITER" "$WORK" "$ART/kavi-writer-installed-soul.png" 2>"$WORK/session.log" <<'INNER'
set -euo pipefail
WRITER=$1 WORK=$2 SHOT=$3
SOULS="$WORK/prefix/share/kavi-writer/skills/soulskill"
"$WRITER" >"$WORK/writer.out" 2>"$WORK/writer.err" &
APP=$!
WATCH=""
fail() {
  echo "install: the installed window: $1"
  python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$SHOT" >/dev/null || true
  echo "--- standard error of the window:"; tail -n 30 "$WORK/writer.err"
  [ -n "$WATCH" ] && kill "$WATCH" 2>/dev/null
  kill "$APP" 2>/dev/null || true
  exit 1
}
wait_for() {  # wait_for <seconds> <description> <command…>
  local n=$(( $1 * 10 )) what=$2; shift 2
  for _ in $(seq "$n"); do "$@" && return 0; kill -0 "$APP" 2>/dev/null || fail "it ended while waiting for $what"; sleep 0.1; done
  fail "$what did not happen"
}
wait_for 30 "the first command answered" grep -q '^\[bridge\] first command answered: ' "$WORK/writer.err"
WID=$(timeout 10 xdotool search --sync --onlyvisible --name '^澜笺AI写作$' | head -n1) || fail "no window titled 澜笺AI写作"
xdotool windowfocus --sync "$WID" 2>/dev/null || true
. e2e/desktop/steps.sh
new_novel_by_keyboard "$WID" || true
wait_for 15 "the novel's workspace" bash -c "xdotool getwindowname $WID | grep -q '长夜'"
sleep 1
# 灵魂 in the header's navigation, then 角色灵魂 in its side list (places read off a picture of this
# 1200×800 window): the first built-in aura opens with its soul document. The document's read is
# watched on the installed tree itself, so only a page reading through the window's bridge from the
# installed resource folder passes.
python3 e2e/desktop/watch_reads.py "$SOULS" "$WORK/reads.log" &
WATCH=$!
wait_for 10 "the watch on the installed soul documents" grep -qsx ready "$WORK/reads.log"
soul_read() { grep -qs "^read $SOULS/[^/]*/SKILL.md\$" "$WORK/reads.log"; }
# On a busy machine the new-novel dialog may still be closing and take the first clicks: both are
# made again until the document is read.
for _ in $(seq 5); do
  xdotool mousemove --window "$WID" 621 35 click 1
  sleep 1.5
  xdotool mousemove --window "$WID" 57 258 click 1
  xdotool mousemove --window "$WID" 600 790
  for _ in $(seq 30); do soul_read && break 2; sleep 0.1; done
done
soul_read || fail "no built-in soul document was read from the installed tree"
DOC=$(grep -m1 "^read $SOULS/[^/]*/SKILL.md\$" "$WORK/reads.log" | sed 's/^read //')
kill "$WATCH" 2>/dev/null; WATCH=""
# Shown: the page draws a failed document as a red line in its place; a read document has none.
sleep 1.5
read -r colours dominant red < <(python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$SHOT" 1200x800 red)
echo "install tree: $SHOT: ${DOC#"$WORK/prefix/"} read and shown; $colours colours, most common $dominant, $red red"
[ "$red" -eq 0 ] || fail "the soul view shows a red failure line"
python3 -c "import sys; sys.exit(0 if int('$colours') >= 64 and float('$dominant') < 0.9 else 1)" || fail "the window is nearly blank"
kill "$APP"
wait "$APP" 2>/dev/null || true
INNER
status=$?
set -e
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] && echo "install: the installed window timed out"
  echo "--- session log:"; tail -n 20 "$WORK/session.log"
  exit 1
fi
echo "install tree: ok"
