# Steps the desktop window checks share; sourced by e2e/desktop/*.sh and tests/install_tree.sh.

# start_xvfb <work folder>: a virtual X server of 1400×900 on a display it picks itself, its frame
# buffer in <work folder>/fb (screen dumps for xwd_png.py); exports DISPLAY and sets XVFB_PID.
start_xvfb() {
  local work=$1
  mkdir -p "$work/fb"
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 1400x900x24 -fbdir "$work/fb" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; return 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
}

# new_novel_by_keyboard <window id>: as a new writer with the keyboard: on the empty bookshelf the
# first button after the brand's logo is the shelf control, seven tabs reach 新建小说, and the
# dialog takes the name 长夜 and creates it in the default novel folder. On a busy machine the
# shelf may still be settling when the keys arrive and take them elsewhere: until the window's
# title names the novel the steps are made again (three times at most), after Escape has closed
# whatever the keys opened. Returns non-zero when the title never names it.
new_novel_by_keyboard() {
  local wid=$1 attempt
  for attempt in 1 2 3; do
    xdotool mousemove --window "$wid" 35 34 click 1
    sleep 0.3
    xdotool key --delay 120 Tab Tab Tab Tab Tab Tab Tab Return
    sleep 1
    xdotool type --delay 150 '长夜'
    sleep 0.3
    xdotool key Return
    for _ in $(seq 80); do
      xdotool getwindowname "$wid" 2>/dev/null | grep -q '长夜' && return 0
      sleep 0.1
    done
    echo "new novel by keyboard: attempt $attempt did not open the novel; again" >&2
    xdotool key Escape; sleep 0.3; xdotool key Escape; sleep 0.5
  done
  return 1
}
