#!/usr/bin/env bash
# Measures reading the performance journal: get_metrics_history and get_metrics_sample answered
# by quor-headless on a generated "metrics/local.jsonl" of about the given size. Prints the
# figures (fastest and median round trip of each command, through the headless line protocol,
# and the driver's peak resident size); asserts nothing.
#
#   bench/journal_history.sh [build-dir] [megabytes] [runs]
#
# The journal holds realistic generation and failure lines, with a few lines that are not
# records (invalid UTF-8, a cut line) spread through it, and a last line still being written.
# A second journal follows: a few records, then one line without a line feed up to one byte
# short of the 1 GiB cap (a sparse file), read once per command, with a short command
# (get_metrics_settings) sent right behind each read.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
mb=${2:-100}
runs=${3:-20}
headless=$build/tests/quor-headless
[ -x "$headless" ] || { echo "missing $headless: build first (cmake --build build --target quor-headless)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-journal-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
home=$work/home
journal=$home/.local/share/com.quor.app/metrics/local.jsonl
mkdir -p "$(dirname "$journal")"

python3 - "$journal" "$mb" <<'PY'
import json, random, sys
path, mb = sys.argv[1], float(sys.argv[2])
rnd = random.Random(7)
hw = {"gpu": "NVIDIA GeForce RTX 4090", "vramGb": 24.0, "driver": "550.54.14",
      "cpu": "AMD Ryzen 9 7950X 16-Core Processor", "ramGb": 62.6, "os": "Linux 12"}
def line(i):
    r = {"schema": 1, "ts": "2026-%02d-%02dT%02d:%02d:%02d+00:00" % (1 + i // 2500000 % 12, 1 + i // 100000 % 28, i // 3600 % 24, i // 60 % 60, i % 60),
         "event": "generation", "hw": hw, "llamaBuild": "b9902", "appVersion": "0.1.5",
         "modelSha": "%064x" % rnd.getrandbits(256), "ctx": 8192, "gpuActive": True,
         "ttftMs": rnd.randint(80, 900), "promptN": rnd.randint(10, 4000),
         "promptPerSecond": round(rnd.uniform(100, 2000), 1), "predictedN": rnd.randint(1, 2000),
         "predictedPerSecond": round(rnd.uniform(5, 120), 1), "vramAtLoadBytes": None, "errorKind": None}
    if i % 17 == 0:
        r.update(event="failure", ctx=0, gpuActive=False, ttftMs=None, promptN=None, promptPerSecond=None,
                 predictedN=None, predictedPerSecond=None, errorKind="chat error: the engine stopped answering")
    return json.dumps(r, separators=(",", ":"), ensure_ascii=False)
target = int(mb * 1024 * 1024)
with open(path, "wb") as f:
    size, i = 0, 0
    while size < target:
        b = (line(i) + "\n").encode()
        if i % 50000 == 7:
            b = b"\xff\xfe not a record\n" + b[: len(b) // 2] + b"\n" + b
        f.write(b)
        size += len(b)
        i += 1
    f.write(line(i).encode()[:40])  # a line still being written
PY
echo "== journal of $(( $(stat -c %s "$journal") / 1024 / 1024 )) MiB, $(wc -l < "$journal") lines"

measure() {
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state \
python3 - "$headless" "$@" <<'PY'
import json, statistics, subprocess, sys, time
headless, runs, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
p = subprocess.Popen([headless], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
next_id = 0
def call(cmd, args):
    global next_id
    next_id += 1
    t0 = time.perf_counter()
    p.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args}) + "\n")
    p.stdin.flush()
    while True:
        msg = json.loads(p.stdout.readline())
        if msg.get("id") == next_id:
            return (time.perf_counter() - t0) * 1000, msg
def peak():
    with open(f"/proc/{p.pid}/status") as f:
        for l in f:
            if l.startswith("VmHWM:"):
                return int(l.split()[1]) // 1024
if mode == "nolf":
    # The read, and a short command right behind it: when each is answered.
    for cmd, args, label in [("get_metrics_history", {"limit": 50}, "history, limit 50"),
                             ("get_metrics_sample", {}, "sample")]:
        read_id, short_id = next_id + 1, next_id + 2
        next_id += 2
        t0 = time.perf_counter()
        p.stdin.write(json.dumps({"id": read_id, "cmd": cmd, "args": args}) + "\n")
        p.stdin.write(json.dumps({"id": short_id, "cmd": "get_metrics_settings", "args": {}}) + "\n")
        p.stdin.flush()
        done = {}
        while read_id not in done or short_id not in done:
            msg = json.loads(p.stdout.readline())
            if msg.get("id") in (read_id, short_id):
                done[msg["id"]] = ((time.perf_counter() - t0) * 1000, msg)
        took, answer = done[read_id]
        size = len(answer["ok"]) if isinstance(answer.get("ok"), list) else (1 if "ok" in answer else answer)
        print(f"{label:24s} {size!s:>7} record(s)   {took:8.2f} ms   get_metrics_settings sent behind it: {done[short_id][0]:8.2f} ms")
    print(f"peak resident size of the driver: {peak()} MiB")
    p.stdin.close()
    p.wait(timeout=60)
    sys.exit(0)
for cmd, args, label in [("get_metrics_history", {"limit": 50}, "history, limit 50"),
                         ("get_metrics_history", {"limit": 1000}, "history, limit 1000"),
                         ("get_metrics_sample", {}, "sample"),
                         ("get_metrics_history", {"limit": 10**9}, "history, whole journal")]:
    n = runs if "whole" not in label else max(1, min(runs, 3))
    if "whole" in label:
        print(f"peak resident size of the driver so far: {peak()} MiB")
    times, answer = [], None
    for _ in range(n):
        ms, answer = call(cmd, args)
        times.append(ms)
    if "ok" not in answer:
        print(f"{label}: failed: {answer}")
        continue
    size = len(answer["ok"]) if isinstance(answer["ok"], list) else 1
    print(f"{label:24s} {size:>7} record(s)   fastest {min(times):8.2f} ms   median {statistics.median(times):8.2f} ms   ({n} runs)")
print(f"peak resident size of the driver: {peak()} MiB")
p.stdin.close()
p.wait(timeout=60)
PY
}
measure "$runs" full

python3 - "$journal" <<'PY'
import json, os, sys
path = sys.argv[1]
with open(path, "rb") as f:
    head = f.read(1 << 20).split(b"\n")
with open(path, "wb") as f:
    f.write(b"\n".join(head[1:4]) + b"\n[")
os.truncate(path, (1 << 30) - 1)
PY
echo "== journal of 1 GiB less one byte: 3 records, then one line with no line feed (sparse)"
measure 1 nolf
