#!/usr/bin/env bash
# Measures reading the prompt library: list_user_prompts on a generated "prompts.json" of about
# the given size, and the compact reply the page receives. Prints the figures; asserts nothing.
#
#   bench/json_read.sh [build-dir] [megabytes] [runs]
#
# Three files are timed on a fresh temporary HOME:
#   typical   prompts with bodies of 100 to 1,500 characters (some of them non-ASCII);
#   dense     short prompts that each carry an unknown field holding many small values, the
#             worst case for a reader that pays per value;
#   dup-last  the typical file with a key repeated in its last prompt: the file is refused with
#             a message naming the line and column, so the error path is timed too.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
mb=${2:-10}
runs=${3:-5}
bench=$build/tests/quor-json-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-json-bench)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-json-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

gen() {  # gen SHAPE FILE
  python3 - "$1" "$2" "$mb" <<'PY'
import json, random, sys, uuid
shape, path, mb = sys.argv[1], sys.argv[2], float(sys.argv[3])
rnd = random.Random(7)
words = ["plan", "draft", "review", "summarise", "explain", "café", "naïve", "über", "check", "list", "日本語"]
target = int(mb * 1024 * 1024)
prompts, size = [], 0
while size < target:
    n = len(prompts)
    p = {"id": str(uuid.UUID(int=rnd.getrandbits(128))), "title": f"Prompt {n}",
         "category": rnd.choice(["writing", "code", "study", ""]), "createdAt": "2025-01-02T03:04:05.678Z"}
    if shape == "dense":
        p["body"] = "Summarise the text."
        p["history"] = [{"t": i, "ok": i % 3 == 0, "w": i / 8} for i in range(40)]
    else:
        p["body"] = " ".join(rnd.choice(words) for _ in range(rnd.randint(15, 220)))
    s = json.dumps(p, ensure_ascii=False, indent=2)
    size += len(s.encode()) + 4
    prompts.append(p)
text = json.dumps({"prompts": prompts}, ensure_ascii=False, indent=2)
prompts = prompts[: int(len(prompts) * target / len(text.encode()))]
text = json.dumps({"prompts": prompts}, ensure_ascii=False, indent=2)
if shape == "dup-last":
    i = text.rfind('"title": ')
    text = text[:i] + '"title": "again",\n      ' + text[i:]
open(path, "w", encoding="utf-8").write(text)
PY
}

for shape in typical dense dup-last; do
  home=$work/$shape
  root=$home/.local/share/com.quor.app
  mkdir -p "$root"
  gen "$shape" "$root/prompts.json"
  size=$(stat -c %s "$root/prompts.json")
  echo "== $shape: prompts.json of $((size / 1024)) KiB"
  HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state "$bench" "$runs"
  if [ "$shape" = dup-last ]; then
    grep -h "prompts" "$home"/.local/state/com.quor.app/*.log 2>/dev/null | tail -n 1 || true
  fi
done
