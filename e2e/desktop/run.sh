#!/usr/bin/env bash
# End-to-end check of the desktop window under a virtual X server: kavi-writer starts, its window
# shows the page's first screen the moment that screen is drawn (no blank frame), a command from
# the page is answered through the window's bridge, the screen is not blank, a second launch hands over to the first and exits 0, and a new writer's first steps
# work in the real window: from the empty bookshelf, the new-novel dialog creates 长夜 in the
# default novel folder and its workspace opens; 章节 in the header shows the writing chat's composer.
#   e2e/desktop/run.sh [path/to/kavi-writer]
#   (screenshots: build/test-artifacts/kavi-writer-first-screen.png, kavi-writer.png, kavi-writer-novel.png,
#    kavi-writer-composer.png)
set -euo pipefail
cd "$(dirname "$0")/../.."
WRITER=${1:-build/release/kavi-writer}
if [ ! -x "$WRITER" ]; then
  echo "desktop e2e: $WRITER was not built (GTK or WebKitGTK missing): skipped"
  exit 0
fi
for tool in Xvfb dbus-run-session python3 xdotool; do
  command -v "$tool" >/dev/null || { echo "desktop e2e: $tool is missing (run scripts/setup)"; exit 1; }
done

WORK=$(mktemp -d /tmp/kavi-desktop-e2e.XXXXXX)
ART=build/test-artifacts
mkdir -p "$ART" "$WORK/fb" "$WORK/home"
XVFB_PID=""
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. e2e/desktop/steps.sh
start_xvfb "$WORK" || exit 1
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" XDG_CONFIG_HOME="$WORK/home/config"
export NO_AT_BRIDGE=1 KAVI_BRIDGE_PROBE=1
WRITER=$(realpath "$WRITER")
SHOT="$ART/kavi-writer.png"
NOVEL_SHOT="$ART/kavi-writer-novel.png"
FIRST_SHOT="$ART/kavi-writer-first-screen.png"
COMPOSER_SHOT="$ART/kavi-writer-composer.png"

# Both launches share one session bus, which is how the second finds the first.
set +e
timeout 120 dbus-run-session -- bash -s "$WRITER" "$WORK" "$SHOT" "$NOVEL_SHOT" "$FIRST_SHOT" "$COMPOSER_SHOT" 2>"$WORK/session.log" <<'INNER'
set -euo pipefail
WRITER=$1 WORK=$2 SHOT=$3 NOVEL_SHOT=$4 FIRST_SHOT=$5 COMPOSER_SHOT=$6
"$WRITER" >"$WORK/first.out" 2>"$WORK/first.err" &
FIRST=$!
fail() {
  echo "desktop e2e: $1"
  echo "--- standard error of the first launch:"; cat "$WORK/first.err"
  kill "$FIRST" 2>/dev/null || true
  exit 1
}
# The window's first look: taken the moment the page reports its first screen drawn, it must
# already show that screen (the window is never shown empty).
for _ in $(seq 600); do
  grep -q '^\[bridge\] first screen drawn' "$WORK/first.err" && break
  kill -0 "$FIRST" 2>/dev/null || fail "kavi-writer ended before the page drew its first screen"
  sleep 0.05
done
grep -q '^\[bridge\] first screen drawn' "$WORK/first.err" || fail "the page drew no first screen within 30 s"
read -r colours dominant < <(python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$FIRST_SHOT" 1200x800)
echo "desktop e2e: first screen $FIRST_SHOT: $colours colours in the window, most common $dominant"
python3 -c "import sys; sys.exit(0 if int('$colours') >= 8 and float('$dominant') < 0.97 else 1)" ||
  fail "the window showed a blank frame after the first paint"

for _ in $(seq 300); do
  grep -q '^\[bridge\] first command answered: ' "$WORK/first.err" && break
  kill -0 "$FIRST" 2>/dev/null || fail "kavi-writer ended before the page called it"
  sleep 0.1
done
grep -q '^\[bridge\] first command answered: ' "$WORK/first.err" || fail "no command from the page was answered within 30 s"
echo "desktop e2e: $(grep -m1 '^\[bridge\] first command answered: ' "$WORK/first.err")"

# Let the answer reach the screen, then look at it.
sleep 1.5
read -r colours dominant < <(
                              python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$SHOT")
echo "desktop e2e: screenshot $SHOT: $colours colours, most common $dominant"
python3 -c "import sys; sys.exit(0 if int('$colours') >= 8 and float('$dominant') < 0.98 else 1)" ||
  fail "the screen is blank"

set +e
timeout 20 "$WRITER" >"$WORK/second.out" 2>"$WORK/second.err"
second=$?
set -e
[ "$second" -eq 0 ] || { cat "$WORK/second.err"; fail "the second launch exited with $second, not 0"; }
grep -q '^\[bridge\]' "$WORK/second.err" && fail "the second launch opened a window of its own"
kill -0 "$FIRST" 2>/dev/null || fail "the first launch ended when the second started"
echo "desktop e2e: second launch handed over and exited 0"

# A new writer's first steps, with the keyboard as a writer would.
WID=$(timeout 10 xdotool search --sync --onlyvisible --name '^澜笺AI写作$' | head -n1) || fail "no window titled 澜笺AI写作"
xdotool windowfocus --sync "$WID" 2>/dev/null || true
. e2e/desktop/steps.sh
new_novel_by_keyboard "$WID" || true
NOVEL="$HOME/DA-ZUVO/长夜"
for _ in $(seq 100); do [ -f "$NOVEL/schema.md" ] && break; sleep 0.1; done
[ -f "$NOVEL/schema.md" ] || fail "the new-novel dialog did not create $NOVEL"
echo "desktop e2e: 长夜 created in $NOVEL"
title=""
for _ in $(seq 100); do
  title=$(xdotool getwindowname "$WID")
  [ "$title" = "澜笺AI写作｜长夜" ] || [[ "$title" == "澜笺AI写作｜长夜｜"* ]] && break
  sleep 0.1
done
[[ "$title" == "澜笺AI写作｜长夜"* ]] || fail "the window title is '$title', not the novel's"
echo "desktop e2e: window title '$title'"
sleep 1
read -r colours dominant < <(python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$NOVEL_SHOT")
echo "desktop e2e: screenshot $NOVEL_SHOT: $colours colours, most common $dominant"
# The writing chat belongs to the chapter workspace: 章节 in the header's navigation (its place read
# off a picture of this 1200×800 window). Its composer (the text box, 标准/计划/引用内容 and 发送消息)
# fills the foot of the chat pane on the right; without it that corner is bare canvas.
# On a busy machine the new-novel dialog may still be closing and take the first click: 章节 is
# clicked again (harmless once it is open) until the composer shows.
composer=no
for _ in $(seq 5); do
  xdotool mousemove --window "$WID" 558 35 click 1
  sleep 0.3
  xdotool mousemove --window "$WID" 600 790
  for _ in $(seq 16); do
    sleep 0.25
    read -r colours dominant < <(python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$COMPOSER_SHOT" 400x220+800+580)
    python3 -c "import sys; sys.exit(0 if int('$colours') >= 16 and float('$dominant') < 0.95 else 1)" && { composer=yes; break 2; }
  done
done
echo "desktop e2e: screenshot $COMPOSER_SHOT: $colours colours in the composer's corner, most common $dominant"
[ "$composer" = yes ] || fail "章节 shows no composer at the foot of the chat pane"
# Drawn fully: the picture kept is the settled one.
sleep 0.5
python3 e2e/desktop/xwd_png.py "$WORK/fb/Xvfb_screen0" "$COMPOSER_SHOT" >/dev/null
kill "$FIRST"
wait "$FIRST" 2>/dev/null || true
INNER
status=$?
set -e
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] && echo "desktop e2e: timed out"
  echo "--- session log:"; tail -n 40 "$WORK/session.log"
  exit 1
fi
echo "desktop e2e: passed"
