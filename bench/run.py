#!/usr/bin/env python3
"""Runs every workload on every subject and prints the results as a markdown table.

Each measurement gets a fresh pty pair: the subject opens the slave, the peer
(tervane-bench-peer) works on the master. Figures are medians over the
repetitions; within a repetition the subjects take turns workload by workload,
so a noisy moment of the shared machine hits them alike. Every byte is checked
in every run; a failed check fails the whole run (exit status 1).

Run it through tools/run-benchmarks, which builds the programs and, as root,
starts this in a private mount namespace: libserialport is given the pty under
a tty-style name on a private tmpfs, and the terminal of W7 a private /dev
and lock directory.

The parts: harness.py runs the subjects and the peer, window.py measures the
terminal (W7), report.py makes the tables.
"""
import argparse
import os
import platform
import signal
import sys
import tempfile
import time

import report
import window
from harness import (BEFORE, NETWORK_SUBJECTS, NETWORK_WORKLOADS, SUBJECTS, WORKLOADS, Bench, Failure, Sizes,
                     chosen_subjects, enter_private_mounts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--tiny", action="store_true", help="every workload once at a tiny size (for CI)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--workloads", help="the workloads to run, as W1,W3 (all when not given)")
    parser.add_argument("--subjects", help="the subjects to run, as raw,Tervane (all when not given; raw always runs)")
    parser.add_argument("--instructions", action="store_true",
                        help="instead of the timed workloads, count the instructions of W1's and W3's reads under callgrind")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="a build of other sources (the code before a change) whose Tervane subjects run too")
    parser.add_argument("--network", action="store_true",
                        help="W3 and W4 through ser2net over loopback: raw on its plain TCP port, "
                             "Tervane and pyserial through RFC 2217")
    parser.add_argument("--private-mounts", action="store_true",
                        help="make the private tmpfs mounts (only inside a private mount namespace)")
    args = parser.parse_args()
    repetitions = 1 if args.tiny else args.repetitions
    if args.private_mounts:
        enter_private_mounts()
    sizes = Sizes(args.tiny)
    offered_workloads = NETWORK_WORKLOADS if args.network else WORKLOADS
    offered_subjects = NETWORK_SUBJECTS if args.network else SUBJECTS
    if args.network and (args.instructions or args.baseline):
        parser.error("--network measures the timed W3 and W4 alone")
    workloads = [w for w in (args.workloads or ",".join(offered_workloads)).split(",") if w]
    if any(w not in offered_workloads for w in workloads):
        parser.error(f"workloads are among {','.join(offered_workloads)}")
    asked = set(args.subjects.split(",")) if args.subjects else set()
    if not asked <= set(offered_subjects):
        parser.error(f"subjects are among {','.join(offered_subjects)}")
    subjects = [x for x in chosen_subjects(asked, args.baseline) if x.removesuffix(BEFORE) in offered_subjects]
    with tempfile.TemporaryDirectory(prefix="tervane-bench-") as work:
        bench = Bench(args.build, sizes, work, args.private_mounts, subjects, args.baseline, workloads, args.network)
        bench.make_data()
        started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        load = os.getloadavg()[0]
        if args.instructions:
            counts = bench.instructions()
            table, verdicts = report.instructions_table(bench, counts)
            print(f"Run {started} on {machine()}; instructions counted by callgrind in the subject's process, "
                  "the library's read call alone; in brackets the ratio to raw.\n")
            return finish(table, verdicts, [f"{label} {x}: {v}" for (label, x), v in counts.items()
                                            if isinstance(v, Failure)])
        samples = bench.run(repetitions)
        calls = bench.system_calls()
        figures, window_failures = measure_window(bench)
        table, verdicts = report.timed_table(bench, samples, calls, figures)
    print(f"Run {started} on {machine()}; load average {load:.2f} at the start; "
          f"medians of {repetitions} repetition{'s' if repetitions > 1 else ''}; "
          f"in brackets the ratio to raw in the same run.\n")
    if args.network:
        print("Through ser2net on 127.0.0.1 serving the peer's pty: raw reads its plain TCP port (socket://), "
              "Tervane and pyserial its RFC 2217 port (rfc2217://).\n")
    failures = [f"{label} {x}: {r}" for (label, x), results in samples.items() for r in results
                if isinstance(r, Failure)]
    failures += [f"{label} {x}: {r}" for label, results in calls.items() for x, r in results.items()
                 if isinstance(r, Failure)]
    failures += [f"W7: {f}" for f in window_failures]
    return finish(table, verdicts, failures)


def measure_window(bench):
    """W7, last, since it makes /dev private: the figures or why there are none, and the failed checks."""
    if "W7" not in bench.workloads:
        return window.Unavailable("not asked for"), []
    try:
        return window.measure(os.path.join(bench.build, "app", "tervane-terminal"),
                              os.path.join(bench.build, "tests", "support", "tervane-private-dev"), bench.sizes,
                              bench.namespace)
    except window.Unavailable as why:
        return why, []
    except Failure as failure:
        return failure, [failure]


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def finish(table, verdicts, failures):
    """Prints the table and the failed checks; the exit status."""
    print("\n".join(table))
    if failures:
        print("\nFailed checks:\n" + "\n".join("- " + f for f in failures))
        return 1
    print(f"\nEvery byte checked; goals met: {sum(verdicts)} of {len(verdicts)}.")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
