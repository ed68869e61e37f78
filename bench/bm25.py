#!/usr/bin/env python3
"""BM25 retrieval beside SQLite FTS5 and Xapian, in one run.

Corpus: the 63,712 Debian package descriptions of data/generated/packages.tsv;
queries: the 1,000 typo-laden queries of data/generated/queries.tsv (both built
by data/make_data.py). Every engine gets the same documents and, at query
time, the same terms (the plain tokens of the query, OR-ed):

  _sorvane   BM25Index (k1 1.5, b 0.75), plain and segmenter tokeniser
  FTS5       Python's sqlite3, an FTS5 virtual table in memory, bm25()
  Xapian     python3-xapian, an in-memory database, BM25Weight(k1 1.5, b 0.75)

Reported: index build time, time per query (all scores; top 10; the
re-ranking methods), batch scoring from one thread to all, and the resident
memory of the index beside the size of the corpus text. Each figure is the
median of --repeats passes. Run with the interpreter the module is installed
for, e.g. `make bench-bm25`; SORVANE_NUM_THREADS is set per batch run.
"""
import argparse
import gc
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "data", "generated")


def load():
    with open(os.path.join(GEN, "packages.tsv"), encoding="utf-8") as f:
        corpus = [line.rstrip("\n").split("\t", 1)[1] for line in f]
    with open(os.path.join(GEN, "queries.tsv"), encoding="utf-8") as f:
        queries = [line.split("\t", 1)[0] for line in f]
    return corpus, queries


def timed(fn, repeats):
    runs = []
    for _ in range(repeats):
        gc.collect()
        t = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t)
    return statistics.median(runs)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def terms_of(idx, q):
    return [row[0] for row in idx.explain(q, 0)]


# ---- engines ----

def fts5_build(corpus):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='unicode61')")
    with db:
        db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(corpus))
    return db


def fts5_match(terms):
    return " OR ".join('"%s"' % t.replace('"', '""') for t in terms)


def xapian_build(corpus):
    import xapian
    db = xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY)
    tg = xapian.TermGenerator()
    for text in corpus:
        doc = xapian.Document()
        tg.set_document(doc)
        tg.index_text(text)
        db.add_document(doc)
    return db


def xapian_enquire(db):
    import xapian
    enq = xapian.Enquire(db)
    enq.set_weighting_scheme(xapian.BM25Weight(1.5, 0, 1, 0.75, 0.5))
    return enq


def xapian_query(terms):
    import xapian
    return xapian.Query(xapian.Query.OP_OR, terms)


# ---- measurements ----

def batch_child(threads, repeats):
    """Runs in a subprocess with SORVANE_NUM_THREADS set: batch scoring."""
    import _sorvane as m
    corpus, queries = load()
    idx = m.BM25Index(corpus)
    qs = queries[:200]
    t = timed(lambda: idx.get_batch_scores(qs), repeats)
    print(json.dumps({"threads": threads, "per_query_us": t / len(qs) * 1e6}))


def memory_child():
    import _sorvane as m
    corpus, _ = load()
    gc.collect()
    before = rss_bytes()
    idx = m.BM25Index(corpus)
    gc.collect()
    after = rss_bytes()
    text = sum(len(c.encode()) for c in corpus)
    print(json.dumps({"index_rss": after - before, "corpus_text": text, "docs": idx.num_docs}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--child", choices=["batch", "memory"])
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    if args.child == "batch":
        return batch_child(args.threads, args.repeats)
    if args.child == "memory":
        return memory_child()

    import _sorvane as m
    corpus, queries = load()
    queries = queries[:args.queries]
    rows = []

    def row(task, ours, fts5=None, xap=None, unit="ms"):
        rows.append((task, ours, fts5, xap, unit))

    # Build.
    b_ours = timed(lambda: m.BM25Index(corpus), args.repeats)
    b_seg = timed(lambda: m.BM25Index(corpus, normalize=True), max(1, args.repeats // 2))
    b_fts = timed(lambda: fts5_build(corpus).close(), args.repeats)
    try:
        b_xap = timed(lambda: xapian_build(corpus), max(1, args.repeats // 2))
    except ImportError:
        b_xap = None
    row("build (plain tokeniser)", b_ours * 1e3, b_fts * 1e3, b_xap and b_xap * 1e3)
    row("build (segmenter tokeniser)", b_seg * 1e3)

    idx = m.BM25Index(corpus)
    db = fts5_build(corpus)
    xdb = xapian_build(corpus) if b_xap is not None else None
    enq = xapian_enquire(xdb) if xdb is not None else None
    terms = [terms_of(idx, q) for q in queries]
    matches = [fts5_match(t) for t in terms]

    # Check before timing: top-n is the head of the full score order.
    for q in queries[:50]:
        s = sorted((x for x in idx.get_scores(q) if x > 0), reverse=True)[:10]
        assert [x for _, x in idx.get_top_n(q, 10)] == s, q

    nq = len(queries)

    def per_query(fn):
        return timed(lambda: [fn(i) for i in range(nq)], args.repeats) / nq * 1e6

    fts_all = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ?"
    fts_top = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10"

    def fts(sql):
        return lambda i: db.execute(sql, (matches[i],)).fetchall() if terms[i] else None

    def xap(k):
        def run(i):
            if terms[i]:
                enq.set_query(xapian_query(terms[i]))
                return enq.get_mset(0, k)
        return run

    row("get_scores, one query (all documents)", per_query(lambda i: idx.get_scores(queries[i])),
        per_query(fts(fts_all)), xdb and per_query(xap(len(corpus))), "us")
    row("get_top_n(query, n=10)", per_query(lambda i: idx.get_top_n(queries[i], 10)),
        per_query(fts(fts_top)), xdb and per_query(xap(10)), "us")
    row("get_top_n_fuzzy(query, n=10)", per_query(lambda i: idx.get_top_n_fuzzy(queries[i], 10)), unit="us")
    row("get_top_n_rrf(query, n=10)", per_query(lambda i: idx.get_top_n_rrf(queries[i], 10)), unit="us")
    row("get_top_n_phrase(query, n=10)", per_query(lambda i: idx.get_top_n_phrase(queries[i], 10)), unit="us")

    print("corpus: %d documents, %d bytes of text; %d queries; %s %s" % (
        len(corpus), sum(len(c.encode()) for c in corpus), nq, sys.implementation.name, sys.version.split()[0]))
    print()
    print("| task | unit | _sorvane | SQLite FTS5 | Xapian |")
    print("|---|---|---:|---:|---:|")
    fmt = lambda v: "n/a" if v is None else ("%.1f" % v if v >= 10 else "%.2f" % v)
    for task, ours, fts5, xp, unit in rows:
        print("| %s | %s | %s | %s | %s |" % (task, unit, fmt(ours), fmt(fts5), fmt(xp)))

    # Batch scaling and memory, each in a fresh process.
    print()
    env = dict(os.environ)
    cpus = len(os.sched_getaffinity(0))
    print("| get_batch_scores, 200 queries | per query (us) |")
    print("|---|---:|")
    for threads in sorted({1, 2, 4, cpus}):
        env["SORVANE_NUM_THREADS"] = str(threads)
        out = subprocess.run([sys.executable, __file__, "--child", "batch", "--threads", str(threads),
                              "--repeats", str(args.repeats)], env=env, capture_output=True, text=True, check=True)
        r = json.loads(out.stdout)
        print("| %d thread(s) | %.1f |" % (threads, r["per_query_us"]))
    out = subprocess.run([sys.executable, __file__, "--child", "memory"], capture_output=True, text=True, check=True)
    r = json.loads(out.stdout)
    print()
    print("memory: index resident %.2f MB (its copy of the texts included) beside %.2f MB of corpus text" % (
        r["index_rss"] / 1e6, r["corpus_text"] / 1e6))


if __name__ == "__main__":
    main()
