"""The multi-array join at scale: two arrays of short texts with dense vectors.

    python bench/join_bench.py [--targets 100000] [--sources 100000] [--dim 128]
                               [--threads 1,2,4,8] [--n 5]

Builds two seeded arrays (texts of two to five words drawn from a made-up
vocabulary, unit vectors in `dim` dimensions; the second array is the first
with one word changed per text and noise added to each vector) and times
`join_pair` of every source element against all targets, all three channels
on (text, sparse by the BM25 fallback, dense), in a fresh process per thread
count (the worker pool reads SORVANE_NUM_THREADS once). `--sources` may be
smaller than `--targets` for a quick figure: the cost per source element does
not depend on the number of sources. Prints the time per source element and
the speed-up over one thread.

No peer computes this join, so there is nothing to check against here; the
tests check the engine against its reference.
"""
import argparse
import json
import os
import random
import subprocess
import sys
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


def child(args):
    import _sorvane as m

    (st, sd), (tt, td) = make_arrays(args.sources, args.targets, args.dim)
    j = m.MultiJoiner()
    j.add_array("src", texts=st, dense=sd)
    j.add_array("tgt", texts=tt, dense=td)
    t0 = time.perf_counter()
    rows = j.join_pair("src", "tgt", n=args.n)
    t1 = time.perf_counter()
    hits = sum(1 for r in rows[:: args.n] if r["tgt_idx"] == (r["src_idx"] * 7919) % args.targets)
    print(json.dumps({"seconds": t1 - t0, "rows": len(rows), "twin_first": hits / max(1, args.sources)}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--targets", type=int, default=100_000)
    ap.add_argument("--sources", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--n", type=int, default=5)
    ap.add_argument("--threads", default=",".join(str(t) for t in sorted({1, 2, 4, os.cpu_count() or 1})))
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    base = None
    print(f"join_pair: {args.sources} sources x {args.targets} targets, dim {args.dim}, n {args.n}")
    print("| threads | seconds | us per source element | speed-up |")
    print("|---:|---:|---:|---:|")
    for t in [int(x) for x in args.threads.split(",")]:
        env = dict(os.environ, SORVANE_NUM_THREADS=str(t))
        cmd = [sys.executable, __file__, "--child", "--targets", str(args.targets), "--sources", str(args.sources),
               "--dim", str(args.dim), "--n", str(args.n)]
        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        base = base or r["seconds"]
        print(f"| {t} | {r['seconds']:.2f} | {r['seconds'] / args.sources * 1e6:.1f} | {base / r['seconds']:.2f} |"
              f"  (twin ranked first: {r['twin_first']:.1%})", flush=True)


if __name__ == "__main__":
    main()
