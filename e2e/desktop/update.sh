#!/usr/bin/env bash
# The desktop update check under a virtual X server, as a writer does it: 创作工具 → 设置 → 更新日志,
# 检查更新 finds 4.1.0 on a loopback feed, 下载更新 fetches it and the updater verifies its minisign
# signature, 安装 replaces the program file and the panel says to restart. The key pair is made for
# this run only (e2e/desktop/update-feed.mjs); the feed address and public key are build settings,
# so a window build of its own (build/desktop-update, only its settings file differs) carries them.
#   e2e/desktop/update.sh [path/to/kavi-writer]   (skipped when the window was not built)
#   (screenshots: build/test-artifacts/kavi-writer-update-{found,ready,installed}.png)
set -euo pipefail
cd "$(dirname "$0")/../.."
WRITER=${1:-build/release/kavi-writer}
if [ ! -x "$WRITER" ]; then
  echo "desktop update: $WRITER was not built (GTK or WebKitGTK missing): skipped"
  exit 0
fi
for tool in Xvfb dbus-run-session python3 xdotool node cmake; do
  command -v "$tool" >/dev/null || { echo "desktop update: $tool is missing (run scripts/setup)"; exit 1; }
done

WORK=$(mktemp -d /tmp/kavi-desktop-update.XXXXXX)
ART=build/test-artifacts
BUILD=build/desktop-update
mkdir -p "$ART" "$WORK/fb" "$WORK/home" "$WORK/app"
FEED_PID="" XVFB_PID=""
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  [ -n "$FEED_PID" ] && kill "$FEED_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

node e2e/desktop/update-feed.mjs "$WORK" &
FEED_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
[ -s "$WORK/port" ] || { echo "desktop update: the loopback feed did not start"; exit 1; }
PORT=$(cat "$WORK/port")

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVI_TESTS=OFF \
  -DKAVI_UPDATER_ENDPOINT="http://127.0.0.1:$PORT/latest.json" -DKAVI_UPDATER_PUBKEY="$(cat "$WORK/pubkey.b64")" >/dev/null
cmake --build "$BUILD" --target kavi-writer -j "${JOBS:-4}" >"$WORK/build.log" 2>&1 || { tail -n 30 "$WORK/build.log"; exit 1; }
# The install replaces the running program's own file: a copy runs, never the build's.
cp "$BUILD/kavi-writer" "$WORK/app/kavi-writer"

. e2e/desktop/steps.sh
start_xvfb "$WORK" || exit 1
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" XDG_CONFIG_HOME="$WORK/home/config"
export NO_AT_BRIDGE=1 KAVI_BRIDGE_PROBE=1

set +e
timeout 150 dbus-run-session -- bash -s "$WORK" "$ART" 2>"$WORK/session.log" <<'INNER'
set -euo pipefail
WORK=$1 ART=$2
APP="$WORK/app/kavi-writer"
"$APP" >"$WORK/app.out" 2>"$WORK/app.err" &
PID=$!
fail() {
  echo "desktop update: $1"
  echo "--- feed requests:"; cat "$WORK/feed.log" 2>/dev/null || true
  echo "--- standard error of the window:"; tail -n 30 "$WORK/app.err"
  python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$ART/kavi-writer-update-failed.png" >/dev/null || true
  kill "$PID" 2>/dev/null || true
  exit 1
}
shot() { python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$ART/kavi-writer-update-$1.png" >/dev/null; }
wait_for() {  # wait_for <seconds> <description> <command…>
  local n=$(( $1 * 10 )) what=$2; shift 2
  for _ in $(seq "$n"); do "$@" && return 0; kill -0 "$PID" 2>/dev/null || fail "the window ended while waiting for $what"; sleep 0.1; done
  fail "$what did not happen"
}
requested() { grep -qx "GET $1" "$WORK/feed.log" 2>/dev/null; }

wait_for 30 "the first command answered" grep -q '^\[bridge\] first command answered: ' "$WORK/app.err"
sleep 1
WID=$(timeout 10 xdotool search --sync --onlyvisible --name '^澜笺AI写作$' | head -n1) || fail "no window titled 澜笺AI写作"
xdotool windowfocus --sync "$WID" 2>/dev/null || true
# A novel first (settings live in the workspace): the shelf's 新建小说 with the keyboard.
. e2e/desktop/steps.sh
new_novel_by_keyboard "$WID" || true
wait_for 15 "the novel's workspace" bash -c "xdotool getwindowname $WID | grep -q '长夜'"
sleep 1
# 创作工具 (header), its last item 设置, then 更新日志, the last entry of the settings list (its place
# moves when a category is added: a failed check leaves a screenshot); the window is 1200×800.
xdotool mousemove --window "$WID" 998 35 click 1
sleep 0.6
xdotool key End Return
sleep 1.2
xdotool mousemove --window "$WID" 73 616 click 1
sleep 1.2
requested /latest.json && fail "the feed was read before the writer asked"
xdotool mousemove --window "$WID" 307 179 click 1
wait_for 15 "the check reading the feed" requested /latest.json
sleep 1.2
shot found
xdotool mousemove --window "$WID" 1092 232 click 1
wait_for 15 "the download" requested /kavi-writer-4.1.0
sleep 1.5
shot ready
cmp -s "$APP" "$WORK/payload" && fail "the program file changed before 安装"
xdotool mousemove --window "$WID" 309 263 click 1
wait_for 15 "the install" grep -q '^\[updater\] installed version 4.1.0' "$WORK/app.err"
sleep 1
shot installed
cmp -s "$APP" "$WORK/payload" || fail "安装 did not put the verified file in place of the program"
[ -x "$APP" ] || fail "the installed program is not executable"
kill -0 "$PID" 2>/dev/null || fail "the window ended on 安装 (it keeps running the old version until restarted)"
echo "desktop update: checked, downloaded, verified and installed 4.1.0 from the loopback feed"
kill "$PID"
wait "$PID" 2>/dev/null || true
INNER
status=$?
set -e
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] && echo "desktop update: timed out"
  echo "--- session log:"; tail -n 20 "$WORK/session.log"
  exit 1
fi
echo "desktop update: passed"
