"""A short tour of what the module does, on the names shipped beside this file."""
import pathlib

import sorvane

names = pathlib.Path(__file__).with_name("names.txt").read_text(encoding="utf-8").split()
query = "Andersson"

print(f"query: {query!r}; {len(names)} names; functions available: {len(sorvane.__all__)}")
print()
print(f"{'name':<12} {'prefix':>6} {'postfix':>7} {'prefix sim':>10} {'postfix sim':>11}")
for name in names:
    print(f"{name:<12} {sorvane.prefix_similarity(query, name):>6} {sorvane.postfix_similarity(query, name):>7}"
          f" {sorvane.prefix_normalized_similarity(query, name):>10.3f}"
          f" {sorvane.postfix_normalized_similarity(query, name):>11.3f}")

print()
print("inputs compare by value:", sorvane.prefix_distance("abc", b"abc"), sorvane.prefix_distance("abc", [97, 98, 99]))
print("missing input gives a fixed result:", sorvane.prefix_normalized_distance(None, "abc"))
print("a cutoff:", sorvane.prefix_normalized_similarity("abcd", "abxy", score_cutoff=0.6))
