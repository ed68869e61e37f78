"""Per-document JSON metadata, the filter language through `evaluate_filter_mask`,
and `search_filtered_sorted`. The reader and evaluator are tested case by case in
tests/cpp/test_filter.cpp; here the Python road, its errors and the searches."""
import functools
import json
import platform
import random

import pytest

from _sorvane import HybridSearchIndex
from test_hybrid import random_corpus as random_hybrid_corpus
from test_hybrid import reference as hybrid_reference


def index_with(metadata, corpus=None):
    corpus = corpus or [f"doc {i}" for i in range(len(metadata))]
    index = HybridSearchIndex(corpus)
    index.set_metadata_json([m if isinstance(m, str) else json.dumps(m) for m in metadata])
    return index


def mask(index, f):
    return index.evaluate_filter_mask(f if isinstance(f, str) else json.dumps(f))


# ---- set_metadata_json ----

def test_metadata_is_all_or_nothing():
    index = HybridSearchIndex(["a", "b", "c"])
    assert not index.has_metadata
    with pytest.raises(ValueError) as e:
        index.set_metadata_json(['{"k": 1}', "not json"])  # the length is checked before any text
    assert str(e.value) == "metadata length (2) must match corpus length (3)"
    with pytest.raises(ValueError) as e:
        index.set_metadata_json(['{"k": 1}', '{"k": ', '{"k": 3}'])
    assert str(e.value).startswith("Failed to parse metadata JSON: ")
    assert not index.has_metadata
    assert index.set_metadata_json(['{"k": 1}', '{"k": 2}', '{"k": 3}']) is None
    assert index.has_metadata
    with pytest.raises(ValueError):
        index.set_metadata_json(['{"k": 9}', "[", '{"k": 9}'])
    assert mask(index, ["comparison", "k", "=", 2]) == [False, True, False]  # the earlier list stays
    with pytest.raises(TypeError) as e:
        index.set_metadata_json("{}")
    assert str(e.value) == "argument 'json_strings': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        index.set_metadata_json([b"{}", "{}", "{}"])
    assert mask(index, ["comparison", "k", "=", 2]) == [False, True, False]


@pytest.mark.parametrize("text, ok", [
    ("", False), ("   ", False), ("{} {}", False), ("1 2", False), ("\ufeff{}", False), ("{'a': 1}", False),
    ("1e400", False), ("[" * 128 + "]" * 128, False), ('{"a": 1}\x00 trailing', False), ("5\x00", False),
    (" \t\n{}\r\n ", True), ("5", True), ('"s"', True), ("null", True), ("[1, 2]", True),
    ("[" * 127 + "]" * 127, True),
])
def test_metadata_texts(text, ok):
    index = HybridSearchIndex(["a"])
    if ok:
        index.set_metadata_json([text])
        assert index.has_metadata
    else:
        with pytest.raises(ValueError, match="^Failed to parse metadata JSON: "):
            index.set_metadata_json([text])


def test_empty_corpus_takes_empty_metadata():
    index = HybridSearchIndex([])
    index.set_metadata_json([])
    assert index.has_metadata
    assert mask(index, ["exists", "a"]) == []
    with pytest.raises(ValueError, match="^Failed to parse filter JSON: "):
        index.evaluate_filter_mask("[")


def test_repeated_keys_keep_the_last_value():
    index = index_with(['{"a": 1, "b": 0, "a": 2}'])
    assert mask(index, ["comparison", "a", "=", 2]) == [True]
    assert mask(index, ["comparison", "a", "=", 1]) == [False]


def test_documents_that_are_not_objects_have_no_attributes():
    index = index_with(["5", '"a"', "[1]", "null", '{"a": 1}'])
    assert mask(index, ["exists", "a"]) == [False, False, False, False, True]
    assert mask(index, ["not", ["comparison", "a", "=", 1]]) == [True, True, True, True, False]


# ---- evaluate_filter_mask ----

def test_mask_errors():
    index = HybridSearchIndex(["a"])
    with pytest.raises(ValueError) as e:
        index.evaluate_filter_mask("not even json")
    assert str(e.value) == "No metadata set. Call set_metadata_json first."
    index.set_metadata_json(["{}"])
    for bad in ["", '{"type": "Exists", "attribute": "a"}', '["exists"]', '{"type": "exists"}',
                '{"type": 2, "attribute": "a"}', '["range", "a", "0", 1]', '["exists", "a"]\x00 trailing']:
        with pytest.raises(ValueError, match="^Failed to parse filter JSON: "):
            index.evaluate_filter_mask(bad)
    with pytest.raises(TypeError) as e:
        index.evaluate_filter_mask(5)
    assert str(e.value) == "argument 'filter_json': 'int' object cannot be converted to str"


KINDS = [1, "1", 1.0, None, [1, "1"], [], {}, True, 0, -0.0]


def test_comparison_across_kinds():
    # Rows: the document's value (absent last); columns: the operand.
    docs = [{"a": v} for v in KINDS] + [{}]
    index = index_with(docs)
    expected_eq = [  # (operand, "=" per document); 1 and True are different operands
        (1, [True, False, True, False, True, False, False, False, False, False, False]),
        ("1", [False, True, False, False, True, False, False, False, False, False, False]),
        (None, [False, False, False, True, False, False, False, False, False, False, False]),
        (0, [False, False, False, False, False, False, False, False, True, True, False]),
        (True, [False, False, False, False, False, False, False, True, False, False, False]),
        ("[]", [False] * 11),  # arrays equal nothing
    ]
    for operand, want in expected_eq:
        value = [] if operand == "[]" else operand
        assert mask(index, ["comparison", "a", "=", value]) == want, operand
        # "!=" is the negation for present attributes, false for the absent one.
        want_ne = [not w for w in want[:-1]] + [False]
        if isinstance(value, list):
            want_ne = [True] * 10 + [False]
            want_ne[5] = True  # empty array: no element equals
        assert mask(index, ["comparison", "a", "!=", value]) == want_ne, operand
    # Ordering needs two numbers.
    assert mask(index, ["comparison", "a", "<", 2]) == [True, False, True, False, False, False, False, False,
                                                        True, True, False]
    assert mask(index, ["comparison", "a", ">=", "0"]) == [False] * 11


def test_dotted_paths():
    index = index_with([{"a": {"b": 1}}, {"a.b": 1}, {"a": [{"b": 1}]}, {"a": {"": 1}}, {"a": {"b": None}}])
    assert mask(index, ["exists", "a.b"]) == [True, False, False, False, True]
    assert mask(index, ["exists", "a."]) == [False, False, False, True, False]
    assert mask(index, ["is_null", "a.b"]) == [False, False, False, False, True]


MISSING = object()


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def json_eq(a, b):
    if is_num(a) and is_num(b):
        return float(a) == float(b)
    if type(a) is not type(b) or isinstance(a, (list, dict)):
        return False
    return a == b


def leaf(kind, v, args):
    """One leaf of the filter language on a present value `v`, written from its rules."""
    if kind == "comparison":
        op, value = args
        if isinstance(v, list):
            if op == "=":
                return any(json_eq(e, value) for e in v)
            if op == "!=":
                return not any(json_eq(e, value) for e in v)
            return False
        if op == "=":
            return json_eq(v, value)
        if op == "!=":
            return not json_eq(v, value)
        if op in ("<", "<=", ">", ">=") and is_num(v) and is_num(value):
            x, y = float(v), float(value)
            return {"<": x < y, "<=": x <= y, ">": x > y, ">=": x >= y}[op]
        return False
    if kind == "range":
        return is_num(v) and args[0] <= v <= args[1]
    if kind == "exists":
        return True
    if kind == "is_null":
        return v is None
    if kind == "is_empty":
        return isinstance(v, (str, list, dict)) and len(v) == 0
    if kind == "in":
        members = args[0]
        if isinstance(v, list):
            return any(json_eq(e, m) for e in v for m in members)
        return any(json_eq(m, v) for m in members)
    if kind == "contains":
        return isinstance(v, str) and args[0].encode() in v.encode()
    if kind == "starts_with":
        return isinstance(v, str) and v.encode().startswith(args[0].encode())
    raise AssertionError(kind)


def reference_eval(f, doc):
    """The filter language in plain Python (array form of filters)."""
    kind = f[0]
    if kind == "not":
        return not reference_eval(f[1], doc)
    if kind == "and":
        return reference_eval(f[1], doc) and reference_eval(f[2], doc)
    if kind == "or":
        return reference_eval(f[1], doc) or reference_eval(f[2], doc)
    v = doc
    for seg in f[1].split("."):
        if not isinstance(v, dict) or seg not in v:
            return False
        v = v[seg]
    return leaf(kind, v, f[2:])


VALUES = [0, 1, -1, 1.0, 2.5, -0.0, 2 ** 53 + 1, "", "a", "ab", "B", "\xe9", True, False, None, [], [1], ["a", 2],
          [[1]], {}, {"a": 1}]
PATHS = ["a", "b", "a.b", "a.", "", "c.a"]


def random_value(rng, depth=0):
    if depth < 2 and rng.random() < 0.2:
        return {rng.choice(["a", "b", "", "c"]): random_value(rng, depth + 1) for _ in range(rng.randrange(3))}
    return rng.choice(VALUES)


def random_filter(rng, depth=0):
    if depth < 3 and rng.random() < 0.35:
        kind = rng.choice(["not", "and", "or"])
        if kind == "not":
            return ["not", random_filter(rng, depth + 1)]
        return [kind, random_filter(rng, depth + 1), random_filter(rng, depth + 1)]
    path = rng.choice(PATHS)
    kind = rng.choice(["comparison", "range", "exists", "is_null", "is_empty", "in", "contains", "starts_with"])
    if kind == "comparison":
        return [kind, path, rng.choice(["=", "!=", "<", "<=", ">", ">=", "==", ""]), random_value(rng)]
    if kind == "range":
        return [kind, path, rng.choice([-1, 0, 1, 2.5]), rng.choice([0, 1, 2, 3.5])]
    if kind == "in":
        return [kind, path, [random_value(rng) for _ in range(rng.randrange(4))]]
    if kind in ("contains", "starts_with"):
        return [kind, path, rng.choice(["", "a", "ab", "\xe9", "B"])]
    return [kind, path]


TAGS = ["comparison", "range", "exists", "is_null", "is_empty", "in", "contains", "starts_with", "not", "and", "or"]
FIELDS = {"comparison": ["attribute", "op", "value"], "range": ["attribute", "low", "high"],
          "in": ["attribute", "values"], "contains": ["attribute", "value"], "starts_with": ["attribute", "value"],
          "not": ["child"], "and": ["left", "right"], "or": ["left", "right"],
          "exists": ["attribute"], "is_null": ["attribute"], "is_empty": ["attribute"]}


def object_form(f, rng, nested=False):
    """The same filter with its top in object form ("type" anywhere among the
    keys, keys of no field ignored) and its children in either form, nested
    tags sometimes given by their index."""
    kind, args = f[0], list(f[1:])
    if kind in ("not", "and", "or"):
        args = [object_form(a, rng, True) for a in args]
    tag = TAGS.index(kind) if nested and rng.random() < 0.3 else kind
    if nested and rng.random() < 0.4:
        return [tag] + args
    items = list(zip(FIELDS[kind], args)) + [("type", tag)]
    if rng.random() < 0.3:
        extra = [k for k in ("note", "values", "child", "Type", "value") if k not in FIELDS[kind]]
        items.append((rng.choice(extra), random_value(rng)))
    rng.shuffle(items)
    return dict(items)


@pytest.mark.parametrize("form", ["array", "object"])
def test_random_filters_match_the_reference(form):
    rng = random.Random(21)
    docs = [random_value(rng) if rng.random() < 0.1 else
            {p: random_value(rng) for p in rng.sample(["a", "b", "", "c", "a.b"], rng.randrange(4))}
            for _ in range(300)]
    index = HybridSearchIndex([""] * len(docs))
    index.set_metadata_json([json.dumps(d) for d in docs])
    for _ in range(300):
        f = random_filter(rng)
        given = f if form == "array" else object_form(f, rng)
        assert mask(index, given) == [reference_eval(f, d) for d in docs], given


@pytest.mark.parametrize("text", [
    "not json", '["exists", "a"] x', '"exists"', "5", "null", "true", "[]", "{}",
    '{"attribute": "a"}',                                           # no "type"
    '{"type": "exists", "type": "exists", "attribute": "a"}',       # "type" twice
    '{"type": "Exists", "attribute": "a"}', '["nope", "a"]',        # no such tag
    '[2, "a"]', '{"type": 2, "attribute": "a"}',                    # an index at the top level
    '["not", [11, "a"]]', '["not", [-1, "a"]]', '["not", [2.5, "a"]]', '["not", [true, "a"]]',
    '["not", [null, "a"]]', '["not", [["exists"], "a"]]', '["not", {"type": {}, "attribute": "a"}]',
    '{"type": "range", "attribute": "a", "low": 1}',                # a missing field
    '{"type": "exists", "attribute": "a", "attribute": "b"}',       # a field twice
    '["range", "a", "0", 1]', '["exists", 5]', '["in", "a", 5]', '["contains", "a", 5]',
    '["comparison", 1, "=", 1]', '["comparison", "a", 1, 1]', '["not", "x"]', '["and", ["exists", "a"], 5]',
    '{"type": "not", "child": 3}',                                  # wrong field types
    '["exists", "a", "b"]', '["range", "a", 1]', '["not"]',         # wrong element counts
    '["not", ' * 130 + '["exists", "a"]' + "]" * 130,              # nested too deep
])
def test_malformed_filters(text):
    index = products()
    with pytest.raises(ValueError, match="^Failed to parse filter JSON: "):
        index.evaluate_filter_mask(text)
    with pytest.raises(ValueError, match="^Failed to parse filter JSON: "):
        index.search_filtered_sorted("apple", filter_json=text)


def test_masks_at_the_parallel_threshold_match_a_reference():
    rng = random.Random(8)
    # 30,000: a store large enough that growing it copies several slices.
    for n_docs in (4999, 5000, 30_000):
        docs = [{"k": rng.randrange(10), "s": rng.choice(["ab", "abc", "b", ""]), "n": {"x": rng.random()}}
                for _ in range(n_docs)]
        index = index_with(docs)
        for f in (["range", "k", 2, 5], ["or", ["starts_with", "s", "ab"], ["range", "n.x", 0.0, 0.25]],
                  ["and", ["not", ["in", "k", [1, 3, 7]]], ["contains", "s", "b"]]):
            assert mask(index, f) == [reference_eval(f, d) for d in docs]


# ---- search_filtered_sorted ----

PRODUCTS = [
    ("red apple pie", {"price": 3, "name": "apple", "cat": "food", "stock": True}),
    ("red apple juice", {"price": 1, "name": "Banana", "cat": "drink", "stock": False}),
    ("green apple", {"price": 2, "name": "cherry", "cat": "food", "stock": True}),
    ("apple tree", {"name": "apple", "cat": "plant", "price": None}),
    ("apple cart", {"cat": "food", "stock": True}),
]


def products():
    return index_with([m for _, m in PRODUCTS], corpus=[t for t, _ in PRODUCTS])


def texts(rows):
    return [t for t, _ in rows]


def test_without_metadata_filter_and_keys_do_nothing():
    index = HybridSearchIndex([t for t, _ in PRODUCTS])
    plain = index.search("apple", n=50)[:3]
    assert index.search_filtered_sorted("apple", n=3, filter_json="not json", sort_keys=[("price", True)]) == plain


def test_sort_keys():
    index = products()
    base = texts(index.search_filtered_sorted("apple", n=5))
    assert base == texts(index.search("apple", n=50))[:5]
    assert texts(index.search_filtered_sorted("apple", n=5, sort_keys=[])) == base
    # Absent and null prices go last in both directions and keep the fused order.
    by_price = texts(index.search_filtered_sorted("apple", n=5, sort_keys=[("price", False)]))
    assert by_price[:3] == ["red apple juice", "green apple", "red apple pie"]
    assert by_price[3:] == [t for t in base if t in ("apple tree", "apple cart")]
    by_price_desc = texts(index.search_filtered_sorted("apple", n=5, sort_keys=[("price", True)]))
    assert by_price_desc[:3] == ["red apple pie", "green apple", "red apple juice"]
    assert by_price_desc[3:] == by_price[3:]
    # Strings ignore case: apple, apple, Banana, cherry; ties go to the next key.
    by_name = texts(index.search_filtered_sorted("apple", n=5, sort_keys=[("name", False), ("price", True)]))
    assert by_name == ["red apple pie", "apple tree", "red apple juice", "green apple", "apple cart"]
    by_stock = texts(index.search_filtered_sorted("apple", n=5, sort_keys=[("stock", True), ("price", False)]))
    assert by_stock == ["green apple", "red apple pie", "apple cart", "red apple juice", "apple tree"]
    assert index.search_filtered_sorted("apple", n=0, sort_keys=[("price", False)]) == []
    # The keys order the 10·n best rows, not the n best: the cheapest apple
    # comes first though "apple pie" alone matches the query best.
    three = index_with([{"price": 3}, {"price": 1}, {"price": 2}], corpus=["apple pie", "apple tart", "apple cake"])
    assert texts(three.search_filtered_sorted("apple pie", n=1, sort_keys=[("price", False)])) == ["apple tart"]


def test_filter_then_sort():
    index = products()
    rows = index.search_filtered_sorted("apple", n=5, filter_json='["comparison", "cat", "=", "food"]',
                                        sort_keys=[("price", True)])
    assert texts(rows) == ["red apple pie", "green apple", "apple cart"]
    assert index.search_filtered_sorted("apple", filter_json='["exists", "nothing"]') == []
    with pytest.raises(ValueError, match="^Failed to parse filter JSON: "):
        index.search_filtered_sorted("apple", filter_json="[")


def test_mixed_kinds_under_one_key_tie():
    index = index_with([{"v": "a"}, {"v": 1}, {"v": 0}, {"v": None}, {}], corpus=[f"w w{i}" for i in range(5)])
    rows = index.search_filtered_sorted("w", n=5, sort_keys=[("v", False)])
    assert sorted(texts(rows)) == [f"w w{i}" for i in range(5)]
    assert set(texts(rows)[3:]) == {"w w3", "w w4"}


def test_duplicate_texts_use_their_own_metadata():
    corpus = ["same", "same", "other same"]
    index = index_with([{"ok": False, "p": 1}, {"ok": True, "p": 2}, {"ok": True, "p": 0}], corpus=corpus)
    rows = index.search_filtered_sorted("same", n=5, filter_json='["comparison", "ok", "=", true]')
    # The document that fails the filter is never reported, even though
    # another document has the same text.
    assert sorted(texts(rows)) == ["other same", "same"]
    rows = index.search_filtered_sorted("same", n=5, sort_keys=[("p", False)])
    assert texts(rows) == ["other same", "same", "same"]
    rows = index.search_filtered_sorted("same", n=5, sort_keys=[("p", True)])
    assert texts(rows) == ["same", "same", "other same"]


def sort_value(doc, path):
    v = doc
    for seg in path.split("."):
        if not isinstance(v, dict) or seg not in v:
            return None
        v = v[seg]
    return v


def row_order(keys):
    """The sorted-result comparator, restated."""
    def cmp(x, y):
        for path, reverse in keys:
            a, b = sort_value(x, path), sort_value(y, path)
            if a is None or b is None:
                if (a is None) != (b is None):
                    return 1 if a is None else -1
                continue
            if is_num(a) and is_num(b):
                a, b = float(a), float(b)
            elif isinstance(a, str) and isinstance(b, str):
                a, b = a.lower().encode(), b.lower().encode()
            elif not (isinstance(a, bool) and isinstance(b, bool)):
                continue
            if a != b:
                return (1 if a > b else -1) * (-1 if reverse else 1)
        return 0
    return cmp


def random_metadata(rng):
    doc = {}
    if rng.random() < 0.8:
        doc["p"] = rng.choice([0, 1, 2, -1, 2.5, 1.0, None])
    if rng.random() < 0.8:
        doc["s"] = rng.choice(["apple", "Apple", "banana", "B", "", "\xe9", "\xc9t\xe9", None])
    if rng.random() < 0.5:
        doc["f"] = rng.choice([True, False])
    if rng.random() < 0.5:
        doc["o"] = {"p": rng.choice([3, 1, -2.5])}
    return doc


def test_search_filtered_sorted_against_a_restatement():
    rng = random.Random(6105)
    for _ in range(150):
        corpus = random_hybrid_corpus(rng, rng.randrange(0, 10))
        dim = rng.randrange(0, 3) if corpus else 0
        emb = [[rng.uniform(-1, 1) for _ in range(dim)] for _ in corpus]
        docs = [random_metadata(rng) for _ in corpus]
        index = HybridSearchIndex(corpus, emb)
        index.set_metadata_json([json.dumps(d) for d in docs])
        query = " ".join(rng.choice(["apple", "banana", "fig", "x", "zzz"]) for _ in range(rng.randrange(0, 3)))
        qemb = [rng.uniform(-1, 1) for _ in range(dim)] if rng.random() < 0.6 else None
        n, rrf_k, cand = rng.randrange(0, 3), rng.choice([0, 1, 60]), rng.randrange(0, 15)
        f = random_filter(rng) if rng.random() < 0.5 else None
        keys = [(rng.choice(["p", "s", "f", "o.p", "none"]), rng.random() < 0.5)
                for _ in range(rng.randrange(0, 3))] if rng.random() < 0.8 else None
        allowed = None if f is None else [reference_eval(f, d) for d in docs]
        rows = hybrid_reference(corpus, emb, query, qemb, n=10 * n, rrf_k=rrf_k, bm25_candidates=cand,
                                allowed=allowed)
        if keys and len(rows) >= 2:
            doc_of = {t: d for d, t in enumerate(corpus)}
            order = row_order(keys)
            rows = sorted(rows, key=functools.cmp_to_key(lambda x, y: order(docs[doc_of[x[0]]], docs[doc_of[y[0]]])))
        got = index.search_filtered_sorted(query, qemb, n, rrf_k, cand, None if f is None else json.dumps(f), keys)
        assert got == rows[:n], (corpus, docs, query, n, f, keys)


def test_huge_n_saturates():
    index = products()
    assert len(index.search_filtered_sorted("apple", n=2 ** 64 - 1, sort_keys=[("price", False)])) == 5


@pytest.mark.parametrize("sort_keys, exc, message", [
    ("price", TypeError, "argument 'sort_keys': Can't extract `str` to `Vec`"),
    ([["price", True]], TypeError, "argument 'sort_keys': 'list' object cannot be converted to tuple"),
    ([("price", 1)], TypeError, "argument 'sort_keys': 'int' object cannot be converted to bool"),
    ([(1, True)], TypeError, "argument 'sort_keys': 'int' object cannot be converted to str"),
    ([("price",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
])
def test_sort_key_errors(sort_keys, exc, message):
    with pytest.raises(exc) as e:
        products().search_filtered_sorted("apple", sort_keys=sort_keys)
    assert str(e.value) == message


@pytest.mark.parametrize("metadata, filter_json, message", [
    # The filter is read first, so its error wins over the vector's length.
    (True, "{bad", "^Failed to parse filter JSON: "),
    (True, "[", "^Failed to parse filter JSON: "),
    # A filter that reads leaves the vector's error to the search.
    (True, '["comparison", "x", "=", 1]', "^query_embedding has 1 dims, expected 2$"),
    (True, None, "^query_embedding has 1 dims, expected 2$"),
    # Without metadata the filter is not read at all.
    (False, "{bad", "^query_embedding has 1 dims, expected 2$"),
])
def test_filter_error_comes_before_the_query_vector_error(metadata, filter_json, message):
    index = HybridSearchIndex(["a b", "c"], [[1.0, 0.0], [0.0, 1.0]])
    if metadata:
        index.set_metadata_json(["{}", "{}"])
    with pytest.raises(ValueError, match=message):
        index.search_filtered_sorted("a", [1.0], filter_json=filter_json)


@pytest.mark.skipif(platform.python_implementation() != "CPython", reason="PyPy drops method docstrings")
def test_signatures():
    assert HybridSearchIndex.evaluate_filter_mask.__text_signature__ == "($self, filter_json)"
    assert HybridSearchIndex.search_filtered_sorted.__text_signature__ == (
        "($self, query, query_embedding=None, n=5, rrf_k=60, bm25_candidates=100, filter_json=None, "
        "sort_keys=None)")
    assert HybridSearchIndex.set_metadata_json.__text_signature__ == "($self, json_strings)"


# ---- borrowing ----

def test_borrowing():
    index = HybridSearchIndex(["a", "b"])

    class TextsThatSearch:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            if i == 1:
                index.search("a")
            return "{}"

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        index.set_metadata_json(TextsThatSearch())
    assert not index.has_metadata

    index2 = HybridSearchIndex(["a"], [[1.0]])

    class Sneaky2:
        def __float__(self):
            index2.set_metadata_json(["{}"])
            return 1.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index2.search("a", [Sneaky2()])
    assert not index2.has_metadata


def test_text_without_utf8_form_raises_the_encoding_error():
    index = HybridSearchIndex(["a"])
    for call in (lambda: index.set_metadata_json(["\ud800"]), lambda: index.search("\ud800"),
                 lambda: index.evaluate_filter_mask("\ud800"), lambda: HybridSearchIndex(["\ud800"])):
        with pytest.raises(UnicodeEncodeError):
            call()
    index.set_metadata_json(["{}"])  # the failed call released the instance
    assert index.has_metadata
