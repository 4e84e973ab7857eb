# Shared by the benches that start a window (sourced, not run): a private Xvfb display with
# openbox, the processes to stop at exit, and the clean environment each program starts in.
# The sourcing script sets $work (a temporary directory, removed at exit) before it calls
# start_display.

pids=()

stop_started() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Starts the display and its window manager; sets $display.
start_display() {
  exec 3> "$work/displayfd"
  setsid Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
  display=":$(head -n1 "$work/displayfd")"
  DISPLAY=$display setsid openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1
  done
}

# run_env <home>: the command prefix that runs a program on the display with only that HOME.
run_env() {
  local home=$1
  mkdir -p "$home/run" && chmod 700 "$home/run"
  echo env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" PATH=/usr/bin:/bin NO_AT_BRIDGE=1 LANG=C.UTF-8
}

# idle_pss <pid> <window-name>: waits until the program's window has been shown for 10 s, then
# sets $mem_pss and $mem_rss to the totals over the program and its web processes (KiB) and
# $mem_table to each process's pss/rss. PSS splits shared pages among every process that maps
# them, other WebKit programs on the machine included; RSS counts them whole.
idle_pss() {
  local pid=$1 name=$2 p comm rss pss
  for _ in $(seq 300); do
    DISPLAY=$display xdotool search --onlyvisible --name "^$name\$" >/dev/null 2>&1 && break; sleep 0.1
  done
  sleep 10
  mem_pss=0; mem_rss=0; mem_table=""
  for p in $(ps -o pid= -g "$pid"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    comm=$(cat "/proc/$p/comm")
    rss=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
    mem_table+="$(printf '%s %d/%d ' "$comm" "$pss" "$rss")"
    mem_rss=$((mem_rss + rss)); mem_pss=$((mem_pss + pss))
  done
}
