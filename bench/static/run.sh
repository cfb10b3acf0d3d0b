#!/usr/bin/env bash
# Static files: the server and nginx serve the same 1 KiB and 1 GiB files on
# loopback in one run. Prints requests per second, MB/s, the server's peak RSS
# and the ratios to nginx.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
head -c 1024 /dev/urandom > "$work/prog/files/small.bin"; chmod 644 "$work/prog/files/small.bin"
truncate -s 1G "$work/prog/files/big.bin"; chmod 644 "$work/prog/files/big.bin"
start_servers /files/small.bin

read -r q_small_rps q_small_mbs < <(measure "http://127.0.0.1:$qport/files/small.bin" 32)
read -r n_small_rps n_small_mbs < <(measure "http://127.0.0.1:$nport/files/small.bin" 32)
read -r q_big_rps q_big_mbs < <(measure "http://127.0.0.1:$qport/files/big.bin" 2)
read -r n_big_rps n_big_mbs < <(measure "http://127.0.0.1:$nport/files/big.bin" 2)

printf '%-8s %12s %12s %12s %12s\n' "file" "server rps" "nginx rps" "server MB/s" "nginx MB/s"
printf '%-8s %12s %12s %12s %12s\n' "1 KiB" "$q_small_rps" "$n_small_rps" "$q_small_mbs" "$n_small_mbs"
printf '%-8s %12s %12s %12s %12s\n' "1 GiB" "$q_big_rps" "$n_big_rps" "$q_big_mbs" "$n_big_mbs"
echo "ratio to nginx: 1 KiB rps $(ratio "$q_small_rps" "$n_small_rps"), 1 GiB MB/s $(ratio "$q_big_mbs" "$n_big_mbs")"
echo "server peak RSS: $(peak_rss_mib) MiB"
