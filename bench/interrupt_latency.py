"""How long a long call runs on after SIGINT. Run with the interpreter that has
`_sorvane` installed (CPython or PyPy):

    .venv/cpython/bin/python bench/interrupt_latency.py [--delay 0.5] [--late 0.8] [--only NAME ...]

Each operation gets a workload that runs for seconds; a timer delivers SIGINT
`delay` seconds after the call starts, and the row gives the time from the
signal to the KeyboardInterrupt reaching the caller (the target is under
0.2 s), beside the time the whole call takes when it is not interrupted
("full", the faster of two runs made first). A second column delivers the signal late, at
`late` of the full call, where the last steps of a call (a table's final
growth, the list of a large result) run. A row whose call ended before the
signal says so. The workloads are smaller than a user's largest (the machine
is shared), but every one runs far longer than the delay.
"""
import argparse
import gc
import json
import random
import signal
import string
import sys
import time

import _sorvane as sv

PYPY = sys.implementation.name == "pypy"


def words(n, seed, lo=4, hi=12):
    rnd = random.Random(seed)
    letters = string.ascii_lowercase
    return ["".join(rnd.choice(letters) for _ in range(rnd.randint(lo, hi))) for _ in range(n)]


def docs(n, seed):
    vocab = words(5000, seed)
    rnd = random.Random(seed + 1)
    return [" ".join(rnd.choice(vocab) for _ in range(12)) for _ in range(n)]


def vectors(n, dim, seed):
    rnd = random.Random(seed)
    return [[rnd.random() for _ in range(dim)] for _ in range(n)]


def cases():
    """(name, setup) pairs; setup() returns the call to interrupt."""

    def cosine():
        a, b = vectors(1000, 384, 1), vectors(20000, 384, 2)
        return lambda: sv.cosine_similarity_matrix(a, b)

    def batch_scores():
        index = sv.BM25Index(docs(200_000, 3))
        queries = [" ".join(q) for q in zip(words(300, 4), words(300, 5))]
        return lambda: index.get_batch_scores(queries)

    def cdist():
        q, c = words(2000, 6), words(50_000, 7)
        return lambda: sv.cdist(q, c, "wratio", None)

    def dedupe():
        w = words(60_000, 8, 6, 14)
        return lambda: sv.BKTree().dedupe(w, 2)

    def join():
        j = sv.MultiJoiner()
        j.add_array("a", texts=docs(20_000, 9))
        j.add_array("b", texts=docs(20_000, 10))
        return lambda: j.join()

    def join_dense():
        # Dense vectors on: the products of a batch of sources are computed
        # together before any of them is ranked.
        j = sv.MultiJoiner()
        j.add_array("a", texts=docs(4_000, 17), dense=vectors(4_000, 128, 18))
        j.add_array("b", texts=docs(50_000, 19), dense=vectors(50_000, 128, 20))
        return lambda: j.join_pair("a", "b", n=5)

    def join_build():
        # One source over a million targets: the call is nearly all the
        # target's text index, built before the join proper starts.
        w = words(400_000, 21)
        rnd = random.Random(22)
        texts = [" ".join(w[k:k + 12]) for k in (rnd.randrange(len(w) - 12) for _ in range(1_000_000))]
        j = sv.MultiJoiner()
        j.add_array("a", texts=texts[:1])
        j.add_array("b", texts=texts)
        return lambda: j.join_pair("a", "b")

    def extract_iter():
        c = words(2_000_000, 11)
        return lambda: sv.extract_iter("abcdefgh", c, "ratio", None)

    def extract_fresh():
        c = words(2_000_000, 14)
        return lambda: sv.extract("abcdefgh", c, "wratio", None)

    def extract_tuple():
        c = tuple(words(2_000_000, 15))
        return lambda: sv.extract("abcdefgh", c, "wratio", None)

    def extract_dict():
        c = dict(enumerate(words(2_000_000, 16)))
        return lambda: sv.extract_one("abcdefgh", c, "wratio", None)

    def long_texts(n, seed):
        rnd = random.Random(seed)
        return ["".join(rnd.choice("abcdefghij") for _ in range(4096)) for _ in range(n)]

    # Lists and dicts whose scoring the call takes for short (a few texts of
    # a few letters each would be): read in place until the first check.
    def extract_long_texts_list():
        c = long_texts(2000, 17)
        q = c[5][100:356]
        return lambda: sv.extract(q, c, "partial_ratio", None)

    def extract_long_texts_dict():
        c = dict(enumerate(long_texts(300, 18)))
        q = c[5][100:356]
        return lambda: sv.extract_one(q, c, "partial_ratio", None)

    def extract_processor():
        c = words(2_000_000, 12)
        return lambda: sv.extract("abcdefgh", c, "ratio", None, processor=lambda s: s)

    def dedupe_large():
        w = words(200_000, 8, 6, 14)
        return lambda: sv.BKTree().dedupe(w, 2)

    def metadata():
        index = sv.HybridSearchIndex([f"d{i}" for i in range(1_000_000)])
        rnd = random.Random(17)
        texts = [json.dumps({"id": i, "price": rnd.random() * 100, "name": f"item {i}", "tags": ["a", "b"]})
                 for i in range(1_000_000)]
        return lambda: index.set_metadata_json(texts)

    def cosine_large():
        a, b = vectors(5000, 64, 18), vectors(50_000, 64, 19)
        return lambda: sv.cosine_similarity_matrix(a, b)

    def bm25_build():
        d = docs(1_000_000, 13)
        return lambda: sv.BM25Index(d)

    def hybrid_build():
        d = docs(1_000_000, 14)
        return lambda: sv.HybridSearchIndex(d)

    def text(n, seed):
        rnd = random.Random(seed)
        return "".join(rnd.choice(string.ascii_lowercase) for _ in range(n))

    def pair(fn, n1, n2, **kw):
        def setup():
            a, b = text(n1, 15), text(n2, 16)
            return lambda: fn(a, b, **kw)
        return setup

    return [
        ("levenshtein_editops 100k x 100k", pair(sv.levenshtein_editops, 100_000, 100_000)),
        ("levenshtein_distance 300k x 300k", pair(sv.levenshtein_distance, 300_000, 300_000)),
        ("levenshtein_distance weights (1, 2, 2) 30k x 30k",
         pair(sv.levenshtein_distance, 30_000, 30_000, weights=(1, 2, 2))),
        ("fuzz_partial_ratio 2k in 50k", pair(sv.fuzz_partial_ratio, 2_000, 50_000)),
        ("cosine_similarity_matrix 1k x 20k x 384", cosine),
        # 250 million cells: a list of 2 GB under PyPy, of 8 GB of float
        # objects under CPython, where the row is left out.
        *([("cosine_similarity_matrix 5k x 50k x 64", cosine_large)] if PYPY else []),
        ("get_batch_scores 300 over 200k docs", batch_scores),
        ("cdist wratio 2k x 50k", cdist),
        ("BKTree.dedupe 60k words", dedupe),
        ("BKTree.dedupe 200k words", dedupe_large),
        ("MultiJoiner.join 20k x 20k", join),
        ("MultiJoiner.join_pair 4k x 50k, 128-dim vectors", join_dense),
        ("MultiJoiner.join_pair 1 x 1M texts (the target's index)", join_build),
        ("extract_iter 2M choices", extract_iter),
        ("extract wratio 2M choices, fresh list", extract_fresh),
        ("extract wratio 2M choices, fresh tuple", extract_tuple),
        ("extract_one wratio 2M choices, fresh dict", extract_dict),
        ("extract partial_ratio 2k texts of 4k letters, list", extract_long_texts_list),
        ("extract_one partial_ratio 300 texts of 4k letters, dict", extract_long_texts_dict),
        ("extract 2M choices, Python processor", extract_processor),
        ("BM25Index build 1M docs", bm25_build),
        ("HybridSearchIndex build 1M docs", hybrid_build),
        ("HybridSearchIndex.set_metadata_json 1M objects", metadata),
    ]


def interrupted(call, delay):
    """Seconds from SIGINT to KeyboardInterrupt, or None if the call ended first."""
    gc.collect()
    fired = []
    signal.signal(signal.SIGALRM, lambda *_: (fired.append(time.perf_counter()), signal.raise_signal(signal.SIGINT)))
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        call()
    except KeyboardInterrupt:
        # The timer fires at start + delay; its handler may run later, and
        # that wait is part of the latency.
        return time.perf_counter() - (start + delay)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--delay", type=float, default=0.5)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--late", type=float, default=0.8, help="the late signal, as a fraction of the full call")
    ap.add_argument("--no-full", action="store_true", help="skip the uninterrupted run (and the late signal)")
    args = ap.parse_args()
    print(f"{sys.implementation.name} {sys.version.split()[0]}, SIGINT {args.delay} s into the call, "
          f"and at {args.late:.0%} of it\n")
    print(f"| operation | latency after SIGINT | at {args.late:.0%} of the call | full call |")
    print("|---|---:|---:|---:|")

    def cell(lat):
        return "ended first" if lat is None else f"{lat:.3f} s"

    for name, setup in cases():
        if args.only and not any(o in name for o in args.only):
            continue
        call = setup()
        full = late = ""
        if not args.no_full:
            # Twice: the first call of a process can take much longer (pages
            # first touched), and the late signal must fall inside the call.
            runs = []
            for _ in range(2):
                t = time.perf_counter()
                call()
                runs.append(time.perf_counter() - t)
                gc.collect()  # PyPy would otherwise keep each large result a while
            elapsed = min(runs)
            full = f"{elapsed:.2f} s"
            late = cell(interrupted(call, args.late * elapsed))
        print(f"| {name} | {cell(interrupted(call, args.delay))} | {late} | {full} |", flush=True)


if __name__ == "__main__":
    main()
