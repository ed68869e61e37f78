"""Large results dropped in a loop give their memory back without
gc.collect(). Each case runs in a child process that keeps only the last
result, as a loop `r = call()` does.

Under PyPy a container made through the C API holds its items by reference
counts that drop only once the collector has freed the container, so the
rows of `get_batch_scores` and of the join outlived their result by one
collection; and as the collector times each major collection by what
survived the last, dropped results piled up (the heap at some fifteen
results, gigabytes with a few threads in such loops). An object that owns native
memory is a few dozen bytes to the collector unless the memory is reported:
dropped edit scripts piled up until the nursery happened to fill.

The measures do not depend on the machine's load: resident memory after the
20th call against the peak of the later calls (both interpreters), and under
PyPy what survives each major collection (gc.hooks), against the memory one
result holds.
"""
import json
import subprocess
import sys

import pytest

from leak_check import UNDER_ASAN

PYPY = sys.implementation.name == "pypy"

CHILD = r"""
import gc, json, random, sys
import _sorvane as m

PYPY = sys.implementation.name == "pypy"
case, calls = sys.argv[1], int(sys.argv[2])


def resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


rng = random.Random(5)
T = ["".join(rng.choice("abcdefgh ") for _ in range(rng.randint(5, 25))) for _ in range(10000)]
QUERY = "a b c d e f g h ab cd ef gh"
if case.startswith("get_batch_scores"):
    index = getattr(m, case.split(":")[1])(T * 2)
    call = lambda: index.get_batch_scores(T[:20])
elif case == "join_pair":
    joiner = m.MultiJoiner()
    joiner.add_array("a", T[:1000])
    joiner.add_array("b", T[:4000])
    call = lambda: joiner.join_pair("a", "b", n=5)
elif case == "extract":
    call = lambda: m.extract("abcdef", T, "ratio", None, limit=None)
elif case == "cdist":
    call = lambda: m.cdist(T[:20], T, "ratio", None)
elif case == "get_top_n":
    index = m.BM25Index(T * 2)
    call = lambda: index.get_top_n(QUERY, n=20000)
elif case == "search":
    index = m.HybridSearchIndex(T * 2)
    call = lambda: index.search(QUERY, n=20000, bm25_candidates=20000)
elif case == "Editops":  # 200,000 operations
    script = m.Editops([("replace", 0, 200000, 0, 200000)], 200000, 200000)
    call = script.copy
elif case == "Opcodes":  # 100,000 runs
    script = m.Editops([("replace", 2 * i, 2 * i) for i in range(50000)], 100000, 100000).as_opcodes()
    call = script.copy

# Under PyPy, what each major collection leaves alive (gc.hooks).
survivors = []
if PYPY:
    gc.hooks.on_gc_collect = lambda s: survivors.append(s.rawmalloc_bytes_after + s.arenas_bytes)
gc.collect()
base = survivors[-1] if PYPY else 0
r = call()
gc.collect()
gc.collect()  # the result alone is left beside the inputs
held = survivors[-1] if PYPY else 0
peak = 0
for i in range(2, calls + 1):
    r = call()
    if i == 20:
        at_20 = resident()
        del survivors[:]
    elif i > 20:
        peak = max(peak, resident())
print(json.dumps({"at_20": at_20, "peak": peak, "base": base, "held": held, "survivors": survivors}))
"""

# (case, calls, what PyPy's collector must see): "one collection" for a
# result it frees in one collection; "native" for a small object that owns
# native memory. A result that holds tuples made through the C API (the
# extract functions, cdist, the (text, score) lists) is freed over two or
# three collections, a level of tuples a collection: a fixed number of
# results survive, and the resident size stays bounded.
CASES = [
    ("get_batch_scores:BM25Index", 60, "one collection"),
    ("join_pair", 40, "one collection"),
    ("extract", 30, None),
    ("cdist", 30, None),
    ("search", 30, None),
    ("Editops", 120, "native"),
    ("Opcodes", 120, "native"),
]


def run(case, calls):
    r = subprocess.run([sys.executable, "-c", CHILD, case, str(calls)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def check(case, calls, seen):
    """Runs `case` and asserts what it must keep (see the top of the file)."""
    if UNDER_ASAN or not sys.platform.startswith("linux"):
        pytest.skip("resident memory from /proc, not under the sanitizer, whose quarantine keeps freed memory")
    m = run(case, calls)
    # Within twice the size after the 20th call, with a floor of 64 MiB above
    # it for the allocator's own ways of keeping freed memory.
    assert m["peak"] <= max(2 * m["at_20"], m["at_20"] + (64 << 20)), m
    if PYPY and seen == "one collection":
        # The live result, the one being made and what the collector keeps
        # from the last collection: a few results, where results freed over
        # two collections left a dozen and more.
        result = m["held"] - m["base"]
        assert m["survivors"] and max(m["survivors"]) <= m["base"] + 5 * result + (2 << 20), m
    if PYPY and seen == "native":
        # A gigabyte of dropped scripts: told of it, the collector comes for
        # them; unaware, it saw too little allocated to collect at all.
        assert m["survivors"], m
    return True


@pytest.mark.parametrize("case, calls, seen", CASES)
def test_dropped_results_give_their_memory_back(case, calls, seen):
    check(case, calls, seen)
