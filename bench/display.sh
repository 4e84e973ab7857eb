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

# Starts the display and its window manager; sets $display. The display does not reset when its
# last client leaves (-noreset): the probes waiting for openbox would otherwise reset it while
# openbox connects, which then fails to open the display.
start_display() {
  exec 3> "$work/displayfd"
  setsid Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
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

# probe_run <home> <out> <program...>: runs a probe build of a program (its script the last
# argument) with only that HOME, its output in <out>, until it prints "PROBE-RESULT <json>" (at
# most 40 s), stops it, and sets $probe_line to that line (empty when none came).
probe_run() {
  local home=$1 out=$2 pid; shift 2
  setsid $(run_env "$home") "$@" > "$out" 2>&1 &
  pid=$!
  pids+=($pid)
  probe_line=""
  for _ in $(seq 800); do
    probe_line=$(grep -m1 '^PROBE-RESULT ' "$out" 2>/dev/null || true)
    [ -n "$probe_line" ] && break
    sleep 0.05
  done
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# idle_run <home> <window-name> <program...>: starts the program with only that HOME, leaves its
# idle memory in $mem_pss, $mem_rss and $mem_table (idle_pss), and stops it.
idle_run() {
  local home=$1 name=$2 pid; shift 2
  setsid $(run_env "$home") "$@" > "$home/out" 2>&1 &
  pid=$!
  pids+=($pid)
  idle_pss "$pid" "$name"
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# spread <unit> <values...>: "min N unit, median N unit, max N unit" of whole numbers (nothing
# without values).
spread() {
  local unit=$1; shift
  printf '%s\n' "$@" | sort -n | awk -v u="$unit" '{a[NR]=$1} END {if (NR) printf "min %d %s, median %d %s, max %d %s", a[1], u, a[int((NR+1)/2)], u, a[NR], u}'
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
