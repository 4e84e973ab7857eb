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
python3 - "$headless" "$fixture" "$convs" "$docs" "$models" <<'PY'
import hashlib, json, os, random, sqlite3, subprocess, sys

headless, home, convs, docs, models = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state")
root = home + "/.local/share/com.quor.app"
p = subprocess.Popen([headless], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
next_id = 0

def call(cmd, args=None):
    global next_id
    next_id += 1
    p.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args or {}}) + "\n")
    p.stdin.flush()
    while True:
        msg = json.loads(p.stdout.readline())
        if msg.get("id") == next_id:
            if "ok" not in msg:
                raise SystemExit(f"{cmd} failed: {msg}")
            return msg["ok"]

def write_atomic(path, text):
    with open(path + ".bench-tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".bench-tmp", path)

ws = call("create_workspace", {"name": "Notes", "purpose": "", "accentHue": 200, "glyph": "N"})["id"]
call("activate_workspace", {"id": ws})
call("file_list")  # creates the index with its schema
p.stdin.close()
p.wait(timeout=60)

rnd = random.Random(11)
words = ("the model answers with a short summary of each section and lists what the document says about "
         "memory bandwidth context window retrieval embeddings latency throughput tokens prompt").split()
chats = os.path.join(root, "workspaces", ws, "chats")
os.makedirs(chats, exist_ok=True)
for i in range(convs):
    cid = "%08x-%04x-4%03x-8%03x-%012x" % (rnd.getrandbits(32), rnd.getrandbits(16), rnd.getrandbits(12), rnd.getrandbits(12), rnd.getrandbits(48))
    messages = [{"role": "user" if k % 2 == 0 else "assistant", "content": " ".join(rnd.choice(words) for _ in range(100)),
                 "ts": "2026-03-01T10:00:%02d+00:00" % k, "stats": None, "sources": [], "toolSteps": []} for k in range(8)]
    rec = {"schema": 1, "id": cid, "workspaceId": ws, "title": " ".join(rnd.choice(words) for _ in range(5)),
           "modelSha": None, "createdAt": "2026-03-01T10:00:00+00:00",
           "updatedAt": "2026-%02d-%02dT%02d:%02d:%02d+00:00" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60),
           "messages": messages}
    with open(os.path.join(chats, cid + ".json"), "w", encoding="utf-8") as f:
        json.dump(rec, f, indent=2)

db = sqlite3.connect(os.path.join(root, "rag", "index.db"))
shas = [hashlib.sha256(b"document %d" % i).hexdigest() for i in range(docs)]
db.executemany("INSERT INTO files(sha256, name, mime, bytes, added_at, extract_status, index_status) "
               "VALUES (?, ?, 'text/plain', ?, ?, 'done', 'indexed')",
               [(s, f"notes-{i}.txt", 1000 + i, "2026-%02d-%02dT10:%02d:%02d+00:00" % (1 + i % 12, 1 + i % 28, i % 60, i % 59))
                for i, s in enumerate(shas)])
db.commit()
db.close()
manifest_path = os.path.join(root, "workspaces", ws, "workspace.json")
manifest = json.load(open(manifest_path, encoding="utf-8"))
manifest["fileRefs"] = shas
write_atomic(manifest_path, json.dumps(manifest, indent=2, ensure_ascii=False))

for i in range(models):
    sha = hashlib.sha256(b"model %d" % i).hexdigest()
    d = os.path.join(root, "models", sha)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "model.gguf"), "wb") as f:
        f.write(b"GGUF")
    rec = {"schema": 1, "sha256": sha, "fileName": "model.gguf", "path": os.path.join(d, "model.gguf"),
           "sizeBytes": 4, "displayName": f"Model {i}", "entryId": None, "quant": "Q4_K_M",
           "source": "huggingface", "addedAt": "2026-02-01T00:00:%02d+00:00" % (i % 60)}
    write_atomic(os.path.join(d, "metadata.json"), json.dumps(rec, indent=2))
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

summary() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {if (NR) printf "min %d, median %d, max %d", a[1], a[int((NR+1)/2)], a[NR]}'; }

frames=(); psss=()
for i in $(seq "$runs"); do
  home=$(fresh_home home-page)
  # A file of its own for each run: the previous run's result is never read as this one's.
  out=$work/out-$i
  setsid $(run_env "$home") "$probe" "$work/started.js" > "$out" 2>&1 &
  pid=$!
  pids+=($pid)
  line=""
  for _ in $(seq 800); do
    line=$(grep -m1 '^PROBE-RESULT ' "$out" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  read -r started frame elements < <(python3 -c '
import json, sys
r = json.loads(sys.argv[1][len("PROBE-RESULT "):]) if sys.argv[1] else {}
s = r.get("started")
print("-" if s is None else round(s), round(r.get("frame", 0)), r.get("elements", 0))' "$line")

  home=$(fresh_home home-mem)
  setsid $(run_env "$home") "$app" > "$work/out-mem-$i" 2>&1 &
  pid=$!
  pids+=($pid)
  idle_pss "$pid" "quor.*"
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '  run %d: start calls done %5s ms, next frame %5s ms, %6s elements; idle pss %6d KiB rss %6d KiB (%s)\n' \
    "$i" "$started" "$frame" "$elements" "$mem_pss" "$mem_rss" "$mem_table"
  [ "$started" = - ] || frames+=("$frame")
  psss+=("$mem_pss")
done
echo "  page's start done (next frame, ms from the page's start): $(summary "${frames[@]}")"
echo "  idle memory (pss, KiB): $(summary "${psss[@]}")"
echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
