"""The multi-array join at scale: two arrays of short texts with dense vectors.

    python bench/join_bench.py [--targets 100000] [--sources 100000] [--dim 128]
                               [--threads 1,2,4,8] [--n 5] [--repeats 1]
                               [--module DIR ...]
    python bench/join_bench.py --build [--targets 100000] [--words 12] [--vocab 500000]
                               [--threads 1,8] [--repeats 3] [--module DIR ...]

Builds two seeded arrays (texts of two to five words drawn from a made-up
vocabulary, unit vectors in `dim` dimensions; the second array is the first
with one word changed per text and noise added to each vector) and times
`join_pair` of every source element against all targets, all three channels
on (text, sparse by the BM25 fallback, dense), in a fresh process per thread
count (the worker pool reads SORVANE_NUM_THREADS once). `--sources` may be
smaller than `--targets` for a quick figure: the cost per source element does
not depend on the number of sources. Prints the time per source element and
the speed-up over one thread, and the CPU time of the process during the call
(all threads): a loop that does more work per element on more threads shows
here even when the machine's load hides it in the seconds.

`--module DIR` (repeatable) times the _sorvane found in DIR, for instance a
build of an older commit beside the current one; by default the installed
module. With several modules or `--repeats`, the runs go round robin (every
repeat runs each thread count with each module) so that a change of load on
a shared machine hits every column alike, and each cell is the fastest of
its repeats. The arrays are made once and handed to every run through a file.

No peer computes this join, so there is nothing to check against here; the
tests check the engine against its reference. Every run prints a digest of
its rows (every field, floats by their exact repr), and the table says
whether all runs gave the same rows.

`--build` times the target's text index instead: `join_pair` of one source
over `--targets` texts of `--words` words drawn from `--vocab` made-up words
(most calls' time is the index, built anew for every pair), beside a
`BM25Index` built over the same texts, each in processes of its own (what
one build leaves in the allocator changes what the next pays), a fresh
process per thread count and module. Each cell is the median of every call
it made (wall seconds, and CPU seconds of the process on all threads).
"""
import argparse
import hashlib
import json
import os
import pickle
import random
import subprocess
import sys
import tempfile
import time


def make_arrays(n_src, n_tgt, dim, seed=7):
    rng = random.Random(seed)
    syll = ["ka", "lo", "mi", "ne", "su", "ta", "ri", "vo", "pe", "da", "zu", "gi", "ba", "ro", "te", "fa"]
    vocab = sorted({"".join(rng.choice(syll) for _ in range(rng.randint(2, 4))) for _ in range(8000)})

    def unit(v):
        s = sum(x * x for x in v) ** 0.5 or 1.0
        return [x / s for x in v]

    tgt_texts, tgt_dense = [], []
    for _ in range(n_tgt):
        tgt_texts.append(" ".join(rng.choice(vocab) for _ in range(rng.randint(2, 5))))
        tgt_dense.append(unit([rng.gauss(0.0, 1.0) for _ in range(dim)]))
    src_texts, src_dense = [], []
    for i in range(n_src):
        j = (i * 7919) % n_tgt
        words = tgt_texts[j].split()
        words[rng.randrange(len(words))] = rng.choice(vocab)
        src_texts.append(" ".join(words))
        src_dense.append(unit([x + rng.gauss(0.0, 0.3) for x in tgt_dense[j]]))
    return (src_texts, src_dense), (tgt_texts, tgt_dense)


def make_texts(n, words, vocab_size, seed=11):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = ["".join(rng.choice(letters) for _ in range(rng.randint(4, 12))) for _ in range(vocab_size)]
    return [" ".join(rng.choice(vocab) for _ in range(words)) for _ in range(n)]


def timed(call):
    c0, t0 = time.process_time(), time.perf_counter()
    out = call()
    return out, time.perf_counter() - t0, time.process_time() - c0


def build_child(args):
    import _sorvane as m

    with open(args.data, "rb") as f:
        texts = pickle.load(f)
    j = m.MultiJoiner()
    j.add_array("src", texts=texts[:1])
    j.add_array("tgt", texts=texts)
    runs, rows = [], []
    for _ in range(args.calls):
        if args.build_child == "join":
            rows, wall, cpu = timed(lambda: j.join_pair("src", "tgt", n=args.n))
        else:
            _, wall, cpu = timed(lambda: m.BM25Index(texts))
        runs.append((wall, cpu))
    print(json.dumps({"runs": runs, "digest": digest(rows)}))


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def build_main(args, threads, modules, names):
    print(f"text index: join_pair of one source over {args.targets} texts of {args.words} words "
          f"({args.vocab} words to draw from) beside BM25Index over the same texts; "
          f"{args.repeats} processes x {args.calls} calls per cell, medians")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "texts.pickle")
        with open(data, "wb") as f:
            pickle.dump(make_texts(args.targets, args.words, args.vocab), f, protocol=4)
        results, digests, loads = {}, set(), []
        for _ in range(args.repeats):
            for t in threads:
                for mod in modules:
                    for kind in ("join", "bm25"):
                        out = run_child(["--build-child", kind, "--data", data, "--n", str(args.n), "--calls",
                                         str(args.calls)], t, mod)
                        results.setdefault((t, mod), {"join": [], "bm25": []})[kind] += out["runs"]
                        if kind == "join":
                            digests.add(out["digest"])
                        loads.append(os.getloadavg()[0])
    print(f"load average (1 min) during the runs: {min(loads):.1f} to {max(loads):.1f}")
    print("| module | threads | join s | join CPU s | BM25Index s | BM25Index CPU s | join / BM25Index |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for mod, name in zip(modules, names):
        for t in threads:
            cell = results[(t, mod)]
            jw, jc = median([w for w, _ in cell["join"]]), median([c for _, c in cell["join"]])
            bw, bc = median([w for w, _ in cell["bm25"]]), median([c for _, c in cell["bm25"]])
            print(f"| {name} | {t} | {jw:.3f} | {jc:.3f} | {bw:.3f} | {bc:.3f} | {jw / bw:.2f} |", flush=True)
    print("rows: identical in every run" if len(digests) == 1 else f"rows DIFFER between runs: {sorted(digests)}")


def run_child(extra, threads, mod):
    env = dict(os.environ, SORVANE_NUM_THREADS=str(threads))
    if mod is not None:
        env["PYTHONPATH"] = mod + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, *extra], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def digest(rows):
    h = hashlib.sha256()
    for r in rows:
        h.update(repr(tuple(r.values())).encode())
    return h.hexdigest()[:16]


def child(args):
    import _sorvane as m

    with open(args.data, "rb") as f:
        (st, sd), (tt, td) = pickle.load(f)
    j = m.MultiJoiner()
    j.add_array("src", texts=st, dense=sd)
    j.add_array("tgt", texts=tt, dense=td)
    c0, t0 = time.process_time(), time.perf_counter()
    rows = j.join_pair("src", "tgt", n=args.n)
    t1, c1 = time.perf_counter(), time.process_time()
    hits = sum(1 for r in rows[:: args.n] if r["tgt_idx"] == (r["src_idx"] * 7919) % args.targets)
    print(json.dumps({"seconds": t1 - t0, "cpu": c1 - c0, "rows": len(rows), "twin_first": hits / max(1, args.sources),
                      "digest": digest(rows)}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--targets", type=int, default=100_000)
    ap.add_argument("--sources", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--n", type=int, default=5)
    ap.add_argument("--threads", default=",".join(str(t) for t in sorted({1, 2, 4, os.cpu_count() or 1})))
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--module", action="append", default=[], help="directory holding a _sorvane build")
    ap.add_argument("--build", action="store_true", help="time the text index beside a BM25Index build")
    ap.add_argument("--words", type=int, default=12, help="words per text (--build)")
    ap.add_argument("--vocab", type=int, default=500_000, help="words to draw from (--build)")
    ap.add_argument("--calls", type=int, default=3, help="calls per process (--build)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--build-child", choices=["join", "bm25"], help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if args.build_child:
        build_child(args)
        return
    threads = [int(x) for x in args.threads.split(",")]
    modules = args.module or [None]
    names = [mod or "installed" for mod in modules]
    if args.build:
        build_main(args, threads, modules, names)
        return
    print(f"join_pair: {args.sources} sources x {args.targets} targets, dim {args.dim}, n {args.n}, "
          f"best of {args.repeats}")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "arrays.pickle")
        with open(data, "wb") as f:
            pickle.dump(make_arrays(args.sources, args.targets, args.dim), f, protocol=4)
        results = {}
        loads = []
        for _ in range(args.repeats):
            for t in threads:
                for mod in modules:
                    out = run_child(["--child", "--data", data, "--targets", str(args.targets), "--sources",
                                     str(args.sources), "--n", str(args.n)], t, mod)
                    results.setdefault((t, mod), []).append(out)
                    loads.append(os.getloadavg()[0])
    print(f"load average (1 min) during the runs: {min(loads):.1f} to {max(loads):.1f}")
    print("| module | threads | seconds | us per source element | speed-up | CPU seconds | twin ranked first |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for mod, name in zip(modules, names):
        base = None
        for t in threads:
            best = min(results[(t, mod)], key=lambda r: r["seconds"])
            base = base or best["seconds"]
            print(f"| {name} | {t} | {best['seconds']:.2f} | {best['seconds'] / args.sources * 1e6:.1f} | "
                  f"{base / best['seconds']:.2f} | {min(r['cpu'] for r in results[(t, mod)]):.2f} | "
                  f"{best['twin_first']:.1%} |", flush=True)
    digests = {r["digest"] for runs in results.values() for r in runs}
    if len(digests) == 1:
        print("rows: identical in every run")
    else:
        print("rows DIFFER between runs:")
        for (t, mod), runs in results.items():
            print(f"  {mod or 'installed'}, {t} threads: {sorted({r['digest'] for r in runs})}")


if __name__ == "__main__":
    main()
