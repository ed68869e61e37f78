"""extract, extract_one, extract_iter and cdist: scorer names, the general road, the byte
fast road over every kind of container, the parallel list workers, and cdist's matrix."""

import gc
import math
import os
import random
import re
import signal
import subprocess
import sys
import threading

import pytest

import _sorvane as m
from support import handling, mutate, random_text

SCORERS = ["ratio", "qratio", "wratio", "partial_ratio", "token_sort_ratio",
           "partial_token_sort_ratio", "token_set_ratio", "partial_token_set_ratio",
           "token_ratio", "partial_token_ratio"]
NAN = float("nan")


def scorer(name):
    return getattr(m, "fuzz_" + name)


def accepted(choice):
    """Whether the fast road scores a choice: bytes, or text that has a UTF-8 form."""
    if isinstance(choice, bytes):
        return True
    if isinstance(choice, str):
        try:
            choice.encode("utf-8")
            return True
        except UnicodeEncodeError:
            return False
    return False


def reference(query, items, name, limit=5, cutoff=None):
    """The fast road, plainly: every accepted item scored by the Python scorer, kept
    at or above max(cutoff, 0), best first, ties by position, cut to limit."""
    fn = scorer(name)
    floor = 0.0 if cutoff is None or math.isnan(cutoff) else max(cutoff, 0.0)
    out = []
    for i, c in enumerate(items):
        if not accepted(c):
            continue
        s = fn(query, c)
        if s >= floor:
            out.append((c, s, i))
    out.sort(key=lambda e: (-e[1], e[2]))
    return out if limit is None else out[:limit]


def same_entries(got, expected):
    assert [(s, i) for _, s, i in got] == [(s, i) for _, s, i in expected]
    assert all(a is b for (a, _, _), (b, _, _) in zip(got, expected))


WORDS = "apt bash core data dev doc lib perl python ruby tools utils x11 gtk qt3".split()


def random_choices(rng, n, junk=True):
    out = []
    for _ in range(n):
        r = rng.random()
        if junk and r < 0.05:
            out.append(rng.choice([None, 5, 2.5, "caf\xe9", ["a"], bytearray(b"ab"), "\ud800", "a\udfffb"]))
        elif r < 0.25:
            out.append(random_text(rng, rng.randrange(0, 12), "abcde ").encode())
        else:
            out.append("-".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4))))
    return out


# ---- scorer names ----

@pytest.mark.parametrize("name, selected", [
    ("ratio", "ratio"), ("fuzz_ratio", "ratio"), ("wratio", "wratio"), ("fuzz_wratio", "wratio"),
    ("fuzz_token_set_ratio", "token_set_ratio"), ("partial_token_ratio", "partial_token_ratio"),
    *[(n, n) for n in SCORERS],
    # Custom: case, a second prefix, the prefix alone, blanks, near misses.
    ("Ratio", None), ("FUZZ_ratio", None), ("fuzz_fuzz_ratio", None), ("fuzz_", None), ("", None),
    ("ratio ", None), ("fuzzratio", None), ("partial_ratio_alignment", None),
])
def test_scorer_names(name, selected):
    query, choices = "new york mets", ["new york meats", "mets new york", "york", "new yorks mets!"]
    if selected is None:
        # Without a scorer object a name must select a built-in scorer.
        for call in [lambda: m.extract(query, choices, name, None, limit=None),
                     lambda: m.extract_one(query, choices, name, None),
                     lambda: m.extract_iter(query, choices, name, None),
                     lambda: m.cdist([query], choices, name, None)]:
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == UNKNOWN % repr(name)
        # With one, the object scores.
        assert m.extract(query, choices, name, lambda a, b: len(b), limit=1) == [("new yorks mets!", 15.0, 3)]
    else:
        same_entries(m.extract(query, choices, name, None, limit=None),
                     reference(query, choices, selected, limit=None))


UNKNOWN = ("unknown scorer_name %s: expected one of 'ratio', 'qratio', 'wratio', 'partial_ratio', "
           "'token_sort_ratio', 'partial_token_sort_ratio', 'token_set_ratio', 'partial_token_set_ratio', "
           "'token_ratio', 'partial_token_ratio', optionally prefixed 'fuzz_'")


@pytest.mark.parametrize("f", [m.extract, m.extract_one, m.extract_iter, m.cdist])
def test_unknown_scorer_name_is_raised_before_any_work(f):
    touched = []

    def proc(x):
        touched.append("processor")
        return x

    def choices():
        touched.append("choices")
        yield "abc"

    def queries():
        touched.append("queries")
        yield "abc"

    q = queries() if f is m.cdist else "abc"
    with pytest.raises(ValueError, match="unknown scorer_name 'levenshtein'"):
        f(q, choices(), "levenshtein", None, processor=proc)
    assert touched == []
    # A text that is shown escaped in the message.
    with pytest.raises(ValueError, match=re.escape("unknown scorer_name %r:" % "r\xe4tio\n")):
        f(q, [], "r\xe4tio\n", None)
    if f is m.cdist:
        # cdist never calls a scorer object, so the object does not excuse the name.
        with pytest.raises(ValueError):
            f(["abc"], ["abc"], "mine", lambda *a: 1.0)


# ---- the byte fast road ----

def test_result_shapes_and_limits():
    choices = ["abc", "abd", "xbc", "zzz", "ab", "abcd", "a"]
    assert len(m.extract("abc", choices, "ratio", None)) == 5
    assert m.extract("abc", choices, "ratio", None, limit=0) == []
    assert len(m.extract("abc", choices, "ratio", None, limit=None)) == 7
    assert m.extract_iter("abc", choices, "ratio", None) == m.extract("abc", choices, "ratio", None, limit=None)
    assert m.extract_one("abc", choices, "ratio", None) == ("abc", 100.0, 0)
    assert m.extract_one("abc", choices, "ratio", None, score_cutoff=101) is None
    assert m.extract_one("abc", [], "ratio", None) is None
    top = m.extract("abc", choices, "ratio", None, limit=2)
    assert isinstance(top, list) and all(type(e) is tuple and len(e) == 3 for e in top)
    assert [type(x) for x in top[0]] == [str, float, int]


def test_skipped_items_keep_positions():
    choices = ["abd", "\xe0bc", None, 5, "abc"]
    got = m.extract("abc", choices, "ratio", None)
    assert [(s, i) for _, s, i in got] == [(100.0, 4), (pytest.approx(66.666666), 0), (pytest.approx(66.666666), 1)]
    # A text holding a lone surrogate is passed over, and nothing is left pending.
    assert m.extract("abc", ["\ud800abc", "abc"], "ratio", None) == [("abc", 100.0, 1)]


@pytest.mark.parametrize("container", ["list", "tuple", "dict", "iter"])
def test_containers_agree_with_reference(container):
    rng = random.Random(7)
    for n in [0, 1, 5, 20, 31, 300]:
        choices = random_choices(rng, n)
        query = rng.choice(["python-dev", b"libx11", "core tools", "", "gtk"])
        name = rng.choice(["ratio", "qratio"])
        for limit in [None, 0, 1, 3, 25, 1000]:
            cutoff = rng.choice([None, 0.0, 40.0, 66.66666666666667, NAN, -3.0])
            if container == "list":
                arg = list(choices)
            elif container == "tuple":
                arg = tuple(choices)
            elif container == "dict":
                arg = {("k", i): c for i, c in enumerate(choices)}
            else:
                arg = iter(choices)
            got = m.extract(query, arg, name, None, limit=limit, score_cutoff=cutoff)
            same_entries(got, reference(query, choices, name, limit, cutoff))


@pytest.mark.parametrize("name", SCORERS)
def test_every_scorer_on_lists_and_tuples(name):
    rng = random.Random(name)
    choices = random_choices(rng, 200, junk=False)
    for query in ["python tools", "lib-gtk", b"doc", "x"]:
        for cutoff in [None, 50.0]:
            expected = reference(query, choices, name, 10, cutoff)
            same_entries(m.extract(query, choices, name, None, limit=10, score_cutoff=cutoff), expected)
            same_entries(m.extract(query, tuple(choices[:31]), name, None, limit=10, score_cutoff=cutoff),
                         reference(query, choices[:31], name, 10, cutoff))


def test_dict_values_on_fast_road_keys_on_general_road():
    choices = {"k1": "abc", "k2": "abd", "k3": None}
    assert m.extract("abc", choices, "ratio", None) == [("abc", 100.0, 0), ("abd", pytest.approx(66.67, abs=0.01), 1)]
    assert m.extract_one("abc", choices, "ratio", None) == ("abc", 100.0, 0)
    same = lambda s: s  # noqa: E731
    got = m.extract("k1", choices, "ratio", None, processor=same)
    assert [(c, i) for c, _, i in got] == [("k1", 0), ("k2", 1), ("k3", 2)]


def test_fast_road_edge_scores():
    assert m.extract("", ["", "a"], "ratio", None) == [("", 100.0, 0), ("a", 0.0, 1)]
    assert m.extract("", [""], "qratio", None) == [("", 0.0, 0)]
    assert m.extract("abc", [b"abc"], "ratio", None) == [(b"abc", 100.0, 0)]
    assert m.extract(b"abc", ["abc"], "ratio", None) == [("abc", 100.0, 0)]
    # A cutoff above 100 returns nothing; a negative one acts as 0; -0.0 as +0.0.
    assert m.extract("abc", ["abc"], "ratio", None, score_cutoff=100.5) == []
    assert m.extract("abc", ["xyz"], "ratio", None, score_cutoff=-1) == [("xyz", 0.0, 0)]
    assert m.extract("abc", ["xyz"], "ratio", None, score_cutoff=-0.0) == [("xyz", 0.0, 0)]
    # A score equal to the cutoff passes, on every container and at any size.
    for n in [1, 40]:
        choices = ["abcdxy"] * n
        for arg in [choices, tuple(choices), iter(choices)]:
            got = m.extract("abcd", arg, "ratio", None, score_cutoff=80, limit=None)
            assert [s for _, s, _ in got] == [80.0] * n


def test_tuple_heap_keeps_the_best_entries():
    # 300 items take the heap scan; its threshold may rise only once the heap is
    # full, or the tied 66.67 entries after the first are lost.
    got = m.extract("abc", tuple(["abc"] + ["abx"] * 299), "ratio", None, limit=5)
    assert [s for _, s, _ in got] == [100.0] + [pytest.approx(200 / 3)] * 4
    assert got[0][2] == 0 and all(c == "abx" and i > 0 for c, _, i in got[1:])


def wratio_neighbours(rng, query, n):
    """Texts that WRatio scores near the top against `query`: copies, case
    changes, a few edits, shuffled or repeated words."""
    out = []
    for _ in range(n):
        words = query.split()
        r = rng.random()
        if r < 0.2:
            out.append(query)
        elif r < 0.4:
            out.append(mutate(rng, query, rng.randrange(1, 4), "abcdefghijklmnopqrstuvwxyz "))
        elif r < 0.6:
            rng.shuffle(words)
            out.append(" ".join(words))
        elif r < 0.8:
            out.append(query.upper() if rng.random() < 0.5 else query + " " + rng.choice(words))
        else:
            out.append(query[rng.randrange(3):] + rng.choice(["", "s", "!", " x"]))
    return out


@pytest.mark.parametrize("cutoff", [95.0, 95.01, 96.0, 97.5, 99.0, 100.0])
def test_wratio_cutoffs_from_95(cutoff):
    # Above 95 the fast road first compares byte counts; what it drops must be
    # what the scorer itself scores below the cutoff. At 95 itself a token
    # score of 100 (weighted by 0.95) reaches the cutoff whatever the bytes.
    rng = random.Random(f"wratio/{cutoff}")
    query = "new york mets tickets"
    choices = wratio_neighbours(rng, query, 200)
    got = m.extract(query, choices, "wratio", None, limit=None, score_cutoff=cutoff)
    same_entries(got, reference(query, choices, "wratio", None, cutoff))
    assert got and len(got) < len(choices)
    same_entries(m.extract(query, tuple(choices[:31]), "wratio", None, limit=None, score_cutoff=cutoff),
                 reference(query, choices[:31], "wratio", None, cutoff))
    queries = [query, "york mets", query.upper()]
    assert m.cdist(queries, choices, "wratio", None, score_cutoff=cutoff)[0] == \
        cdist_reference(queries, choices, "wratio", cutoff)


def test_single_best_takes_the_first_of_equals():
    for n in [2, 31, 40, 300]:
        choices = ["zzz"] * (n - 2) + ["abc", "abc"]
        for arg in [choices, tuple(choices), dict(enumerate(choices))]:
            assert m.extract_one("abc", arg, "ratio", None)[2] == n - 2


def test_ties_are_ordered_by_position():
    rng = random.Random(3)
    choices = [rng.choice(["ab", "ba", "abc", "b"]) for _ in range(2000)]
    for arg in [choices, tuple(choices)]:
        for limit in [1, 7, 100, None]:
            got = m.extract("ab", arg, "ratio", None, limit=limit)
            same_entries(got, reference("ab", choices, "ratio", limit))


# ---- the parallel list workers ----

@pytest.mark.parametrize("n", [31, 32, 1000])
def test_parallel_equals_sequential(n):
    rng = random.Random(n)
    choices = random_choices(rng, n)
    for name in ["ratio", "wratio", "token_set_ratio", "partial_ratio"]:
        for limit in [1, 5, None]:
            cutoff = rng.choice([None, 30.0])
            expected = reference("python-dev tools", choices, name, limit, cutoff)
            same_entries(m.extract("python-dev tools", choices, name, None, limit=limit, score_cutoff=cutoff),
                         expected)
            # The same items as a tuple stay on the calling thread.
            same_entries(m.extract("python-dev tools", tuple(choices), name, None, limit=limit,
                                   score_cutoff=cutoff), expected)


def test_parallel_pieces_on_a_long_list():
    # Long enough for several pieces of work on the pool whatever their size.
    rng = random.Random(99)
    choices = random_choices(rng, 20000)
    for name in ["ratio", "qratio", "partial_ratio"]:
        for limit, cutoff in [(1, None), (5, None), (50, 60.0), (None, 75.0)]:
            same_entries(m.extract("python3-dev", choices, name, None, limit=limit, score_cutoff=cutoff),
                         reference("python3-dev", choices, name, limit, cutoff))


def test_parallel_under_concurrent_python_threads():
    rng = random.Random(11)
    choices = random_choices(rng, 3000)
    queries = ["perl", "python-tools", "lib gtk", b"x11-apt", "core"]
    expected = {q: reference(q, choices, "ratio", 5) for q in queries}
    failures = []

    def work(q):
        for _ in range(5):
            got = m.extract(q, choices, "ratio", None)
            if [(s, i) for _, s, i in got] != [(s, i) for _, s, i in expected[q]]:
                failures.append(q)

    threads = [threading.Thread(target=work, args=(q,)) for q in queries]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


class Dying(str):
    """A text whose finaliser empties the list it was put in."""
    victim = None

    def __del__(self):
        v = Dying.victim
        if v is not None:
            del v[:]


@pytest.mark.parametrize("n, name, rounds", [
    (20, "ratio", 20), (5000, "ratio", 20),
    # Long enough for the pool to score it with the lock released, from
    # references it took itself.
    (200_000, "partial_token_ratio", 3),
])
def test_choices_whose_finalisers_mutate_the_list(n, name, rounds):
    # Another thread replaces the list's items whenever the call lets it run;
    # the dropped items' finalisers empty the list. The call returns the
    # objects it read, with their own scores.
    scorer_fn = scorer(name)
    lst = [Dying("lib-%d-python" % i) for i in range(n)]
    Dying.victim = lst
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            lst[:] = [Dying("x%d" % i) for i in range(50)]

    t = threading.Thread(target=churn)
    t.start()
    try:
        for _ in range(rounds):
            if n > 5000:  # the churn empties it: refilled for every call
                Dying.victim = None
                lst[:] = [Dying("lib-%d-python" % i) for i in range(n)]
                Dying.victim = lst
            got = m.extract("lib-python", lst, name, None, limit=3)
            for choice, score, _ in got:
                assert score == scorer_fn("lib-python", choice)
    finally:
        stop.set()
        t.join()
        Dying.victim = None
    gc.collect()


def test_long_result_lists_keep_the_order_of_ties():
    # 100,000 short texts over five letters: most scores are shared by
    # thousands of choices, which stay in list order (the sort of a long
    # result runs on the pool).
    rnd = random.Random(3)
    choices = ["".join(rnd.choice("abcde") for _ in range(rnd.randint(0, 8))) for _ in range(100_000)]
    expected = sorted(((c, m.fuzz_ratio("abcd", c), i) for i, c in enumerate(choices)), key=lambda t: (-t[1], t[2]))
    assert m.extract_iter("abcd", choices, "ratio", None) == expected
    assert m.extract("abcd", choices, "ratio", None, limit=None) == expected


@pytest.mark.skipif(not hasattr(sys, "getrefcount"), reason="needs reference counts")
def test_references_taken_for_the_pool_are_given_back():
    # 200,000 texts: "ratio" scores them with the lock kept, the costlier
    # scorer with it released, from references of the call's own; the items
    # that are no text among them are passed over without one.
    lst = ["lib-%d-python" % i for i in range(200_000)]
    lst[::1000] = [float(i) for i in range(200)]
    sample = lst[::997] + lst[::1000]
    before = [sys.getrefcount(x) for x in sample]
    for name in ("ratio", "partial_token_ratio"):
        assert m.extract("lib-python", lst, name, None, limit=3)
    assert [sys.getrefcount(x) for x in sample] == before


# Two threads: an accented query reads a run of texts on the pool, holding
# each (the work per thread is above what the call scores with the lock kept
# and the items borrowed); the run stops at the text subclass, so the pool
# has read texts past it, whose references must be given back too.
ACCENTED_RUNS = """
import sys
import _sorvane as m
class S(str):
    pass
t = "ab cd"
choices = ([t] * 30_000 + [S("ab")]) * 4
before = sys.getrefcount(t)
for _ in range(3):
    m.extract("\\xe9 ab", choices, "token_set_ratio", None, limit=3)
print(sys.getrefcount(t) - before)
"""


@pytest.mark.skipif(not hasattr(sys, "getrefcount"), reason="needs reference counts")
def test_references_taken_past_a_run_that_stops_at_a_python_item_are_given_back():
    env = dict(os.environ, SORVANE_NUM_THREADS="2")
    child = subprocess.run([sys.executable, "-c", ACCENTED_RUNS], env=env, capture_output=True, text=True,
                           timeout=300, check=True)
    assert child.stdout == "0\n"


class Counted(str):
    """A text that counts its own frees."""
    freed = 0

    def __del__(self):
        Counted.freed += 1


@pytest.mark.skipif(not hasattr(sys, "getrefcount"), reason="needs reference counts")
def test_choices_dropped_while_the_pool_scores_are_freed():
    # Another thread empties the list while the pool scores it with the lock
    # released: the call then holds the last reference of every choice, and
    # must free all but those it returns as it ends. A long switch interval
    # lets the other thread run only while the call has the lock released;
    # the collector is off, so that only reference counts free the texts.
    n = 200_000
    lst = [Counted("lib-%d-python" % i) for i in range(n)]
    go, dropped = threading.Event(), threading.Event()

    def drop():
        go.wait()
        lst.clear()
        dropped.set()

    t = threading.Thread(target=drop)
    t.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    gc.disable()
    try:
        Counted.freed = 0
        go.set()
        got = m.extract("lib-python", lst, "partial_token_ratio", None, limit=3)
        assert dropped.is_set() and len(got) == 3
        assert Counted.freed == n - 3
    finally:
        gc.enable()
        sys.setswitchinterval(interval)
        t.join()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_pool_works_in_a_forked_child():
    choices = random_choices(random.Random(5), 2000)
    expected = m.extract("python", choices, "ratio", None)
    expected_matrix = m.cdist(["python", "perl"], choices, "ratio", None)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            ok = (m.extract("python", choices, "ratio", None) == expected and
                  m.cdist(["python", "perl"], choices, "ratio", None) == expected_matrix)
            os.write(w, b"1" if ok else b"0")
        finally:
            os._exit(0)
    os.close(w)
    got = os.read(r, 1)
    os.close(r)
    os.waitpid(pid, 0)
    assert got == b"1"


# ---- the general road ----

def test_general_road_processor_and_scorer():
    calls = []

    def proc(x):
        calls.append(x)
        return x.lower() if isinstance(x, str) else x

    choices = ["ABC", "abd", None]
    got = m.extract("abc", choices, "ratio", None, processor=proc)
    assert got == [("ABC", 100.0, 0), ("abd", pytest.approx(66.67, abs=0.01), 1), (None, 0.0, 2)]
    # Once up front for the query, then the scorer's own two calls per choice;
    # none for the missing choice.
    assert calls == ["abc", "abc", "ABC", "abc", "abd"]
    # A missing choice is kept without a cutoff and dropped with one.
    assert [c for c, _, _ in m.extract("abc", choices, "ratio", None, processor=proc, score_cutoff=1)] == ["ABC", "abd"]
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        m.extract("abc", ["a", 5], "ratio", None, processor=proc)
    with pytest.raises(ZeroDivisionError):
        m.extract("abc", ["a"], "ratio", None, processor=lambda x: 1 / 0)
    # A non-ASCII query takes the general road: lists and numbers are scored (or raise).
    assert m.extract("\xe9a", [["\xe9", "a"]], "ratio", None) == [(["\xe9", "a"], 100.0, 0)]


def test_general_road_cutoff_and_order():
    def fixed(q, c, **kw):
        return {"a": 50.0, "b": 49.99, "c": 50.0, "d": 70.0}[c]

    choices = list("abcd") * 8
    got = m.extract("q", choices, "mine", fixed, score_cutoff=50, limit=None)
    expected = [(c, i) for i, c in enumerate(choices) if c == "d"] + \
        [(c, i) for i, c in enumerate(choices) if c in "ac"]
    assert [(c, i) for c, _, i in got] == expected
    assert m.extract("q", choices, "mine", fixed, score_cutoff=NAN, limit=None)[-1][0] == "b"
    # A name that selects nothing needs a scorer object.
    with pytest.raises(ValueError, match="unknown scorer_name 'mine'"):
        m.extract("q", ["a", "b"], "mine", None)
    with pytest.raises(ValueError, match="unknown scorer_name 'mine'"):
        m.extract("q", ["a", "b"], "mine", None, processor=lambda s: s, score_cutoff=1)


def test_scorer_object_call():
    seen = []

    def spy(q, c, **kw):
        seen.append((q, c, kw))
        return 1

    proc = str.upper
    m.extract("q", ["a"], "mine", spy)
    m.extract("q", ["a"], "mine", spy, processor=proc, score_cutoff=3)
    assert seen == [("q", "a", {}), ("q", "a", {"processor": proc, "score_cutoff": 3.0})]
    assert type(seen[1][2]["score_cutoff"]) is float
    # With a known name the object is ignored and the built-in scorer used.
    assert m.extract("abc", ["abc"], "ratio", spy) == [("abc", 100.0, 0)] and len(seen) == 2
    with pytest.raises(TypeError):
        m.extract("q", ["a"], "mine", lambda q, c, **kw: "high")
    # A NaN score survives the sort.
    assert len(m.extract("q", list("abcdefghijklmnopqrstuvwxyz"), "mine",
                         lambda q, c, **kw: NAN if c in "ej" else ord(c), limit=None)) == 26


def test_general_road_iterators():
    gen = (c for c in ["abc", "abd"])
    assert len(m.extract("abc", gen, "ratio", None, processor=lambda x: x)) == 2
    assert list(gen) == []

    def broken():
        yield "abc"
        raise KeyError("boom")

    for proc in [None, lambda x: x]:
        with pytest.raises(KeyError):
            m.extract("abc", broken(), "ratio", None, processor=proc)
        with pytest.raises(TypeError):
            m.extract("abc", 5, "ratio", None, processor=proc)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: m.extract("a", [], 5, None), TypeError, "argument 'scorer_name': 'int' object cannot be converted to str"),
    (lambda: m.extract("a", [], "ratio"), TypeError, None),
    (lambda: m.extract("a", [], "ratio", None, limit=-1), OverflowError, "^argument 'limit': "),
    (lambda: m.extract("a", [], "ratio", None, limit="5"), TypeError, "argument 'limit': .*"),
    (lambda: m.extract("a", [], "ratio", None, score_cutoff="5"), TypeError, "argument 'score_cutoff': .*"),
    (lambda: m.extract_one("a", [], "ratio", None, limit=1), TypeError, None),
    (lambda: m.cdist([], [], None, None), TypeError, "argument 'scorer_name': .*"),
    (lambda: m.cdist([], 5, "ratio", None), TypeError, None),
    # A name without a UTF-8 form: the encoder's error, unchanged.
    (lambda: m.extract("a", ["a"], "ratio\ud800", None), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: m.extract_one("a", ["a"], "\udc80", None), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: m.extract_iter("a", ["a"], "\ud800", None, processor=str), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: m.cdist(["a"], ["a"], "\ud800", None), UnicodeEncodeError, "surrogates not allowed"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# ---- cdist ----

def cdist_reference(queries, choices, name, cutoff=None, processor=None):
    fn = scorer(name)
    out = []
    for q in queries:
        for c in choices:
            if processor is not None:
                q2, c2 = processor(q), processor(c)
            else:
                q2, c2 = q, c
            if not (accepted(q2) and accepted(c2)):
                out.append(0.0)
                continue
            s = fn(q2, c2)
            out.append(0.0 if cutoff is not None and s < cutoff else s)
    return out


def test_cdist_shapes_and_order():
    assert m.cdist([], ["a", "b"], "ratio", None) == ([], 0, 2)
    assert m.cdist(["a"], [], "ratio", None) == ([], 1, 0)
    flat, nq, nc = m.cdist(["abc", "xy"], ["abc", "ab", "y"], "ratio", None)
    assert (nq, nc) == (2, 3)
    assert flat == cdist_reference(["abc", "xy"], ["abc", "ab", "y"], "ratio")
    assert flat[:3] == [100.0, 80.0, 0.0]
    assert m.cdist([""], [""], "ratio", None)[0] == [100.0]
    assert m.cdist([""], [""], "qratio", None)[0] == [0.0]
    assert m.cdist(iter(["a"]), ("a", "b"), "ratio", None) == ([100.0, 0.0], 1, 2)


@pytest.mark.parametrize("name", SCORERS)
def test_cdist_every_scorer_at_the_parallel_threshold(name):
    rng = random.Random(name)
    pool = random_choices(rng, 120)
    for nq, nc in [(9, 111), (10, 100), (27, 37), (40, 25)]:  # 999, 1000, 999, 1000 cells
        queries, choices = pool[:nq], pool[-nc:]
        for cutoff in [None, 80.0]:
            flat, a, b = m.cdist(queries, choices, name, None, score_cutoff=cutoff)
            assert (a, b) == (nq, nc)
            assert flat == cdist_reference(queries, choices, name, cutoff)


def test_cdist_unusable_items_and_processor():
    queries = ["abc", None, 5, ["a"], "\xe9", "ABC"]
    choices = ["abc", None, "\xe9", "abd"]
    flat, _, _ = m.cdist(queries, choices, "ratio", None)
    assert flat == cdist_reference(queries, choices, "ratio")
    assert flat[4:8] == [0.0] * 4 and flat[1::4] == [0.0] * 6

    def picky(x):
        if x == "abd":
            raise ValueError("no")
        return x.lower() if isinstance(x, str) else x

    flat, _, _ = m.cdist(queries, choices, "ratio", None, processor=picky)
    assert flat[20:24] == [100.0, 0.0, 0.0, 0.0]  # "ABC" lowered; "abd" raised: its column is 0.0
    # The processor's new texts are read by the rows after the lock is released;
    # released early, their freed buffers compared equal everywhere.
    assert m.cdist(["ABC", "DEF"], ["ABC", "XYZ", "DEF"], "ratio", None, processor=lambda s: s.lower()) == \
        ([100.0, 0.0, 0.0, 0.0, 0.0, 100.0], 2, 3)
    assert m.cdist(["a"], ["a"], "ratio", None, processor=5)[0] == [0.0]
    called = []
    with pytest.raises(ValueError, match="unknown scorer_name 'nope'"):
        m.cdist(["a", "b"], ["a"], "nope", lambda *a: called.append(a))
    assert called == []


def test_cdist_cutoffs():
    queries, choices = ["abcd", "ab"], ["abcdxy", "abcd", "zz"]
    assert m.cdist(queries, choices, "ratio", None, score_cutoff=80)[0] == [80.0, 100.0, 0.0, 0.0, 0.0, 0.0]
    assert m.cdist(queries, choices, "ratio", None, score_cutoff=NAN)[0] == m.cdist(queries, choices, "ratio", None)[0]


@pytest.mark.parametrize("nq, nc", [(2**20, 2**20), (10**5, 10**5)])
def test_cdist_matrix_too_large_is_refused_before_any_work(nq, nc):
    calls = []

    def processor(x):
        calls.append(x)
        return x

    with pytest.raises(MemoryError, match=rf"^a result of {nq} x {nc} cells needs {nq * nc * 8} bytes; "
                                          r"this process can have at most \d+$"):
        m.cdist([""] * nq, [""] * nc, "ratio", None, processor=processor)
    assert calls == []


def test_cdist_rows_in_many_blocks():
    # Enough rows and cells for many blocks of several rows, more blocks than
    # the pool keeps in flight, and a short last block (151 rows leave one for
    # every pool of 1 to 16 threads): every cell must land in its own place,
    # in row-major order.
    rng = random.Random(7)
    pool = random_choices(rng, 600)
    queries, choices = pool[:149] + [None, "\xe9"], pool[149:]
    for name in ["ratio", "token_set_ratio"]:
        flat, nq, nc = m.cdist(queries, choices, name, None)
        assert (nq, nc) == (len(queries), len(choices))
        assert flat == cdist_reference(queries, choices, name)
    assert m.cdist(choices, ["x"], "ratio", None)[0] == cdist_reference(choices, ["x"], "ratio")



# ---- texts beyond ASCII ----

# One alphabet per way a text can be stored: code points below 256, below
# 65536, beyond; with Unicode white space outside ASCII, which the token
# scorers split at.
WIDE_ALPHABETS = ["abcde \xe9\xe8\xfc\xf1", "abc \u0142\u0151\u017e\xe9", "ab \u4e2d\u6587\u5b57",
                  "ab \U0001F600\U0001D11E\xe9", "ab\xa0\u2003\x85 c"]
UNSCORED = [None, 5, ["\xe9"], bytearray(b"ab"), "\ud800x", "\U0001F600\udc00", "a\udbff"]


def wide_choices(rng, n):
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.1:
            out.append(rng.choice(UNSCORED))
        elif r < 0.2:
            out.append(rng.choice([b"caf\xc3\xa9", b"\xe9ab", b"ab c", random_text(rng, 4, "ab\xe9").encode()]))
        elif r < 0.4:
            out.append(random_text(rng, rng.randrange(0, 9), "abcde "))
        else:
            out.append(random_text(rng, rng.randrange(0, 12), rng.choice(WIDE_ALPHABETS)))
    return out


WIDE_QUERIES = ["abc e", "ab", "", b"caf\xc3\xa9", b"\xe9ab c"]


@pytest.mark.parametrize("name", SCORERS)
def test_wide_texts_score_as_the_single_pair_scorer(name):
    rng = random.Random("wide" + name)
    for n in [25, 300]:  # sequential scans; the pool from 32 list items on
        choices = wide_choices(rng, n)
        for query in WIDE_QUERIES:
            for limit, cutoff in [(None, None), (1, None), (5, 50.0), (None, 60.0)]:
                expected = reference(query, choices, name, limit, cutoff)
                for arg in [choices, tuple(choices), iter(choices)]:
                    same_entries(m.extract(query, arg, name, None, limit=limit, score_cutoff=cutoff), expected)
                got = m.extract(query, {i: c for i, c in enumerate(choices)}, name, None, limit=limit,
                                score_cutoff=cutoff)
                same_entries(got, expected)


def test_wide_texts_on_the_parallel_lanes():
    # Ratio runs its prepared query eight choices at a time; texts of one
    # byte per code point join the lanes, wider ones are scored beside them.
    rng = random.Random(11)
    words = ["python-%s" % random_text(rng, rng.randrange(1, 8), "abc\xe9\xfc\u0142\u4e2d\U0001F600")
             for _ in range(3000)]
    for name in ["ratio", "qratio"]:
        for query in ["python-abc", "python-\xe9"[:8], b"python-"]:
            for limit in [1, 10, None]:
                same_entries(m.extract(query, words, name, None, limit=limit, score_cutoff=40),
                             reference(query, words, name, limit, 40))
    # A text of one byte per code point at a score edge: 2 * 8 / 17.
    assert m.extract("abcdefgh", ["abcdefgh\xe9"] * 40, "ratio", None, limit=1)[0][1] == \
        m.fuzz_ratio("abcdefgh", "abcdefgh\xe9")


def test_wide_texts_in_cdist():
    rng = random.Random(12)
    items = wide_choices(rng, 60)
    queries = items[:20] + ["caf\xe9", "\u4e2d\u6587", "\U0001F600ab", "ab\xa0c", b"\xe9ab"]
    for name in SCORERS:
        for cutoff in [None, 70.0]:
            flat, nq, nc = m.cdist(queries, items, name, None, score_cutoff=cutoff)
            assert (nq, nc) == (len(queries), len(items))
            assert flat == cdist_reference(queries, items, name, cutoff), name
    # Below the pool's threshold too.
    assert m.cdist(["caf\xe9"], ["cafe", "caf\xe9", "\ud800"], "ratio", None)[0] == [75.0, 100.0, 0.0]


def test_wide_texts_leave_no_copy_and_no_error():
    # Read in place: no UTF-8 form gets cached on the text (CPython counts
    # such a copy in the size of the object; PyPy keeps texts as UTF-8).
    size = (lambda s: 0) if hasattr(sys, "pypy_version_info") else sys.getsizeof
    for s in ["na\xefve caf\xe9 " * 3, "\u4e2d\u6587 abc", "\U0001F600 abc"]:
        before = size(s)
        for n in [5, 40]:
            assert m.extract("naive cafe", [s] * n, "ratio", None, limit=1)[0][0] is s
            assert m.extract("naive cafe", (s,) * n, "token_sort_ratio", None, limit=1)[0][0] is s
        m.cdist([s], [s], "wratio", None)
        assert size(s) == before
    assert m.extract("abc", ["\ud800abc", "\xe9bc", None], "ratio", None) == \
        [("\xe9bc", m.fuzz_ratio("abc", "\xe9bc"), 1)]


# ---- a query beyond ASCII ----

# A text query beyond ASCII takes the general road: each choice is scored as the
# Python scorer scores the pair, a missing one (None, NaN, "<NA>") at 0.0, and an
# unusable one raises. Its road reads exact texts and byte strings in place and
# sends everything else through the scorer in its turn; with a processor the
# general road scores every item that way, so the identity processor gives the
# reference answers.

class Text(str):
    pass


class Raw(bytes):
    pass


def identity(x):
    return x


def outcome(call, same_objects=True):
    """What a call gives: (the choice, or its repr when the choices are made
    anew for each call; score; index) per entry, or the exception's type and
    text."""
    try:
        got = call()
    except Exception as e:  # noqa: BLE001 - the exception is the answer
        return type(e), str(e)
    if got is None or isinstance(got, tuple):
        got = [] if got is None else [got]
    return [(id(c) if same_objects else repr(c), s, i) for c, s, i in got]


def both_roads(f, query, make, name, same_objects=True, **kw):
    """The outcomes of f over make() without and with the identity processor."""
    return outcome(lambda: f(query, make(), name, None, **kw), same_objects), \
        outcome(lambda: f(query, make(), name, None, processor=identity, **kw), same_objects)


MISSING = [None, NAN, "<NA>"]
SCORED_ODDITIES = [b"<NA>", b"caf\xc3\xa9", b"\xe9ab", b"", "", Text("caf\xe9"), Raw(b"ab"), ["a", "\xe9"],
                   ("ab",), bytearray(b"ab"), Text("<NA>")]
WIDE_QUERIES_BEYOND = ["caf\xe9", "ab \xe9 cd", "\u0142ab c", "\u4e2d\u6587 ab", "a\U0001F600b", "ab\xa0c d"]


def beyond_choices(rng, n, odd=0.1):
    out = []
    for _ in range(n):
        r = rng.random()
        if r < odd / 2:
            out.append(rng.choice(MISSING))
        elif r < odd:
            out.append(rng.choice(SCORED_ODDITIES))
        elif r < 0.3:
            out.append(random_text(rng, rng.randrange(0, 9), "abcde "))
        else:
            out.append(random_text(rng, rng.randrange(0, 12), rng.choice(WIDE_ALPHABETS)))
    return out


def containers(choices):
    """The choices in each kind of container, as makers of the argument: the
    same objects for every call (a dict's keys are its choices)."""
    as_tuple = tuple(choices)
    as_dict = {x: None for x in choices if getattr(x, "__hash__", None) is not None}
    return {"list": lambda: choices, "tuple": lambda: as_tuple, "iter": lambda: iter(choices),
            "dict": lambda: as_dict, "generator": lambda: (x for x in choices)}


@pytest.mark.parametrize("name", SCORERS)
def test_query_beyond_ascii_answers_as_the_general_road(name):
    rng = random.Random("beyond" + name)
    for n in [0, 1, 31, 32, 300]:
        choices = beyond_choices(rng, n)
        makers = containers(choices)
        for query in WIDE_QUERIES_BEYOND:
            for limit, cutoff in [(None, None), (0, None), (1, None), (5, 50.0), (None, 60.0), (3, NAN),
                                  (7, -2.0), (5, 101.0)]:
                container = rng.choice(list(makers))
                new, old = both_roads(m.extract, query, makers[container], name, limit=limit, score_cutoff=cutoff)
                assert new == old, (query, container, limit, cutoff)
            for f in [m.extract_one, m.extract_iter]:
                new, old = both_roads(f, query, makers["list"], name, score_cutoff=30.0)
                assert new == old


def test_query_beyond_ascii_missing_items_and_keys():
    # The text "<NA>" is missing; the byte string is not.
    choices = ["<NA>\xe9", None, "<NA>", NAN, b"<NA>", "x"]
    got = m.extract("<NA>\xe9", choices, "ratio", None, limit=None)
    assert [(s, i) for _, s, i in got] == [(100.0, 0), (m.fuzz_ratio("<NA>\xe9", b"<NA>"), 4),
                                           (0.0, 1), (0.0, 2), (0.0, 3), (0.0, 5)]
    assert got[2][0] is None and got[3][0] == "<NA>" and got[4][0] is NAN
    # With a cutoff above 0 the missing items are dropped.
    assert [i for _, _, i in m.extract("<NA>\xe9", choices, "ratio", None, limit=None, score_cutoff=0.5)] == [0, 4]
    # A dict gives its keys on this road, as on the general road.
    assert m.extract("caf\xe9", {"caf\xe9": 1, "x": None}, "ratio", None) == [("caf\xe9", 100.0, 0), ("x", 0.0, 1)]


try:
    from hypothesis import given, settings, strategies as st
except ImportError:  # the tables above still run
    given = None

if given is not None:
    BEYOND_ITEMS = st.one_of(st.text(alphabet="ab \xe9\u0142\u4e2d\U0001F600\xa0", max_size=8),
                             st.sampled_from(MISSING + SCORED_ODDITIES + [5, "\ud800", Text("x\udc80")]),
                             st.binary(max_size=6))

    @settings(max_examples=150, deadline=None)
    @given(query=st.text(alphabet="ab \xe9\u0142\u4e2d\U0001F600", min_size=1, max_size=8),
           choices=st.lists(BEYOND_ITEMS, max_size=60), name=st.sampled_from(SCORERS),
           limit=st.sampled_from([None, 0, 1, 3, 10]), cutoff=st.sampled_from([None, 0.0, 40.0, 100.0, NAN]),
           container=st.sampled_from(["list", "tuple", "iter", "dict", "generator"]))
    def test_query_beyond_ascii_property(query, choices, name, limit, cutoff, container):
        query += "\xe9"
        new, old = both_roads(m.extract, query, containers(choices)[container], name, limit=limit,
                              score_cutoff=cutoff)
        assert new == old


@pytest.mark.parametrize("n", [40, 5000, 70_000])
def test_query_beyond_ascii_ties_keep_positions(n):
    # Equal scores in position order, whatever the limit, across runs and pieces.
    choices = ["ab\xe9", "ba\xe9", None, "ab\xe9x"] * (n // 4)
    scores = {c: m.fuzz_ratio("ab\xe9", c) for c in choices}
    expected = sorted(((c, scores[c], i) for i, c in enumerate(choices)), key=lambda e: (-e[1], e[2]))
    for limit in [1, 3, 100, None]:
        got = m.extract("ab\xe9", choices, "ratio", None, limit=limit)
        same_entries(got, expected if limit is None else expected[:limit])


@pytest.mark.parametrize("at", [0, 1, 63, 64, 65, 4500, 65_535, 65_536, 70_000])
@pytest.mark.parametrize("bad, exc", [(5, TypeError), (2.5, TypeError), ("\ud800", UnicodeEncodeError)])
def test_query_beyond_ascii_raises_at_the_same_item(at, bad, exc):
    # Texts before and after; the error of the scorer at that item, also with
    # limit 0, after a lone surrogate's error if that comes first.
    choices = ["lib-%d-caf\xe9" % (i % 50) for i in range(max(at + 10, 100))]
    choices[at] = bad
    for limit in [0, 5]:
        new, old = both_roads(m.extract, "caf\xe9", lambda: choices, "ratio", limit=limit)
        assert new == old and new[0] is exc
    with_surrogate = list(choices)
    with_surrogate[at // 2] = "x\udc80"
    if at // 2 < at:
        assert outcome(lambda: m.extract("caf\xe9", with_surrogate, "ratio", None))[0] is UnicodeEncodeError


def test_query_beyond_ascii_reads_no_item_after_an_error():
    read = []

    def choices():
        for i in range(10_000):
            read.append(i)
            yield 7 if i == 5000 else "caf%d" % i

    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        m.extract("caf\xe9", choices(), "ratio", None)
    assert read[-1] == 5000


@pytest.mark.parametrize("n", [100, 5000, 70_000])
def test_query_beyond_ascii_items_that_need_python(n):
    # Subclasses, lists and byte arrays among many texts: each scored in its
    # turn by the scorer itself, the runs between them on their own road.
    rng = random.Random(n)
    choices = ["lib-%s-caf\xe9" % random_text(rng, 3, "abc") for _ in range(n)]
    for _ in range(5):
        choices[rng.randrange(n)] = rng.choice([Text("lib-abc-caf\xe9"), ["lib", "caf\xe9"], bytearray(b"lib"),
                                                Raw(b"lib-abc")])
    for name in ["ratio", "token_sort_ratio"][:1 if n > 10_000 else 2]:
        for limit in [1, 10, None][:1 if n > 10_000 else 3]:
            new, old = both_roads(m.extract, "lib-abc-caf\xe9", lambda: choices, name, limit=limit)
            assert new == old


class Shrinking(str):
    """A text whose float conversion (which the scorer's missing-value test
    asks of a subclass) empties the list it sits in after its position."""
    victim = None

    def __float__(self):
        v = Shrinking.victim
        if v is not None:
            del v[v.index(self) + 1:]
        raise TypeError("no float")


@pytest.mark.parametrize("n, at", [(50, 10), (10_000, 20), (10_000, 9000)])
def test_query_beyond_ascii_container_changed_by_a_scored_item(n, at):
    def make():
        lst = ["caf%d" % (i % 7) for i in range(n)]
        lst[at] = Shrinking("cafe")
        Shrinking.victim = lst
        return lst

    try:
        new, old = both_roads(m.extract, "caf\xe9", make, "ratio", same_objects=False, limit=None)
    finally:
        Shrinking.victim = None
    assert new == old
    assert max(i for _, _, i in new) == at


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.parametrize("name, n, length", [
    # Short scoring by the estimate, on the calling thread or the pool with the
    # lock kept and the items borrowed; the long texts make it last.
    ("partial_ratio", 20_000, 400),
    # Long enough to take references and release the lock.
    ("partial_token_ratio", 200_000, 40),
])
def test_query_beyond_ascii_signal_handler_changes_the_list(name, n, length):
    # A handler that empties the list runs while the call scores it: the call
    # returns the objects it read, with their own scores.
    rng = random.Random(n)
    base = random_text(rng, length, "abc de\xe9")
    lst = []
    in_call = [False]
    fired = []

    def handler(*_):
        fired.append(in_call[0])
        lst[:] = ["x%d" % i for i in range(10)]

    with handling({signal.SIGALRM: handler}):
        for _ in range(2):
            lst[:] = ["%d %s" % (i, base) for i in range(n)]
            signal.setitimer(signal.ITIMER_REAL, 0.003, 0.003)
            try:
                in_call[0] = True
                got = m.extract("caf\xe9 " + base[:20], lst, name, None, limit=3)
            finally:
                in_call[0] = False
                signal.setitimer(signal.ITIMER_REAL, 0)
            for choice, score, _ in got:
                assert score == scorer(name)("caf\xe9 " + base[:20], choice)
    assert any(fired)  # inside the call
