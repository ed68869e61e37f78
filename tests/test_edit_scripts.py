"""The containers Editops and Opcodes and the conversions between edit
scripts, opcode runs and matching blocks."""
import pickle
import random

import pytest

from sorvane import Editop, Editops, MatchingBlock, Opcode, Opcodes
from support import Index

U64_MAX = 2**64 - 1



def ops_of(container):
    return [tuple(op) for op in container]


def blocks_of(blocks):
    assert all(type(b) is MatchingBlock for b in blocks)
    return [(b.a, b.b, b.size) for b in blocks]


# ---- the reference: a plain alignment of two strings ----

def reference_editops(s1, s2):
    """One minimal Levenshtein alignment by the textbook table, as a sorted
    edit script."""
    n, m = len(s1), len(s2)
    d = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        d[i][0] = i
    for j in range(m + 1):
        d[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (s1[i - 1] != s2[j - 1]))
    ops, i, j = [], n, m
    while i or j:
        if i and j and s1[i - 1] == s2[j - 1] and d[i][j] == d[i - 1][j - 1]:
            i, j = i - 1, j - 1
        elif i and j and d[i][j] == d[i - 1][j - 1] + 1:
            i, j = i - 1, j - 1
            ops.append(("replace", i, j))
        elif i and d[i][j] == d[i - 1][j] + 1:
            i -= 1
            ops.append(("delete", i, j))
        else:
            j -= 1
            ops.append(("insert", i, j))
    return ops[::-1]


def apply_opcodes(runs, s1, s2):
    out = []
    for tag, a0, a1, b0, b1 in runs:
        if tag == "equal":
            assert s1[a0:a1] == s2[b0:b1]
            out.append(s1[a0:a1])
        elif tag in ("insert", "replace"):
            out.append(s2[b0:b1])
    return "".join(out)


def random_pairs(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        yield ("".join(rng.choice("abc") for _ in range(rng.randrange(9))),
               "".join(rng.choice("abc") for _ in range(rng.randrange(9))))


@pytest.mark.parametrize("s1, s2", list(random_pairs(300, 7)) + [("abcd", "abd"), ("bxd", "aabyd"), ("", "")])
def test_round_trips_of_reference_scripts(s1, s2):
    script = reference_editops(s1, s2)
    ed = Editops(script, len(s1), len(s2))
    op = ed.as_opcodes()
    runs = op.as_list()
    # Runs tile both strings without gaps and turn s1 into s2.
    assert [r[1] for r in runs[1:]] == [r[2] for r in runs[:-1]]
    assert [r[3] for r in runs[1:]] == [r[4] for r in runs[:-1]]
    if runs:
        assert runs[0][1] == runs[0][3] == 0 and (runs[-1][2], runs[-1][4]) == (len(s1), len(s2))
    assert all(a[0] != b[0] for a, b in zip(runs, runs[1:]))
    assert apply_opcodes(runs, s1, s2) == s2
    # Back to the same script; the constructor's normalisation and a pickle
    # change nothing; building runs from the script directly agrees.
    assert op.as_editops() == ed
    assert Opcodes(runs, len(s1), len(s2)) == op
    assert Opcodes(script, len(s1), len(s2)) == op
    assert pickle.loads(pickle.dumps(op)) == op
    assert pickle.loads(pickle.dumps(ed)) == ed
    # Both roads to the matching blocks agree, and the blocks match.
    blocks = blocks_of(ed.as_matching_blocks())
    assert blocks_of(op.as_matching_blocks()) == blocks
    assert blocks[-1] == (len(s1), len(s2), 0)
    assert all(s1[a:a + k] == s2[b:b + k] for a, b, k in blocks)
    # The inverse edits s2 into s1.
    assert ed.inverse().as_opcodes() == op.inverse()
    assert apply_opcodes(op.inverse().as_list(), s2, s1) == s1


# ---- Editops: construction ----

@pytest.mark.parametrize("items, lengths, expected", [
    ([], (0, 0), []),
    ([("insert", 0, 0), Opcode("delete", 1, 3, 1, 1)], (3, 2), [("insert", 0, 0), ("delete", 1, 1), ("delete", 2, 1)]),
    ([Editop("replace", 2, 2), ("replace", 0, 2, 5, 9), ("insert", 1, 1, 3, 5)], (4, 9),
     [("replace", 2, 2), ("replace", 0, 5), ("replace", 1, 6), ("insert", 1, 3), ("insert", 1, 4)]),
    # Unreadable items are skipped, whatever they are.
    ([5, ("insert", 1), ("insert", -1, 0), ["insert", 0, 0], ("insert", 0, 0.5), None, ("a", "b", "c")],
     (1, 1), []),
    ([("equal", 0, 2, 0, 2), ("move", 0, 5, 0, 5), ("insert", 0, 0, 4, 4)], (2, 2), []),
    # A longer tuple reads as a run from its first five items.
    ([("delete", 0, 1, 0, 0, "extra")], (1, 0), [("delete", 0, 0)]),
    ("ab", (0, 0), []),
    (iter([("delete", 3, 3), ("delete", 1, 1)]), (5, 5), [("delete", 3, 3), ("delete", 1, 1)]),
    ([("x", Index(ValueError("skip me")), 0), ("x", Index(OverflowError()), 0), ("x", Index(IndexError()), 0),
      ("x", 0, Index(TypeError()))], (0, 0), []),
])
def test_editops_construction(items, lengths, expected):
    ed = Editops(items, *lengths)
    assert ops_of(ed) == expected
    assert (ed.src_len, ed.dest_len) == lengths


@pytest.mark.parametrize("make, exc, message", [
    (lambda: Editops(5, 0, 0), TypeError, None),
    (lambda: Editops([], -1, 0), OverflowError, None),
    (lambda: Editops([], 0, "0"), TypeError, "argument 'dest_len': 'str' object cannot be interpreted as an integer"),
    (lambda: Editops([]), TypeError, "Editops() missing required argument 'src_len' (pos 2)"),
    (lambda: Editops(ops=[], src_len=0, dest_len=0, extra=1), TypeError,
     "'extra' is an invalid keyword argument for Editops()"),
    # Errors other than those of a malformed item end the constructor.
    (lambda: Editops([("x", Index(RuntimeError("mine")), 0)], 0, 0), RuntimeError, "mine"),
    (lambda: Editops([("x", Index(ZeroDivisionError("mine")), 0, 0, 0)], 0, 0), ZeroDivisionError, "mine"),
    (lambda: Editops([("x", Index(KeyboardInterrupt()), 0)], 0, 0), KeyboardInterrupt, None),
    (lambda: Editops(map(lambda x: 1 // x, [1, 0]), 0, 0), ZeroDivisionError, None),
    # Runs that cannot be expanded.
    (lambda: Editops([("insert", 0, 0, 5, 2)], 0, 0), ValueError, None),
    (lambda: Editops([Opcode("delete", 5, 2, 0, 0)], 0, 0), ValueError, None),
    (lambda: Editops([("replace", 3, 1, 0, 9)], 0, 0), ValueError, None),
    (lambda: Editops([("insert", 0, 0, 0, U64_MAX)], 0, 0), MemoryError, None),
    (lambda: Editops([("delete", 0, 2**62, 0, 0)], 0, 0), MemoryError, None),
])
def test_editops_construction_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert str(info.value) == message


# ---- Editops: item access and deletion ----

FIVE = [("delete", 0, 0), ("insert", 1, 0), ("replace", 2, 2), ("delete", 3, 3), ("insert", 5, 4)]


@pytest.mark.parametrize("key", [
    slice(None), slice(1, None), slice(None, -2), slice(-3, None), slice(None, None, 2),
    slice(1, None, 3), slice(-4, -1, 2), slice(3, 1), slice(10, 20), slice(-100, 100, 4),
])
def test_editops_slices(key):
    ed = Editops(FIVE, 7, 6)
    part = ed[key]
    assert type(part) is Editops
    assert ops_of(part) == FIVE[key]
    assert (part.src_len, part.dest_len) == (7, 6)


def test_editops_item_access():
    ed = Editops(FIVE, 7, 6)
    assert [tuple(ed[i]) for i in range(5)] == FIVE
    assert [tuple(ed[i]) for i in range(-5, 0)] == FIVE
    assert tuple(ed[Index(2)]) == FIVE[2]
    last = ed[-1]
    assert type(last) is Editop
    last.src_pos = 99
    assert tuple(ed[-1]) == FIVE[-1]
    assert len(ed) == 5


@pytest.mark.parametrize("key, exc, message", [
    (5, IndexError, "index out of range"),
    (-6, IndexError, "index out of range"),
    (slice(None, None, -1), ValueError, "step sizes below 0 lead to an invalid order of editops"),
    (slice(3, 0, -2), ValueError, "step sizes below 0 lead to an invalid order of editops"),
    (slice(None, None, 0), ValueError, "slice step cannot be zero"),
    ("0", TypeError, "invalid index type"),
    (1.0, TypeError, "invalid index type"),
    (2**64, TypeError, "invalid index type"),
    (Index(LookupError("mine")), LookupError, "mine"),
])
def test_editops_item_errors(key, exc, message):
    with pytest.raises(exc) as info:
        Editops(FIVE, 7, 6)[key]
    assert str(info.value) == message


@pytest.mark.parametrize("key, kept", [
    (slice(None, None, 2), [1, 3]),
    (slice(3, 0, -1), [0, 4]),
    (slice(1, 3, -1), [0, 1, 2, 3, 4]),
    (slice(None, None, -2), [1, 3]),
    (slice(-2, None), [0, 1, 2]),
    (slice(None), []),
    (slice(7, 9), [0, 1, 2, 3, 4]),
    (0, [1, 2, 3, 4]),
    (-1, [0, 1, 2, 3]),
    (Index(2), [0, 1, 3, 4]),
])
def test_editops_deletion(key, kept):
    ed = Editops(FIVE, 7, 6)
    del ed[key]
    assert ops_of(ed) == [FIVE[i] for i in kept]
    assert (ed.src_len, ed.dest_len) == (7, 6)


@pytest.mark.parametrize("key, exc, message", [
    (5, IndexError, "index out of range"),
    (-6, IndexError, "index out of range"),
    (slice(None, None, 0), ValueError, "slice step cannot be zero"),
    ("0", TypeError, "unsupported key type"),
    (2**64, TypeError, "unsupported key type"),
])
def test_editops_deletion_errors(key, exc, message):
    ed = Editops(FIVE, 7, 6)
    with pytest.raises(exc) as info:
        del ed[key]
    assert str(info.value) == message
    assert ops_of(ed) == FIVE


@pytest.mark.parametrize("key", [0, slice(None), "x", 99])
def test_editops_items_cannot_be_set(key):
    ed = Editops(FIVE, 7, 6)
    with pytest.raises(NotImplementedError, match="^can't set item$"):
        ed[key] = Editop("insert", 0, 0)
    assert ops_of(ed) == FIVE


def test_editops_index_conversion_cannot_touch_the_script():
    ed = Editops(FIVE, 7, 6)

    class Reader:
        def __index__(self):
            len(ed)
            return 0

    class Deleter:
        def __index__(self):
            del ed[0]
            return 0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        del ed[Reader()]
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        ed[Deleter()]
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        Opcodes([], 1, 1)[Index(RuntimeError("Already borrowed"))]
    assert ops_of(ed) == FIVE
    assert tuple(ed[Reader()]) == FIVE[0]


# ---- Editops: the rest of its surface ----

def test_editops_repr_and_lengths():
    assert repr(Editops([], 0, 0)) == "Editops([], src_len=0, dest_len=0)"
    ed = Editops([("delete", 2, 2)], 4, 3)
    assert repr(ed) == "Editops([Editop(tag='delete', src_pos=2, dest_pos=2)], src_len=4, dest_len=3)"
    ed.src_len, ed.dest_len = U64_MAX, Index(1)
    assert (ed.src_len, ed.dest_len) == (U64_MAX, 1)
    assert repr(Editops([("a", 0, 0), ("b", 1, 1)], 1, 1)) == (
        "Editops([Editop(tag='a', src_pos=0, dest_pos=0), Editop(tag='b', src_pos=1, dest_pos=1)], "
        "src_len=1, dest_len=1)")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del ed.src_len
    with pytest.raises(OverflowError):
        ed.dest_len = -1
    assert ed.dest_len == 1


def test_editops_comparison():
    a = Editops(FIVE, 7, 6)
    assert a == Editops(FIVE, 7, 6)
    assert a != Editops(FIVE, 7, 5)
    assert a != Editops(FIVE[:4], 7, 6)
    assert a != Editops(FIVE[::-1], 7, 6)
    assert a != FIVE
    assert a != [Editop(*op) for op in FIVE]
    with pytest.raises(TypeError):
        a < a
    with pytest.raises(TypeError):
        hash(a)


def test_editops_iteration_and_membership():
    ed = Editops([("delete", 2, 2)], 4, 3)
    it = iter(ed)
    del ed[0]
    assert [type(op) for op in it] == [Editop]
    ed = Editops([("delete", 2, 2)], 4, 3)
    assert ("delete", 2, 2) in ed
    assert ["delete", 2, 2] in ed
    assert ("delete", 2, 3) not in ed


def test_editops_copies_lists_and_pickles():
    ed = Editops(FIVE + [("move", 9, 9)], 7, 6)
    copy = ed.copy()
    assert copy == ed and copy is not ed
    del copy[0]
    assert len(ed) == 6
    assert ed.as_list() == FIVE + [("move", 9, 9)]
    assert Editops(ed.as_list(), 7, 6) == ed
    assert ed.__reduce__() == (Editops, (ed.as_list(), 7, 6))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(ed, protocol))
        assert type(back) is Editops and back == ed


def test_editops_inverse():
    ed = Editops([("insert", 0, 1), ("delete", 3, 2), ("replace", 4, 4), ("move", 7, 8)], 6, 5)
    inv = ed.inverse()
    assert ops_of(inv) == [("delete", 1, 0), ("insert", 2, 3), ("replace", 4, 4), ("move", 8, 7)]
    assert (inv.src_len, inv.dest_len) == (5, 6)
    assert inv.inverse() == ed


def test_editops_remove_subsequence():
    ed = Editops([("delete", 1, 1), ("insert", 2, 1), ("delete", 1, 1), ("replace", 3, 3)], 5, 5)
    other = Editops([("delete", 1, 1), ("replace", 9, 9), ("replace", 3, 3)], 0, 0)
    rest = ed.remove_subsequence(other)
    assert ops_of(rest) == [("insert", 2, 1), ("delete", 1, 1)]
    assert (rest.src_len, rest.dest_len) == (5, 5)
    assert len(ed) == 4
    assert len(ed.remove_subsequence(ed)) == 0
    assert ed.remove_subsequence(other=Editops([], 1, 1)) == ed
    with pytest.raises(TypeError) as info:
        ed.remove_subsequence([("delete", 1, 1)])
    assert str(info.value).startswith("argument 'other': ")
    with pytest.raises(TypeError):
        ed.remove_subsequence()


def test_editops_conversions():
    ed = Editops([("delete", 2, 2)], 4, 3)
    assert blocks_of(ed.as_matching_blocks()) == [(0, 0, 2), (3, 2, 1), (4, 3, 0)]
    op = ed.as_opcodes()
    assert type(op) is Opcodes
    assert op.as_list() == [("equal", 0, 2, 0, 2), ("delete", 2, 3, 2, 2), ("equal", 3, 4, 2, 3)]
    assert (op.src_len, op.dest_len) == (4, 3)
    assert Editops([("insert", 0, 0), ("insert", 0, 1), ("replace", 1, 3)], 3, 5).as_opcodes().as_list() == [
        ("insert", 0, 0, 0, 2), ("equal", 0, 1, 2, 3), ("replace", 1, 2, 3, 4), ("equal", 2, 3, 4, 5)]
    assert Editops([("insert", 1, 1), ("insert", 1, 2)], 2, 4).as_opcodes().as_list() == [
        ("equal", 0, 1, 0, 1), ("insert", 1, 1, 1, 3), ("equal", 1, 2, 3, 4)]
    # a trailing equal run even when only the source has elements left
    assert Editops([("delete", 0, 0)], 2, 0).as_opcodes().as_list() == [
        ("delete", 0, 1, 0, 0), ("equal", 1, 2, 0, 0)]
    assert Editops([("insert", 0, 0)], 0, 2).as_opcodes().as_list() == [
        ("insert", 0, 0, 0, 1), ("equal", 0, 0, 1, 2)]
    assert Editops([], 3, 5).as_opcodes().as_list() == [("equal", 0, 3, 0, 5)]
    assert blocks_of(Editops([], 3, 5).as_matching_blocks()) == [(0, 0, 3), (3, 5, 0)]
    # a gap on one side only matches nothing
    assert blocks_of(Editops([("insert", 0, 0), ("delete", 2, 1)], 3, 2).as_matching_blocks()) == [(3, 2, 0)]
    assert Editops([], 0, 0).as_opcodes().as_list() == []


@pytest.mark.parametrize("script", [
    [("delete", 2, 2), ("delete", 2, 2)],
    [("replace", 3, 3), ("replace", 1, 1)],
    [("insert", 1, 1), ("delete", 1, 1)],
    [("move", 1, 1), ("move", 0, 1)],
])
def test_scripts_behind_their_own_cursor_do_not_convert(script):
    # Such a script would never finish converting; the matching blocks of the
    # same script still come out.
    ed = Editops(script, 5, 5)
    with pytest.raises(ValueError):
        ed.as_opcodes()
    with pytest.raises(ValueError):
        Opcodes(script, 5, 5)
    assert ed.as_matching_blocks()[-1] == MatchingBlock(5, 5, 0)


# ---- Opcodes ----

@pytest.mark.parametrize("items, lengths, expected", [
    ([], (0, 0), []),
    ([], (3, 5), [("equal", 0, 3, 0, 5)]),
    ([("bogus",), 7, "x"], (2, 0), [("equal", 0, 2, 0, 0)]),
    ([("delete", 2, 2)], (4, 3), [("equal", 0, 2, 0, 2), ("delete", 2, 3, 2, 2), ("equal", 3, 4, 2, 3)]),
    ([Editop("delete", 2, 2)], (4, 3), [("equal", 0, 2, 0, 2), ("delete", 2, 3, 2, 2), ("equal", 3, 4, 2, 3)]),
    # Runs win over single operations given beside them.
    ([("delete", 2, 2), ("replace", 0, 1, 0, 1)], (1, 1), [("replace", 0, 1, 0, 1)]),
    ([("replace", 2, 3, 2, 3)], (3, 3), [("equal", 0, 2, 0, 2), ("replace", 2, 3, 2, 3)]),
    ([("equal", 0, 2, 0, 2), ("equal", 2, 4, 2, 4)], (4, 4), [("equal", 0, 4, 0, 4)]),
    ([("equal", 0, 2, 0, 2), Opcode("equal", 5, 7, 5, 7)], (7, 7), [("equal", 0, 7, 0, 7)]),
    ([("insert", 0, 0, 0, 1), ("insert", 0, 0, 3, 4)], (0, 4), [("insert", 0, 0, 0, 4)]),
    ([("delete", 0, 3, 0, 0), ("insert", 1, 1, 2, 4)], (3, 4),
     [("delete", 0, 3, 0, 0), ("equal", 3, 5, 0, 2), ("insert", 1, 1, 2, 4)]),
    ([("delete", 5, 2, 0, 0)], (0, 0), [("delete", 5, 2, 0, 0)]),
    ([("delete", 0, 1, 0, 0, "extra")], (1, 0), [("delete", 0, 1, 0, 0)]),
])
def test_opcodes_construction(items, lengths, expected):
    op = Opcodes(items, *lengths)
    assert op.as_list() == expected
    assert (op.src_len, op.dest_len) == lengths


@pytest.mark.parametrize("make, exc", [
    (lambda: Opcodes(None, 0, 0), TypeError),
    (lambda: Opcodes([], 0, 2**64), OverflowError),
    (lambda: Opcodes([("equal", 0, 1, 0, Index(RuntimeError()))], 1, 1), RuntimeError),
    (lambda: Opcodes([("equal", Index(MemoryError()), 1, 0, 1)], 1, 1), MemoryError),
])
def test_opcodes_construction_errors(make, exc):
    with pytest.raises(exc):
        make()


def test_opcodes_item_access():
    op = Opcodes([("delete", 2, 2)], 4, 3)
    assert len(op) == 3
    assert op[-1] == ("equal", 3, 4, 2, 3)
    assert type(op[0]) is Opcode
    assert [tuple(r) for r in op] == op.as_list()
    for key, exc, message in [(3, IndexError, "index out of range"), (-4, IndexError, "index out of range"),
                              (slice(None), TypeError, "invalid key"), ("0", TypeError, "invalid key"),
                              (2**64, TypeError, "invalid key")]:
        with pytest.raises(exc) as info:
            op[key]
        assert str(info.value) == message
    with pytest.raises(TypeError):
        del op[0]
    with pytest.raises(TypeError):
        op[0] = Opcode()
    assert len(op) == 3


def test_opcodes_surface():
    op = Opcodes([], 3, 5)
    assert repr(op) == ("Opcodes([Opcode(tag='equal', src_start=0, src_end=3, dest_start=0, dest_end=5)], "
                        "src_len=3, dest_len=5)")
    assert repr(Opcodes([], 0, 0)) == "Opcodes([], src_len=0, dest_len=0)"
    # Writing a length does not rebuild the runs.
    op.src_len = 9
    assert op.as_list() == [("equal", 0, 3, 0, 5)] and op.src_len == 9
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del op.dest_len
    assert op == op.copy() and op.copy() is not op
    assert op != Opcodes([], 3, 5)
    assert op != op.as_list()
    with pytest.raises(TypeError):
        hash(op)
    with pytest.raises(TypeError):
        op <= op


def test_opcodes_conversions():
    op = Opcodes([("delete", 2, 2)], 4, 3)
    assert blocks_of(op.as_matching_blocks()) == [(0, 0, 2), (3, 2, 1), (4, 3, 0)]
    assert ops_of(op.as_editops()) == [("delete", 2, 2)]
    back = Opcodes([("insert", 0, 0, 0, 2), ("equal", 0, 2, 2, 4)], 2, 4).as_editops()
    assert ops_of(back) == [("insert", 0, 0), ("insert", 0, 1)]
    assert (back.src_len, back.dest_len) == (2, 4)
    inv = op.inverse()
    assert inv.as_list() == [("equal", 0, 2, 0, 2), ("insert", 2, 2, 2, 3), ("equal", 2, 3, 3, 4)]
    assert (inv.src_len, inv.dest_len) == (3, 4)
    assert inv.inverse() == op
    only_edits = Opcodes([("delete", 0, 2, 0, 0), ("insert", 2, 2, 0, 3)], 2, 3)
    assert blocks_of(only_edits.as_matching_blocks()) == [(2, 3, 0)]
    uneven = Opcodes([("equal", 0, 5, 0, 2)], 5, 2)
    assert blocks_of(uneven.as_matching_blocks()) == [(0, 0, 2), (5, 2, 0)]


@pytest.mark.parametrize("runs, exc", [
    ([("insert", 0, 0, 0, 2**62)], MemoryError),
    ([("insert", 0, 0, 0, 1), ("delete", 0, U64_MAX, 0, 0)], MemoryError),
])
def test_opcodes_too_large_to_expand(runs, exc):
    op = Opcodes(runs, 0, 0)
    with pytest.raises(exc):
        op.as_editops()


def test_reversed_runs_do_not_expand():
    # The constructor accepts a reversed run; expanding it is refused.
    op = Opcodes([("delete", 5, 2, 0, 0)], 0, 0)
    assert op.as_list() == [("delete", 5, 2, 0, 0)]
    with pytest.raises(ValueError):
        op.as_editops()
    # Only the range that is counted matters; "equal" runs expand to nothing.
    assert ops_of(Opcodes([("insert", 9, 1, 0, 1)], 0, 0).as_editops()) == [("insert", 9, 0)]
    assert ops_of(Opcodes([("equal", 5, 0, 5, 0)], 0, 0).as_editops()) == []


def test_opcodes_pickle():
    op = Editops([("delete", 2, 2)], 4, 3).as_opcodes()
    assert op.__reduce__() == (Opcodes, (op.as_list(), 4, 3))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(op, protocol))
        assert type(back) is Opcodes and back == op


def test_neighbouring_equal_runs_merge_on_a_round_trip():
    # Only a script holding "equal" operations yields two "equal" runs in a
    # row; the constructor run by unpickling merges them.
    op = Editops([("equal", 2, 2)], 4, 4).as_opcodes()
    assert op.as_list() == [("equal", 0, 2, 0, 2), ("equal", 2, 4, 2, 4)]
    back = pickle.loads(pickle.dumps(op))
    assert back.as_list() == [("equal", 0, 4, 0, 4)]
    assert back != op
