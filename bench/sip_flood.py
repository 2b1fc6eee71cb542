#!/usr/bin/env python3
"""A flood of valid SIP probes from 1,000 loopback sources (127.3.0.1 to
127.3.3.250, within each source's own limits) at RATE a second for SECONDS, at
a test server on ADDRESS:PORT: run the network test against the same server
meanwhile to see whether real clients are still answered in full.

Usage: bench/sip_flood.py ADDRESS PORT RATE SECONDS PROBE_FILE
(PROBE_FILE: a valid probe, such as fuzz/corpus/answer_sip/options)"""
import socket, sys, time
target, port, rate, seconds, probe_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
probe = open(probe_file, 'rb').read()
socks = []
for i in range(1000):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((f"127.3.{i // 250}.{i % 250 + 1}", 0))
    s.setblocking(False)
    socks.append(s)
start = time.monotonic()
n = 0
total = int(rate * seconds)
while n < total:
    due = start + n / rate
    now = time.monotonic()
    if now < due:
        time.sleep(min(due - now, 0.001))
        continue
    s = socks[n % len(socks)]
    try:
        s.sendto(probe, (target, port))
    except BlockingIOError:
        pass
    n += 1
    if n % 1000 == 0:
        for x in socks[:]:
            try:
                while True: x.recv(4096)
            except BlockingIOError:
                pass
print(f"sent {n} in {time.monotonic() - start:.1f} s")
