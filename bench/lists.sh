#!/usr/bin/env bash
# Measures the commands whose answers grow with the user's data, through quor-headless on a
# generated data root: file_list with 1,000 documents (none attached, all attached to one
# workspace, all attached to five), list_conversations and search_conversations over 10,000
# conversation files (about 70 MB; the first call after start, with a short command sent right
# behind it, and the calls after it), and
# list_library beside a library of 300 models, then with 10 more whose files are chat models'
# GGUF headers with 150,000-token vocabularies (the role of a model without a catalog entry is
# read from its file's header once per process: the first call after start, from a fresh
# driver, and the calls after it). Prints min/median/max of each command's round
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
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state PYTHONPATH=$top/bench \
python3 - "$headless" "$runs" "$docs" "$convs" "$models" "$home/.local/share/com.quor.app" <<'PY'
import json, os, random, statistics, sys
from datagen import Headless, add_documents, add_gguf_models, add_models, attach, conversation

headless, runs, docs, convs, models, root = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
rnd = random.Random(11)
core = Headless(headless)

def load():
    return open("/proc/loadavg").read().split()[0]

def cpu_ms():
    # CPU time of every thread of the driver so far: on a loaded machine the round trip
    # includes waiting for a core, this does not.
    total = 0
    pid = core.proc.pid
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
        except (OSError, ValueError):
            pass
    return total / 1e6

def measure(label, cmd, args=None, n=runs):
    times, reads, cpus, answer = [], [], [], None
    before = load()
    for _ in range(n):
        c0 = cpu_ms()
        answer = core.call(cmd, args)
        cpus.append(cpu_ms() - c0)
        times.append(core.last_ms)
        reads.append(core.last_read_ms)
    size = len(answer) if isinstance(answer, list) else 1
    print(f"{label:42s} {size:>6} item(s)  round trip min {min(times):8.2f}  median {statistics.median(times):8.2f}  "
          f"max {max(times):8.2f} ms; answer read median {statistics.median(reads):8.2f} ms; "
          f"CPU median {statistics.median(cpus):8.2f} ms  ({n} runs, load {before}-{load()})",
          flush=True)
    return answer

# --- documents and workspaces -------------------------------------------------------------
core.call("file_list")  # creates the index with its schema
shas = add_documents(root, docs)
workspaces = [core.call("create_workspace", {"name": f"Workspace {w}", "purpose": "", "accentHue": 200, "glyph": "W"})["id"]
              for w in range(5)]

def attach_to(n_workspaces):
    for i, wid in enumerate(workspaces):
        attach(root, wid, shas if i < n_workspaces else [])

print(f"== file_list, {docs} documents", flush=True)
for n in (0, 1, 5):
    attach_to(n)
    measure(f"file_list, attached to {n} workspace(s)", "file_list")
attach_to(0)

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
    rare = i % 100 == 0
    contents = []
    for k in range(8):
        content = prose(rnd.randint(60, 140), rare and k == 3)
        if rnd.random() < 0.03:
            content = " ".join(rnd.choice(greek) for _ in range(40))
        contents.append(content)
    rec = conversation(rnd, workspaces[0], i, contents, prose(5, False)[:80])
    text = json.dumps(rec, indent=2, ensure_ascii=False)
    total += len(text.encode())
    with open(os.path.join(chats, rec["id"] + ".json"), "w", encoding="utf-8") as f:
        f.write(text)
print(f"== conversations: {convs} files, {total / 1e6:.1f} MB", flush=True)
ws0 = {"workspaceId": workspaces[0]}
# The first list after start reads every file. Each run starts a fresh driver (the data root
# takes one at a time) and sends get_data_root right behind the list, as the page sends its
# next call: how long that short command waits shows whether the list holds the thread that
# delivers the commands (the window's, in the application).
core.close()
firsts, behinds = [], []
before = load()
for _ in range(max(3, runs // 3)):
    fresh = Headless(headless)
    fresh.call("get_data_root")  # started: the data root is resolved and the start-up done
    first, behind = fresh.call_pair(("list_conversations", ws0), ("get_data_root", None))
    firsts.append(first)
    behinds.append(behind)
    fresh.close()
for label, times in (("list_conversations, first call", firsts), ("get_data_root sent right behind it", behinds)):
    print(f"{label:42s} round trip min {min(times):8.2f}  median {statistics.median(times):8.2f}  "
          f"max {max(times):8.2f} ms  ({len(times)} fresh drivers, load {before}-{load()})", flush=True)
core = Headless(headless)
core.call("list_conversations", ws0)  # the calls after the first
measure("list_conversations", "list_conversations", ws0)
measure("search_conversations 'zephyrine' (1 %)", "search_conversations", dict(ws0, query="zephyrine"))
measure("search_conversations 'Σοφια' (Greek, 3 %)", "search_conversations", dict(ws0, query="Σοφια"))
measure("search_conversations 'memory' (every one)", "search_conversations", dict(ws0, query="memory"), n=max(3, runs // 3))
measure("search_conversations 'no such words'", "search_conversations", dict(ws0, query="no such words"))

# --- model library ------------------------------------------------------------------------
add_models(root, models)
print(f"== model library: {models} models", flush=True)
measure("list_library (each chat turn read this before)", "list_library")

core.close()
header_bytes = add_gguf_models(root, 10, 150000)
print(f"== model library: {models} models and 10 with {header_bytes / 1e6:.1f} MB GGUF headers", flush=True)
firsts = []
before = load()
for _ in range(max(3, runs // 3)):
    fresh = Headless(headless)
    fresh.call("get_data_root")
    fresh.call("list_library")
    firsts.append(fresh.last_ms)
    fresh.close()
print(f"{'list_library, first call':42s} round trip min {min(firsts):8.2f}  median {statistics.median(firsts):8.2f}  "
      f"max {max(firsts):8.2f} ms  ({len(firsts)} fresh drivers, load {before}-{load()})", flush=True)
core = Headless(headless)
core.call("list_library")
measure("list_library", "list_library")
core.close()
PY
