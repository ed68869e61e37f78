"""A short tour of what the module does, on the names shipped beside this file."""
import pathlib
import pickle

import sorvane

names = pathlib.Path(__file__).with_name("names.txt").read_text(encoding="utf-8").split()
query = "Andersson"

print(f"query: {query!r} against {len(names)} names ({len(sorvane.__all__)} functions and classes available)")
print()
print(f"{'name':<12} {'levenshtein':>11} {'indel':>5} {'lcs':>3} {'similarity':>10} {'prefix':>6} {'postfix':>7}")
rows = []
for name in names:
    rows.append((sorvane.levenshtein_normalized_similarity(query, name), name))
    print(f"{name:<12} {sorvane.levenshtein_distance(query, name):>11} {sorvane.indel_distance(query, name):>5}"
          f" {sorvane.lcs_seq_similarity(query, name):>3}"
          f" {sorvane.levenshtein_normalized_similarity(query, name):>10.3f}"
          f" {sorvane.prefix_similarity(query, name):>6} {sorvane.postfix_similarity(query, name):>7}")
best = max(rows)
print(f"\nclosest by normalized Levenshtein similarity: {best[1]} ({best[0]:.3f})")

print("\nwith a cutoff, names below 0.8 similarity score 0.0:")
for name in names:
    score = sorvane.levenshtein_normalized_similarity(query, name, score_cutoff=0.8)
    if score:
        print(f"  {name}: {score:.3f}")

print("\nJaro-Winkler similarity of the closest name:",
      round(sorvane.jaro_winkler_similarity(query, best[1]), 4))
print("default_process normalises text:", repr(sorvane.default_process("  Hello, WORLD! -- \u0130stanbul ")))
print("as a processor:", sorvane.levenshtein_distance("Hello, World!", "hello world", processor=sorvane.default_process))
print("Hamming distance, padded:", sorvane.hamming_distance("karolin", "kathrin"), sorvane.hamming_distance("abc", "abcde"))
print("OSA and Damerau-Levenshtein count a swap as one edit:", sorvane.osa_distance("ca", "ac"),
      sorvane.damerau_levenshtein_distance("ca", "abc"))

print("\nweights (insertion, deletion, substitution) = (1, 1, 2):",
      sorvane.levenshtein_distance("kitten", "sitting", weights=(1, 1, 2)))
print("inputs compare by value:", sorvane.levenshtein_distance("abc", b"abc"),
      sorvane.levenshtein_distance("abc", [97, 98, 99]))
print("missing input gives a fixed result:", sorvane.levenshtein_normalized_distance(None, "abc"))

ops = sorvane.Editops([("replace", 0, 0), ("insert", 6, 6)], 6, 7)
print("\nan edit script:", ops)
print("as opcodes:", ops.as_opcodes())
print("matching blocks:", ops.as_matching_blocks())
print("pickles round-trip:", pickle.loads(pickle.dumps(ops)) == ops)

print("\nthe edits behind the distance to the closest name:")
for op in sorvane.levenshtein_editops(query, best[1]):
    print(f"  {op.tag} at {op.src_pos} -> {op.dest_pos}")
print("as runs:", [tuple(r) for r in sorvane.indel_opcodes(query, best[1])])
print("\nSoundex codes:", {name: sorvane.soundex_encode(name) for name in names[:4]})
print("Gotoh affine-gap distance, one gap of three:", sorvane.gotoh_distance("abcdef", "abf"))
print("bigram Jaccard and Sorensen-Dice:", sorvane.jaccard("night", "nacht"), sorvane.sorensen_dice("night", "nacht"))
tree = sorvane.BKTree()
print("near-duplicates dropped (threshold 1):", tree.dedupe(names + [query, query.lower()], 1))
print("the tree pickles:", sorted(pickle.loads(pickle.dumps(tree)).all_values()) == sorted(tree.all_values()))

print("\nratio scorers (0-100):")
for scorer in ("fuzz_ratio", "fuzz_partial_ratio", "fuzz_token_sort_ratio", "fuzz_token_set_ratio", "fuzz_wratio"):
    print(f"  {scorer}: {getattr(sorvane, scorer)('new york mets vs atlanta braves', 'atlanta braves vs new york mets'):.2f}")
print("best 3 names for the query:", sorvane.extract(query, names, "ratio", None, limit=3))
print("best by WRatio:", sorvane.extract_one("anderson, h.", names, "wratio", None,
                                              processor=sorvane.default_process))
print("score matrix of the first three names (flat, rows, columns):", sorvane.cdist(names[:3], names[:3], "ratio", None))

docs = [
    "the quick brown fox jumps over the lazy dog",
    "a fast brown fox leaps over sleeping dogs",
    "lorem ipsum dolor sit amet",
    "the dog barks at the fox",
]
index = sorvane.BM25Index(docs)
print("\nBM25 top 2 for 'brown fox':", index.get_top_n("brown fox", n=2))
print("with typos, fuzzy re-ranked:", index.get_top_n_fuzzy("quick brwn fox", n=2))
hybrid = sorvane.HybridSearchIndex(docs, [[1.0, 0.0], [0.9, 0.1], [0.0, 1.0], [0.5, 0.5]])
hybrid.set_metadata_json(['{"year": 2020}', '{"year": 2024}', '{"year": 2021}', '{"year": 2019}'])
print("hybrid search, year >= 2020:",
      hybrid.search_filtered("brown fox", query_embedding=[1.0, 0.0], n=2,
                             allowed=hybrid.evaluate_filter_mask('{"type": "comparison", "attribute": "year", "op": ">=", "value": 2020}')))
