"""The cffi road of `_sorvane`'s per-pair functions under PyPy.

PyPy's C-API emulation materialises every object handed to an extension,
which costs a call of `levenshtein_distance` on two words about a
microsecond. The module also exports a plain C entry point per function (two
UTF-8 texts in, the number out); called through cffi, the texts cross as
bytes that PyPy already holds (its strings are UTF-8 inside).

`_sorvane` calls `install` while it initialises, under PyPy only. Each
function with an entry point is replaced by a wrapper that takes this road
for exactly two positional arguments of exact type str, neither of them the
missing marker "<NA>", and hands every other call, unchanged, to the native
function (its `__wrapped__`). A text without a UTF-8 form (a lone surrogate)
and any answer the entry point declines go to the native function too, so
errors and results are those of the native function.

The functions that return many numbers (`cdist`, `cosine_similarity_matrix`,
`get_batch_scores`, `evaluate_filter_mask`) hand their native arrays to
`unpack_*`, `reserved` and `append_doubles` below: cffi turns an array into a list that
PyPy stores unboxed, 8 bytes a float instead of an emulated object each, and
a MemoryError on the way is an ordinary exception. The list that holds the
rows of `get_batch_scores` is made here too (`new_list`), so that PyPy's
collector frees a dropped result in one collection. The other way, `pack_rows`
reads lists of vectors into one native array, and `pack_texts` long lists of
texts for the extract functions, whose wrappers hand a long tuple over as a
list (same answer, read a slice at a time).
"""
from bisect import bisect_right
from itertools import accumulate
from __pypy__ import newlist_hint, strategy
from _sorvane_ffi import ffi

_NA = "<NA>"
_ATTRIBUTES = ("__name__", "__qualname__", "__module__", "__doc__", "__text_signature__")


def _integer_wrapper(native, entry):
    def wrapper(*args, **kwargs):
        if not kwargs and len(args) == 2:
            s1, s2 = args
            if type(s1) is str and type(s2) is str and s1 != _NA and s2 != _NA:
                try:
                    b1 = s1.encode("utf-8")
                    b2 = s2.encode("utf-8")
                except UnicodeEncodeError:
                    return native(s1, s2)
                r = entry(b1, len(b1), b2, len(b2))
                if r >= 0:
                    return r
        return native(*args, **kwargs)

    return wrapper


def _float_wrapper(native, entry):
    def wrapper(*args, **kwargs):
        if not kwargs and len(args) == 2:
            s1, s2 = args
            if type(s1) is str and type(s2) is str and s1 != _NA and s2 != _NA:
                try:
                    b1 = s1.encode("utf-8")
                    b2 = s2.encode("utf-8")
                except UnicodeEncodeError:
                    return native(s1, s2)
                r = entry(b1, len(b1), b2, len(b2))
                if r == r:  # NaN: the native function answers
                    return r
        return native(*args, **kwargs)

    return wrapper


def unpack_doubles(address, n):
    return ffi.unpack(ffi.cast("double*", address), n)


def unpack_bools(address, n):
    return ffi.unpack(ffi.cast("_Bool*", address), n)


def new_list(n):
    """An empty list with room for n items, filled by `append_unpacked`.

    A list made here is PyPy's own: one collection frees it with the rows it
    holds. A list made through the C API holds its items by reference
    counts, which drop only when a collection has freed the list, so the
    rows outlived it by one more collection; as the collector times each
    collection by what survived the last, a loop of such calls grew the
    heap to many times one result."""
    return newlist_hint(n)


def append_unpacked(lst, address, n):
    """Appends the n floats at address to lst, as a list of their own."""
    lst.append(ffi.unpack(ffi.cast("double*", address), n) if n else [])


def reserved(n, marker):
    """A list with room for n floats, filled by `append_doubles`.

    The room is taken here, in one step where running out is a plain
    MemoryError (within a compiled loop, PyPy cannot recover from it). The
    list holds one placeholder, `marker`, which the first number replaces
    (the room survives only a list that never shrinks); the caller finds
    the list's memory by it."""
    lst = newlist_hint(n)
    if n:
        lst.append(marker)
    return lst


# A list unpacked to be copied at once is taken from the heap up to about
# this many floats; a larger one is a fresh mapping of the system's, whose
# page faults cost ten times the copy.
_FILL_CHUNK = 8192


def append_doubles(lst, start, address, n):
    """Puts the n floats at address at lst[start:], start being the number
    of floats already given."""
    p = ffi.cast("double*", address)
    at = 0
    if start == 0 and n:
        lst[0] = p[0]
        at = 1
    while at < n:
        k = min(_FILL_CHUNK, n - at)
        lst += ffi.unpack(p + at, k)
        at += k


# Lists whose items PyPy holds unboxed as plain floats and machine integers:
# cffi converts those exactly as the interpreter's float conversion does.
_NUMBER_LISTS = frozenset(("FloatListStrategy", "IntegerListStrategy", "IntOrFloatListStrategy",
                           "EmptyListStrategy"))


def pack_rows(rows):
    """A list of lists of plain numbers as 32-bit floats: (data, ends, address
    of data, address of ends, rows, floats), row i ending at ends[i]; None for
    anything else, which the native conversion reads (and refuses) itself."""
    if type(rows) is not list:
        return None
    total = 0
    for r in rows:
        if type(r) is not list or strategy(r) not in _NUMBER_LISTS:
            return None
        total += len(r)
    data = ffi.new("float[]", total)
    ends = ffi.new("size_t[]", len(rows))
    at = 0
    for i, r in enumerate(rows):
        n = len(r)
        data[at:at + n] = r
        at += n
        ends[i] = at
    return (data, ends, int(ffi.cast("uintptr_t", data)), int(ffi.cast("uintptr_t", ends)), len(rows), total)


# Under PyPy, C code that reads the items of a list first makes the whole list
# readable from C, an emulated object for each item (about 1.5 microseconds
# an item), in one step no signal can cut; later reads of the same list find
# it done. The extract functions read a long list not yet made so through
# `pack_texts` instead: its slices are taken in one step (some tens of
# nanoseconds an item) and joined one at a time, so that Ctrl-C is seen
# between the joins.
_TEXT_SLICE = 65536


def _joined(part, is_bytes):
    """The texts of `part` joined by NULs, and the positions of its items
    that are no text (None, numbers: the search passes them over, as it does
    in place), each an empty text in the blob; None when an item must be
    read in place (a byte string among texts, a text without a UTF-8 form)."""
    try:
        if is_bytes:
            return b"\0".join(part), ()
        return "\0".join(part).encode("utf-8"), ()
    except UnicodeEncodeError:
        return None
    except TypeError:
        pass
    if is_bytes:
        return None
    skipped = [i for i, x in enumerate(part) if not isinstance(x, str)]
    if any(isinstance(part[i], bytes) for i in skipped):
        return None
    try:
        return "\0".join([x if isinstance(x, str) else "" for x in part]).encode("utf-8"), skipped
    except UnicodeEncodeError:
        return None


def pack_texts(lst):
    """The items of an exact list of str (or of bytes) as blobs of their
    UTF-8 forms (or bytes) joined by NULs, one blob per slice of _TEXT_SLICE
    items (the last one to the list's end, whatever its length when the
    slices are taken): (slices, blobs, spans, is_bytes), spans holding
    (address, size, items, positions in the slice of items that are no text)
    for each blob.
    None for a list that must be read in place (see `_joined`), and for a
    list that C code already reads in place. The caller checks that no text
    holds a NUL of its own."""
    kind = strategy(lst)
    if kind == "CPyListStrategy":
        return None
    is_bytes = kind == "BytesListStrategy"
    # All the slices are taken in one step that runs no Python code (map
    # calls the list's own item access alone), the last one to the list's
    # end: a signal handler or another thread run between the joins below
    # cannot change what the call reads. Their bounds are made the same way,
    # by map over built-ins: each bytecode run before the slices is a point
    # where PyPy may run a handler that changes the list first, and a loop
    # of Python code made hundreds of them.
    starts = range(0, len(lst), _TEXT_SLICE)
    bounds = list(map(slice, starts, starts[1:]))
    if starts:
        bounds.append(slice(starts[-1], None))
    slices = list(map(lst.__getitem__, bounds))
    blobs = []
    spans = []
    for part in slices:
        if is_bytes and strategy(part) != "BytesListStrategy":  # bytearray and the like are read in place
            return None
        joined = _joined(part, is_bytes)
        if joined is None:
            return None
        blob, skipped = joined
        buf = ffi.from_buffer(blob)
        blobs.append(buf)
        spans.append((int(ffi.cast("uintptr_t", buf)), len(blob), len(part), skipped))
    return (slices, blobs, spans, is_bytes)


_EXACT_TEXTS = ("AsciiListStrategy", "UnicodeListStrategy", "BytesListStrategy")


def missing_items(slices):
    """For the extract functions over `pack_texts` with a query beyond ASCII,
    whose answers are those of the scorer called on each item: the positions
    of the packed items (`slices`, as `pack_texts` took them) that are
    missing (None, a NaN float) before the first that is neither missing nor
    an exact str nor bytes (a subclass, a number: the scorer's Python side
    answers for it), and that item's position, -1 for none. As (address,
    count, keep, first): the positions are `count` int64 at `address`, alive
    as long as `keep`."""
    missing = []
    first = -1
    at = 0
    for part in slices:
        if strategy(part) not in _EXACT_TEXTS:
            for i, x in enumerate(part):
                t = type(x)
                if t is str or t is bytes:
                    continue
                if x is None or (t is float and x != x):
                    missing.append(at + i)
                    continue
                first = at + i
                break
            if first >= 0:
                break
        at += len(part)
    keep = ffi.new("int64_t[]", missing)
    return (int(ffi.cast("uintptr_t", keep)), len(missing), keep, first)


def packed_result(packed, scores_address, indices_address, k):
    """The k entries (item, score, index) of a search over `pack_texts`'s
    result, item i being the one packed at position i."""
    slices = packed[0]
    scores = ffi.unpack(ffi.cast("double*", scores_address), k)
    indices = ffi.unpack(ffi.cast("int64_t*", indices_address), k)
    if all(len(part) == _TEXT_SLICE for part in slices[:-1]) and (not slices or len(slices[-1]) <= _TEXT_SLICE):
        return [(slices[i // _TEXT_SLICE][i % _TEXT_SLICE], s, i) for s, i in zip(scores, indices)]
    # Python code run before the slices were taken changed the list's length.
    starts = list(accumulate(len(part) for part in slices))
    starts.insert(0, 0)
    out = []
    for s, i in zip(scores, indices):
        at = bisect_right(starts, i) - 1
        out.append((slices[at][i - starts[at]], s, i))
    return out


# A tuple handed to C code is made readable from C whole, as it is handed
# over, in one step no signal cuts; the extract functions answer a list of
# the same items exactly as the tuple, and read a list from this length
# through `pack_texts` (packed_road in src/batch/extract/packed_road_py.cpp).
_EXTRACT = ("extract", "extract_one", "extract_iter")
_LONG_CHOICES = 32768


def _extract_wrapper(native):
    def wrapper(*args, **kwargs):
        if len(args) > 1:
            if type(args[1]) is tuple and len(args[1]) >= _LONG_CHOICES:
                args = (args[0], list(args[1])) + args[2:]
        elif type(kwargs.get("choices")) is tuple and len(kwargs["choices"]) >= _LONG_CHOICES:
            kwargs["choices"] = list(kwargs["choices"])
        return native(*args, **kwargs)

    return wrapper


def _wrap(module, name, wrapper):
    native = getattr(module, name)
    for attr in _ATTRIBUTES:
        setattr(wrapper, attr, getattr(native, attr))
    wrapper.__wrapped__ = native
    setattr(module, name, wrapper)


def install(module, entries_address):
    """Wraps every function of `module` that `sorvane_entries`, at `entries_address`, lists,
    and the extract functions."""
    count = ffi.new("size_t*")
    table = ffi.cast("const sorvane_entry*(*)(size_t*)", entries_address)(count)
    for i in range(count[0]):
        e = table[i]
        name = ffi.string(e.name).decode("ascii")
        native = getattr(module, name)
        if e.returns_double:
            wrapper = _float_wrapper(native, ffi.cast("sorvane_double_entry", e.fn))
        else:
            wrapper = _integer_wrapper(native, ffi.cast("sorvane_int_entry", e.fn))
        _wrap(module, name, wrapper)
    for name in _EXTRACT:
        _wrap(module, name, _extract_wrapper(getattr(module, name)))
