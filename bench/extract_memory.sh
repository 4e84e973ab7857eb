#!/usr/bin/env bash
# Measures text extraction of hostile documents: for each generated document the time and the
# peak resident memory of one extraction (quor-extract-bench, a fresh process per run), min /
# median / max over the runs. Prints the figures; asserts nothing.
#
#   bench/extract_memory.sh [build-dir] [runs] [docx-depth]
#
# Documents (generated once into a temporary folder):
#   deep.docx     document.xml of docx-depth (default 30,000,000) nested elements, deflated
#   array.json    one line: a 16 MB array of small numbers
#   objects.json  one line: a 16 MB array of objects whose keys come unsorted
#   lines.jsonl   16 MB of short JSON Lines records
#   indent.json   2 MB: a million numbers 127 arrays deep (pretty text 128 times the input)
#   header.csv    a 1 MiB header over 18,000 one-letter rows (the header repeats every 60)
#   plain.txt     100 MB of text
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-3}
depth=${3:-30000000}
bench=$build/tests/quor-extract-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-extract-bench)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-extract-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$depth" <<'PY'
import os, random, sys, zipfile
work, depth = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
# Element names drawn from four letters keep deflate near 10:1, inside the expansion limit.
names = [rnd.choice("abcd") for _ in range(depth)]
xml = "<w:document><w:body>" + "".join("<" + n + ">" for n in names)
with zipfile.ZipFile(os.path.join(work, "deep.docx"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("word/document.xml", xml)
del xml, names
mb16 = 16 * 1000 * 1000
with open(os.path.join(work, "array.json"), "w") as f:
    f.write("[" + ",".join(["1"] * (mb16 // 2)) + "]")
with open(os.path.join(work, "objects.json"), "w") as f:
    f.write("[" + ",".join(['{"b":1,"a":2}'] * (mb16 // 14)) + "]")
with open(os.path.join(work, "lines.jsonl"), "w") as f:
    f.write('{"b":1,"a":[1,2]}\n' * (mb16 // 18))
with open(os.path.join(work, "indent.json"), "w") as f:
    f.write("[" * 127 + ",".join(["1"] * 1_000_000) + "]" * 127)
with open(os.path.join(work, "header.csv"), "w") as f:
    f.write("h" * (1 << 20) + "\n" + "a\n" * 18000)
with open(os.path.join(work, "plain.txt"), "w") as f:
    line = "The quick brown fox jumps over the lazy dog, again and again.\n"
    f.write(line * (100 * 1000 * 1000 // len(line)))
PY

docx="application/vnd.openxmlformats-officedocument.wordprocessingml.document"
echo "load: $(uptime | sed 's/.*load average: //')"
printf '%-13s %9s %21s %21s  %s\n' document size "time ms min/med/max" "peak MiB min/med/max" outcome
for spec in "deep.docx:$docx" "array.json:application/json" "objects.json:application/json" \
            "lines.jsonl:application/json" "indent.json:application/json" "header.csv:text/csv" \
            "plain.txt:text/plain"; do
  name=${spec%%:*}; mime=${spec#*:}
  times=(); peaks=(); outcome=""
  for ((r = 0; r < runs; r++)); do
    line=$("$bench" "$work/$name" "$mime")
    times+=("$(cut -f1 <<<"$line" | cut -d' ' -f1)")
    peaks+=("$(cut -f2 <<<"$line" | cut -d' ' -f1)")
    outcome=$(cut -f4 <<<"$line")
  done
  stats() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {printf "%s/%s/%s", a[1], a[int((NR+1)/2)], a[NR]}'; }
  size=$(du -h --apparent-size "$work/$name" | cut -f1)
  printf '%-13s %9s %21s %21s  %s\n' "$name" "$size" "$(stats "${times[@]}")" "$(stats "${peaks[@]}")" "${outcome:0:70}"
done
