#!/usr/bin/env bash
# Measures the desktop shell against a bare GTK + WebKitGTK window (bench/bare_window.c, built
# here) of the same size and web view settings showing a trivial page: cold start to the page's
# first paint, alternating the two programs in the same run, and the resident memory of each
# with its web processes once idle. Prints the figures and the ratios quor / bare; asserts
# nothing.
#
#   bench/shell_startup.sh [build-dir] [runs]
#
# Each run starts the program on a fresh temporary HOME (a first launch: no data root) on a
# private Xvfb display with openbox. The start time is taken just before the process is
# spawned; the paint time is the page's own first-contentful-paint (performance.timeOrigin
# plus the entry's start time), read by the probe variant of the executable (and by the bare
# window's own probe).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
app=$build/quor
probe=$build/tests/quor-probe
for b in "$app" "$probe"; do
  [ -x "$b" ] || { echo "missing $b: build first (make build, or cmake --build build)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/quor-bench-XXXXXX)
bare=$work/bare_window
# shellcheck disable=SC2046
cc -O2 -o "$bare" "$top/bench/bare_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A private display.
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

cat > "$work/paint.js" <<'JS'
const fcp = await new Promise((resolve) => {
  const have = performance.getEntriesByName("first-contentful-paint")[0];
  if (have) return resolve(have.startTime);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === "first-contentful-paint") resolve(e.startTime);
    }).observe({ type: "paint", buffered: true });
  } catch (e) {}
  setTimeout(() => resolve(null), 5000);
});
await new Promise((r) => requestAnimationFrame(() => r()));
return { origin: performance.timeOrigin, fcp, frame: performance.now() };
JS

now_ms() { date +%s%3N; }

run_env() {
  local home=$1
  mkdir -p "$home/run" && chmod 700 "$home/run"
  echo env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" PATH=/usr/bin:/bin NO_AT_BRIDGE=1 LANG=C.UTF-8
}

# paint_run <home> <program...>: prints the milliseconds from spawn to first paint, or nothing.
paint_run() {
  local home=$1; shift
  mkdir -p "$home"
  local t0 pid line=""
  t0=$(now_ms)
  setsid $(run_env "$home") "$@" "$work/paint.js" > "$home/out" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 300); do
    line=$(grep -m1 '^PROBE-RESULT ' "$home/out" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$line" ] || return 0
  python3 -c '
import json, sys
r = json.loads(sys.argv[1][len("PROBE-RESULT "):]); t0 = int(sys.argv[2])
paint = r["fcp"] if r["fcp"] is not None else r["frame"]
kind = "first-contentful-paint" if r["fcp"] is not None else "first frame after load"
start = r["origin"] - t0
print(f"{start + paint:.0f} {start:.0f} {paint:.0f} {kind}")' "$line" "$t0"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
summary() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {if (NR) printf "median %d ms, min %d ms, max %d ms", a[int((NR+1)/2)], a[1], a[NR]}'; }

echo "cold start to first paint ($runs runs each, alternating, fresh HOME each):"
quor_paints=(); bare_paints=(); quor_pages=(); bare_pages=()
for i in $(seq "$runs"); do
  for who in quor bare; do
    if [ "$who" = quor ]; then r=$(paint_run "$work/home-paint-q$i" "$probe"); else r=$(paint_run "$work/home-paint-b$i" "$bare"); fi
    if [ -z "$r" ]; then echo "  run $i $who: no paint reported"; continue; fi
    read -r total nav page kind <<< "$r"
    printf '  run %d %-4s %5s ms = %4s ms to the page request + %4s ms in the page (%s)\n' "$i" "$who" "$total" "$nav" "$page" "$kind"
    if [ "$who" = quor ]; then quor_paints+=("$total"); quor_pages+=("$page"); else bare_paints+=("$total"); bare_pages+=("$page"); fi
  done
done
echo "  quor: $(summary "${quor_paints[@]}"); in the page: median $(median "${quor_pages[@]}") ms"
echo "  bare: $(summary "${bare_paints[@]}"); in the page: median $(median "${bare_pages[@]}") ms"

# mem_run <label> <window-name> <program...>: prints the process table and leaves the totals
# (KiB) in $mem_pss and $mem_rss. PSS splits shared pages among every process that maps them,
# other WebKit programs on the machine included; RSS counts them whole.
mem_run() {
  local label=$1 name=$2; shift 2
  local home="$work/home-mem-$label" pid
  mkdir -p "$home"
  setsid $(run_env "$home") "$@" > "$home/out" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 300); do
    DISPLAY=$display xdotool search --onlyvisible --name "^$name\$" >/dev/null 2>&1 && break; sleep 0.1
  done
  sleep 10
  local total_rss=0 total_pss=0 p comm rss pss
  echo "  $label:"
  for p in $(ps -o pid= -g "$pid"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    comm=$(cat "/proc/$p/comm")
    rss=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
    printf '    %-20s rss %6d KiB  pss %6d KiB\n' "$comm" "$rss" "$pss"
    total_rss=$((total_rss + rss)); total_pss=$((total_pss + pss))
  done
  printf '    total                rss %6d KiB (%.1f MB)  pss %6d KiB (%.1f MB)\n' \
    "$total_rss" "$(echo "$total_rss/1024" | bc -l)" "$total_pss" "$(echo "$total_pss/1024" | bc -l)"
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  mem_pss=$total_pss
  mem_rss=$total_rss
}

echo "resident memory once idle (the program + its web processes, 10 s after the window appeared):"
mem_run quor quor "$app"; quor_pss=$mem_pss; quor_rss=$mem_rss
mem_run bare bare "$bare"; bare_pss=$mem_pss; bare_rss=$mem_rss

qm=$(median "${quor_paints[@]}"); bm=$(median "${bare_paints[@]}")
echo "ratios quor / bare:"
if [ -n "$qm" ] && [ -n "$bm" ] && [ "$bm" -gt 0 ]; then
  printf '  first paint (medians)  %.2fx  (%d ms / %d ms)\n' "$(echo "$qm/$bm" | bc -l)" "$qm" "$bm"
  qp=$(median "${quor_pages[@]}"); bp=$(median "${bare_pages[@]}")
  [ "$bp" -gt 0 ] && printf '  of which in the page    %.2fx  (%d ms / %d ms)\n' "$(echo "$qp/$bp" | bc -l)" "$qp" "$bp"
else
  echo "  first paint: not measured"
fi
if [ "$bare_pss" -gt 0 ]; then
  printf '  idle memory (pss)      %.2fx  (%d KiB / %d KiB)\n' "$(echo "$quor_pss/$bare_pss" | bc -l)" "$quor_pss" "$bare_pss"
  printf '  idle memory (rss)      %.2fx  (%d KiB / %d KiB)\n' "$(echo "$quor_rss/$bare_rss" | bc -l)" "$quor_rss" "$bare_rss"
fi
