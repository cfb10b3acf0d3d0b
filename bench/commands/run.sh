#!/usr/bin/env bash
# Commands: "/version" of the built-in component over keep-alive connections,
# beside nginx serving a small static file, in one run.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
head -c 1024 /dev/urandom > "$work/prog/files/small.bin"; chmod 644 "$work/prog/files/small.bin"
start_servers /files/small.bin

read -r q_rps _ < <(measure "http://127.0.0.1:$qport/version" 16)
read -r n_rps _ < <(measure "http://127.0.0.1:$nport/files/small.bin" 16)
printf '%-32s %12s\n' "what" "requests/s"
printf '%-32s %12s\n' "server /version (keep-alive)" "$q_rps"
printf '%-32s %12s\n' "nginx 1 KiB static file" "$n_rps"
echo "ratio to nginx: $(ratio "$q_rps" "$n_rps")"
