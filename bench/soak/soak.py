#!/usr/bin/env python3
"""Mixed traffic against one running program for a bounded time.

Clients ask for commands, static files, uploads, memory files and the client
script, over HTTP and HTTPS, on kept-alive connections and on one connection
per request; others vanish in the middle of a request. One client keeps a
"/sign" blocked for part of the time: the simulated signer loads its document
from a loopback server here that holds its answer. Every answer is checked
against what it must be. Prints requests, failures, and the program's resident
memory, open descriptors and threads at the start, at the peak and after the
load has ended.
"""
import argparse
import http.client
import http.server
import os
import random
import socket
import ssl
import sys
import threading
import time


def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            values[key] = rest.split()
    return {
        "rss_kib": int(values["VmRSS"][0]),
        "threads": int(values["Threads"][0]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def shown(s):
    return f"RSS {s['rss_kib'] / 1024:.1f} MiB, {s['fds']} descriptors, {s['threads']} threads"


class Holder(http.server.BaseHTTPRequestHandler):
    """Serves the document the simulated signer loads; /hold/ answers late."""
    document = b""
    hold_seconds = 0.0

    def do_GET(self):
        if self.path.startswith("/hold/"):
            time.sleep(self.hold_seconds)
        self.send_response(200)
        self.send_header("Content-Type", "application/pdf")
        self.send_header("Content-Length", str(len(self.document)))
        self.end_headers()
        self.wfile.write(self.document)

    def log_message(self, *args):
        pass


class Soak:
    def __init__(self, a):
        self.a = a
        self.deadline = time.monotonic() + a.seconds
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []
        self.failed = 0
        self.vanished = 0
        self.peak = proc_status(a.pid)
        files = os.path.join(a.program, "files")
        self.static = {}
        for name, size in (("small.bin", 1024), ("medium.bin", 65536), ("large.bin", 1 << 20)):
            data = os.urandom(size)
            with open(os.path.join(files, name), "wb") as f:
                f.write(data)
            self.static[name] = data
        with open(os.path.join(a.program, "doc.pdf"), "rb") as f:
            self.document = f.read()
        with open(os.path.join(a.program, "certs", "ca.cer"), "rb") as f:
            self.tls = ssl.create_default_context(cadata=f.read())

    # ---- one request and its check
    def connection(self, secure):
        if secure:
            return http.client.HTTPSConnection("localhost", self.a.https, timeout=90, context=self.tls)
        return http.client.HTTPConnection("127.0.0.1", self.a.http, timeout=90)

    def request(self, conn, kind, rng, worker, close):
        headers = {"Connection": "close"} if close else {}
        body = None
        if kind == "version":
            path = "/version"
        elif kind == "static":
            name = rng.choice(list(self.static))
            path = "/files/" + name
        elif kind == "memory":
            path = "/files/MEMORY/document.pdf"
        elif kind == "script":
            path = "/files/QLSIGN.JS?sessionid=@NULL"
        elif kind == "upload":
            path = "/upload"
            content = os.urandom(rng.choice((100, 16384, 200000)))
            boundary = "soak%08x" % rng.getrandbits(32)
            name = f"up-{worker}.bin"
            body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nsoak\r\n"
                    f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                    f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + \
                   f"\r\n--{boundary}--\r\n".encode()
            headers["Content-Type"] = "multipart/form-data; boundary=" + boundary
        conn.request("POST" if body is not None else "GET", path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        if r.status != 200:
            return f"{path}: status {r.status} {data[:200]!r}"
        if kind == "version" and not (data.startswith(b"qlsigncallback(") and b'"success":true' in data):
            return f"{path}: {data[:200]!r}"
        if kind == "static" and data != self.static[name]:
            return f"{path}: {len(data)} bytes differ from the file"
        if kind == "memory" and data != self.document:
            return f"{path}: {len(data)} bytes differ from the document"
        if kind == "script" and (b"qlsigncallback" not in data or b"<%" in data):
            return f"{path}: not the script ({len(data)} bytes)"
        if kind == "upload":
            if b'"success":true' not in data:
                return f"{path}: {data[:200]!r}"
            with open(os.path.join(self.a.program, "files", name), "rb") as f:
                if f.read() != content:
                    return f"{path}: the stored file differs"
        return None

    def record(self, kind, failure):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1
            if failure:
                self.failed += 1
                if len(self.failures) < 20:
                    self.failures.append(failure)

    def client(self, worker):
        rng = random.Random(worker)
        kinds = ["version"] * 3 + ["static"] * 3 + ["memory"] * 2 + ["script"] * 2 + ["upload"]
        while time.monotonic() < self.deadline:
            secure = rng.random() < 0.5
            close = rng.random() < 0.3
            conn = self.connection(secure)
            try:
                # A kept-alive connection carries a run of requests.
                for _ in range(1 if close else rng.randint(2, 30)):
                    if time.monotonic() >= self.deadline:
                        break
                    kind = rng.choice(kinds)
                    try:
                        failure = self.request(conn, kind, rng, worker, close)
                    except (OSError, http.client.HTTPException) as e:
                        failure = f"{kind} over {'https' if secure else 'http'}: {e!r}"
                    self.record(kind, failure)
                    if failure:
                        break
            finally:
                conn.close()

    def vanisher(self, seed):
        rng = random.Random(1000 + seed)
        partial = [
            b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"GET /files/large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",  # leaves while it is sent
            b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            b"Content-Length: 100000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
            b"filename=\"gone.bin\"\r\n\r\n" + b"x" * 5000,
            b"POST /version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: 50\r\n\r\na=1",
            b"GE",
        ]
        while time.monotonic() < self.deadline:
            secure = rng.random() < 0.5
            try:
                raw = socket.create_connection(("127.0.0.1", self.a.https if secure else self.a.http), timeout=30)
                s = self.tls.wrap_socket(raw, server_hostname="localhost") if secure else raw
                s.sendall(rng.choice(partial))
                if rng.random() < 0.5:  # the first bytes of an answer, if one comes at once
                    s.settimeout(0.2)
                    try:
                        s.recv(100)
                    except (socket.timeout, ssl.SSLError):
                        pass
                if rng.random() < 0.5:  # a reset instead of an orderly close
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            except OSError:
                pass
            with self.lock:
                self.vanished += 1
            time.sleep(rng.random() * 0.05)

    def holder(self):
        """Keeps one /sign in the component for hold seconds of every period."""
        conn = self.connection(False)
        url = f"http://127.0.0.1:{self.a.holder_port}/hold/doc.pdf"
        while time.monotonic() + self.a.hold < self.deadline:
            started = time.monotonic()
            try:
                conn.request("GET", "/sign?f=" + url)
                r = conn.getresponse()
                data = r.read()
                failure = None if r.status == 200 and b'"success":true' in data else f"/sign: {r.status} {data[:200]!r}"
            except (OSError, http.client.HTTPException) as e:
                failure = f"/sign: {e!r}"
                conn.close()
                conn = self.connection(False)
            self.record("sign (held)", failure)
            time.sleep(max(0.0, self.a.period - (time.monotonic() - started)))
        conn.close()

    def sampler(self):
        while time.monotonic() < self.deadline:
            s = proc_status(self.a.pid)
            with self.lock:
                for k in s:
                    self.peak[k] = max(self.peak[k], s[k])
            time.sleep(0.5)


def warm_up(soak):
    """One answer of each kind over each protocol, so what the program makes
    once (component, TLS context, pools) counts in the starting level."""
    for secure in (False, True):
        conn = soak.connection(secure)
        rng = random.Random(0)
        for kind in ("version", "static", "memory", "script", "upload"):
            failure = soak.request(conn, kind, rng, "warm", False)
            if failure:
                sys.exit("warm-up failed: " + failure)
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--http", type=int, required=True)
    p.add_argument("--https", type=int, required=True)
    p.add_argument("--program", required=True)
    p.add_argument("--seconds", type=float, default=300)
    p.add_argument("--clients", type=int, default=12)
    p.add_argument("--vanishers", type=int, default=2)
    p.add_argument("--hold", type=float, default=5, help="seconds the held /sign waits for its document")
    p.add_argument("--period", type=float, default=15, help="a held /sign starts this often")
    p.add_argument("--warm", type=float, default=20, help="seconds of load before the starting level")
    p.add_argument("--settle", type=float, default=90, help="longest wait for the levels to come back")
    p.add_argument("--quiet", type=float, default=45, help="shortest wait after the load")
    a = p.parse_args()

    Holder.hold_seconds = a.hold
    with open(os.path.join(a.program, "doc.pdf"), "rb") as f:
        Holder.document = f.read()
    holder_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Holder)
    a.holder_port = holder_server.server_address[1]
    threading.Thread(target=holder_server.serve_forever, daemon=True).start()

    soak = Soak(a)
    conn = soak.connection(False)
    conn.request("GET", "/loaddocumentinmemory?f=" + os.path.join(a.program, "doc.pdf"))
    if b'"success":true' not in conn.getresponse().read():
        sys.exit("the document could not be loaded into memory")
    conn.close()
    warm_up(soak)
    time.sleep(2)
    fresh = proc_status(a.pid)

    def load(seconds):
        soak.deadline = time.monotonic() + seconds
        began = time.monotonic()
        threads = [threading.Thread(target=soak.client, args=(i,)) for i in range(a.clients)]
        threads += [threading.Thread(target=soak.vanisher, args=(i,)) for i in range(a.vanishers)]
        threads += [threading.Thread(target=soak.holder), threading.Thread(target=soak.sampler)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.monotonic() - began

    def settle(reference):
        """Waits until descriptors and threads are back, or the settle time is up."""
        began = time.monotonic()
        while True:
            now = proc_status(a.pid)
            back = now["fds"] <= reference["fds"] + 2 and now["threads"] <= reference["threads"] + 2
            if (back and time.monotonic() - began >= a.quiet) or time.monotonic() - began >= a.settle:
                return now, time.monotonic() - began
            time.sleep(1)

    # A first stretch of the same load brings the program to its working level
    # (pools, allocator arenas, TLS state); growth is measured from there.
    load(a.warm)
    start, _ = settle(fresh)
    soak.peak = dict(start)
    elapsed = load(a.seconds)
    holder_server.shutdown()
    end, settled = settle(start)

    total = sum(soak.counts.values())
    print(f"soak: {elapsed:.0f} s, {a.clients} clients, {a.vanishers} vanishing, one /sign held {a.hold:g} s of every {a.period:g} s")
    print(f"requests: {total} ({total / elapsed:.0f}/s)  failures: {soak.failed}  vanished clients: {soak.vanished}")
    for kind in sorted(soak.counts):
        print(f"  {kind:12} {soak.counts[kind]}")
    for f in soak.failures:
        print("  failure:", f)
    print("fresh:", shown(fresh), "(before any load)")
    print(f"start: {shown(start)} (after {a.warm:g} s of the same load and the wait after it)")
    print("peak: ", shown(soak.peak))
    print(f"end:   {shown(end)} ({settled:.0f} s after the load)")
    return 1 if soak.failed else 0


if __name__ == "__main__":
    sys.exit(main())
