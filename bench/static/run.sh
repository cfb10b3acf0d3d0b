#!/usr/bin/env bash
# Static files: the server and nginx serve the same 1 KiB and 1 GiB files on
# loopback in one run. Prints requests per second, MB/s, the server's peak RSS
# and the ratios to nginx.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$here/build}"
seconds="${SECONDS_PER_RUN:-8}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target QuilloraHttp -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
qport=$(free_port); nport=$(free_port)

mkdir -p "$work/prog/files" "$work/nginx/html/files" "$work/nginx/logs"
head -c 1024 /dev/urandom > "$work/prog/files/small.bin"
truncate -s 1G "$work/prog/files/big.bin"
ln "$work/prog/files/small.bin" "$work/nginx/html/files/small.bin"
ln "$work/prog/files/big.bin" "$work/nginx/html/files/big.bin"
cp "$build/QuilloraHttp" "$work/prog/"
printf '[HTTPSERVER]\r\nDefaultPort=%s\r\nKeepAlive=1\r\n' "$qport" > "$work/prog/Setting.ini"

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/html;
  }
}
CONF

"$work/prog/QuilloraHttp" >/dev/null 2>&1 & server_pid=$!
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >/dev/null 2>&1 & nginx_pid=$!
for p in $qport $nport; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$p/files/small.bin" && break; sleep 0.1; done
done

# wrk's summary: requests/sec and transfer/sec (converted to MB/s).
measure() {
  local url=$1 conns=$2
  wrk -t2 -c"$conns" -d"${seconds}s" "$url" | awk '
    /Requests\/sec/ {rps=$2}
    /Transfer\/sec/ {v=$2; u=substr(v,length(v)-1); n=substr(v,1,length(v)-2);
      if (u=="KB") n/=1024; else if (u=="GB") n*=1024; else if (u!="MB") n/=1048576; mbs=n}
    END {printf "%.1f %.1f\n", rps, mbs}'
}

read -r q_small_rps q_small_mbs < <(measure "http://127.0.0.1:$qport/files/small.bin" 32)
read -r n_small_rps n_small_mbs < <(measure "http://127.0.0.1:$nport/files/small.bin" 32)
read -r q_big_rps q_big_mbs < <(measure "http://127.0.0.1:$qport/files/big.bin" 2)
read -r n_big_rps n_big_mbs < <(measure "http://127.0.0.1:$nport/files/big.bin" 2)
rss_kb=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-22s %12s %12s %12s %12s\n' "file" "server rps" "nginx rps" "server MB/s" "nginx MB/s"
printf '%-22s %12s %12s %12s %12s\n' "1 KiB" "$q_small_rps" "$n_small_rps" "$q_small_mbs" "$n_small_mbs"
printf '%-22s %12s %12s %12s %12s\n' "1 GiB" "$q_big_rps" "$n_big_rps" "$q_big_mbs" "$n_big_mbs"
echo "ratio to nginx: 1 KiB rps $(ratio "$q_small_rps" "$n_small_rps"), 1 GiB MB/s $(ratio "$q_big_mbs" "$n_big_mbs")"
echo "server peak RSS: $((rss_kb / 1024)) MiB"
