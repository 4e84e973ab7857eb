#!/usr/bin/env bash
# Measures the page of a user with much data: a data root with one active workspace holding
# many conversations and attached documents, and a library of many models (generated through
# quor-headless and the files it reads). Each run starts the probe variant of the executable on
# a fresh copy of that data root and times, from the page's start, until the page has made
# every call of its start (the page marks its root "data-started") and the next frame, and counts
# the page's elements then; a second start of quor itself on another fresh copy gives the idle
# memory (PSS) of it and its web processes 10 s after its window appeared. Prints each run and
# min/median/max; asserts nothing.
#
#   bench/page_with_data.sh [build-dir] [runs] [conversations] [documents] [models]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
convs=${3:-10000}
docs=${4:-1000}
models=${5:-300}
app=$build/quor
probe=$build/tests/quor-probe
headless=$build/tests/quor-headless
for b in "$app" "$probe" "$headless"; do
  [ -x "$b" ] || { echo "missing $b: build first (make build, or cmake --build build)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/quor-bench-XXXXXX)
# shellcheck source=bench/display.sh
. "$top/bench/display.sh"
trap stop_started EXIT

fixture=$work/fixture
mkdir -p "$fixture"
PYTHONPATH=$top/bench python3 - "$headless" "$fixture" "$convs" "$docs" "$models" <<'PY'
import json, os, random, sys
from datagen import Headless, add_documents, add_models, attach, conversation

headless, home, convs, docs, models = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state")
root = home + "/.local/share/com.quor.app"
core = Headless(headless, env)
ws = core.call("create_workspace", {"name": "Notes", "purpose": "", "accentHue": 200, "glyph": "N"})["id"]
core.call("activate_workspace", {"id": ws})
core.call("file_list")  # creates the index with its schema
core.close()

rnd = random.Random(11)
words = ("the model answers with a short summary of each section and lists what the document says about "
         "memory bandwidth context window retrieval embeddings latency throughput tokens prompt").split()
chats = os.path.join(root, "workspaces", ws, "chats")
os.makedirs(chats, exist_ok=True)
for i in range(convs):
    rec = conversation(rnd, ws, i, [" ".join(rnd.choice(words) for _ in range(100)) for _ in range(8)],
                       " ".join(rnd.choice(words) for _ in range(5)))
    with open(os.path.join(chats, rec["id"] + ".json"), "w", encoding="utf-8") as f:
        json.dump(rec, f, indent=2)

attach(root, ws, add_documents(root, docs, indexed=True))
add_models(root, models)
PY
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "data root: $convs conversations ($(du -sm "$fixture" | cut -f1) MB in all), $docs documents attached to the active workspace, $models models"

start_display

cat > "$work/started.js" <<'JS'
const started = await new Promise((resolve) => {
  const check = () => (document.documentElement.dataset.started === "true" ? resolve(performance.now()) : setTimeout(check, 5));
  check();
  setTimeout(() => resolve(null), 30000);
});
await new Promise((r) => requestAnimationFrame(() => r()));
return { started, frame: performance.now(), elements: document.getElementsByTagName("*").length };
JS

# fresh_home <name>: a copy of the generated data root.
fresh_home() {
  rm -rf "$work/$1"
  cp -a "$fixture" "$work/$1"
  echo "$work/$1"
}

frames=(); psss=()
for i in $(seq "$runs"); do
  home=$(fresh_home home-page)
  # A file of its own for each run: the previous run's result is never read as this one's.
  probe_run "$home" "$work/out-$i" "$probe" "$work/started.js"
  read -r started frame elements < <(python3 -c '
import json, sys
r = json.loads(sys.argv[1][len("PROBE-RESULT "):]) if sys.argv[1] else {}
s = r.get("started")
print("-" if s is None else round(s), round(r.get("frame", 0)), r.get("elements", 0))' "$probe_line")

  idle_run "$(fresh_home home-mem)" "quor.*" "$app"
  printf '  run %d: start calls done %5s ms, next frame %5s ms, %6s elements; idle pss %6d KiB rss %6d KiB (%s)\n' \
    "$i" "$started" "$frame" "$elements" "$mem_pss" "$mem_rss" "$mem_table"
  [ "$started" = - ] || frames+=("$frame")
  psss+=("$mem_pss")
done
echo "  page's start done (next frame, ms from the page's start): $(spread ms "${frames[@]}")"
echo "  idle memory (pss, KiB): $(spread KiB "${psss[@]}")"
echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
