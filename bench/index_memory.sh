#!/usr/bin/env bash
# Measures the memory of adding a large document as a user does: `file_add` through quor-headless
# with automatic indexing on (the default), so that the document is imported, extracted, chunked,
# embedded by the test kit's real embedding server (its llama-server on the generated
# 768-dimension model, provisioned off a loopback release host) and stored. For each document, in
# a fresh data root and a fresh driver per run, prints the peak resident memory of quor's process
# and, apart, of the embedding server it started (min/median/max over the runs), the time until
# `file_add` answered, and the chunks stored. Measures; asserts nothing.
#
#   bench/index_memory.sh [build-dir] [runs] [seconds] [documents...]
#
# With seconds above 0 (default 0: no limit), a run still indexing after that long is cancelled
# through `cancel_operation`, as a user may, and the figures are those of the part it ran: the
# line says how many of the document's chunks were embedded by then. The time until the first
# batch was sent (import, extraction, counting the chunks) is printed apart.
#
# Documents (generated once into a temporary folder; default: all of them):
#   array.json    one line: a 16 MB array of small numbers
#   objects.json  one line: a 16 MB array of objects whose keys come unsorted
#   plain.txt     88 MB of text
#   oneline.txt   one line: 100 MB of text without a line feed
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-1}
seconds=${3:-0}
shift $(($# > 3 ? 3 : $#))
documents=("$@")
[ ${#documents[@]} -gt 0 ] || documents=(array.json objects.json plain.txt oneline.txt)
headless=$build/tests/quor-headless
peers=$build/tests/quor-engine-peers
for b in "$headless" "$peers"; do
  [ -x "$b" ] || { echo "missing $b: build first (cmake --build build --target quor-headless quor-engine-peers)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/quor-index-memory-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The kit's pieces: the embedding model and the runtime archive with its SHA-256.
"$peers" >"$work/peers.json"

python3 - "$headless" "$work" "$runs" "$seconds" "${documents[@]}" <<'PY'
import hashlib, http.server, json, os, shutil, statistics, subprocess, sys, threading, time

headless, work, runs, limit, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:]
peers = json.load(open(os.path.join(work, "peers.json")))

docs = os.path.join(work, "docs")
os.makedirs(docs)
mb16 = 16 * 1000 * 1000
def generate(name):
    path = os.path.join(docs, name)
    with open(path, "w") as f:
        if name == "array.json":
            f.write("[" + ",".join(["1"] * (mb16 // 2)) + "]")
        elif name == "objects.json":
            f.write("[" + ",".join(['{"b":1,"a":2}'] * (mb16 // 14)) + "]")
        elif name == "plain.txt":
            line = "The quick brown fox jumps over the lazy dog, again and again.\n"
            f.write(line * (88 * 1000 * 1000 // len(line)))
        elif name == "oneline.txt":
            words = "The quick brown fox jumps over the lazy dog, again and again. "
            f.write(words * (100 * 1000 * 1000 // len(words)))
        else:
            raise SystemExit(f"unknown document {name}")
    return path

# The release host: the runtime archive at its release path, 404 for anything else.
release_path = "/ggml-org/llama.cpp/releases/download/b9902/llama-b9902-bin-ubuntu-x64.tar.gz"
archive = open(peers["archive"], "rb").read()
class Release(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == release_path:
            self.send_response(200)
            self.send_header("content-type", "application/octet-stream")
            self.send_header("content-length", str(len(archive)))
            self.end_headers()
            self.wfile.write(archive)
        else:
            self.send_response(404)
            self.send_header("content-length", "0")
            self.end_headers()
    def log_message(self, *args):
        pass
host = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Release)
threading.Thread(target=host.serve_forever, daemon=True).start()

embed = open(peers["embedModel"], "rb").read()
embed_sha = hashlib.sha256(embed).hexdigest()

def seed(home):
    """A data root whose library holds the embedding model, as a finished download leaves it."""
    d = os.path.join(home, ".local", "share", "com.quor.app", "models", embed_sha)
    os.makedirs(d)
    file = "nomic-embed-text-v1.5.f16.gguf"
    shutil.copyfile(peers["embedModel"], os.path.join(d, file))
    record = {"schema": 1, "sha256": embed_sha, "fileName": file, "path": os.path.join(d, file),
              "sizeBytes": len(embed), "displayName": "Nomic Embed Text v1.5", "entryId": "nomic-embed-text-v1.5",
              "quant": "F16", "source": "huggingface", "addedAt": "2025-01-01T00:00:00+00:00"}
    with open(os.path.join(d, "metadata.json"), "w") as f:
        json.dump(record, f)

def status_kib(pid, key):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return None

def descendants(pid):
    kids, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                for c in open(f"/proc/{p}/task/{t}/children").read().split():
                    kids.append(int(c))
                    todo.append(int(c))
        except OSError:
            pass
    return kids

def one_run(path):
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    seed(home)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_STATE_HOME", "OLLAMA_MODELS")}
    env.update(HOME=home, QUOR_RELEASE_BASE=f"http://127.0.0.1:{host.server_address[1]}",
               QUOR_RUNTIME_SHA256=peers["sha256"], QUOR_OLLAMA_BASE="http://127.0.0.1:9")
    proc = subprocess.Popen([headless], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
    answers = {}
    progress = {}  # the index operation's last progress and when the first came
    got = threading.Condition()
    def read():
        for line in proc.stdout:
            msg = json.loads(line)
            with got:
                if "id" in msg:
                    answers[msg["id"]] = msg
                    got.notify_all()
                elif msg.get("event") == "ops://changed":
                    for op in msg.get("payload") or []:
                        if op.get("id", "").startswith("idx:") and op.get("progressTotal") is not None:
                            progress.setdefault("first", time.monotonic())
                            progress["id"] = op["id"]
                            progress["done"] = op.get("progressCurrent")
                            progress["total"] = op.get("progressTotal")
    threading.Thread(target=read, daemon=True).start()
    def call(i, cmd, args):
        proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
        proc.stdin.flush()
    # The embedding server's own peak is read while it runs: quor stops it when the driver ends.
    server_peak = {}
    def watch():
        for kid in descendants(proc.pid):
            hwm = status_kib(kid, "VmHWM")
            if hwm is not None:
                server_peak[kid] = max(server_peak.get(kid, 0), hwm)
    t0 = time.monotonic()
    call(1, "file_add", {"path": path})
    cancelled = None
    with got:
        while 1 not in answers:
            got.wait(0.2)
            watch()
            if limit > 0 and cancelled is None and time.monotonic() - t0 > limit and "id" in progress:
                cancelled = dict(progress)
                call(9, "cancel_operation", {"id": progress["id"]})
    took = time.monotonic() - t0
    first = progress.get("first", t0 + took) - t0
    watch()
    add = answers[1]
    call(2, "file_list", {})
    with got:
        while 2 not in answers:
            got.wait(0.2)
    rows = answers[2].get("ok", [])
    quor_peak = status_kib(proc.pid, "VmHWM")
    proc.stdin.close()
    proc.wait(timeout=120)
    if "ok" not in add:
        outcome = f"file_add failed: {add.get('err')}"
    elif cancelled:
        outcome = f"cancelled after {limit:.0f} s with {cancelled['done']} of {cancelled['total']} chunks embedded"
    else:
        row = next((r for r in rows if r.get("sha256") == add["ok"]), {})
        outcome = f"{row.get('indexStatus')}, {row.get('chunkCount')} chunks"
    return quor_peak, max(server_peak.values(), default=0), took, first, outcome

def spread(values):
    v = sorted(values)
    return f"{v[0]:.0f}/{v[(len(v) - 1) // 2]:.0f}/{v[-1]:.0f}"

print(f"machine: {os.cpu_count()} cores, load {open('/proc/loadavg').read().split()[0]}; {runs} run(s) per document")
print(f"{'document':<13} {'size':>7} {'quor peak MiB':>15} {'server peak MiB':>16} {'first batch s':>14} {'file_add s':>12}  outcome")
for name in names:
    path = generate(name)
    size = os.path.getsize(path)
    quor, server, took, first, outcome = [], [], [], [], ""
    for _ in range(runs):
        q, s, t, f, outcome = one_run(path)
        quor.append((q or 0) / 1024)
        server.append(s / 1024)
        took.append(t)
        first.append(f)
    print(f"{name:<13} {size / 1e6:>6.0f}M {spread(quor):>15} {spread(server):>16} {spread(first):>14} {spread(took):>12}  {outcome}", flush=True)
    os.remove(path)
host.shutdown()
PY
