#!/usr/bin/env python3
"""PING latency while the server removes keys on its own: active expiry and eviction.

Usage (against a server started by hand on a Unix socket, for example
`kelvo-server --port 0 --unixsocket /tmp/k.sock --save ""`):

  cron_latency.py expire SOCKET [KEYS]  KEYS keys (default 1000000), 90 % of them due within
                                        the same 500 ms; active expiry is switched on once
                                        they are due. Reports keys expired per second and
                                        PING round trips from a second connection.
  cron_latency.py evict SOCKET [KEYS]   KEYS keys, maxmemory set to the memory they use,
                                        allkeys-lru, then 10 s of pipelined SETs. Reports
                                        SETs and evictions per second, used memory against
                                        the limit and PING round trips.
  cron_latency.py write SOCKET [KEYS]   the same write load without a limit (the baseline).
  cron_latency.py idle SOCKET           20 s of PINGs and nothing else (the baseline).

Every loop is bounded in count and time. Not a test: it asserts nothing about speed."""
import socket
import sys
import threading
import time


def enc(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


class Conn:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""

    def _fill(self):
        d = self.s.recv(1 << 20)
        if not d:
            raise EOFError("server closed the connection")
        self.buf += d

    def reply(self):
        while b"\r\n" not in self.buf:
            self._fill()
        i = self.buf.index(b"\r\n")
        line, self.buf = self.buf[:i], self.buf[i + 2:]
        t = line[:1]
        if t in (b"+", b"-", b":"):
            return line
        if t == b"$":
            n = int(line[1:])
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self._fill()
            v, self.buf = self.buf[:n], self.buf[n + 2:]
            return v
        if t == b"*":
            return [self.reply() for _ in range(int(line[1:]))]
        raise ValueError(line)

    def cmd(self, *a):
        self.s.sendall(enc(*a))
        return self.reply()

    def pipeline(self, cmds):
        """Commands with one-line replies (status, integer, error), written by a second thread
        while this one counts the replies, so that neither side waits for the other."""
        payload = b"".join(enc(*c) for c in cmds)
        w = threading.Thread(target=self.s.sendall, args=(payload,))
        w.start()
        want, got, errors = len(cmds), 0, 0
        while got < want:
            d = self.s.recv(1 << 20)
            if not d:
                raise EOFError("server closed the connection")
            got += d.count(b"\r\n")
            errors += d.count(b"\r\n-") + (d[:1] == b"-")
        w.join()
        if got != want or errors:
            raise RuntimeError(f"{got} replies for {want} commands, {errors} errors")


def info_field(c, section, name):
    for line in c.cmd("INFO", section).decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None


class PingProbe:
    """PINGs one at a time from its own connection until stopped (60 s at most)."""

    def __init__(self, path):
        self.path, self.lat, self.stop = path, [], threading.Event()
        self.th = threading.Thread(target=self._run)
        self.th.start()

    def _run(self):
        c = Conn(self.path)
        deadline = time.time() + 60
        while not self.stop.is_set() and time.time() < deadline and len(self.lat) < 200000:
            t0 = time.perf_counter()
            if c.cmd("PING") != b"+PONG":
                raise RuntimeError("PING failed")
            self.lat.append((time.perf_counter() - t0) * 1000.0)
            time.sleep(0.0005)

    def report(self, label):
        self.stop.set()
        self.th.join()
        s = sorted(self.lat)
        n = len(s)
        print(f"{label}: {n} PINGs, p50 {s[n // 2]:.3f} ms, p99 {s[int(n * 0.99)]:.3f} ms, "
              f"p99.9 {s[int(n * 0.999)]:.3f} ms, max {s[-1]:.3f} ms", flush=True)


def expire(path, nkeys):
    c = Conn(path)
    c.cmd("FLUSHALL")
    c.cmd("DEBUG", "SET-ACTIVE-EXPIRE", 0)
    t0 = time.time()
    if c.cmd("DEBUG", "POPULATE", nkeys) != b"+OK":
        raise RuntimeError("DEBUG POPULATE failed")
    # Due a minute from now (loading must end before), 90 % within the same 500 ms.
    base = int(time.time() * 1000) + 60000
    c.pipeline([("PEXPIREAT", "key:%d" % i, base + (i % 500) if i % 10 else base + 3600000)
                for i in range(nkeys)])
    print(f"loaded {nkeys} keys with expiries in {time.time() - t0:.1f} s;",
          info_field(c, "keyspace", "db0"), flush=True)
    while time.time() * 1000 < base + 1000:
        time.sleep(0.05)
    probe = PingProbe(path)
    time.sleep(0.5)
    start = int(info_field(c, "stats", "expired_keys"))
    c.cmd("DEBUG", "SET-ACTIVE-EXPIRE", 1)
    t_on = time.time()
    target = nkeys - nkeys // 10
    expired = 0
    while time.time() - t_on < 60 and expired < target:
        time.sleep(0.2)
        expired = int(info_field(c, "stats", "expired_keys")) - start
    dt = time.time() - t_on
    print(f"expired {expired} keys in {dt:.1f} s ({expired / dt:.0f} keys/s)", flush=True)
    probe.report("PING during active expiry")


def evict(path, nkeys, limit=True):
    c = Conn(path)
    c.cmd("CONFIG", "SET", "maxmemory", 0)
    c.cmd("FLUSHALL")
    if c.cmd("DEBUG", "POPULATE", nkeys) != b"+OK":
        raise RuntimeError("DEBUG POPULATE failed")
    if limit:
        c.cmd("CONFIG", "SET", "maxmemory-policy", "allkeys-lru")
        c.cmd("CONFIG", "SET", "maxmemory", info_field(c, "memory", "used_memory"))
    probe = PingProbe(path)
    ev0 = int(info_field(c, "stats", "evicted_keys"))
    value = "v" * 100
    t0 = time.time()
    n = 0
    while time.time() - t0 < 10 and n < 2000000:
        c.pipeline([("SET", "new:%d" % (n + i), value) for i in range(1000)])
        n += 1000
    dt = time.time() - t0
    probe.report("PING during eviction under a write load" if limit
                 else "PING under the same write load, no limit")
    ev = int(info_field(c, "stats", "evicted_keys")) - ev0
    used = int(info_field(c, "memory", "used_memory"))
    maxmem = int(c.cmd("CONFIG", "GET", "maxmemory")[1])
    print(f"{n} SETs in {dt:.1f} s ({n / dt:.0f}/s), {ev} keys evicted ({ev / dt:.0f}/s), "
          f"used_memory {used}, maxmemory {maxmem}", flush=True)
    c.cmd("CONFIG", "SET", "maxmemory", 0)


def idle(path):
    probe = PingProbe(path)
    time.sleep(20)
    probe.report("PING on an idle server")


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("expire", "evict", "write", "idle"):
        sys.exit(__doc__)
    mode, sock = sys.argv[1], sys.argv[2]
    keys = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    if mode == "expire":
        expire(sock, keys)
    elif mode == "evict":
        evict(sock, keys)
    elif mode == "write":
        evict(sock, keys, limit=False)
    else:
        idle(sock)
