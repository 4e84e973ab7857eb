#!/usr/bin/env bash
# Measures, through quor-headless, what the thread that delivers the commands (the window's, in
# the application) waits for behind the commands that take long on a user's data or desktop:
# get_conversation, export_conversation and fork_conversation of one conversation of about
# 50 MB, and reveal_data_root with an opener that searches for 1.7 s and then fails (as xdg-open
# does on a desktop it does not know). For each, the command and get_data_root are sent in one
# write, the short one right behind; prints min/median/max of the time until each answer's line
# had arrived, and the machine's load; asserts nothing.
#
#   bench/window_thread.sh [build-dir] [runs]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
headless=$build/tests/quor-headless
[ -x "$headless" ] || { echo "missing $headless: build first (cmake --build build --target quor-headless)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-window-thread-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home" "$work/bin"
cat > "$work/bin/xdg-open" <<'SH'
#!/bin/sh
sleep 1.7
echo "xdg-open: no method available for opening '$1'" >&2
exit 3
SH
chmod +x "$work/bin/xdg-open"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
PATH=$work/bin:$PATH HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state PYTHONPATH=$top/bench \
python3 - "$headless" "$runs" "$home/.local/share/com.quor.app" "$work" <<'PY'
import json, os, random, statistics, sys, time
from datagen import Headless, conversation

headless, runs, root, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rnd = random.Random(5)
core = Headless(headless)
ws = core.call("create_workspace", {"name": "Bench", "purpose": "", "accentHue": 200, "glyph": "B"})["id"]
core.close()

# One conversation of about 50 MB: 2,500 turns of 20 kB.
rec = conversation(rnd, ws, 1, ["word " * 4000] * 2500, "Big")
chats = os.path.join(root, "workspaces", ws, "chats")
os.makedirs(chats, exist_ok=True)
text = json.dumps(rec, indent=2)
with open(os.path.join(chats, rec["id"] + ".json"), "w") as f:
    f.write(text)
print(f"== one conversation of {len(text) / 1e6:.1f} MB", flush=True)

def load():
    return open("/proc/loadavg").read().split()[0]

core = Headless(headless)
core.call("get_data_root")
conv = {"workspaceId": ws, "conversationId": rec["id"]}
cases = [
    ("get_conversation (50 MB)", ("get_conversation", conv)),
    ("export_conversation md (50 MB)", ("export_conversation", dict(conv, format="md", dest=os.path.join(work, "out.md")))),
    ("fork_conversation upto 0 (50 MB)", ("fork_conversation", dict(conv, upto=0))),
    ("reveal_data_root, opener fails at 1.7 s", ("reveal_data_root", None)),
]
for label, call in cases:
    firsts, behinds, oks = [], [], set()
    before = load()
    for _ in range(runs):
        (a, ok), (b, _) = core.call_pair_outcomes(call, ("get_data_root", None))
        firsts.append(a)
        behinds.append(b)
        oks.add(ok)
    for name, times in ((label, firsts), ("  get_data_root sent right behind it", behinds)):
        print(f"{name:42s} min {min(times):8.1f}  median {statistics.median(times):8.1f}  max {max(times):8.1f} ms"
              f"  ({runs} runs, load {before}-{load()}{', answered ' + ('ok' if oks == {True} else 'failure' if oks == {False} else 'both') if name == label else ''})",
              flush=True)
core.close()
PY
