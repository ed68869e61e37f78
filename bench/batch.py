#!/usr/bin/env python3
"""One query against many names, and the full score matrix: `extract` and
`cdist` beside what a Python user would otherwise write.

    python bench/batch.py [--queries 100] [--cdist-queries 1000]

Data: the package names of bench/data/generated/package_names.txt and the
queries of queries.tsv (bench/data/make_data.py builds both). For each query
the best 5 names are wanted:

  * `_sorvane.extract(query, names, scorer, None, limit=5)` for the scorers
    "ratio", "wratio" and "token_set_ratio";
  * jellyfish: `heapq.nlargest(5, ...)` over `jaro_winkler_similarity` of the
    query and every name, the loop a user would write;
  * difflib: `difflib.get_close_matches(query, names, n=5)`.

The peers compute other similarities, so only `_sorvane`'s answers are
checked: against `fuzz_<scorer>` called pair by pair on the first queries.

Every figure is measured twice, in fresh processes: with one worker thread
(SORVANE_NUM_THREADS=1) and with the default pool (every core). Within a
process the timed passes of all columns are interleaved, round after round,
and each column keeps its median, so that a change of load on a shared
machine touches every column alike and the ratios hold.

`cdist` is timed on --cdist-queries queries by all the names (1,000 by 63,712
is 64 million cells, a list of that many floats: about 2.5 GB) and reported
in cells per second.

Texts beyond ASCII: the same columns ("accents") over the names with about a
fifth of them given accents by a seeded transform (one or two letters each:
mostly Latin-1 letters such as é or ü, some from Latin Extended-A such as ł
or ő, which CPython stores two bytes a letter); cdist also takes the same
transform of its queries. The queries of `extract` stay as they are there;
the columns "accented query" take each query with its first vowel accented
(one letter) over the plain names, beside the same queries unaccented.

Builds side by side (--module DIR, repeatable): the _sorvane of each
directory is loaded into the same processes and timed beside the installed
one, pass by pass (for instance the build of an older commit); answers are
checked equal across builds on the plain names (a build may pass over
choices beyond ASCII that a later one scores).

Scaling (--scaling): `extract` by "ratio", best 5, over the first n names for
n from 32 to 1,000,000 (past 63,712 the names again with a seeded two-letter
suffix), as time per query and per choice.
"""

import argparse
import difflib
import heapq
import importlib
import json
import os
import random
import statistics
import string
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "data", "generated")
SCORERS = ["ratio", "wratio", "token_set_ratio"]
SIZES = [32, 100, 1000, 10_000, 100_000, 1_000_000]


def load():
    with open(os.path.join(GEN, "package_names.txt"), encoding="utf-8") as f:
        names = [line.rstrip("\n") for line in f if line.strip()]
    with open(os.path.join(GEN, "queries.tsv"), encoding="utf-8") as f:
        queries = [line.split("\t", 1)[0] for line in f if line.strip()]
    return names, queries


LATIN1 = {"a": "áàâä", "e": "éèêë", "i": "íìîï", "o": "óòôö", "u": "úùûü", "n": "ñ", "c": "ç"}
EXTENDED = {"l": "ł", "o": "őø", "c": "č", "s": "šś", "z": "žż", "e": "ę", "a": "ą"}


def accented(texts, seed=2512):
    """About a fifth of the texts with one or two letters accented, seeded."""
    rng = random.Random(seed)
    out = []
    for t in texts:
        if rng.random() < 0.2:
            table = EXTENDED if rng.random() < 0.2 else LATIN1
            spots = [i for i, ch in enumerate(t) if ch in table]
            chars = list(t)
            for i in rng.sample(spots, min(len(spots), rng.choice([1, 2]))):
                chars[i] = rng.choice(table[chars[i]])
            t = "".join(chars)
        out.append(t)
    return out


def scaled(names, n, seed=7):
    """The first n names; past the list's end, the names again with a seeded suffix."""
    if n <= len(names):
        return names[:n]
    rng = random.Random(seed)
    out = list(names)
    while len(out) < n:
        out.append(names[len(out) % len(names)] + "-" + "".join(rng.choice(string.ascii_lowercase) for _ in range(2)))
    return out


VOWELS = {"a": "\xe1", "e": "\xe9", "i": "\xed", "o": "\xf6", "u": "\xfc"}


def accent_one(q):
    """The query with its first vowel accented (or an é added)."""
    for i, ch in enumerate(q):
        if ch in VOWELS:
            return q[:i] + VOWELS[ch] + q[i + 1:]
    return q + "\xe9"


def load_modules(dirs, installed=True):
    """(label, module) for the installed _sorvane (unless not `installed`) and
    that of each directory, loaded side by side in this process."""
    out = []
    for d in ([None] if installed else []) + dirs:
        for name in [k for k in sys.modules if k.split(".")[0] in ("_sorvane", "_sorvane_cffi", "_sorvane_ffi")]:
            del sys.modules[name]
        if d is not None:
            sys.path.insert(0, d)
        try:
            m = importlib.import_module("_sorvane")
        finally:
            if d is not None:
                sys.path.remove(d)
        out.append(("installed" if d is None else d, m))
    return out


def check(m, names, queries):
    for name in SCORERS:
        fn = getattr(m, "fuzz_" + name)
        for q in queries[:2]:
            scored = sorted(((fn(q, c), i) for i, c in enumerate(names)), key=lambda e: (-e[0], e[1]))[:5]
            got = [(s, i) for _, s, i in m.extract(q, names, name, None, limit=5)]
            if got != scored:
                sys.exit(f"extract {name} on {q!r} gave {got}, pair by pair {scored}")


def child(args):
    modules = load_modules(args.module)
    m = modules[0][1]
    names, queries = load()
    names_acc = accented(names)
    queries_acc = [accent_one(q) for q in queries]
    check(m, names, queries)
    check(m, names_acc, queries)
    check(m, names, queries_acc)
    # Older builds may pass over texts beyond ASCII among the choices: the
    # builds are compared on the plain names.
    for name in SCORERS:
        for q in queries_acc[:3] + queries[:3]:
            answers = [mod.extract(q, names, name, None, limit=5) for _, mod in modules]
            if any(a != answers[0] for a in answers):
                sys.exit(f"builds answer extract {name} on {q!r} differently: {answers}")
    columns = {}
    for i, (_, mod) in enumerate(modules):
        at = f" [{i}]" if i else ""
        for name in SCORERS:
            columns[f"_sorvane {name}{at}"] = (
                queries[:args.queries], lambda q, n=name, mod=mod: mod.extract(q, names, n, None, limit=5))
        for name in SCORERS:
            columns[f"_sorvane {name}, accents{at}"] = (
                queries[:args.queries], lambda q, n=name, mod=mod: mod.extract(q, names_acc, n, None, limit=5))
        for name in SCORERS:
            columns[f"_sorvane {name}, accented query{at}"] = (
                queries_acc[:args.queries], lambda q, n=name, mod=mod: mod.extract(q, names, n, None, limit=5))
    if args.scaling:
        for n in SIZES:
            choices = scaled(names, n)
            columns[f"ratio over {n:,}"] = (
                queries[:max(3, min(args.queries, 2_000_000 // n))],
                lambda q, c=choices: m.extract(q, c, "ratio", None, limit=5))
    try:
        if args.no_peers:
            raise ImportError
        import jellyfish
        jw = jellyfish.jaro_winkler_similarity
        columns["jellyfish + heapq"] = (
            queries[:args.peer_queries],
            lambda q: heapq.nlargest(5, ((jw(q, c), i) for i, c in enumerate(names))))
    except ImportError:
        pass
    if not args.no_peers:
        columns["difflib"] = (queries[:args.peer_queries], lambda q: difflib.get_close_matches(q, names, n=5))

    runs = {c: [] for c in columns}
    for r in range(args.repeats + 1):   # round 0 warms up
        order = list(columns)
        order = order[r % len(order):] + order[:r % len(order)]
        for c in order:
            qs, fn = columns[c]
            t = time.perf_counter()
            for q in qs:
                fn(q)
            if r > 0:
                runs[c].append((time.perf_counter() - t) / len(qs))
    out = {c: statistics.median(v) for c, v in runs.items()}

    if args.cdist_queries:
        for label, qs, cs in [("cdist ratio (cells/s)", queries[:args.cdist_queries], names),
                              ("cdist ratio, accents (cells/s)", accented(queries[:args.cdist_queries]), names_acc)]:
            best = None
            for _ in range(args.cdist_repeats):
                t = time.perf_counter()
                flat, _, _ = m.cdist(qs, cs, "ratio", None)
                dt = time.perf_counter() - t
                del flat
                best = dt if best is None else min(best, dt)
            out[label] = len(qs) * len(cs) / best
    out["threads"] = os.environ.get("SORVANE_NUM_THREADS", str(os.cpu_count()))
    print(json.dumps(out))


def fmt(s):
    return f"{s * 1e3:.3g} ms" if s >= 1e-3 else f"{s * 1e6:.3g} µs"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--queries", type=int, default=100, help="queries timed for _sorvane")
    ap.add_argument("--peer-queries", type=int, default=3, help="queries timed for each peer")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--cdist-queries", type=int, default=1000)
    ap.add_argument("--cdist-repeats", type=int, default=1)
    ap.add_argument("--scaling", action="store_true", help="time ratio over 32 to 1,000,000 choices")
    ap.add_argument("--module", action="append", default=[], metavar="DIR",
                    help="a directory holding another _sorvane build, timed beside the installed one")
    ap.add_argument("--no-peers", action="store_true", help="leave out jellyfish and difflib")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if not os.path.exists(os.path.join(GEN, "package_names.txt")):
        sys.exit("run bench/data/make_data.py first")
    results = []
    for threads in ["1", None]:
        env = dict(os.environ)
        env.pop("SORVANE_NUM_THREADS", None)
        if threads:
            env["SORVANE_NUM_THREADS"] = threads
        cmd = [sys.executable, os.path.abspath(__file__), "--child"] + [
            a for a in sys.argv[1:] if a != "--child"]
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
        if p.returncode != 0:
            sys.exit(p.returncode)
        results.append(json.loads(p.stdout.strip().splitlines()[-1]))
    names, _ = load()
    print(f"{len(names):,} names, best 5 per query; time per query (median of passes)\n")
    labels = ["installed"] + args.module
    at = lambda i: f" [{i}]" if i else ""  # noqa: E731 - the column suffix of build i
    rows = [c for c in results[0] if c != "threads" and "cells/s" not in c and not c.startswith("ratio over")
            and not c.endswith("]")]
    heads = [f"{label}, threads {r['threads']}" for i, label in enumerate(labels) for r in results]
    print("| | " + " | ".join(heads) + " |")
    print("|---" * (len(heads) + 1) + "|")
    for c in rows:
        cells = [fmt(r[c + at(i)]) if c + at(i) in r else "" for i in range(len(labels)) for r in results]
        print(f"| {c} | " + " | ".join(cells) + " |")
    print()
    for r in results:
        jf, dl = r.get("jellyfish + heapq"), r.get("difflib")
        if jf and dl:
            print(f"threads {r['threads']}: " + ", ".join(
                f"{name} {jf / r['_sorvane ' + name]:.0f}x jellyfish+heapq, {dl / r['_sorvane ' + name]:.0f}x difflib"
                for name in SCORERS))
        for c in r:
            if "cells/s" in c:
                print(f"  threads {r['threads']}, {c.replace(' (cells/s)', '')}: {r[c] / 1e6:.1f} M cells/s")
    one, many = results[0], results[1]
    for i, label in enumerate(labels):
        for name in SCORERS:
            c = "_sorvane " + name
            a, q = c + ", accents" + at(i), c + ", accented query" + at(i)
            c += at(i)
            print(f"{label}: {name}: all cores {one[c] / many[c]:.2f}x one thread; "
                  f"accented names {one[a] / one[c]:.2f}x ASCII on one thread, {many[a] / many[c]:.2f}x on all cores; "
                  f"accented query {one[q] / one[c]:.2f}x unaccented on one thread, {many[q] / many[c]:.2f}x on all cores")
    if "cdist ratio, accents (cells/s)" in one:
        for r in results:
            print(f"cdist ratio, threads {r['threads']}: accents "
                  f"{r['cdist ratio (cells/s)'] / r['cdist ratio, accents (cells/s)']:.2f}x ASCII time per cell")
    if args.scaling:
        print("\nratio, best 5 of n choices: time per query, per choice, all cores against one thread\n")
        print("| n | one thread | per choice | all cores | per choice | speed-up |")
        print("|---|---|---|---|---|---|")
        for n in SIZES:
            c = f"ratio over {n:,}"
            print(f"| {n:,} | {fmt(one[c])} | {one[c] / n * 1e9:.1f} ns | {fmt(many[c])} | "
                  f"{many[c] / n * 1e9:.1f} ns | {one[c] / many[c]:.2f}x |")


if __name__ == "__main__":
    main()
