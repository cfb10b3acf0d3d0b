#!/usr/bin/env bash
# Soak: mixed traffic (commands, static files, uploads, memory files, the
# script; HTTP and HTTPS; kept-alive and not; clients vanishing mid-request)
# against one program folder for SOAK_SECONDS (default 300), while one "/sign"
# is held blocked by the simulated signer part of the time. Prints requests,
# failures, and the program's RSS, descriptors and threads before any load,
# after a warm-up, at the peak and after the load. Fails when any answer was
# not the expected one. Options after the script go to soak.py.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target QuilloraHttp -j"${BUILD_JOBS:-8}" >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

prog="$work/prog"
mkdir -p "$prog/files" "$prog/signer"
cp "$build/QuilloraHttp" "$prog/"
hport=$(free_port); sport=$(free_port)
printf '[HTTPSERVER]\r\nDefaultPort=%s\r\nDefaultPortHTTP=%s\r\nDefaultPortHTTPS=%s\r\nSSLEnabled=1\r\nKeepAlive=1\r\nFilesDir=files\r\nFilesUrl=/files/\r\n' \
  "$hport" "$hport" "$sport" > "$prog/Setting.ini"
head -c 20000 /dev/urandom > "$prog/doc.pdf"
head -c 30000 /dev/urandom > "$prog/signer/signed.pdf"
head -c 600 /dev/urandom > "$prog/signer/sig1.bmp"
head -c 800 /dev/urandom > "$prog/signer/photo1.jpg"
cat > "$prog/component-profile.json" <<JSON
{ "dataFolder": "$work/component",
  "simulatedSigner": { "signedDocument": "signer/signed.pdf",
    "specimens": [ { "bitmap": "signer/sig1.bmp", "photo": "signer/photo1.jpg" } ] } }
JSON
QUILLORA_DATA_DIR="$work/data" HOME="$work" "$prog/QuilloraHttp" >"$work/server.log" 2>&1 & server_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$hport/version" && break; sleep 0.1; done
python3 "$(dirname "$0")/soak.py" --pid "$server_pid" --http "$hport" --https "$sport" \
  --program "$prog" --seconds "${SOAK_SECONDS:-300}" "$@"
