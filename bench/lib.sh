# Shared by the benchmarks: builds the program, starts it and nginx on loopback
# ports over the same files, and measures with wrk. Source it; it cleans up on exit.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
seconds="${SECONDS_PER_RUN:-8}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target QuilloraHttp -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run as another user
server_pid="" nginx_pid=""
bench_cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
qport=$(free_port); nport=$(free_port)
mkdir -p "$work/prog/files" "$work/nginx/html" "$work/nginx/logs"
ln -s "$work/prog/files" "$work/nginx/html/files"
chmod 755 "$work/prog" "$work/prog/files"
cp "$build/QuilloraHttp" "$work/prog/"
printf '[HTTPSERVER]\r\nDefaultPort=%s\r\nKeepAlive=1\r\n' "$qport" > "$work/prog/Setting.ini"

# Starts both servers and waits until each answers `probe` (a path under /files/).
start_servers() {
  local probe=$1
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
  server { listen 127.0.0.1:$nport; root $work/nginx/html; disable_symlinks off; }
}
CONF
  "$work/prog/QuilloraHttp" >/dev/null 2>&1 & server_pid=$!
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >/dev/null 2>&1 & nginx_pid=$!
  for p in $qport $nport; do
    for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$p$probe" && break; sleep 0.1; done
  done
}

# Prints "requests/sec MB/s" of one wrk run.
measure() {
  local url=$1 conns=$2
  wrk -t2 -c"$conns" -d"${seconds}s" "$url" | awk '
    /Requests\/sec/ {rps=$2}
    /Transfer\/sec/ {v=$2; u=substr(v,length(v)-1); n=substr(v,1,length(v)-2);
      if (u=="KB") n/=1024; else if (u=="GB") n*=1024; else if (u!="MB") n/=1048576; mbs=n}
    END {printf "%.1f %.1f\n", rps, mbs}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
peak_rss_mib() { awk '/VmHWM/ {printf "%d", $2 / 1024}' "/proc/$server_pid/status"; }
