#!/usr/bin/env bash
# Upload: one multipart POST of a 1 GiB file to "/upload" (curl -F), its rate
# and the server's peak resident memory, beside dd writing the same bytes to
# the same folder in the same run.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
size_mib="${UPLOAD_MIB:-1024}"
src="$work/source.bin"
head -c "$((size_mib * 1048576))" /dev/urandom > "$src"
start_servers /files/
rss_before=$(peak_rss_mib)
sync  # both writers start with no dirty pages of earlier writes

read -r seconds_up status < <(curl -s -o "$work/reply.json" -w '%{time_total} %{http_code}\n' \
  -F "note=bench" -F "file=@$src;filename=upload.bin" "http://127.0.0.1:$qport/upload")
[ "$status" = 200 ] || { echo "upload failed: $status $(cat "$work/reply.json")"; exit 1; }
cmp -s "$src" "$work/prog/files/upload.bin" || { echo "stored file differs"; exit 1; }
rss_after=$(peak_rss_mib)
rm -f "$work/prog/files/upload.bin"
sync

start=$(date +%s.%N)
dd if="$src" of="$work/prog/files/dd.bin" bs=256K status=none
end=$(date +%s.%N)
rm -f "$work/prog/files/dd.bin"

rate() { awk -v m="$size_mib" -v s="$1" 'BEGIN { printf "%.0f", m / s }'; }
up=$(rate "$seconds_up")
ddr=$(rate "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
printf '%-36s %10s\n' "what ($size_mib MiB)" "MiB/s"
printf '%-36s %10s\n' "server /upload (multipart, curl -F)" "$up"
printf '%-36s %10s\n' "dd to the same folder" "$ddr"
echo "ratio to dd: $(ratio "$up" "$ddr")"
echo "server peak RSS: ${rss_after} MiB (${rss_before} MiB before the upload; target under 64 MiB)"
