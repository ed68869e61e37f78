#!/usr/bin/env python3
"""Near-duplicate removal: `BKTree.dedupe` against a plain Python loop.

    python bench/bktree_dedupe.py [--words 100000] [--thresholds 1 2]

Both sides drop every word within `threshold` (unit-cost Levenshtein
distance of the UTF-8 bytes) of a word kept before it, and keep the rest, in
input order. The loop is what a user would write without the tree: each word
against every word kept so far, through `levenshtein_distance` with the
threshold as its cutoff. The loop is quadratic, so it runs on the sizes that
finish within --loop-budget seconds (estimated from the size before); on
those sizes both give their answers and the two lists must be equal.

Beside them, the deletion-neighbourhood method written in plain Python (about
30 lines, `deletion_dedupe`): each word's variants with up to `threshold`
bytes deleted index the words kept, and only words sharing a variant are
compared; its answers must be the tree's too.

The words: /usr/share/dict/words (Debian's wamerican), deduplicated, sorted
and shuffled with a fixed seed, the first --words of them.
"""

import argparse
import platform
import random
import sys
import time

WORDS_PATH = "/usr/share/dict/words"


def load_words(count, seed):
    with open(WORDS_PATH, encoding="utf-8") as f:
        words = sorted({w.strip() for w in f if w.strip()})
    random.Random(seed).shuffle(words)
    return words[:count]


def loop_dedupe(words, threshold, distance):
    kept = []
    kept_bytes = []
    for w in words:
        b = w.encode()
        for k in kept_bytes:
            if distance(b, k, score_cutoff=threshold) <= threshold:
                break
        else:
            kept.append(w)
            kept_bytes.append(b)
    return kept


def deletion_dedupe(words, threshold):
    """The deletion-neighbourhood method in plain Python: if two texts are
    within `threshold` edits, deleting at most `threshold` bytes from each
    yields a common text, so only texts sharing such a variant are compared."""
    from _sorvane import levenshtein_distance

    def variants(b):
        out = frontier = {b}
        for _ in range(threshold):
            frontier = {v[:i] + v[i + 1:] for v in frontier for i in range(len(v))}
            out = out | frontier
        return out

    index = {}
    kept = []
    for w in words:
        b = w.encode()
        vs = variants(b)
        if any(levenshtein_distance(b, k, score_cutoff=threshold) <= threshold
               for v in vs for k in index.get(v, ())):
            continue
        kept.append(w)
        for v in vs:
            index.setdefault(v, []).append(b)
    return kept


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--words", type=int, default=100_000)
    ap.add_argument("--thresholds", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--sizes", type=int, nargs="+", default=[1_000, 3_000, 10_000],
                    help="sizes at which the loop runs beside the tree (besides --words)")
    ap.add_argument("--loop-budget", type=float, default=60.0,
                    help="skip the loop where it would take longer (seconds, estimated)")
    ap.add_argument("--seed", type=int, default=20240521)
    args = ap.parse_args()

    import _sorvane as sv

    words = load_words(args.words, args.seed)
    sizes = sorted({s for s in args.sizes if s < len(words)} | {len(words)})
    print(f"{platform.python_implementation()} {platform.python_version()}, "
          f"{len(words):,} words from {WORDS_PATH}", file=sys.stderr)
    print("| words | threshold | kept | BKTree.dedupe | Python loop | loop / tree | "
          "Python deletion neighbourhoods | neighbourhoods / tree |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in args.thresholds:
        loop_estimate = 0.0
        prev = None
        for n in sizes:
            part = words[:n]
            kept, t_tree = timed(lambda: sv.BKTree().dedupe(part, r))
            loop_cell, ratio = "skipped", "n/a"
            # Quadratic: scale the last measured loop by the square of the sizes.
            if prev is not None:
                loop_estimate = prev[1] * (n / prev[0]) ** 2
            if loop_estimate <= args.loop_budget:
                loop_kept, t_loop = timed(lambda: loop_dedupe(part, r, sv.levenshtein_distance))
                if loop_kept != kept:
                    sys.exit(f"answers differ at {n} words, threshold {r}")
                prev = (n, t_loop)
                loop_cell, ratio = f"{t_loop:.3g} s", f"{t_loop / t_tree:,.0f}×"
            else:
                loop_cell = f"~{loop_estimate:,.0f} s (est., not run)"
                ratio = f"~{loop_estimate / t_tree:,.0f}× (est.)"
            dn_kept, t_dn = timed(lambda: deletion_dedupe(part, r))
            if dn_kept != kept:
                sys.exit(f"deletion neighbourhoods differ at {n} words, threshold {r}")
            print(f"| {n:,} | {r} | {len(kept):,} | {t_tree:.3g} s | {loop_cell} | {ratio} "
                  f"| {t_dn:.3g} s | {t_dn / t_tree:,.1f}× |", flush=True)


if __name__ == "__main__":
    main()
