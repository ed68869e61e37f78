"""What the worker pool costs between and around calls: wall and CPU time.

Rows (the package names of bench/data/generated/package_names.txt, or of
`apt-cache dumpavail` when that file is missing):

  gap G ms     `extract(q, names, "ratio", None)` over the 63,712 names, one
               call every G ms (G = 0, 0.1, 0.5, 1, 5, 50), as a service
               answering requests does: wall per call (the calls alone) and
               CPU per call (the whole process over the whole run, the gaps
               included, so threads that spin between calls show here)
  burst        10,000 such calls back to back
  cdist        `cdist(names[:300], names, "ratio", None)`, one whole call
  extract 1M   `extract(q, 1,000,000 choices, "ratio", None)` (the names again
               with a seeded two-letter suffix)
  idle         CPU the process uses in the second after its last call

Each row runs in a fresh process per build and thread setting
(SORVANE_NUM_THREADS=1 and all CPUs), the builds alternating, `--repeats`
times; the table shows medians, and beside every build after the first its
ratio to the first. `--module DIR` (repeatable) puts the _sorvane of DIR (a
meson build directory or a site-packages) beside the installed one, e.g. an
older commit built on its own:

    .venv/cpython/bin/python bench/pool_spacing.py --module OLD/build --module .venv/cpython/lib/python3.11/site-packages

Results are compared across builds (the same answers or the run stops).
A benchmark: it reports, it never fails.
"""

import argparse
import hashlib
import json
import os
import random
import resource
import statistics
import string
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "data", "generated")
GAPS_MS = [0, 0.1, 0.5, 1, 5, 50]


def names():
    path = os.path.join(GEN, "package_names.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    raw = subprocess.run(["apt-cache", "dumpavail"], check=True, stdout=subprocess.PIPE).stdout
    found = {line[9:].strip() for line in raw.decode("utf-8", "replace").split("\n") if line.startswith("Package: ")}
    return sorted(found)


def scaled(base, n, seed=7):
    rng = random.Random(seed)
    out = list(base)
    while len(out) < n:
        out.append(base[len(out) % len(base)] + "-" + "".join(rng.choice(string.ascii_lowercase) for _ in range(2)))
    return out[:n]


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def calls_for(gap_ms):
    """Calls per run: about two seconds of gaps, at least 100 calls."""
    return 400 if gap_ms < 1 else max(40, int(2000 / gap_ms))


def child(args):
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    import _sorvane as m
    base = names()
    rng = random.Random(11)
    queries = [base[rng.randrange(len(base))] for _ in range(64)]
    row = args.child
    digest = hashlib.sha256()
    if row.startswith("gap") or row == "burst":
        count = 10_000 if row == "burst" else calls_for(float(row[3:]))
        gap = 0.0 if row == "burst" else float(row[3:]) / 1000
        for q in queries[:4]:  # warm: the pool started, the pages touched
            m.extract(q, base, "ratio", None)
        wall = 0.0
        c0 = cpu()
        for i in range(count):
            t = time.perf_counter()
            r = m.extract(queries[i % len(queries)], base, "ratio", None)
            wall += time.perf_counter() - t
            if i < len(queries):
                digest.update(repr(r).encode())
            if gap:
                time.sleep(gap)
        c = cpu() - c0
        out = {"wall": wall / count, "cpu": c / count}
    else:
        if row == "cdist":
            work = lambda: m.cdist(base[:300], base, "ratio", None)  # noqa: E731
        else:
            choices = scaled(base, 1_000_000)
            work = lambda: m.extract(queries[0], choices, "ratio", None)  # noqa: E731
        r = work()  # warm
        c0, t = cpu(), time.perf_counter()
        r = work()
        out = {"wall": time.perf_counter() - t, "cpu": cpu() - c0}
        digest.update(repr(r[1:] if row == "cdist" else r).encode())
        if row == "cdist":
            digest.update(hashlib.sha256(repr(r[0][:: 997]).encode()).digest())
        del r
        c0 = cpu()
        time.sleep(1.0)
        out["idle"] = cpu() - c0
    out["digest"] = digest.hexdigest()[:16]
    print(json.dumps(out))


def run(module_dir, threads, row):
    env = dict(os.environ)
    if threads:
        env["SORVANE_NUM_THREADS"] = threads
    else:
        env.pop("SORVANE_NUM_THREADS", None)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", row]
    if module_dir:
        cmd += ["--module-dir", module_dir]
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1200)
    if p.returncode != 0:
        sys.exit(f"{row} ({module_dir or 'installed'}, threads {threads or 'all'}) failed:\n{p.stderr}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def fmt(seconds):
    if seconds >= 0.1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-4:
        return f"{seconds * 1e3:.3f} ms"
    return f"{seconds * 1e6:.1f} us"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", action="append", default=[], metavar="DIR",
                    help="a directory holding another _sorvane build, timed beside the installed one")
    ap.add_argument("--no-installed", action="store_true", help="time only the --module builds")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", default="1,all", help="thread settings, e.g. 1,8,all")
    ap.add_argument("--rows", default=",".join([f"gap{g}" for g in GAPS_MS] + ["burst", "cdist", "extract1M"]))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    builds = ([] if args.no_installed else [None]) + [os.path.abspath(d) for d in args.module]
    labels = ["installed" if b is None else b for b in builds]
    threads = [None if t == "all" else t for t in args.threads.split(",")]
    rows = args.rows.split(",")
    print("builds: " + "; ".join(f"[{i}] {lab}" for i, lab in enumerate(labels)))
    print(f"medians of {args.repeats} runs, builds alternating; per call for the gap and burst rows\n")
    head = "| row | threads | " + " | ".join(f"wall [{i}] | CPU [{i}]" for i in range(len(builds)))
    if any(r in ("cdist", "extract1M") for r in rows):
        head += " | " + " | ".join(f"idle CPU [{i}]" for i in range(len(builds)))
    print(head + " |")
    print("|" + "---|" * (head.count("|") - 1))
    for row in rows:
        for t in threads:
            got = [[] for _ in builds]
            for _ in range(args.repeats):
                for i, b in enumerate(builds):
                    got[i].append(run(b, t, row))
            digests = {r["digest"] for g in got for r in g}
            if len(digests) != 1:
                sys.exit(f"{row}: the builds disagree ({sorted(digests)})")
            cells = []
            for i, g in enumerate(got):
                w = statistics.median(r["wall"] for r in g)
                c = statistics.median(r["cpu"] for r in g)
                if i == 0:
                    w0, c0 = w, c
                    cells.append(f"{fmt(w)} | {fmt(c)}")
                else:
                    cells.append(f"{fmt(w)} ({w / w0:.2f}x) | {fmt(c)} ({c / c0:.2f}x)")
            line = f"| {row} | {t or 'all'} | " + " | ".join(cells)
            if "idle" in got[0][0]:
                line += " | " + " | ".join(fmt(statistics.median(r["idle"] for r in g)) for g in got)
            elif any(r in ("cdist", "extract1M") for r in rows):
                line += " |" * len(builds)
            print(line + " |", flush=True)


if __name__ == "__main__":
    main()
