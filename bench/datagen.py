"""A generated data root for the benches (imported by their Python parts): the headless core on
its line protocol, whole-file writes, and documents, attachments and models stored as the core
stores them."""

import hashlib
import json
import os
import sqlite3
import subprocess
import time


class Headless:
    """quor-headless on its line protocol. `call` answers the success value and leaves the round
    trip in `last_ms` and the time until the answer's line had arrived (before it was parsed) in
    `last_read_ms`."""

    def __init__(self, binary, env=None):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.next_id = 0
        self.last_ms = 0.0
        self.last_read_ms = 0.0

    def call(self, cmd, args=None):
        self.next_id += 1
        t0 = time.perf_counter()
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            read_ms = (time.perf_counter() - t0) * 1000
            msg = json.loads(line)
            if msg.get("id") == self.next_id:
                self.last_ms = (time.perf_counter() - t0) * 1000
                self.last_read_ms = read_ms
                if "ok" not in msg:
                    raise SystemExit(f"{cmd} failed: {msg}")
                return msg["ok"]

    def call_pair(self, first, second):
        """Sends two commands ((name, args) each) in one write, the second right behind the first,
        and answers when each answer's line had arrived (ms after the write). The driver reads
        the second line only once it has handed the first to its dispatcher, as the window
        delivers the page's calls one after another on its thread."""
        (a, a_ok), (b, b_ok) = self.call_pair_outcomes(first, second)
        if not (a_ok and b_ok):
            raise SystemExit(f"call failed: {first[0] if not a_ok else second[0]}")
        return a, b

    def call_pair_outcomes(self, first, second):
        """As call_pair, but a failed command is answered too: (ms, whether it succeeded) each."""
        ids = []
        text = ""
        for cmd, args in (first, second):
            self.next_id += 1
            ids.append(self.next_id)
            text += json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n"
        t0 = time.perf_counter()
        self.proc.stdin.write(text)
        self.proc.stdin.flush()
        arrived = {}
        while len(arrived) < 2:
            line = self.proc.stdout.readline()
            t = (time.perf_counter() - t0) * 1000
            msg = json.loads(line)
            if msg.get("id") in ids and msg["id"] not in arrived:
                arrived[msg["id"]] = (t, "ok" in msg)
        return arrived[ids[0]], arrived[ids[1]]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def write_atomic(path, text):
    tmp = path + ".bench-tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def add_documents(root, n, indexed=False):
    """Rows for n documents in the index (which must exist), with their extraction and indexing
    done when `indexed`; answers their ids."""
    shas = [hashlib.sha256(b"document %d" % i).hexdigest() for i in range(n)]
    rows = [(s, f"notes-{i}.txt", 1000 + i, "2026-%02d-%02dT10:%02d:%02d+00:00" % (1 + i % 12, 1 + i % 28, i % 60, i % 59))
            for i, s in enumerate(shas)]
    db = sqlite3.connect(os.path.join(root, "rag", "index.db"))
    if indexed:
        db.executemany("INSERT INTO files(sha256, name, mime, bytes, added_at, extract_status, index_status) "
                       "VALUES (?, ?, 'text/plain', ?, ?, 'done', 'indexed')", rows)
    else:
        db.executemany("INSERT INTO files(sha256, name, mime, bytes, added_at) VALUES (?, ?, 'text/plain', ?, ?)", rows)
    db.commit()
    db.close()
    return shas


def attach(root, workspace_id, shas):
    """Makes the workspace's attached documents exactly `shas`."""
    path = os.path.join(root, "workspaces", workspace_id, "workspace.json")
    manifest = json.load(open(path, encoding="utf-8"))
    manifest["fileRefs"] = shas
    write_atomic(path, json.dumps(manifest, indent=2, ensure_ascii=False))


def add_models(root, n):
    """n installed models (a four-byte file and its record each)."""
    for i in range(n):
        sha = hashlib.sha256(b"model %d" % i).hexdigest()
        d = os.path.join(root, "models", sha)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "model.gguf"), "wb") as f:
            f.write(b"GGUF")
        rec = {"schema": 1, "sha256": sha, "fileName": "model.gguf", "path": os.path.join(d, "model.gguf"),
               "sizeBytes": 4, "displayName": f"Model {i}", "entryId": None, "quant": "Q4_K_M",
               "source": "huggingface", "addedAt": "2026-02-01T00:00:%02d+00:00" % (i % 60)}
        write_atomic(os.path.join(d, "metadata.json"), json.dumps(rec, indent=2))


def gguf_header(vocab):
    """The start of a chat model's GGUF file (version 3) as converters write it: architecture and
    sizes, a vocabulary of `vocab` tokens with scores and types, as many merges, then the chat
    template; no tensors."""
    import struct

    def text(t):
        b = t.encode()
        return struct.pack("<Q", len(b)) + b

    pairs = []

    def kv(key, type_, value):
        pairs.append(text(key) + struct.pack("<I", type_) + value)

    kv("general.architecture", 8, text("llama"))
    kv("general.name", 8, text("Bench Llama"))
    for k, v in (("llama.context_length", 8192), ("llama.embedding_length", 4096), ("llama.block_count", 32)):
        kv(k, 4, struct.pack("<I", v))
    kv("tokenizer.ggml.model", 8, text("gpt2"))
    tokens = b"".join(text("tok%06d" % i) for i in range(vocab))
    kv("tokenizer.ggml.tokens", 9, struct.pack("<IQ", 8, vocab) + tokens)
    kv("tokenizer.ggml.scores", 9, struct.pack("<IQ", 6, vocab) + b"\0" * (4 * vocab))
    kv("tokenizer.ggml.token_type", 9, struct.pack("<IQ", 5, vocab) + b"\1\0\0\0" * vocab)
    merges = b"".join(text("t%05d o%05d" % (i, i)) for i in range(vocab))
    kv("tokenizer.ggml.merges", 9, struct.pack("<IQ", 8, vocab) + merges)
    kv("tokenizer.chat_template", 8, text("{% for m in messages %}{{ m.content }}{% endfor %}" * 40))
    return b"GGUF" + struct.pack("<IQQ", 3, 0, len(pairs)) + b"".join(pairs)


def add_gguf_models(root, n, vocab):
    """n installed models without a catalog entry, each file a chat model's GGUF header with a
    vocabulary of `vocab` tokens (and a byte of its own, so each has its own digest)."""
    header = gguf_header(vocab)
    for i in range(n):
        content = header + b"%d" % i
        sha = hashlib.sha256(content).hexdigest()
        d = os.path.join(root, "models", sha)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "model.gguf"), "wb") as f:
            f.write(content)
        rec = {"schema": 1, "sha256": sha, "fileName": "model.gguf", "path": os.path.join(d, "model.gguf"),
               "sizeBytes": len(content), "displayName": f"Imported {i}", "entryId": None, "quant": None,
               "source": "ollama", "addedAt": "2026-02-02T00:00:%02d+00:00" % (i % 60)}
        write_atomic(os.path.join(d, "metadata.json"), json.dumps(rec, indent=2))
    return len(header)


def conversation(rnd, workspace_id, i, contents, title):
    """The record of a stored conversation whose turns (user, assistant, ...) hold `contents`:
    its id drawn from `rnd`, its last change spread over a year by its number `i`."""
    cid = "%08x-%04x-4%03x-8%03x-%012x" % (rnd.getrandbits(32), rnd.getrandbits(16), rnd.getrandbits(12), rnd.getrandbits(12), rnd.getrandbits(48))
    messages = [{"role": "user" if k % 2 == 0 else "assistant", "content": text, "ts": "2026-03-01T10:00:%02d+00:00" % k,
                 "stats": None, "sources": [], "toolSteps": []} for k, text in enumerate(contents)]
    return {"schema": 1, "id": cid, "workspaceId": workspace_id, "title": title, "modelSha": None,
            "createdAt": "2026-03-01T10:00:00+00:00",
            "updatedAt": "2026-%02d-%02dT%02d:%02d:%02d+00:00" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60),
            "messages": messages}
