#!/usr/bin/env python3
"""The two calls that return a whole score matrix as one list of floats:
`cdist` and `cosine_similarity_matrix`, beside the cost of the list alone.

    python3 bench/matrix.py [--queries 1000] [--pypy PATH] [--repeats 3]

Run with the CPython that has `_sorvane` installed; PyPy is found in
.venv/pypy beside it (or named with --pypy). Every figure comes from a fresh
process:

  * cdist "ratio" of --queries queries by the 63,712 package names
    (bench/data/make_data.py), in cells per second, with one worker thread
    and with the whole pool (SORVANE_NUM_THREADS), beside the floor: a list
    of as many pointers to one shared float (`[x] * cells`), which is what
    the result list costs whatever computes it;
  * the whole call of cdist (1,000 x 63,712) and of cosine_similarity_matrix
    (1,000 x 384 by 20,000 x 384, lists of floats in, list out) under CPython
    and under PyPy, with the default pool, beside each interpreter's own list
    of as many floats; PyPy once more with glibc's allocator asking for huge
    pages (GLIBC_TUNABLES), which gives them to PyPy's own list as well
    (cdist asks for them itself).

The machine is shared: read the ratios of one run, not the absolute figures.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GEN = os.path.join(HERE, "data", "generated")


def load(nq):
    with open(os.path.join(GEN, "package_names.txt"), encoding="utf-8") as f:
        names = [line.rstrip("\n") for line in f if line.strip()]
    with open(os.path.join(GEN, "queries.tsv"), encoding="utf-8") as f:
        queries = [line.split("\t", 1)[0] for line in f if line.strip()]
    return queries[:nq], names


def best(fn, repeats, fresh=lambda: ()):
    """The best of `repeats` calls of fn(*fresh()), the arguments made outside
    the clock: PyPy converts a list for its C-API emulation on the first call
    that reads it, so a call on lists already read costs less than a user's
    call on new ones."""
    times = []
    for _ in range(repeats):
        args = fresh()
        t = time.perf_counter()
        r = fn(*args)
        times.append(time.perf_counter() - t)
        del r, args
    return min(times)


def fresh_texts(texts):
    return [(t + " ")[:-1] for t in texts]


def child_cdist(nq, repeats):
    import _sorvane as m
    qs, names = load(nq)
    # Checked before timing: a few cells against the scorer called pair by pair.
    flat, rows, cols = m.cdist(qs[:3], names[:50], "ratio", None)
    assert (rows, cols) == (3, 50)
    assert flat == [m.fuzz_ratio(q, c) for q in qs[:3] for c in names[:50]], "wrong scores"
    cells = len(qs) * len(names)
    t = best(lambda q, c: m.cdist(q, c, "ratio", None), repeats, lambda: (fresh_texts(qs), fresh_texts(names)))
    floor = best(lambda: [0.5] * cells, repeats)
    return {"cells": cells, "cdist": t, "floor": floor}


def vectors(n, dim, seed):
    r = random.Random(seed)
    return [[r.random() - 0.5 for _ in range(dim)] for _ in range(n)]


def child_cosine(nq, nc, dim, repeats):
    import _sorvane as m
    a, b = vectors(nq, dim, 1), vectors(nc, dim, 2)
    flat, _, _ = m.cosine_similarity_matrix(a[:2], b[:3])
    for i in range(2):
        for j in range(3):
            s = sum(x * y for x, y in zip(a[i], b[j]))
            assert abs(flat[i * 3 + j] - s) < 1e-3, "wrong scores"
    return {"cosine": best(m.cosine_similarity_matrix, repeats,
                           lambda: ([list(r) for r in a], [list(r) for r in b]))}


def run(python, what, threads, *args, extra_env=None):
    env = dict(os.environ)
    env.update(extra_env or {})
    env.pop("SORVANE_NUM_THREADS", None)
    if threads:
        env["SORVANE_NUM_THREADS"] = str(threads)
    if "pypy" in os.path.basename(python):
        env["PYTHONPATH"] = "/usr/lib/python3/dist-packages"
    p = subprocess.run([python, os.path.abspath(__file__), "--child", what, *map(str, args)], env=env,
                       stdout=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit(f"{python} {what} failed ({p.returncode})")
    return json.loads(p.stdout.strip().splitlines()[-1])


# Lets glibc's allocator ask for huge pages for every large block, PyPy's
# list storage among them.
HUGE = "glibc.malloc.hugetlb=1"


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        what, args = sys.argv[2], [int(x) for x in sys.argv[3:]]
        print(json.dumps({"cdist": child_cdist, "cosine": child_cosine}[what](*args)))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--pypy", default=os.path.join(ROOT, ".venv", "pypy", "bin", "python"))
    args = ap.parse_args()
    if not os.path.exists(os.path.join(GEN, "package_names.txt")):
        sys.exit("run bench/data/make_data.py first")
    cpus = len(os.sched_getaffinity(0))
    print(f"{cpus} CPUs; machine shared with other work: compare figures of one run only.\n")

    print(f"### cdist ratio, {args.queries:,} x 63,712 package names (CPython)\n")
    print("| threads | cdist | list floor | cdist time / floor time |")
    print("|---|---|---|---|")
    for threads in sorted({1, cpus}):
        r = run(sys.executable, "cdist", threads, args.queries, args.repeats)
        c, f = r["cells"] / r["cdist"], r["cells"] / r["floor"]
        print(f"| {threads} | {c / 1e6:.1f} M cells/s | {f / 1e6:.1f} M cells/s | {f / c:.2f} |")

    if not os.path.exists(args.pypy):
        print(f"\n(no PyPy at {args.pypy}: make install-pypy)")
        return
    print(f"\n### whole call, CPython and PyPy, {cpus} threads\n")
    print("| call | CPython | PyPy | PyPy / CPython |")
    print("|---|---|---|---|")
    cd_cp = run(sys.executable, "cdist", None, args.queries, args.repeats)
    cd_pp = run(args.pypy, "cdist", None, args.queries, args.repeats)
    cd_huge = run(args.pypy, "cdist", None, args.queries, args.repeats, extra_env={"GLIBC_TUNABLES": HUGE})
    co_cp = run(sys.executable, "cosine", None, 1000, 20000, 384, args.repeats)
    co_pp = run(args.pypy, "cosine", None, 1000, 20000, 384, args.repeats)
    rows = [(f"cdist ratio {args.queries:,} x 63,712", cd_cp["cdist"], cd_pp["cdist"]),
            ("the list of as many floats alone", cd_cp["floor"], cd_pp["floor"]),
            (f"cdist, PyPy under GLIBC_TUNABLES={HUGE}", cd_cp["cdist"], cd_huge["cdist"]),
            ("the list alone, PyPy under the same", cd_cp["floor"], cd_huge["floor"]),
            ("cosine_similarity_matrix 1,000x384 by 20,000x384", co_cp["cosine"], co_pp["cosine"])]
    for label, cp, pp in rows:
        print(f"| {label} | {cp:.2f} s | {pp:.2f} s | {pp / cp:.2f}x |")


if __name__ == "__main__":
    main()
