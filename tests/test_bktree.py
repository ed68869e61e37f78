import copy
import pickle
import platform
import random

import pytest

import _sorvane as m
from support import Index, mutate, random_text


def byte_distance(a, b):
    a, b = a.encode(), b.encode()
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i]
        for j, y in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
        prev = cur
    return prev[-1]


def brute_dedupe(stored, items, r):
    """The kept items, and what is stored afterwards, by comparing with everything."""
    stored = list(stored)
    kept = []
    for item in items:
        if all(byte_distance(s, item) > r for s in stored):
            kept.append(item)
            stored.append(item)
    return kept, stored


def tree_of(*texts):
    t = m.BKTree()
    for s in texts:
        t.insert(s)
    return t


def test_worked_values():
    t = m.BKTree()
    assert t.dedupe(["abc", "abd", "xyz"], 1) == ["abc", "xyz"]
    assert sorted(t.all_values()) == ["abc", "xyz"]
    assert m.BKTree().dedupe(["a", "a", "b"], 0) == ["a", "b"]
    t = tree_of("abc")
    assert t.dedupe(["abc"], 0) == []
    assert t.dedupe([], 5) == []
    assert t.all_values() == ["abc"]


def test_distance_counts_utf8_bytes():
    assert tree_of("e").dedupe(["\xe9"], 1) == ["\xe9"]   # two bytes against one: distance 2
    assert tree_of("e").dedupe(["\xe9"], 2) == []


def test_insert_stores_once():
    t = tree_of("abc", "abc", "abd", "abc")
    assert sorted(t.all_values()) == ["abc", "abd"]
    assert t.insert("abd") is None


def test_empty_text_is_a_value():
    t = m.BKTree()
    assert t.dedupe(["", "a", "ab", ""], 1) == ["", "ab"]
    assert sorted(t.all_values()) == ["", "ab"]


def test_all_values_lists_every_text_once_root_first():
    rng = random.Random(5)
    words = [random_text(rng, rng.randrange(1, 7), "abcd") for _ in range(300)]
    t = tree_of(*words)
    values = t.all_values()
    assert sorted(values) == sorted(set(words)) and values[0] == words[0]   # the root first
    assert t.__getstate__() == values
    # Re-inserting a preorder rebuilds the same parent-child structure, so the
    # same root and, between siblings, the same texts.
    rebuilt = tree_of(*values).all_values()
    assert rebuilt[0] == values[0] and sorted(rebuilt) == sorted(values)


@pytest.mark.parametrize("r", [0, 1, 2, 3])
def test_dedupe_against_brute_force(r):
    rng = random.Random(100 + r)
    alphabet = "abcde\xe9"
    base = [random_text(rng, rng.randrange(0, 8), alphabet) for _ in range(40)]
    for round_ in range(4):
        preload = [rng.choice(base) for _ in range(rng.randrange(0, 10))]
        items = [mutate(rng, rng.choice(base), rng.randrange(0, 4), alphabet) for _ in range(120)]
        t = tree_of(*preload)
        before = t.all_values()
        expected, stored = brute_dedupe(before, items, r)
        assert t.dedupe(items, r) == expected
        assert sorted(t.all_values()) == sorted(stored)


@pytest.mark.parametrize("r", [0, 2, 5, 70, 2**64 - 1])
def test_dedupe_long_texts_and_large_thresholds(r):
    # Texts on both sides of 64 bytes, empty ones, and thresholds beyond any
    # distance the lengths allow.
    rng = random.Random(r % 1000)
    base = [random_text(rng, rng.choice([0, 1, 3, 60, 64, 65, 70]), "ab\xe9") for _ in range(8)]
    items = [mutate(rng, rng.choice(base), rng.randrange(0, 6), "ab\xe9") for _ in range(30)]
    t = m.BKTree()
    expected, stored = brute_dedupe([], items, r)
    assert t.dedupe(items, r) == expected
    assert sorted(t.all_values()) == sorted(stored)


def fast_brute_dedupe(stored, items, r):
    stored = [s.encode() for s in stored]
    kept = []
    for item in items:
        b = item.encode()
        if all(m.levenshtein_distance(s, b, score_cutoff=r) > r for s in stored):
            kept.append(item)
            stored.append(b)
    return kept


@pytest.mark.parametrize("r, preload", [(1, 0), (2, 0), (1, 60), (2, 60), (1, 2000), (2, 2000)])
def test_large_calls_agree_with_the_tree_search(r, preload):
    # A call with many items finds duplicates through an index of deletion
    # variants of texts up to 32 bytes; the answers and the tree it builds
    # (its state lists the nodes in traversal order) must be those of the
    # tree search, which calls of fewer items take. Texts with multi-byte
    # characters, near the 32-byte limit on both sides, and far beyond it.
    rng = random.Random(r * 1000 + preload)
    alphabet = "ab\xe9\u0394c"
    base = [random_text(rng, rng.choice([0, 1, 2, 4, 7, 10, 15, 29, 30, 31, 32, 33, 34, 60]), alphabet)
            for _ in range(150)]
    pre = [mutate(rng, rng.choice(base), rng.randrange(0, 4), alphabet) for _ in range(preload)]
    items = [mutate(rng, rng.choice(base), rng.randrange(0, 4), alphabet) for _ in range(700)]
    # A text of 33 bytes, then one within r of it that the index could hold.
    items += ["xyz" * 11, ("xyz" * 11)[:33 - r]]
    one, chunks = tree_of(*pre), tree_of(*pre)
    kept = one.dedupe(items, r)
    kept_in_chunks = []
    for i in range(0, len(items), 100):
        kept_in_chunks += chunks.dedupe(items[i:i + 100], r)
    assert kept == kept_in_chunks == fast_brute_dedupe(tree_of(*pre).all_values(), items, r)
    assert one.__getstate__() == chunks.__getstate__()


def test_dedupe_accepts_sequences():
    class S(str):
        pass

    t = m.BKTree()
    out = t.dedupe((S("abc"), "xyz"), Index(1))
    assert out == ["abc", "xyz"] and type(out[0]) is str
    assert t.dedupe(["abd", "zzz"], True) == ["zzz"]

    class Seq:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    assert t.dedupe(Seq(["qqqq", "abc"]), 0) == ["qqqq"]


@pytest.mark.parametrize("tree", [[], ["abc"], ["abc", "abd", "xyz", "", "\xe9t\xe9", "ab"]])
def test_pickle_round_trip(tree):
    t = tree_of(*tree)
    for u in (pickle.loads(pickle.dumps(t)), pickle.loads(pickle.dumps(t, protocol=0)), copy.deepcopy(t)):
        assert type(u) is m.BKTree and u is not t
        assert sorted(u.all_values()) == sorted(tree)
    u = pickle.loads(pickle.dumps(t))
    probe = ["abe", "xy", "q", "", "\xe9t"]
    assert u.dedupe(probe, 1) == t.dedupe(probe, 1)


def test_reduce_and_state():
    t = tree_of("abc", "abd")
    cls, args, state = t.__reduce__()
    assert cls is m.BKTree and args == () and sorted(state) == ["abc", "abd"]
    assert m.BKTree().__reduce__() == (m.BKTree, (), [])
    t.__setstate__(["x", "y", "x"])          # replaces, does not add
    assert sorted(t.all_values()) == ["x", "y"]
    t.__setstate__(iter(()))
    assert t.all_values() == []
    t.__setstate__(state=("q",))
    assert t.all_values() == ["q"]


@pytest.mark.parametrize("state, exc", [
    (5, TypeError),                          # not iterable
    (["abc", 5], TypeError),                 # an element that is not a str
    (["abc", None], TypeError),
    (["abc", "a\ud800"], UnicodeEncodeError),
])
def test_failed_setstate_keeps_the_old_tree(state, exc):
    t = tree_of("old", "older")
    with pytest.raises(exc):
        t.__setstate__(state)
    assert sorted(t.all_values()) == ["old", "older"]


def test_failed_setstate_from_a_raising_iterator_keeps_the_old_tree():
    def gen():
        yield "new"
        raise KeyError("stop")

    t = tree_of("old")
    with pytest.raises(KeyError):
        t.__setstate__(gen())
    assert t.all_values() == ["old"]


def test_element_error_has_no_argument_name():
    with pytest.raises(TypeError, match="^'int' object cannot be converted to str$"):
        m.BKTree().__setstate__([1])


@pytest.mark.parametrize("items, threshold, exc, match", [
    ("abc", 1, TypeError, "^argument 'items': "),
    ({"abc"}, 1, TypeError, "^argument 'items': "),
    (5, 1, TypeError, "^argument 'items': "),
    (["abc", 5], 1, TypeError, "^argument 'items': "),
    (["abc"], "1", TypeError, "^argument 'threshold': "),
    (["abc"], 1.0, TypeError, "^argument 'threshold': "),
    (["abc"], -1, OverflowError, None),
    (["abc"], 2**64, OverflowError, None),
])
def test_dedupe_errors_insert_nothing(items, threshold, exc, match):
    t = tree_of("zzz")
    with pytest.raises(exc, match=match):
        t.dedupe(items, threshold)
    assert t.all_values() == ["zzz"]


def test_argument_errors():
    t = m.BKTree()
    with pytest.raises(TypeError, match="^argument 'item': "):
        t.insert(b"abc")
    with pytest.raises(TypeError, match="^argument 'item': "):
        t.insert(None)
    with pytest.raises(TypeError):
        t.insert()
    with pytest.raises(TypeError):
        t.dedupe(["a"])
    with pytest.raises(TypeError):
        m.BKTree(["a"])
    with pytest.raises(TypeError):
        m.BKTree(items=["a"])
    assert t.all_values() == []
    t.insert(item="k")
    assert t.dedupe(items=["k", "x"], threshold=0) == ["x"]


def test_reentrant_calls_are_refused():
    t = tree_of("abc")

    class Reading:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            t.all_values()
            return "zzz"

    class Writing(Reading):
        def __getitem__(self, i):
            if i:
                raise IndexError
            t.insert("qqq")
            return "zzz"

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.dedupe(Reading(), 1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.dedupe(Writing(), 1)

    def state():
        yield "x"
        t.insert("y")

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.__setstate__(state())

    def peeking_state():
        yield "x"
        t.__getstate__()

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.__setstate__(peeking_state())
    assert t.all_values() == ["abc"]
    # The borrow is given back after each failure.
    t.insert("abd")
    assert sorted(t.all_values()) == ["abc", "abd"]


def test_class_surface():
    assert m.BKTree.__module__ == "_sorvane"
    assert m.BKTree.__text_signature__ == "()"
    t = m.BKTree()
    with pytest.raises(TypeError):
        len(t)
    with pytest.raises(TypeError):
        "a" in t


@pytest.mark.skipif(platform.python_implementation() != "CPython", reason="PyPy keeps no method docs")
def test_method_docs():
    assert m.BKTree.insert.__text_signature__ == "($self, item)"
    assert m.BKTree.dedupe.__text_signature__ == "($self, items, threshold)"
    assert m.BKTree.__setstate__.__text_signature__ == "($self, state)"
    assert m.BKTree.all_values.__doc__ == "Collect all values in the tree via DFS."
    assert m.BKTree.__reduce__.__doc__ == (
        "Pickle support: serialise as (cls, args, state) \u2014 pickle calls cls(), then __setstate__(state).")
