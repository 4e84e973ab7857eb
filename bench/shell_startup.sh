#!/usr/bin/env bash
# Measures the desktop shell: cold start to the page's first paint, and the resident memory
# of the application with its web processes once idle. Prints the figures; asserts nothing.
#
#   bench/shell_startup.sh [build-dir] [runs]
#
# Each run starts the application on a fresh temporary HOME (a first launch: no data root)
# on a private Xvfb display with openbox. The start time is taken just before the process
# is spawned; the paint time is the page's own first-contentful-paint (performance.timeOrigin
# plus the entry's start time), read by the probe variant of the executable.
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

echo "cold start to first paint ($runs runs, fresh HOME each):"
paints=()
for i in $(seq "$runs"); do
  home="$work/home-paint-$i"
  mkdir -p "$home"
  t0=$(now_ms)
  setsid $(run_env "$home") "$probe" "$work/paint.js" > "$home/out" 2>&1 &
  pid=$!
  pids+=($pid)
  line=""
  for _ in $(seq 300); do
    line=$(grep -m1 '^PROBE-RESULT ' "$home/out" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -z "$line" ]; then echo "  run $i: no paint reported"; continue; fi
  ms=$(python3 -c '
import json, sys
r = json.loads(sys.argv[1][len("PROBE-RESULT "):]); t0 = int(sys.argv[2])
paint = r["fcp"] if r["fcp"] is not None else r["frame"]
kind = "first-contentful-paint" if r["fcp"] is not None else "first frame after load"
print(f"{r['"'"'origin'"'"'] + paint - t0:.0f} {kind}")' "$line" "$t0")
  echo "  run $i: ${ms% *} ms (${ms#* })"
  paints+=("${ms% *}")
done
if [ ${#paints[@]} -gt 0 ]; then
  printf '%s\n' "${paints[@]}" | sort -n | awk '{a[NR]=$1} END {printf "  median %d ms, min %d ms, max %d ms\n", a[int((NR+1)/2)], a[1], a[NR]}'
fi

echo "resident memory once idle (quor + its web processes, 10 s after the window appeared):"
home="$work/home-mem"
mkdir -p "$home"
setsid $(run_env "$home") "$app" > "$home/out" 2>&1 &
pid=$!
pids+=($pid)
for _ in $(seq 300); do
  DISPLAY=$display xdotool search --onlyvisible --name '^quor$' >/dev/null 2>&1 && break; sleep 0.1
done
sleep 10
total_rss=0; total_pss=0
for p in $(ps -o pid= -g "$pid"); do
  [ -r "/proc/$p/smaps_rollup" ] || continue
  name=$(cat "/proc/$p/comm")
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
  printf '  %-20s rss %6d KiB  pss %6d KiB\n' "$name" "$rss" "$pss"
  total_rss=$((total_rss + rss)); total_pss=$((total_pss + pss))
done
printf '  total                rss %6d KiB (%.1f MB)  pss %6d KiB (%.1f MB)\n' \
  "$total_rss" "$(echo "$total_rss/1024" | bc -l)" "$total_pss" "$(echo "$total_pss/1024" | bc -l)"
