#!/usr/bin/env python3
"""Small helpers of bench/run that need sockets or exact timing.

  ports N                       N free loopback ports
  start CPUS PORT RSSFILE -- PROGRAM...
                                exec-to-listening time, idle RSS and the RSS
                                that 1000 idle keep-alive connections add
  churn CPUS PORT OUTFILE -- PROGRAM...
                                idle RSS, the RSS with 10,000 keep-alive
                                connections open and 10 s after they closed
  hold PORT N FIFO FEED READY RELEASE
                                a "/sign" blocked on FIFO and N commands queued
                                behind it until RELEASE exists; then FEED goes
                                into FIFO and every answer is checked
  array REPLY DOCUMENT          the byte-array reply holds exactly DOCUMENT
"""
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import time


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    print(" ".join(map(str, ports)))


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def tree(pid):
    """The process and its descendants (nginx: master and workers)."""
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        for t in os.listdir(f"/proc/{p}/task"):
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return pids


def rss_kib(pid):
    return sum(status_kib(p, "VmRSS") for p in tree(pid))


def read_response(s):
    """Reads one response with a Content-Length body; returns its status line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the answer")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the body")
        body += chunk
    return head.split(b"\r\n")[0].decode()


def request(port, path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


class Launched:
    """The program started pinned to CPUS, listening on PORT; stopped on leaving."""

    def __init__(self, cpus, port, program):
        self.port, self.program = port, program
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cpu_set = set()
        for part in cpus.split(","):
            lo, _, hi = part.partition("-")
            cpu_set |= set(range(int(lo), int(hi or lo) + 1))
        self.cpu_set = cpu_set

    def __enter__(self):
        began = time.perf_counter()
        self.proc = subprocess.Popen(self.program, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.sched_setaffinity(0, self.cpu_set))
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    self.__exit__()
                    raise RuntimeError(f"{self.program[0]} ended with {self.proc.returncode}")
                if time.perf_counter() - began > 30:
                    self.__exit__()
                    raise RuntimeError(f"{self.program[0]} does not listen on {self.port}")
                time.sleep(0.0002)
        self.listening_ms = (time.perf_counter() - began) * 1000
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def rss_kib(self):
        return rss_kib(self.proc.pid)

    def keep_alive(self, n):
        """N connections, each after one answered request of the 1 KiB file."""
        conns = []
        try:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                conns.append(s)
                s.sendall(request(self.port, "/files/small.bin"))
                status = read_response(s)
                if " 200" not in status:
                    raise RuntimeError("keep-alive connection got: " + status)
        except BaseException:
            for s in conns:
                s.close()
            raise
        return conns


def start(cpus, port, rss_file, program):
    """Exec to listening, idle RSS and what 1000 idle connections add."""
    with Launched(cpus, port, program) as p:
        time.sleep(1.0)
        idle = p.rss_kib()
        for s in p.keep_alive(1):
            s.close()
        time.sleep(0.2)
        before = p.rss_kib()
        conns = p.keep_alive(1000)
        time.sleep(0.5)
        after = p.rss_kib()
        threads = status_kib(p.proc.pid, "Threads")
        for s in conns:
            s.close()
        with open(rss_file, "w") as f:
            f.write(f"{p.listening_ms:.1f} {idle} {after - before} {threads}\n")


def churn(cpus, port, out_file, program, n=10000, rest=10.0):
    """Idle RSS, RSS with N keep-alive connections and REST s after they closed."""
    with Launched(cpus, port, program) as p:
        time.sleep(1.0)
        idle = p.rss_kib()
        conns = p.keep_alive(n)
        time.sleep(0.2)
        loaded = p.rss_kib()
        for s in conns:
            s.close()
        time.sleep(rest)
        after = p.rss_kib()
        with open(out_file, "w") as f:
            f.write(f"{idle} {loaded} {after}\n")


def hold(port, n, fifo, feed, ready, release):
    sign = socket.create_connection(("127.0.0.1", port), timeout=600)
    sign.sendall(request(port, "/sign"))
    time.sleep(0.3)  # the sign reaches the signer before the others queue
    waiting = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=600)
        s.sendall(request(port, "/version"))
        waiting.append(s)
    time.sleep(0.5)
    sign.setblocking(False)
    try:
        if sign.recv(1, socket.MSG_PEEK):
            raise RuntimeError("/sign answered before it was released")
    except BlockingIOError:
        pass
    sign.setblocking(True)
    open(ready, "w").close()
    while not os.path.exists(release):
        time.sleep(0.05)
    with open(fifo, "wb") as f, open(feed, "rb") as src:
        f.write(src.read())
    statuses = [read_response(sign)] + [read_response(s) for s in waiting]
    bad = [s for s in statuses if " 200" not in s]
    if bad:
        raise RuntimeError(f"{len(bad)} of {len(statuses)} held commands failed: {bad[0]}")
    print(f"held {n} commands behind /sign; all answered 200 after the release")


def array(reply, document):
    with open(reply, "rb") as f:
        text = f.read().decode()
    start, end = text.index("("), text.rindex(")")
    content = json.loads(text[start + 1:end])["content"]
    with open(document, "rb") as f:
        if bytes(content) != f.read():
            raise RuntimeError("the byte-array reply does not hold the document")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "ports":
        free_ports(int(args[0]))
    elif cmd == "start":
        sep = args.index("--")
        start(args[0], int(args[1]), args[2], args[sep + 1:])
    elif cmd == "churn":
        sep = args.index("--")
        churn(args[0], int(args[1]), args[2], args[sep + 1:])
    elif cmd == "hold":
        hold(int(args[0]), int(args[1]), *args[2:6])
    elif cmd == "array":
        array(*args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, OSError, ValueError, KeyError) as e:
        sys.exit(f"helper.py: {e}")
