#!/usr/bin/env bash
# Soak: mixed traffic (commands, static files, uploads, memory files, the
# script; HTTP and HTTPS; kept-alive and not; clients vanishing mid-request)
# against one program folder for SOAK_SECONDS (default 300), while one "/sign"
# is held blocked by the simulated signer part of the time. Prints requests,
# failures, and the program's RSS, descriptors and threads at the start, at
# the peak and after the load. Fails when any answer was not the expected one.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
soak_seconds="${SOAK_SECONDS:-300}"
hport=$(free_port); sport=$(free_port)
prog="$work/prog"
printf '[HTTPSERVER]\r\nDefaultPort=%s\r\nDefaultPortHTTP=%s\r\nDefaultPortHTTPS=%s\r\nSSLEnabled=1\r\nKeepAlive=1\r\nFilesDir=files\r\nFilesUrl=/files/\r\n' \
  "$hport" "$hport" "$sport" > "$prog/Setting.ini"
mkdir -p "$prog/signer"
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
  --program "$prog" --seconds "$soak_seconds" "$@"
