#!/usr/bin/env bash
# Peak resident memory of runtime provisioning against a hostile release host on loopback:
# the archive is streamed to its file, so memory must not follow what the host sends or declares.
# Prints one line per case; asserts nothing.
#
#   bench/runtime_download.sh [build-dir] [megabytes]
#
# Cases (the host is a small Python server; megabytes default to 600):
#   sent      a body of that many megabytes with its Content-Length (the digest then differs)
#   chunked   the same without a length (chunked transfer coding)
#   declared  a Content-Length of 10 GiB, then bytes for as long as the client reads
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
mb=${2:-600}
bench=$build/tests/quor-runtime-download-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-runtime-download-bench)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-runtime-download-XXXXXX)
host_pid=
trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"' EXIT

python3 - "$work/port" "$mb" >"$work/host.log" 2>&1 <<'PY' &
import http.server, socketserver, sys
port_file, mb = sys.argv[1], int(sys.argv[2])
piece = bytes(range(256)) * 4096  # 1 MiB

class Host(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if self.path == "/chunked":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for _ in range(mb):
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            elif self.path == "/declared":
                self.send_header("Content-Length", str(10 << 30))
                self.end_headers()
                for _ in range(10 << 10):
                    self.wfile.write(piece)
            else:
                self.send_header("Content-Length", str(mb * len(piece)))
                self.end_headers()
                for _ in range(mb):
                    self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

s = Server(("127.0.0.1", 0), Host)
open(port_file, "w").write(str(s.server_address[1]))
s.serve_forever()
PY
host_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

echo "load: $(uptime | sed 's/.*load average: //')"
for case in sent chunked declared; do
  printf '%-9s ' "$case"
  "$bench" "http://127.0.0.1:$port/$case"
done
