"""extract "ratio" over long lists, builds side by side in one process: wall
and CPU time per call.

    .venv/cpython/bin/python bench/extract_lists.py [--module OLD/build/cpython] [--rounds 21] [--threads 8,1]

Choices: the package names (as bench/pool_spacing.py reads them), scaled to
250,000, 500,000 and 1,000,000 with a seeded two-letter suffix; best 5 of
them (extract's default limit) for one of eight queries drawn from the
names, the query changing from round to round.

For each thread setting (SORVANE_NUM_THREADS) a fresh process loads the
installed _sorvane and that of every --module directory (a meson build
directory or a site-packages, as bench/batch.py loads them) and times each
size round after round, the builds taking turns within a round (the first
build alternating from round to round), a short sleep after every call so
that the pool threads of one build are asleep while another is timed. Wall
is the call's own; CPU is the whole process's over the call. The table
shows medians (and then 90th percentiles), and beside every build after
the first its ratio to the first; the load average before and after each setting is printed, since the
machine may be shared. Answers are compared across builds to the bit (or
the run stops).

A benchmark: it reports, it never fails.
"""

import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch import load_modules  # noqa: E402
from pool_spacing import names, scaled  # noqa: E402

SIZES = [250_000, 500_000, 1_000_000]


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def p90(values):
    v = sorted(values)
    return v[min(len(v) - 1, (len(v) * 9) // 10)]


def child(args):
    modules = load_modules(args.module, installed=not args.no_installed)
    base = names()
    rng = random.Random(11)
    queries = [base[rng.randrange(len(base))] for _ in range(8)]
    out = {}
    for n in SIZES:
        choices = scaled(base, n)
        for _, m in modules:  # warm: the pools started, the pages touched
            m.extract(queries[0], choices, "ratio", None)
        walls = [[] for _ in modules]
        cpus = [[] for _ in modules]
        for r in range(args.rounds):
            q = queries[r % len(queries)]
            order = list(range(len(modules)))
            if r % 2:
                order.reverse()
            answers = {}
            for i in order:
                m = modules[i][1]
                c0, t = cpu(), time.perf_counter()
                got = m.extract(q, choices, "ratio", None)
                walls[i].append(time.perf_counter() - t)
                cpus[i].append(cpu() - c0)
                answers[i] = got
                time.sleep(args.gap)
            first = repr(answers[0])
            for i, a in answers.items():
                if repr(a) != first or a != answers[0]:
                    sys.exit(f"builds {modules[0][0]} and {modules[i][0]} answer {q!r} over {n:,} differently")
        out[str(n)] = {"wall": [statistics.median(w) for w in walls], "cpu": [statistics.median(c) for c in cpus],
                       "wall90": [p90(w) for w in walls], "cpu90": [p90(c) for c in cpus]}
    print(json.dumps(out))


def fmt(seconds):
    return f"{seconds * 1e3:.2f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", action="append", default=[], metavar="DIR",
                    help="a directory holding another _sorvane build, timed beside the installed one")
    ap.add_argument("--no-installed", action="store_true", help="time only the --module builds")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--threads", default="8,1", help="thread settings, e.g. 8,1")
    ap.add_argument("--gap", type=float, default=0.03, help="seconds slept after each call")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    labels = ([] if args.no_installed else ["installed"]) + args.module
    print("builds: " + "; ".join(f"[{i}] {lab}" for i, lab in enumerate(labels)))
    print(f"extract ratio, best 5; medians of {args.rounds} rounds, builds taking turns in one process\n")
    head = "| choices | threads | " + " | ".join(f"wall [{i}] | CPU [{i}]" for i in range(len(labels))) + " |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    loads, tails = [], []
    for threads in args.threads.split(","):
        env = dict(os.environ, SORVANE_NUM_THREADS=threads)
        load0 = os.getloadavg()[0]
        cmd = [sys.executable, os.path.abspath(__file__), "--child"] + [a for a in sys.argv[1:] if a != "--child"]
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
        if p.returncode != 0:
            sys.exit(p.returncode)
        got = json.loads(p.stdout.strip().splitlines()[-1])
        for n in SIZES:
            w, c = got[str(n)]["wall"], got[str(n)]["cpu"]
            cells = [f"{fmt(w[0])} | {fmt(c[0])}"] + [
                f"{fmt(w[i])} ({w[i] / w[0]:.2f}x) | {fmt(c[i])} ({c[i] / c[0]:.2f}x)" for i in range(1, len(w))]
            print(f"| {n:,} | {threads} | " + " | ".join(cells) + " |", flush=True)
            w, c = got[str(n)]["wall90"], got[str(n)]["cpu90"]
            tails.append(f"| {n:,} | {threads} | " + " | ".join(
                [f"{fmt(w[0])} | {fmt(c[0])}"] + [f"{fmt(w[i])} ({w[i] / w[0]:.2f}x) | {fmt(c[i])} ({c[i] / c[0]:.2f}x)"
                                                  for i in range(1, len(w))]) + " |")
        loads.append(f"threads {threads}: {load0:.1f} before, {os.getloadavg()[0]:.1f} after")
    print("\n90th percentiles (the calls a busy machine slows most)\n")
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    print("\n".join(tails))
    print("\nload average (1 min): " + "; ".join(loads))


if __name__ == "__main__":
    main()
