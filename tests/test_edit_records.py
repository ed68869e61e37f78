"""The single records: Editop, Opcode, MatchingBlock and ScoreAlignment."""
import math
import os
import pickle
import platform
import subprocess
import sys

import pytest

import sorvane
from sorvane import Editop, MatchingBlock, Opcode, ScoreAlignment
from support import Index

RECORDS = [Editop, Opcode, MatchingBlock, ScoreAlignment]
U64_MAX = 2**64 - 1



class Real:
    def __float__(self):
        return 0.25


class Fields:
    """Any object with the attributes of an Editop."""

    def __init__(self, tag, src_pos, dest_pos):
        self.tag, self.src_pos, self.dest_pos = tag, src_pos, dest_pos


# ---- class objects ----

@pytest.mark.parametrize("cls, signature", [
    (Editop, "(tag, src_pos, dest_pos)"),
    (Opcode, '(tag="equal", src_start=0, src_end=0, dest_start=0, dest_end=0)'),
    (MatchingBlock, "(a, b, size)"),
    (ScoreAlignment, "(score, src_start, src_end, dest_start, dest_end)"),
])
def test_class_objects(cls, signature):
    assert cls.__module__ == "sorvane"
    assert cls.__qualname__ == cls.__name__
    assert cls.__text_signature__ == signature
    assert not cls.__doc__


# ---- construction ----

@pytest.mark.parametrize("make, fields", [
    (lambda: Editop("insert", 1, 2), ("insert", 1, 2)),
    (lambda: Editop(dest_pos=2, src_pos=1, tag="insert"), ("insert", 1, 2)),
    (lambda: Editop("move", Index(3), True), ("move", 3, 1)),
    (lambda: Editop("", 0, U64_MAX), ("", 0, U64_MAX)),
    (lambda: Editop("ünïcødé ✓", 0, 0), ("ünïcødé ✓", 0, 0)),
    (lambda: Opcode(), ("equal", 0, 0, 0, 0)),
    (lambda: Opcode("delete", 5, 2), ("delete", 5, 2, 0, 0)),
    (lambda: Opcode(dest_end=4), ("equal", 0, 0, 0, 4)),
    (lambda: MatchingBlock(3, 2, 1), (3, 2, 1)),
    (lambda: MatchingBlock(size=1, b=2, a=U64_MAX), (U64_MAX, 2, 1)),
    (lambda: ScoreAlignment(90, 0, 5, 2, 7), (90.0, 0, 5, 2, 7)),
    (lambda: ScoreAlignment(Real(), 1, 2, 3, 4), (0.25, 1, 2, 3, 4)),
])
def test_construction(make, fields):
    record = make()
    names = {
        Editop: ("tag", "src_pos", "dest_pos"),
        Opcode: ("tag", "src_start", "src_end", "dest_start", "dest_end"),
        MatchingBlock: ("a", "b", "size"),
        ScoreAlignment: ("score", "src_start", "src_end", "dest_start", "dest_end"),
    }[type(record)]
    assert tuple(getattr(record, n) for n in names) == fields
    assert [type(getattr(record, n)) for n in names] == [type(f) for f in fields]


@pytest.mark.parametrize("make, exc, message", [
    (lambda: Editop("insert", 1), TypeError, "Editop() missing required argument 'dest_pos' (pos 3)"),
    (lambda: Editop("insert", 1, 2, 3), TypeError, "Editop() takes exactly 3 arguments (4 given)"),
    (lambda: Editop("a", 1, 2, tag="b"), TypeError,
     "argument for Editop() given by name ('tag') and position (1)"),
    (lambda: Editop("a", 1, 2, pos=3), TypeError, "'pos' is an invalid keyword argument for Editop()"),
    (lambda: Editop(1, 1, 2), TypeError, "argument 'tag': 'int' object cannot be converted to str"),
    (lambda: Editop(b"insert", 1, 2), TypeError, "argument 'tag': 'bytes' object cannot be converted to str"),
    (lambda: Editop("insert", 1.0, 2), TypeError,
     "argument 'src_pos': 'float' object cannot be interpreted as an integer"),
    (lambda: Editop("insert", 1, "2"), TypeError,
     "argument 'dest_pos': 'str' object cannot be interpreted as an integer"),
    (lambda: Editop("insert", -1, 2), OverflowError, None),
    (lambda: Editop("insert", 0, 2**64), OverflowError, None),
    (lambda: Editop("insert", Index(ValueError("mine")), 0), ValueError, "mine"),
    (lambda: Opcode("equal", 0, 0, 0, 0, 0), TypeError, "Opcode() takes at most 5 arguments (6 given)"),
    (lambda: Opcode(src_end=-1), OverflowError, None),
    (lambda: Opcode(None), TypeError, "argument 'tag': 'NoneType' object cannot be converted to str"),
    (lambda: MatchingBlock(1, 2), TypeError, "MatchingBlock() missing required argument 'size' (pos 3)"),
    (lambda: MatchingBlock(1, 2, -3), OverflowError, None),
    (lambda: ScoreAlignment("90", 0, 0, 0, 0), TypeError, "argument 'score': must be real number, not str"),
    (lambda: ScoreAlignment(10**400, 0, 0, 0, 0), OverflowError, None),
    (lambda: ScoreAlignment(1.0, 0, 0, 0, 2**64), OverflowError, None),
])
def test_construction_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert str(info.value) == message


# ---- attributes ----

@pytest.mark.parametrize("record, name, value", [
    (Editop("insert", 1, 2), "tag", "it's"),
    (Editop("insert", 1, 2), "src_pos", U64_MAX),
    (Opcode(), "dest_end", Index(7)),
    (MatchingBlock(1, 2, 3), "size", 0),
    (ScoreAlignment(1.0, 0, 0, 0, 0), "score", 3),
    (ScoreAlignment(1.0, 0, 0, 0, 0), "src_end", 9),
])
def test_attribute_writes(record, name, value):
    setattr(record, name, value)
    expected = value.value if isinstance(value, Index) else value
    assert getattr(record, name) == expected
    if name == "score":
        assert type(record.score) is float


@pytest.mark.parametrize("record, name, value, exc, message", [
    (Editop("insert", 1, 2), "src_pos", -1, OverflowError, None),
    (Editop("insert", 1, 2), "tag", 5, TypeError, "argument 'tag': 'int' object cannot be converted to str"),
    (Opcode(), "src_start", "0", TypeError,
     "argument 'src_start': 'str' object cannot be interpreted as an integer"),
    (MatchingBlock(1, 2, 3), "a", 2**64, OverflowError, None),
    (ScoreAlignment(1.0, 0, 0, 0, 0), "score", None, TypeError,
     "argument 'score': must be real number, not NoneType"),
])
def test_failed_attribute_writes_leave_the_record(record, name, value, exc, message):
    before = repr(record)
    with pytest.raises(exc) as info:
        setattr(record, name, value)
    if message is not None:
        assert str(info.value) == message
    assert repr(record) == before


@pytest.mark.parametrize("record, name", [
    (Editop("insert", 1, 2), "src_pos"), (Editop("insert", 1, 2), "tag"), (Opcode(), "dest_end"),
    (MatchingBlock(1, 2, 3), "a"), (ScoreAlignment(1.0, 0, 0, 0, 0), "score"),
])
def test_attributes_cannot_be_deleted(record, name):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(record, name)
    assert getattr(record, name) is not None


# ---- repr ----

@pytest.mark.parametrize("record, text", [
    (Editop("insert", 1, 2), "Editop(tag='insert', src_pos=1, dest_pos=2)"),
    (Editop("it's", 0, 0), "Editop(tag='it's', src_pos=0, dest_pos=0)"),
    (Editop("move", U64_MAX, 0), f"Editop(tag='move', src_pos={U64_MAX}, dest_pos=0)"),
    (Opcode(), "Opcode(tag='equal', src_start=0, src_end=0, dest_start=0, dest_end=0)"),
    (Opcode("delete", 5, 2, 0, 0), "Opcode(tag='delete', src_start=5, src_end=2, dest_start=0, dest_end=0)"),
    (MatchingBlock(3, 2, 1), "MatchingBlock(a=3, b=2, size=1)"),
    (ScoreAlignment(100.0, 0, 5, 2, 7), "ScoreAlignment(score=100, src_start=0, src_end=5, dest_start=2, dest_end=7)"),
])
def test_repr(record, text):
    assert repr(record) == text


@pytest.mark.parametrize("score, text", [
    (100.0, "100"),
    (90, "90"),
    (0.0, "0"),
    (-0.0, "-0"),
    (87.5, "87.5"),
    (0.5, "0.5"),
    (-12.25, "-12.25"),
    (0.1, "0.1"),
    (66.66666666666667, "66.66666666666667"),
    (1 / 3, "0.3333333333333333"),
    (1e21, "1" + "0" * 21),
    (1.5e22, "15" + "0" * 21),
    (1e-7, "0.0000001"),
    (1.25e-10, "0.000000000125"),
    (2.0**53 + 2, "9007199254740994"),
    (math.nan, "NaN"),
    (-math.nan, "NaN"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
])
def test_score_text(score, text):
    alignment = ScoreAlignment(score, 1, 2, 3, 4)
    assert repr(alignment) == f"ScoreAlignment(score={text}, src_start=1, src_end=2, dest_start=3, dest_end=4)"
    if math.isfinite(score):
        assert float(text) == score  # the digits read back as the same double


# ---- sequence behaviour ----

@pytest.mark.parametrize("record, fields", [
    (Editop("delete", 4, 2), ["delete", 4, 2]),
    (Opcode("replace", 1, 2, 3, 4), ["replace", 1, 2, 3, 4]),
    (ScoreAlignment(50, 1, 2, 3, 4), [50.0, 1, 2, 3, 4]),
])
def test_item_access_and_unpacking(record, fields):
    n = len(fields)
    assert list(record) == fields
    assert [record[i] for i in range(n)] == fields
    assert [record[i] for i in range(-n, 0)] == fields
    assert record[Index(1)] == fields[1]
    assert record[True] == fields[1]
    *_, last = record
    assert last == fields[-1]
    for bad in (n, -n - 1, 2**63 - 1, -(2**63)):
        with pytest.raises(IndexError, match="^index out of range$"):
            record[bad]
    with pytest.raises(OverflowError):
        record[2**63]
    for key in (slice(0, 1), "0", 1.0, None):
        with pytest.raises(TypeError) as info:
            record[key]
        assert str(info.value).startswith("argument 'idx': ")


def test_iteration_is_a_snapshot():
    op = Editop("delete", 4, 2)
    it = iter(op)
    op.tag = "insert"
    assert list(it) == ["delete", 4, 2]


def test_matching_block_is_not_a_sequence():
    block = MatchingBlock(3, 2, 1)
    with pytest.raises(TypeError):
        a, b, size = block
    with pytest.raises(TypeError):
        block[0]


# ---- comparison and hashing ----

class NotASequence:
    def __eq__(self, other):
        return NotImplemented


@pytest.mark.parametrize("record, other, equal", [
    (Editop("insert", 1, 2), Editop("insert", 1, 2), True),
    (Editop("insert", 1, 2), ("insert", 1, 2), True),
    (Editop("insert", 1, 2), ["insert", 1, 2], True),
    (Editop("insert", 1, 2), Fields("insert", 1, 2), True),
    (Editop("insert", 1, 2), ("insert", Index(1), True + 1), True),
    (Editop("insert", 1, 2), Editop("insert", 1, 3), False),
    (Editop("insert", 1, 2), Editop("Insert", 1, 2), False),
    (Editop("insert", 1, 2), ("insert", 1), False),
    (Editop("insert", 1, 2), ("insert", 1, 2, 0), False),
    (Editop("insert", 1, 2), ("insert", -1, 2), False),
    (Editop("insert", 1, 2), ("insert", 1.0, 2), False),
    (Editop("insert", 1, 2), Fields("insert", 1, -2), False),
    (Editop("insert", 1, 2), {"tag": "insert", "src_pos": 1, "dest_pos": 2}, False),
    (Editop("insert", 1, 2), Opcode("insert", 1, 2), False),
    (Editop("insert", 1, 2), NotASequence(), False),
    (Opcode("equal", 0, 3, 0, 3), Opcode("equal", 0, 3, 0, 3), True),
    (Opcode("equal", 0, 3, 0, 3), ("equal", 0, 3, 0, 3), True),
    (Opcode("equal", 0, 3, 0, 3), ["equal", 0, 3, 0, 3], True),
    (Opcode("equal", 0, 3, 0, 3), ("equal", 0, 3, 0, 4), False),
    (Opcode("equal", 0, 3, 0, 3), ("equal", 0, 3, 0), False),
    (Opcode("equal", 0, 3, 0, 3), ("equal", 0, 3, 0, 3, 0), False),
    (Opcode("equal", 0, 3, 0, 3), type("Runs", (), dict(tag="equal", src_start=0, src_end=3,
                                                        dest_start=0, dest_end=3))(), False),
    (MatchingBlock(3, 2, 1), MatchingBlock(3, 2, 1), True),
    (MatchingBlock(3, 2, 1), MatchingBlock(3, 2, 0), False),
    (MatchingBlock(3, 2, 1), (3, 2, 1), False),
    (MatchingBlock(3, 2, 1), [3, 2, 1], False),
    (ScoreAlignment(1.0, 0, 1, 2, 3), ScoreAlignment(1, 0, 1, 2, 3), True),
    (ScoreAlignment(0.0, 0, 1, 2, 3), ScoreAlignment(-0.0, 0, 1, 2, 3), True),
    (ScoreAlignment(1.0, 0, 1, 2, 3), ScoreAlignment(1.0, 0, 1, 2, 4), False),
    (ScoreAlignment(math.nan, 0, 1, 2, 3), ScoreAlignment(math.nan, 0, 1, 2, 3), False),
    (ScoreAlignment(1.0, 0, 1, 2, 3), (1.0, 0, 1, 2, 3), False),
])
def test_equality(record, other, equal):
    assert (record == other) is equal
    assert (other == record) is equal
    assert (record != other) is (not equal)
    assert (other != record) is (not equal)


def test_a_nan_score_is_not_equal_to_itself():
    alignment = ScoreAlignment(math.nan, 0, 0, 0, 0)
    assert not alignment == alignment
    assert alignment != alignment


@pytest.mark.parametrize("a, b", [
    (Editop("insert", 1, 2), Editop("insert", 1, 3)),
    (Opcode(), Opcode()),
    (MatchingBlock(1, 2, 3), MatchingBlock(1, 2, 3)),
    (ScoreAlignment(1, 0, 0, 0, 0), ScoreAlignment(2, 0, 0, 0, 0)),
])
def test_records_do_not_order(a, b):
    for compare in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b):
        with pytest.raises(TypeError):
            compare()


def test_reading_errors_of_the_other_side_mean_not_equal():
    class Raising:
        @property
        def tag(self):
            raise KeyError("tag")

    assert Editop("a", 0, 0) != Raising()
    assert Editop("a", 0, 0) != ("a", Index(RuntimeError("boom")), 0)
    assert Opcode() != ("equal", 0, 0, 0, Index(RuntimeError("boom")))


def test_an_error_of_the_equality_behind_not_equal_propagates():
    class Broken:
        def __eq__(self, other):
            raise LookupError("no")

        __hash__ = None

    with pytest.raises(LookupError):
        Broken() != Editop("a", 0, 0)


def test_hash_follows_equality_of_records_but_not_of_tuples():
    a, b = Editop("insert", 1, 2), Editop("insert", 1, 2)
    assert hash(a) == hash(b)
    assert len({a, b}) == 1
    assert a == ("insert", 1, 2)
    assert ("insert", 1, 2) not in {a}
    assert Opcode("equal", 0, 3, 0, 3) in {Opcode("equal", 0, 3, 0, 3)}
    assert hash(Opcode("equal", 0, 3, 0, 3)) != hash(Opcode("equal", 0, 3, 0, 4))
    b.src_pos = 5
    assert hash(a) != hash(b)


@pytest.mark.parametrize("record", [MatchingBlock(1, 2, 3), ScoreAlignment(1, 2, 3, 4, 5)])
def test_unhashable_records(record):
    with pytest.raises(TypeError):
        hash(record)


HASH_SCRIPT = """
import sys
sys.path[:0] = {path!r}
from sorvane import Editop, Opcode
print(hash(Editop("insert", 1, 2)), hash(Opcode("replace", 3, 4, 5, 6)), hash(Editop("", 0, 0)))
"""


def test_hash_is_the_same_in_every_process():
    script = HASH_SCRIPT.format(path=sys.path)
    outputs = {
        subprocess.run([sys.executable, "-c", script], env={**os.environ, "PYTHONHASHSEED": seed},
                       capture_output=True, text=True, check=True).stdout
        for seed in ("1", "2", "random")
    }
    assert outputs == {f"{hash(Editop('insert', 1, 2))} {hash(Opcode('replace', 3, 4, 5, 6))} "
                       f"{hash(Editop('', 0, 0))}\n"}


@pytest.mark.skipif(platform.python_implementation() != "CPython" or sys.hash_info.algorithm != "siphash13",
                    reason="needs the interpreter's own SipHash-1-3 as a reference")
@pytest.mark.parametrize("record, message", [
    (Editop("insert", 1, 2), b"insert\xff" + (1).to_bytes(8, "little") + (2).to_bytes(8, "little")),
    (Editop("", 0, U64_MAX), b"\xff" + bytes(8) + b"\xff" * 8),
    (Editop("ünï", 7, 0), "ünï".encode() + b"\xff" + (7).to_bytes(8, "little") + bytes(8)),
    (Opcode("replace", 3, 4, 5, 6), b"replace\xff" + b"".join(i.to_bytes(8, "little") for i in (3, 4, 5, 6))),
])
def test_hash_is_siphash13_with_a_zero_key(record, message):
    # With hash randomisation off the interpreter hashes bytes with
    # SipHash-1-3 under a zero key.
    out = subprocess.run([sys.executable, "-c", f"print(hash({message!r}))"], env={**os.environ, "PYTHONHASHSEED": "0"},
                         capture_output=True, text=True, check=True).stdout
    assert hash(record) == int(out)


# ---- pickling ----

@pytest.mark.parametrize("record, args", [
    (Editop("it's", 1, U64_MAX), ("it's", 1, U64_MAX)),
    (Opcode("delete", 5, 2, 0, 0), ("delete", 5, 2, 0, 0)),
    (MatchingBlock(3, 2, 1), (3, 2, 1)),
    (ScoreAlignment(87.5, 0, 5, 2, 7), (87.5, 0, 5, 2, 7)),
    (ScoreAlignment(-math.inf, 0, 0, 0, 0), (-math.inf, 0, 0, 0, 0)),
])
def test_pickle_round_trip(record, args):
    assert record.__reduce__() == (type(record), args)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(record, protocol)
        assert b"sorvane" in data
        back = pickle.loads(data)
        assert type(back) is type(record)
        assert back == record
        assert repr(back) == repr(record)


def test_pickles_name_the_package():
    assert getattr(sorvane, "Editop") is Editop
    assert pickle.loads(pickle.dumps(Editop("a", 0, 0), 0)) == ("a", 0, 0)


# ---- borrowing ----

def test_a_write_during_a_read_of_the_same_record_is_refused():
    op = Editop("insert", 1, 2)
    seen = []

    class Sneaky:
        @property
        def tag(self):
            try:
                op.src_pos = 9
            except RuntimeError as e:
                seen.append(str(e))
            return "insert"

        src_pos, dest_pos = 1, 2

    assert op == Sneaky()
    assert seen == ["Already borrowed"]
    assert op.src_pos == 1
