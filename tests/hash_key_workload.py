"""Calls that build or read every table hashed under the process key (terms of
BM25 and hybrid indexes, filter `in` sets, metadata keys, the join's text and
sparse indexes, n-gram and Damerau tables, the maps of wide values in the
pattern masks and the window search's counter), printing the results, pickles
included. Run by test_hash_key.py under different keys: the output must not
change."""
import json
import pickle
import random
import sys

import _sorvane as m

rng = random.Random(11)
out = []


def emit(label, value):
    out.append(f"{label}: {value!r}")


def word():
    return "".join(rng.choice("abcdefghij") for _ in range(rng.randint(1, 6)))


corpus = [" ".join(word() for _ in range(rng.randint(0, 12))) for _ in range(3000)]
queries = [" ".join(word() for _ in range(rng.randint(1, 4))) for _ in range(20)]

for cls in (m.BM25Index, m.BM25L, m.BM25Plus, m.BM25T):
    idx = cls(corpus)
    name = cls.__name__
    emit(name + " idf", list(idx.get_idf_map().items()))
    emit(name + " vector", list(idx.get_document_vector(7).items()))
    emit(name + " batch", idx.get_batch_scores(queries[:5]))
    for q in queries:
        emit(name + " top", idx.get_top_n(q, 10))
        emit(name + " rrf", idx.get_top_n_rrf(q, 10))
        emit(name + " phrase", idx.get_top_n_phrase(q, 10))
        emit(name + " explain", idx.explain(q, 3))
    if cls is m.BM25Index:  # the only picklable one of the four
        emit(name + " pickle", pickle.dumps(idx))
        again = pickle.loads(pickle.dumps(idx))
        emit(name + " unpickled", list(again.get_idf_map().items()))

emb = [[rng.uniform(-1, 1) for _ in range(4)] for _ in corpus]
hybrid = m.HybridSearchIndex(corpus, emb)
colours = ["red", "green", "blue", "x" * 20, "y" * 30]
hybrid.set_metadata_json([json.dumps({"n": i % 17, "z": 0.0 if i % 5 else -0.0, "colour": colours[i % 5],
                                      "a long key that is stored once": i, "tags": [colours[i % 3]]})
                          for i in range(len(corpus))])
filters = [
    ["in", "n", [1, 2.0, 3, -0.0, 5e-324, 16]],
    ["in", "z", [0]],
    ["in", "colour", ["red", "x" * 20, "nothing"]],
    ["and", ["in", "n", list(range(0, 17, 2))], ["not", ["in", "colour", ["blue"]]]],
    ["in", "a long key that is stored once", list(range(0, 3000, 7))],
]
for f in filters:
    text = json.dumps(f)
    emit("mask", hybrid.evaluate_filter_mask(text))
    emit("sorted", hybrid.search_filtered_sorted(queries[0], n=20, filter_json=text, sort_keys=[("n", True)]))
emit("hybrid pickle", pickle.dumps(hybrid))
for q in queries:
    emit("hybrid", hybrid.search(q, [0.5, -0.25, 0.0, 1.0], n=10))

j = m.MultiJoiner()
j.add_array("a", texts=corpus[:300], sparse=[{rng.randrange(1 << 32): 1.0 for _ in range(3)} for _ in range(300)])
j.add_array("b", texts=corpus[300:700], sparse=[{rng.randrange(1 << 32): 0.5 for _ in range(3)} | {5: 1.0}
                                               for _ in range(400)])
emit("join", j.join(5))

long_texts = ["".join(rng.choice("ab\u00e9\u4e2d") for _ in range(500)) for _ in range(4)]
ascii_texts = ["".join(rng.choice("abcdefghij ") for _ in range(300)) for _ in range(2)]
for n in (1, 2, 3, 5, 9, 20):
    emit("jaccard", m.jaccard(long_texts[0], long_texts[1], n=n))
    emit("dice", m.sorensen_dice(long_texts[2], long_texts[3], n=n))
    emit("jaccard bytes", m.jaccard(ascii_texts[0], ascii_texts[1], n=n))
    items = [rng.randrange(1 << 64) % 50 for _ in range(400)]
    emit("jaccard items", m.jaccard(items, items[::-1], n=n))
    wide = [rng.choice([1 << 63, 12345, 1 << 40, 7]) + rng.randrange(30) for _ in range(300)]
    emit("jaccard wide items", m.jaccard(wide, wide[50:] + wide[:50], n=n))

# Sequences of wide values: the map of a pattern of up to 64 elements, the
# multi-word masks of longer ones, the window search's counter.
for length in (40, 64, 65, 300):
    a = [(1 << 40) + rng.randrange(length) * 7919 for _ in range(length)]
    b = [(1 << 40) + rng.randrange(length) * 7919 for _ in range(length + 20)]
    for f in (m.levenshtein_distance, m.indel_distance, m.lcs_seq_similarity, m.osa_distance, m.jaro_similarity,
              m.fuzz_partial_ratio):
        emit(f.__name__ + " wide", f(a, b))
    emit("levenshtein_editops wide", list(m.levenshtein_editops(a, b)))
emit("damerau", m.damerau_levenshtein_distance([rng.randrange(1 << 64) % 300 for _ in range(300)],
                                               [rng.randrange(1 << 64) % 300 for _ in range(300)]))
tree = m.BKTree()
for w in corpus[:500]:
    tree.insert(w)
emit("tree", tree.all_values())
emit("tree pickle", pickle.dumps(tree))
emit("dedupe", m.BKTree().dedupe(corpus[:500], 2))

sys.stdout.write("\n".join(out))
