#!/usr/bin/env bash
# Measures the desktop shell against a bare GTK + WebKitGTK window (bench/bare_window.c, built
# here) of the same size and web view settings showing a trivial page: cold start to the page's
# first paint, cold start to the first screen with its content, and the proportional memory
# (PSS) of each with its web processes once idle, alternating the two programs in the same run.
# Prints each run, min/median/max and the ratios quor / bare; asserts nothing.
#
#   bench/shell_startup.sh [build-dir] [runs] [memory-runs]
#
# Each run starts the program on a fresh temporary HOME (a first launch: no data root) on a
# private Xvfb display with openbox. The start time is taken just before the process is
# spawned; the paint time is the page's own first-contentful-paint (performance.timeOrigin
# plus the entry's start time), read by the probe variant of the executable (and by the bare
# window's own probe). The first screen with its content is, for quor, the frame in which the
# "Your machine" screen shows the hardware report (the first animation frame after the report
# entered the page); the bare page is all content, so for it that is its first paint.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
mem_runs=${3:-5}
app=$build/quor
probe=$build/tests/quor-probe
for b in "$app" "$probe"; do
  [ -x "$b" ] || { echo "missing $b: build first (make build, or cmake --build build)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/quor-bench-XXXXXX)
bare=$work/bare_window
# shellcheck disable=SC2046
cc -O2 -o "$bare" "$top/bench/bare_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
# shellcheck source=bench/display.sh
. "$top/bench/display.sh"
trap stop_started EXIT

start_display

cat > "$work/paint.js" <<'JS'
// The screen with content: quor's hardware report. Without it (the bare page) there is none.
const REPORT = '[data-command="detect_hardware"] .report';
const content = document.getElementById("app")
  ? new Promise((resolve) => {
      if (document.querySelector(REPORT)) return resolve({ t: null, how: "shown before the probe ran" });
      const seen = new MutationObserver(() => {
        if (!document.querySelector(REPORT)) return;
        seen.disconnect();
        requestAnimationFrame(() => resolve({ t: performance.now(), how: "next frame" }));
      });
      seen.observe(document.documentElement, { childList: true, subtree: true });
      setTimeout(() => resolve({ t: null, how: "no report within 20 s" }), 20000);
    })
  : Promise.resolve(null);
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
const frame = performance.now();
return { origin: performance.timeOrigin, fcp, frame, content: await content };
JS

now_ms() { date +%s%3N; }

# paint_run <home> <program...>: prints "total nav page content kind" in milliseconds from the
# spawn (content "-" when the page has no content screen or it could not be timed), or nothing.
paint_run() {
  local home=$1; shift
  mkdir -p "$home"
  local t0
  t0=$(now_ms)
  probe_run "$home" "$home/out" "$@" "$work/paint.js"
  [ -n "$probe_line" ] || return 0
  python3 -c '
import json, sys
r = json.loads(sys.argv[1][len("PROBE-RESULT "):]); t0 = int(sys.argv[2])
paint = r["fcp"] if r["fcp"] is not None else r["frame"]
kind = "first-contentful-paint" if r["fcp"] is not None else "first frame after load"
start = r["origin"] - t0
c = r.get("content")
if c is None:
    content = f"{start + paint:.0f}"
elif c["t"] is None:
    content = "-"; kind += "; content: " + c["how"]
else:
    content = "%.0f" % (start + c["t"])
print(f"{start + paint:.0f} {start:.0f} {paint:.0f} {content} {kind}")' "$probe_line" "$t0"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
ratio() { printf '%.2fx' "$(echo "$1/$2" | bc -l)"; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cold start to first paint and to the first screen with content ($runs runs each, alternating, fresh HOME each):"
quor_paints=(); bare_paints=(); quor_pages=(); bare_pages=(); quor_contents=(); bare_contents=()
for i in $(seq "$runs"); do
  for who in quor bare; do
    if [ "$who" = quor ]; then r=$(paint_run "$work/home-paint-q$i" "$probe"); else r=$(paint_run "$work/home-paint-b$i" "$bare"); fi
    if [ -z "$r" ]; then echo "  run $i $who: no paint reported"; continue; fi
    read -r total nav page content kind <<< "$r"
    printf '  run %d %-4s %5s ms = %4s ms to the page request + %4s ms in the page (%s); content %5s ms\n' \
      "$i" "$who" "$total" "$nav" "$page" "$kind" "$content"
    if [ "$who" = quor ]; then
      quor_paints+=("$total"); quor_pages+=("$page"); [ "$content" = - ] || quor_contents+=("$content")
    else
      bare_paints+=("$total"); bare_pages+=("$page"); [ "$content" = - ] || bare_contents+=("$content")
    fi
  done
done
echo "  first paint     quor: $(spread ms "${quor_paints[@]}"); in the page: median $(median "${quor_pages[@]}") ms"
echo "  first paint     bare: $(spread ms "${bare_paints[@]}"); in the page: median $(median "${bare_pages[@]}") ms"
echo "  content screen  quor: $(spread ms "${quor_contents[@]}")"
echo "  content screen  bare: $(spread ms "${bare_contents[@]}") (its first paint)"

# mem_run <label> <window-name> <program...>: idle_run (display.sh) on a fresh HOME.
mem_run() {
  local label=$1; shift
  idle_run "$(mktemp -d "$work/home-mem-$label-XXXX")" "$@"
}

echo "memory once idle, the program + its web processes, 10 s after the window appeared ($mem_runs runs each, alternating; pss/rss KiB per process):"
quor_psss=(); bare_psss=(); quor_rsss=(); bare_rsss=()
for i in $(seq "$mem_runs"); do
  mem_run quor quor "$app"; quor_psss+=("$mem_pss"); quor_rsss+=("$mem_rss")
  printf '  run %d quor pss %6d KiB  rss %6d KiB  (%s)\n' "$i" "$mem_pss" "$mem_rss" "$mem_table"
  mem_run bare bare "$bare"; bare_psss+=("$mem_pss"); bare_rsss+=("$mem_rss")
  printf '  run %d bare pss %6d KiB  rss %6d KiB  (%s)\n' "$i" "$mem_pss" "$mem_rss" "$mem_table"
done
echo "  pss  quor: $(spread KiB "${quor_psss[@]}")"
echo "  pss  bare: $(spread KiB "${bare_psss[@]}")"
echo "  rss  quor: $(spread KiB "${quor_rsss[@]}")"
echo "  rss  bare: $(spread KiB "${bare_rsss[@]}")"

echo "ratios quor / bare (medians):"
qm=$(median "${quor_paints[@]}"); bm=$(median "${bare_paints[@]}")
if [ -n "$qm" ] && [ -n "$bm" ] && [ "$bm" -gt 0 ]; then
  echo "  first paint            $(ratio "$qm" "$bm")  ($qm ms / $bm ms)"
  qp=$(median "${quor_pages[@]}"); bp=$(median "${bare_pages[@]}")
  [ "$bp" -gt 0 ] && echo "  of which in the page    $(ratio "$qp" "$bp")  ($qp ms / $bp ms)"
  qc=$(median "${quor_contents[@]}")
  if [ -n "$qc" ]; then echo "  first content screen   $(ratio "$qc" "$bm")  ($qc ms / $bm ms)"; else echo "  first content screen   not measured"; fi
else
  echo "  first paint: not measured"
fi
qm=$(median "${quor_psss[@]}"); bm=$(median "${bare_psss[@]}")
[ -n "$bm" ] && [ "$bm" -gt 0 ] && echo "  idle memory (pss)      $(ratio "$qm" "$bm")  ($qm KiB / $bm KiB)"
qm=$(median "${quor_rsss[@]}"); bm=$(median "${bare_rsss[@]}")
[ -n "$bm" ] && [ "$bm" -gt 0 ] && echo "  idle memory (rss)      $(ratio "$qm" "$bm")  ($qm KiB / $bm KiB)"
echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
