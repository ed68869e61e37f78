#!/usr/bin/env python3
"""Hash flooding: crafted against random keys of the same size, in one run.

Rows (each the median of --repeats passes, every pass in a fresh process that
keeps the fastest of up to five runs within half a second, the processes of
all rows and modules interleaved so that a change of load hits every column
alike):

  BM25 build, 100,000 terms   BM25Index over 10,000 documents of ten distinct
                              10-letter terms. Crafted: terms whose libstdc++
                              std::hash<std::string_view> has bits 15 to 17 at
                              zero (one random term in eight): in a table of
                              2^18 slots indexed by the low bits of that hash
                              (as the term table once was) they all start in
                              its first eighth, and linear probing walks one
                              cluster.
  `in` filter, 100,000 numbers  evaluate_filter_mask of ["in", "n", [...]] over
                              100 documents, so reading the list is the cost.
                              Crafted: subnormal doubles whose bit patterns are
                              multiples of 172,933 (the bucket count libstdc++'s
                              unordered_set reaches for 100,000 members), plus 0,
                              once one bucket under a hash by bit pattern.
  BM25 build, descriptions    BM25Index over the 63,712 package descriptions of
                              data/generated/packages.tsv (data/make_data.py).

Sequences of integers (token ids, hashes) scored by the metrics, whose maps of
wide values once placed them by a fixed multiplicative hash. Crafted: the k-th
value is k times the inverse of 0x9E3779B97F4A7C15 modulo 2^64, so that its
product with that constant is k and the top bits, which picked the slot, are
all zero. Random: as many values drawn at random.

  levenshtein / indel, 20,000 integers   the sequence against its reverse (the
                              multi-word masks' map, built once, read per
                              element).
  levenshtein, 64 integers in 200,000    a pattern of 64 values against
                              200,000 others it lacks (the single-word mask's
                              map, walked to its end for every absent value).
  partial ratio, 500 integers in 20,000  a needle of 500 values reversed, in
                              20,000 (the window search's counter of the
                              needle's values, read at every step).
  jaccard (n = 1), 20,000 integers  the sequence against its reverse, counted
                              in the n-gram table. Crafted: values whose
                              murmur3 finaliser (the table's unkeyed mix before
                              it was keyed) has 16 low bits at zero.

--module DIR (repeatable) times the _sorvane found in DIR, for instance a build
of an older commit beside the current one; by default the installed module.
"""
import argparse
import json
import os
import random
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = os.path.join(HERE, "data", "generated", "packages.tsv")

N_TERMS = 100_000
FILTER_BUCKETS = 172_933

_MUL = (0xC6A4A793 << 32) + 0x5BD1E995
_MASK = (1 << 64) - 1


def _shift_mix(v):
    return v ^ (v >> 47)


def libstdcxx_hash(data, seed=0xC70F6907):
    """std::hash<std::string_view> of libstdc++ on 64-bit targets (its _Hash_bytes)."""
    n = len(data)
    whole = n & ~7
    h = (seed ^ (n * _MUL)) & _MASK
    for i in range(0, whole, 8):
        d = (_shift_mix((int.from_bytes(data[i:i + 8], "little") * _MUL) & _MASK) * _MUL) & _MASK
        h = ((h ^ d) * _MUL) & _MASK
    if n & 7:
        h = ((h ^ int.from_bytes(data[whole:], "little")) * _MUL) & _MASK
    h = (_shift_mix(h) * _MUL) & _MASK
    return _shift_mix(h)


def terms(crafted):
    rng = random.Random(7)
    letters = "abcdefghijklmnopqrstuvwxyz"
    seen = set()
    out = []
    while len(out) < N_TERMS:
        t = "".join(rng.choices(letters, k=10))
        if t in seen or (crafted and (libstdcxx_hash(t.encode()) >> 15) & 7 != 0):
            continue
        seen.add(t)
        out.append(t)
    return [" ".join(out[i:i + 10]) for i in range(0, N_TERMS, 10)]


def numbers(crafted):
    if crafted:
        values = [0.0] + [struct.unpack("<d", struct.pack("<Q", k * FILTER_BUCKETS))[0] for k in range(1, N_TERMS)]
    else:
        rng = random.Random(7)
        values = [rng.random() for _ in range(N_TERMS)]
    return json.dumps(["in", "n", values])


GOLDEN_INVERSE = pow(0x9E3779B97F4A7C15, -1, 2**64)
N_SEQ = 20_000


def golden_crafted(count, start=1):
    return [k * GOLDEN_INVERSE % 2**64 for k in range(start, start + count)]


def random_ints(count, seed=7):
    rng = random.Random(seed)
    return [rng.randrange(2**64) for _ in range(count)]


def fmix_inverse(h):
    """The value whose murmur3 64-bit finaliser is h."""
    inv1 = pow(0xFF51AFD7ED558CCD, -1, 2**64)
    inv2 = pow(0xC4CEB9FE1A85EC53, -1, 2**64)
    h ^= h >> 33
    h = h * inv2 % 2**64
    h ^= h >> 33
    h = h * inv1 % 2**64
    return h ^ (h >> 33)


def pair(fname, crafted, **kwargs):
    """A metric call on a sequence against its reverse."""
    values = golden_crafted(N_SEQ) if crafted else random_ints(N_SEQ)
    return "call", [fname, values, values[::-1], kwargs]


def short_in_long(crafted):
    values = golden_crafted(200_064) if crafted else random_ints(200_064)
    return "call", ["levenshtein_distance", values[:64], values[64:], {}]


def needle(crafted):
    values = golden_crafted(N_SEQ) if crafted else random_ints(N_SEQ)
    return "call", ["fuzz_partial_ratio", values[N_SEQ // 2:N_SEQ // 2 + 500][::-1], values, {}]


def ngram_items(crafted):
    values = [fmix_inverse(k << 16) for k in range(1, N_SEQ + 1)] if crafted else random_ints(N_SEQ)
    return "call", ["jaccard", values, values[::-1], {"n": 1}]


def descriptions():
    with open(PACKAGES, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t", 1)[1] for line in f]


ROWS = {
    "BM25 build, 100,000 terms, random": lambda: ("bm25", terms(False)),
    "BM25 build, 100,000 terms, crafted": lambda: ("bm25", terms(True)),
    "`in` filter, 100,000 numbers, random": lambda: ("filter", numbers(False)),
    "`in` filter, 100,000 numbers, crafted": lambda: ("filter", numbers(True)),
    "BM25 build, 63,712 package descriptions": lambda: ("bm25", descriptions()),
    "levenshtein, 20,000 integers, random": lambda: pair("levenshtein_distance", False),
    "levenshtein, 20,000 integers, crafted": lambda: pair("levenshtein_distance", True),
    "indel, 20,000 integers, random": lambda: pair("indel_distance", False),
    "indel, 20,000 integers, crafted": lambda: pair("indel_distance", True),
    "levenshtein, 64 integers in 200,000, random": lambda: short_in_long(False),
    "levenshtein, 64 integers in 200,000, crafted": lambda: short_in_long(True),
    "partial ratio, 500 integers in 20,000, random": lambda: needle(False),
    "partial ratio, 500 integers in 20,000, crafted": lambda: needle(True),
    "jaccard (n = 1), 20,000 integers, random": lambda: ngram_items(False),
    "jaccard (n = 1), 20,000 integers, crafted": lambda: ngram_items(True),
}
PAIRED = ["BM25 build, 100,000 terms", "`in` filter, 100,000 numbers", "levenshtein, 20,000 integers",
          "indel, 20,000 integers", "levenshtein, 64 integers in 200,000", "partial ratio, 500 integers in 20,000",
          "jaccard (n = 1), 20,000 integers"]


def worker(row, cache):
    """One timed pass of a row; prints seconds."""
    with open(cache, encoding="utf-8") as f:
        kind, data = json.load(f)
    import _sorvane as m
    if kind == "bm25":
        def run():
            m.BM25Index(data)
    elif kind == "call":
        fname, a, b, kwargs = data
        f = getattr(m, fname)

        def run():
            f(a, b, **kwargs)
    else:
        index = m.HybridSearchIndex([f"doc {i}" for i in range(100)])
        index.set_metadata_json([json.dumps({"n": i}) for i in range(100)])

        def run():
            index.evaluate_filter_mask(data)
    runs = []
    start = time.perf_counter()
    while len(runs) < 5 and time.perf_counter() - start < 0.5:
        t = time.perf_counter()
        run()
        runs.append(time.perf_counter() - t)
    print(min(runs))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--module", action="append", default=[], help="directory holding a _sorvane build")
    ap.add_argument("--rows", nargs="*", help="row names (default: all)")
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return

    rows = [r for r in ROWS if not args.rows or any(w in r for w in args.rows)]
    if not os.path.exists(PACKAGES):
        rows = [r for r in rows if "descriptions" not in r]
        print(f"({PACKAGES} missing: run bench/data/make_data.py for the descriptions row)", file=sys.stderr)
    modules = args.module or [None]
    cache_dir = os.path.join(HERE, "data", "generated", "flooding")
    os.makedirs(cache_dir, exist_ok=True)
    caches = {}
    for i, row in enumerate(rows):
        caches[row] = os.path.join(cache_dir, f"row{i}.json")
        with open(caches[row], "w", encoding="utf-8") as f:
            json.dump(ROWS[row](), f)

    times = {(row, mod): [] for row in rows for mod in modules}
    for _ in range(args.repeats):
        for row in rows:
            for mod in modules:
                env = dict(os.environ)
                if mod is not None:
                    env["PYTHONPATH"] = mod + os.pathsep + env.get("PYTHONPATH", "")
                out = subprocess.run([sys.executable, __file__, "--worker", row, caches[row]], env=env,
                                     capture_output=True, text=True, check=True, cwd=cache_dir).stdout
                times[(row, mod)].append(float(out))

    names = [mod or "installed" for mod in modules]
    print("| row | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for row in rows:
        cells = [f"{statistics.median(times[(row, mod)]) * 1000:.1f} ms" for mod in modules]
        print(f"| {row} | " + " | ".join(cells) + " |")
    for mod, name in zip(modules, names):
        print(f"\n{name}:")
        for kind in PAIRED:
            pair = [times.get((f"{kind}, {which}", mod)) for which in ("random", "crafted")]
            if all(pair):
                ratio = statistics.median(pair[1]) / statistics.median(pair[0])
                print(f"- {kind}: crafted / random = {ratio:.2f}")


if __name__ == "__main__":
    main()
