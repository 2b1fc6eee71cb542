#!/usr/bin/env python3
"""What a whole run of the network test costs: a default 20-second run against
the test server on loopback, timed from start to exit, with the process's CPU
time and peak resident memory. Where Debian's irtt (a UDP round-trip tool)
can be installed, its client runs the same 20 s at 50 packets per second on
loopback, for comparison: the two take turns (ours, irtt, ours, irtt, ...),
N runs each, so that both see the same moments of a busy machine, and each
pair gives its own ratios (ours / irtt), reported as median and range.

    bench/run_bench.py [build folder, default build/default] [-runs N]
"""
import os
import shutil
import subprocess
import sys
import time

DURATION = 20  # the tool's default
GOAL_EXTRA_WALL = 1.15  # straggler wait (1 s) + 0.15 s
GOAL_CPU = 0.15
GOAL_RSS_MIB = 5.0


def measure(build, argv):
    """Wall seconds, CPU seconds (user + system) and peak RSS in MiB of one
    process run to its end, with its exit status. Started through the small
    static `measure`: a process's peak memory counts its parent's pages from
    before exec, and this script's own would swamp the figure."""
    argv = [shutil.which(argv[0]) or argv[0]] + argv[1:]
    out = subprocess.run([os.path.join(build, "measure")] + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr.splitlines()[-1].split()
    return float(out[0]), float(out[1]), int(out[2]) / 1024, int(out[3])


def start(argv):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)  # binding is immediate; this only lets the process get there
    if proc.poll() is not None:
        sys.exit(f"could not start {argv[0]}")
    return proc


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()


def irtt_available():
    if shutil.which("irtt"):
        return True
    if os.geteuid() != 0:
        return False
    subprocess.run(["apt-get", "install", "-y", "-qq", "irtt"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which("irtt") is not None


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def main():
    args = sys.argv[1:]
    runs = 1
    if "-runs" in args:
        i = args.index("-runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "build", "default")

    compare = irtt_available()
    servers = [start([os.path.join(build, "kestralux-test-server"), "-listen", "127.0.0.3", "-quiet"])]
    ours, theirs = [], []  # theirs[i] is None when that irtt run failed
    try:
        if compare:
            servers.append(start(["irtt", "server", "-b", "127.0.0.4:2112"]))
        for _ in range(runs):
            wall, cpu, rss, code = measure(build, [os.path.join(build, "kestralux-network-test"),
                                            "-server", "127.0.0.3", "-json", "-no-pause"])
            if code != 0:
                sys.exit(f"the network test exited with {code}")
            ours.append((wall, cpu, rss))
            if compare:
                wall, cpu, rss, code = measure(build, ["irtt", "client", "-q", "-i", "20ms",
                                                "-d", f"{DURATION}s", "-l", "172", "127.0.0.4:2112"])
                if code != 0:
                    print(f"irtt client exited with {code}: this pair has no comparison")
                theirs.append((wall, cpu, rss) if code == 0 else None)
    finally:
        for server in servers:
            stop(server)

    for wall, cpu, rss in ours:
        print(f"kestralux-network-test, {DURATION} s stream: wall {wall:.3f} s "
              f"(goal {DURATION + GOAL_EXTRA_WALL:.2f}), CPU {cpu:.3f} s (goal {GOAL_CPU}), "
              f"peak RSS {rss:.2f} MiB (goal {GOAL_RSS_MIB})")

    if not compare:
        print("irtt not available: no comparison")
        return
    pairs = []
    for mine, other in zip(ours, theirs):
        if other is None:
            continue
        wall, cpu, rss = other
        print(f"irtt client, {DURATION} s at 50/s: wall {wall:.3f} s, CPU {cpu:.3f} s, "
              f"peak RSS {rss:.2f} MiB")
        pairs.append([a / b for a, b in zip(mine, other)])
        print(f"  ratios of this pair (ours / irtt): wall {pairs[-1][0]:.3f}, "
              f"CPU {pairs[-1][1]:.2f}, RSS {pairs[-1][2]:.2f}")
    if not pairs:
        print("no irtt run succeeded: no comparison")
        return
    summary = []
    for name, index, digits in (("wall", 0, 3), ("CPU", 1, 2), ("RSS", 2, 2)):
        values = [pair[index] for pair in pairs]
        summary.append(f"{name} {median(values):.{digits}f} "
                       f"[{min(values):.{digits}f}, {max(values):.{digits}f}]")
    print(f"paired ratios (ours / irtt) over {len(pairs)} pairs, median [range]: "
          + ", ".join(summary))


if __name__ == "__main__":
    main()
