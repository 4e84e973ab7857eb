#!/usr/bin/env bash
# Measures the commands whose answers grow with the user's data, through quor-headless on a
# generated data root: file_list with 1,000 documents (none attached, all attached to one
# workspace, all attached to five), list_conversations and search_conversations over 10,000
# conversation files (about 70 MB; the first call after start and the calls after it), and
# list_library beside a library of 300 models. Prints min/median/max of each command's round
# trip (answer read back through the line protocol and parsed by this script), the median time
# until the answer's line had arrived (without this script's parse: the page parses the answer
# its own way), the median CPU time the driver spent on it, and the machine's load; asserts
# nothing.
#
#   bench/lists.sh [build-dir] [runs] [documents] [conversations] [models]
#
# The conversations hold realistic turns (English prose with some accented words, a few
# messages in Greek); the searches look for a word in about 1 % of them and for one in every
# conversation.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-15}
docs=${3:-1000}
convs=${4:-10000}
models=${5:-300}
headless=$build/tests/quor-headless
[ -x "$headless" ] || { echo "missing $headless: build first (cmake --build build --target quor-headless)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-lists-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state \
python3 - "$headless" "$runs" "$docs" "$convs" "$models" "$home/.local/share/com.quor.app" <<'PY'
import hashlib, json, os, random, sqlite3, statistics, subprocess, sys, time

headless, runs, docs, convs, models, root = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
rnd = random.Random(11)
p = subprocess.Popen([headless], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
next_id = 0
last_read_ms = 0.0  # of the last call: until its answer's line had arrived, before the driver parsed it

def call(cmd, args=None):
    global next_id, last_read_ms
    next_id += 1
    t0 = time.perf_counter()
    p.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args or {}}) + "\n")
    p.stdin.flush()
    while True:
        line = p.stdout.readline()
        read_ms = (time.perf_counter() - t0) * 1000
        msg = json.loads(line)
        if msg.get("id") == next_id:
            ms = (time.perf_counter() - t0) * 1000
            if "ok" not in msg:
                raise SystemExit(f"{cmd} failed: {msg}")
            last_read_ms = read_ms
            return ms, msg["ok"]

def load():
    return open("/proc/loadavg").read().split()[0]

def cpu_ms():
    # CPU time of every thread of the driver so far: on a loaded machine the round trip
    # includes waiting for a core, this does not.
    total = 0
    for t in os.listdir(f"/proc/{p.pid}/task"):
        try:
            total += int(open(f"/proc/{p.pid}/task/{t}/schedstat").read().split()[0])
        except (OSError, ValueError):
            pass
    return total / 1e6

def measure(label, cmd, args=None, n=runs):
    times, reads, cpus, answer = [], [], [], None
    before = load()
    for _ in range(n):
        c0 = cpu_ms()
        ms, answer = call(cmd, args)
        cpus.append(cpu_ms() - c0)
        times.append(ms)
        reads.append(last_read_ms)
    size = len(answer) if isinstance(answer, list) else 1
    print(f"{label:42s} {size:>6} item(s)  round trip min {min(times):8.2f}  median {statistics.median(times):8.2f}  "
          f"max {max(times):8.2f} ms; answer read median {statistics.median(reads):8.2f} ms; "
          f"CPU median {statistics.median(cpus):8.2f} ms  ({n} runs, load {before}-{load()})",
          flush=True)
    return answer

def write_atomic(path, text):
    tmp = path + ".bench-tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)

# --- documents and workspaces -------------------------------------------------------------
call("file_list")  # creates the index with its schema
db = sqlite3.connect(os.path.join(root, "rag", "index.db"))
shas = [hashlib.sha256(b"document %d" % i).hexdigest() for i in range(docs)]
db.executemany("INSERT INTO files(sha256, name, mime, bytes, added_at) VALUES (?, ?, 'text/plain', ?, ?)",
               [(s, f"notes-{i}.txt", 1000 + i, "2026-%02d-%02dT10:%02d:%02d+00:00" % (1 + i % 12, 1 + i % 28, i % 60, i % 59))
                for i, s in enumerate(shas)])
db.commit()
db.close()
workspaces = []
for w in range(5):
    _, ws = call("create_workspace", {"name": f"Workspace {w}", "purpose": "", "accentHue": 200, "glyph": "W"})
    workspaces.append(ws["id"])

def attach(n_workspaces):
    for i, wid in enumerate(workspaces):
        path = os.path.join(root, "workspaces", wid, "workspace.json")
        manifest = json.load(open(path, encoding="utf-8"))
        manifest["fileRefs"] = shas if i < n_workspaces else []
        write_atomic(path, json.dumps(manifest, indent=2, ensure_ascii=False))

print(f"== file_list, {docs} documents", flush=True)
for n in (0, 1, 5):
    attach(n)
    measure(f"file_list, attached to {n} workspace(s)", "file_list")
attach(0)

# --- conversations ------------------------------------------------------------------------
words = ("the model answers with a short summary of each section and lists what the document says about "
         "memory bandwidth quantization context window retrieval embeddings latency throughput tokens "
         "prompt cache server thread scheduler budget report chapter figure table draft review meeting "
         "schedule invoice customer release branch commit build test failure success plan idea").split()
accented = "café naïve résumé façade Zürich Ærø señor crème brûlée".split()
greek = "Η ΣΟΦΙΑ του κόσμου ΟΔΟΣ και ΛΟΓΟΣ".split()

def prose(n_words, rare):
    out = []
    for _ in range(n_words):
        r = rnd.random()
        out.append(rnd.choice(accented) if r < 0.02 else rnd.choice(words).capitalize() if r < 0.1 else rnd.choice(words))
    if rare:
        out.insert(rnd.randrange(len(out)), "Zephyrine")
    return " ".join(out)

chats = os.path.join(root, "workspaces", workspaces[0], "chats")
os.makedirs(chats, exist_ok=True)
total = 0
for i in range(convs):
    cid = "%08x-%04x-4%03x-8%03x-%012x" % (rnd.getrandbits(32), rnd.getrandbits(16), rnd.getrandbits(12), rnd.getrandbits(12), rnd.getrandbits(48))
    rare = i % 100 == 0
    messages = []
    for k in range(8):
        content = prose(rnd.randint(60, 140), rare and k == 3)
        if rnd.random() < 0.03:
            content = " ".join(rnd.choice(greek) for _ in range(40))
        messages.append({"role": "user" if k % 2 == 0 else "assistant", "content": content,
                         "ts": "2026-03-01T10:00:%02d+00:00" % k, "stats": None, "sources": [], "toolSteps": []})
    rec = {"schema": 1, "id": cid, "workspaceId": workspaces[0], "title": prose(5, False)[:80],
           "modelSha": None, "createdAt": "2026-03-01T10:00:00+00:00",
           "updatedAt": "2026-%02d-%02dT%02d:%02d:%02d+00:00" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60),
           "messages": messages}
    text = json.dumps(rec, indent=2, ensure_ascii=False)
    total += len(text.encode())
    with open(os.path.join(chats, cid + ".json"), "w", encoding="utf-8") as f:
        f.write(text)
print(f"== conversations: {convs} files, {total / 1e6:.1f} MB", flush=True)
ws0 = {"workspaceId": workspaces[0]}
measure("list_conversations, first call", "list_conversations", ws0, n=1)
measure("list_conversations", "list_conversations", ws0)
measure("search_conversations 'zephyrine' (1 %)", "search_conversations", dict(ws0, query="zephyrine"))
measure("search_conversations 'Σοφια' (Greek, 3 %)", "search_conversations", dict(ws0, query="Σοφια"))
measure("search_conversations 'memory' (every one)", "search_conversations", dict(ws0, query="memory"), n=max(3, runs // 3))
measure("search_conversations 'no such words'", "search_conversations", dict(ws0, query="no such words"))

# --- model library ------------------------------------------------------------------------
lib = os.path.join(root, "models")
for i in range(models):
    sha = hashlib.sha256(b"model %d" % i).hexdigest()
    d = os.path.join(lib, sha)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "model.gguf"), "wb") as f:
        f.write(b"GGUF")
    rec = {"schema": 1, "sha256": sha, "fileName": "model.gguf", "path": os.path.join(d, "model.gguf"),
           "sizeBytes": 4, "displayName": f"Model {i}", "entryId": None, "quant": "Q4_K_M",
           "source": "huggingface", "addedAt": "2026-02-01T00:00:%02d+00:00" % (i % 60)}
    write_atomic(os.path.join(d, "metadata.json"), json.dumps(rec, indent=2))
print(f"== model library: {models} models", flush=True)
measure("list_library (each chat turn read this before)", "list_library")

p.stdin.close()
p.wait(timeout=60)
PY
