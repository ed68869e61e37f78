"""Benchmarks of the hybrid search area: the dense matrix, metadata, filters and
hybrid queries. Run with the interpreter that has `_sorvane` installed:

    .venv/cpython/bin/python bench/hybrid.py [cosine] [metadata] [filter] [hybrid] [--quick]

Each measurement runs in a fresh process with the worker pool's size set
through SORVANE_NUM_THREADS (and OpenBLAS's through OPENBLAS_NUM_THREADS), so
thread counts compare like with like. Results are checked before they are
timed, and printed as markdown; the machine is shared, so read ratios taken in
one run rather than absolute figures.

- cosine: `cosine_similarity_matrix` of 1,000 x 384 by 20,000 x 384 beside
  numpy's matrix product (float32, OpenBLAS when numpy uses it), at 1 thread
  and at all cores. "end to end" starts from lists of floats and ends with a
  list of floats for both; "matmul" is numpy's product alone on arrays.
- metadata: `set_metadata_json` over 1,000,000 five-field objects: seconds
  and resident bytes per document.
- filter: `evaluate_filter_mask` over those documents: documents per second,
  on one core and on all.
- hybrid: `HybridSearchIndex.search` latency per query over 10,000 and 100,000
  documents with 384-dimension embeddings, with and without a query vector,
  by pool size and thread count; "empty pool" rows are queries with no BM25
  hit, where every document is a candidate.
"""
import argparse
import array
import json
import os
import random
import statistics
import subprocess
import sys
import time

CPUS = len(os.sched_getaffinity(0))


def run_child(code, threads, *args):
    env = dict(os.environ, SORVANE_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", code, *map(str, args)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- children: each measures one thing and prints one JSON line ----

def child_cosine(quick):
    import numpy as np
    import _sorvane
    nq, nc, dim = (200, 4000, 384) if quick else (1000, 20000, 384)
    rng = np.random.default_rng(1)
    a = rng.standard_normal((nq, dim), dtype=np.float32)
    b = rng.standard_normal((nc, dim), dtype=np.float32)
    al, bl = a.tolist(), b.tolist()
    flat, _, _ = _sorvane.cosine_similarity_matrix(al[:3], bl)
    ref = (a[:3].astype(np.float64) @ b.T.astype(np.float64)).ravel()
    assert np.allclose(flat, ref, rtol=1e-4, atol=1e-3), "wrong scores"
    repeats = 3
    ours = best_of(lambda: _sorvane.cosine_similarity_matrix(al, bl), repeats)
    matmul = best_of(lambda: a @ b.T, repeats)
    np_e2e = best_of(lambda: (np.array(al, dtype=np.float32) @ np.array(bl, dtype=np.float32).T).ravel().tolist(),
                     repeats)
    convert = best_of(lambda: (np.array(al, dtype=np.float32), np.array(bl, dtype=np.float32)), repeats)
    return {"shape": [nq, nc, dim], "ours": ours[0], "matmul": matmul[0], "numpy_e2e": np_e2e[0],
            "np_convert": convert[0], "blas": blas_name(np)}


def blas_name(np):
    try:
        info = np.__config__.get_info("blas_opt_info")  # numpy < 2
        libs = info.get("libraries", [])
    except Exception:
        libs = []
    try:
        real = os.path.realpath("/usr/lib/x86_64-linux-gnu/libblas.so.3")
    except OSError:
        real = ""
    return "openblas" if "openblas" in real else (",".join(libs) or real)


FIELDS = ["books", "music", "garden", "toys", "tools", "food", "sport"]


def metadata_texts(n):
    rng = random.Random(3)
    return [json.dumps({"id": i, "category": rng.choice(FIELDS), "price": round(rng.uniform(1, 500), 2),
                        "in_stock": rng.random() < 0.7, "rating": rng.randrange(1, 6)}, separators=(",", ":"))
            for i in range(n)]


def child_metadata(n):
    import _sorvane
    texts = metadata_texts(n)
    index = _sorvane.HybridSearchIndex([""] * n)
    before = rss()
    t = time.perf_counter()
    index.set_metadata_json(texts)
    seconds = time.perf_counter() - t
    after = rss()
    avg_len = sum(map(len, texts)) / n
    return {"docs": n, "seconds": seconds, "bytes_per_doc": (after - before) / n, "text_bytes_per_doc": avg_len,
            "sample": texts[0]}


FILTERS = {
    "leaf (range)": ["range", "price", 10, 100],
    "and/or of four leaves": ["and", ["or", ["comparison", "category", "=", "books"],
                                      ["in", "category", ["music", "toys"]]],
                              ["and", ["comparison", "in_stock", "=", True], ["comparison", "rating", ">=", 3]]],
}


def child_filter(n):
    import _sorvane
    texts = metadata_texts(n)
    index = _sorvane.HybridSearchIndex([""] * n)
    index.set_metadata_json(texts)
    out = {}
    docs = [json.loads(t) for t in texts[:2000]]
    for name, f in FILTERS.items():
        text = json.dumps(f)
        got = index.evaluate_filter_mask(text)
        if name.startswith("leaf"):
            assert got[:2000] == [10 <= d["price"] <= 100 for d in docs], "wrong mask"
        best, _ = best_of(lambda: index.evaluate_filter_mask(text), 5)
        out[name] = n / best
    return out


def corpus_and_embeddings(n_docs, dim):
    rng = random.Random(11)
    with open("/usr/share/dict/words", encoding="utf-8", errors="replace") as f:
        words = [w.strip().lower() for w in f if w.strip().isalpha()][:30000]
    # Zipf-like word choice: a few common words, a long tail.
    weights = [1.0 / (i + 1) for i in range(len(words))]
    docs = [" ".join(rng.choices(words, weights, k=rng.randrange(5, 25))) for _ in range(n_docs)]
    emb = [array.array("f", (rng.gauss(0, 1) for _ in range(dim))) for _ in range(n_docs)]
    queries = [" ".join(rng.choices(words, weights, k=rng.randrange(1, 4))) for _ in range(50)]
    qembs = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(50)]
    return docs, emb, queries, qembs


def child_hybrid(n_docs, dim):
    import _sorvane
    docs, emb, queries, qembs = corpus_and_embeddings(n_docs, dim)
    t = time.perf_counter()
    index = _sorvane.HybridSearchIndex(docs, emb)
    build = time.perf_counter() - t
    out = {"build": build}
    for pool in (100, 1000, 5000):
        for with_vec in (False, True):
            def run():
                for q, e in zip(queries, qembs):
                    index.search(q, e if with_vec else None, n=10, bm25_candidates=pool)
            run()
            best, _ = best_of(run, 3)
            out[f"pool {pool}{' + vector' if with_vec else ''}"] = best / len(queries)
    # Queries none of whose tokens is in the corpus: the BM25 pool is empty
    # and every document is a fuzzy (and dense) candidate.
    rng = random.Random(5)
    empty = ["".join(rng.choice("qxzj") for _ in range(rng.randrange(3, 12))) + " " +
             "".join(rng.choice("qxzjv") for _ in range(6)) for _ in range(len(queries))]
    probe = _sorvane.BM25Index(docs)
    assert all(not probe.get_top_n(q, 1) for q in empty), "a query meant to miss hit the corpus"
    for with_vec in (False, True):
        def run():
            for q, e in zip(empty, qembs):
                index.search(q, e if with_vec else None, n=10)
        run()
        best, _ = best_of(run, 3)
        out[f"empty pool{' + vector' if with_vec else ''}"] = best / len(empty)
    return out


# ---- parent ----

def fmt_s(s):
    if s < 1e-3:
        return f"{s * 1e6:.0f} µs"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def bench_cosine(quick):
    print("\n### cosine_similarity_matrix\n")
    print("| threads | shape | _sorvane (lists in, list out) | numpy end to end | numpy matmul alone | "
          "_sorvane / numpy matmul | numpy list conversion |")
    print("|---|---|---|---|---|---|---|")
    for threads in sorted({1, CPUS}):
        r = run_child("cosine", threads, int(quick))
        print(f"| {threads} | {r['shape'][0]}x{r['shape'][2]} by {r['shape'][1]}x{r['shape'][2]} | {fmt_s(r['ours'])} "
              f"| {fmt_s(r['numpy_e2e'])} | {fmt_s(r['matmul'])} ({r['blas']}) | {r['ours'] / r['matmul']:.1f}x "
              f"| {fmt_s(r['np_convert'])} |")


def bench_metadata(quick):
    n = 100_000 if quick else 1_000_000
    r = run_child("metadata", 1, n)
    print("\n### set_metadata_json\n")
    print(f"sample document: `{r['sample']}` ({r['text_bytes_per_doc']:.0f} bytes of JSON on average)\n")
    print("| documents | parse time | per document | resident bytes per document |")
    print("|---|---|---|---|")
    print(f"| {r['docs']:,} | {fmt_s(r['seconds'])} | {fmt_s(r['seconds'] / r['docs'])} "
          f"| {r['bytes_per_doc']:.0f} |")


def bench_filter(quick):
    n = 100_000 if quick else 1_000_000
    print("\n### evaluate_filter_mask\n")
    print(f"| filter ({n:,} documents) | threads | documents per second |")
    print("|---|---|---|")
    for threads in sorted({1, CPUS}):
        r = run_child("filter", threads, n)
        for name, rate in r.items():
            print(f"| {name} | {threads} | {rate / 1e6:.1f} M |")


def bench_hybrid(quick):
    sizes = [10_000] if quick else [10_000, 100_000]
    print("\n### HybridSearchIndex.search, n=10, 384 dimensions (per query, mean of 50 queries)\n")
    rows = {}
    for n_docs in sizes:
        for threads in sorted({1, CPUS}):
            rows[(n_docs, threads)] = run_child("hybrid", threads, n_docs, 384)
    keys = [k for k in next(iter(rows.values())) if k != "build"]
    print("| documents | threads | build | " + " | ".join(keys) + " |")
    print("|---|---|---|" + "---|" * len(keys))
    for (n_docs, threads), r in rows.items():
        print(f"| {n_docs:,} | {threads} | {fmt_s(r['build'])} | " + " | ".join(fmt_s(r[k]) for k in keys) + " |")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        what, args = sys.argv[2], [int(x) for x in sys.argv[3:]]
        fn = {"cosine": child_cosine, "metadata": child_metadata, "filter": child_filter,
              "hybrid": child_hybrid}[what]
        print(json.dumps(fn(*args)))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("what", nargs="*", default=["cosine", "metadata", "filter", "hybrid"])
    ap.add_argument("--quick", action="store_true", help="smaller sizes, for trying the script")
    args = ap.parse_args()
    print(f"{CPUS} CPUs available; machine shared with other work, figures are noisy.")
    for what in args.what:
        {"cosine": bench_cosine, "metadata": bench_metadata, "filter": bench_filter,
         "hybrid": bench_hybrid}[what](args.quick)


if __name__ == "__main__":
    main()
