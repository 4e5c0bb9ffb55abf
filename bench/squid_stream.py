#!/usr/bin/env python3
"""Drives a squid25 redirector listener with a fixed stream of lines over lockstep connections and
checks every answer. The stream is made the same way on every run: hosts and URLs of the bench
category list (blkNNNNNN.test domains, urlNNNNN.test/dirN/pageN.html URLs) for the denied lines,
hosts and paths outside it for the allowed ones; every fifth line denied in the mixed stream.

Usage: squid_stream.py PORT LINES CONNECTIONS mix|allow|deny
A stream of 0 lines only opens and closes the connections (the baseline of a count per line).
Exit 0 when every answer was the right one.
"""
import random
import socket
import sys
import threading


def allowed(rng):
    k = rng.randrange(3)
    if k == 0:
        return "http://free%06d.test/news/item%d.html" % (rng.randrange(100000), rng.randrange(1000))
    if k == 1:
        n = rng.randrange(20000)
        return "http://url%05d.test/dir%d/other%d.html" % (n, n, rng.randrange(100))
    return "http://www.noblk%06d.test/" % rng.randrange(100000)


def denied(rng):
    k = rng.randrange(3)
    if k == 0:
        return "http://blk%06d.test/" % rng.randrange(100000)
    if k == 1:
        return "http://www.blk%06d.test/a/b%d.html" % (rng.randrange(100000), rng.randrange(1000))
    n = rng.randrange(20000)
    return "http://url%05d.test/dir%d/page%d.html" % (n, n, n)


def stream(lines, kind):
    rng = random.Random(20251229)
    out = []
    for i in range(lines):
        deny = kind == "deny" or (kind == "mix" and i % 5 == 4)
        out.append((denied(rng) if deny else allowed(rng), deny))
    return out


def right(url, deny, reply):
    if deny:
        return reply.startswith("http://qxbench/deny?") and "cat=244" in reply
    return reply == url


def run(port, items, wrong):
    try:
        converse(port, items, wrong)
    except OSError as e:
        wrong.append(("(connection)", str(e)))


def converse(port, items, wrong):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = s.makefile("rb")
        for url, deny in items:
            s.sendall(("%s 10.0.0.1/- - GET\n" % url).encode())
            reply = f.readline().decode().rstrip("\n")
            if not right(url, deny, reply):
                wrong.append((url, reply))


def main():
    port, lines, connections, kind = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    items = stream(lines, kind)
    wrong = []
    # All connections open before any line goes, so every count has the same connections.
    threads = [threading.Thread(target=run, args=(port, items[c::connections], wrong)) for c in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    denied_lines = sum(1 for _, d in items if d)
    print("%d lines (%d denied) on %d connections, wrong answers %d" % (lines, denied_lines, connections, len(wrong)))
    for url, reply in wrong[:5]:
        print("  %s -> %r" % (url, reply))
    return 0 if not wrong else 1


if __name__ == "__main__":
    sys.exit(main())
