#!/usr/bin/env python3
"""Runs a command, sends it SIGINT as Ctrl+C in a terminal would, and
records how it ended.

  interrupt.py --delay S --bound S --out BASE [--figure FILE] -- COMMAND...

The command starts with SIGINT at its default disposition, whatever this
script inherited (a background job of a shell has it ignored). After --delay
seconds it gets SIGINT; BASE.stdout, BASE.stderr and BASE.rc receive its
output and exit status. FILE gets one line: the status and how long after
the signal the process ended. A process still running --bound seconds after
the signal is killed (status 137 recorded).
"""

import argparse
import signal
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, required=True)
    parser.add_argument("--bound", type=float, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--figure")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    def default_sigint():
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    with open(args.out + ".stdout", "wb") as out, open(args.out + ".stderr", "wb") as err:
        proc = subprocess.Popen(args.command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=default_sigint)
        try:
            proc.wait(timeout=args.delay)
            note = f"ended by itself before the signal, status {proc.returncode}"
            print(note, file=sys.stderr)
            rc = proc.returncode
        except subprocess.TimeoutExpired:
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=args.bound)
                took = time.monotonic() - sent
                rc = proc.returncode
                note = f"exit {rc} {took * 1000:.1f} ms after SIGINT"
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                rc = 137
                note = f"still running {args.bound:g} s after SIGINT, killed"
                print(note, file=sys.stderr)
    # A signal's death shows as 128 + its number, as a shell would report it.
    if rc < 0:
        rc = 128 - rc
    with open(args.out + ".rc", "w") as f:
        f.write(f"{rc}\n")
    if args.figure:
        with open(args.figure, "w") as f:
            f.write(note + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
