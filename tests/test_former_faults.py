"""Former faults: every fault mended since the first release of each area,
one named row each (the call, what it must give, what went wrong).

A row stays when the code around it is rewritten: it is the cheapest proof
that the fault did not come back. A fault found later by a fuzzer, a review
or a user gets its row here, beside the test in its area's own file.
"""
import copy
import importlib.util
import math
import os
import pathlib
import pickle
import random
import signal
import string
import sys
import threading
import time
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import _sorvane as m
from support import Index, crafted, exit_while_in_call, handler_child, handling, locals_alive_after


@dataclass
class Raises:
    exc: type
    match: str


@dataclass
class Fault:
    name: str
    call: Callable[[], Any]
    expected: Any  # a value, a predicate on the result, or Raises
    why: str


def _bktree_keeps_its_tree_after_a_bad_state():
    t = m.BKTree()
    t.insert("abc")
    try:
        t.__setstate__(["x", 5])
    except TypeError:
        pass
    return t.all_values()


def _pickle(obj):
    return pickle.dumps(obj)


def _subclass(cls):
    return type("Sub", (cls,), {})


def _hybrid_with_metadata():
    index = m.HybridSearchIndex(["a"])
    index.set_metadata_json(["{}"])
    return index


def _boom(*args, **kwargs):
    raise ValueError("raised by Python code the call ran")


_rng = random.Random(3)
_LONG_LIST = ["".join(_rng.choice(string.ascii_lowercase) for _ in range(_rng.randint(6, 14))) for _ in range(60_000)]


def _halt(*_):
    raise KeyboardInterrupt


def _stopped_dedupe(stopped):
    """BKTree.dedupe of 60,000 words, stopped by KeyboardInterrupt 10 ms in
    (counted in `stopped`)."""
    with handling({signal.SIGALRM: _halt}):
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        try:
            m.BKTree().dedupe(_LONG_LIST, 2)
        except KeyboardInterrupt:
            stopped.append(1)
            raise
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)


def _frames_left_by_stopped_dedupes():
    """(frames left alive, calls stopped) after three stopped dedupe calls."""
    stopped = []
    return locals_alive_after(lambda: _stopped_dedupe(stopped), 3), len(stopped)


def _scale_out_error_of_failing_blocks():
    """The error examples/scale_out.py raises when every block of an extract fails, each with its own."""
    if sys.implementation.name != "cpython":
        pytest.skip("Debian's distributed package imports under CPython only")
    pytest.importorskip("distributed")
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "scale_out.py"
    spec = importlib.util.spec_from_file_location("scale_out", path)
    scale_out = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(scale_out)
    with warnings.catch_warnings():
        # Debian's tornado and distributed disagree on event-loop set-up; not ours.
        warnings.filterwarnings("ignore", "make_current is deprecated", DeprecationWarning)
        client = scale_out.local_client(workers=2)
    try:
        blocks = scale_out.scatter_blocks(client, ["block0", "block1", "block2", "block3"], 1)
        raised = set()
        for _ in range(3):
            try:
                scale_out.extract_blocks(client, "q", blocks, "ratio", processor=_fails_by_block, timeout=60)
            except Exception as e:  # noqa: BLE001 - which one is the point
                raised.add((type(e), str(e)))
        return raised
    finally:
        cluster = client.cluster
        client.close()
        cluster.close()


def _fails_by_block(text):
    if text.startswith("block"):
        raise [ValueError, KeyError, TypeError, RuntimeError][int(text[5:])](text)
    return text


def _copies(obj):
    return [copy.copy(obj), copy.deepcopy(obj)]


def _under_address_limit(case, extras):
    """The outcomes of `case` in child processes whose address space is
    limited to what they use plus each of `extras` MB."""
    from test_memory_exhaustion import UNDER_ASAN, run_limited
    if UNDER_ASAN or sys.implementation.name == "pypy" or not sys.platform.startswith("linux"):
        pytest.skip("RLIMIT_AS: CPython on Linux without the sanitizer")
    outcomes = set()
    for extra in extras:
        code, out, err = run_limited(case, extra)
        outcomes.add(out if code == 0 else f"exit {code}: {err[-300:]}")
    return outcomes


def _dropped_results(case, calls, seen):
    from test_result_memory import check
    return check(case, calls, seen)


def _first_touch_under_address_limit():
    """The outcomes of threads that meet the module for the first time once
    the address space is full (test_memory_exhaustion.FIRST_TOUCH)."""
    from test_memory_exhaustion import FIRST_TOUCH_CASES, UNDER_ASAN, run_first_touch
    if UNDER_ASAN or sys.implementation.name == "pypy" or not sys.platform.startswith("linux"):
        pytest.skip("RLIMIT_AS: CPython on Linux without the sanitizer")
    outcomes = set()
    for case in FIRST_TOUCH_CASES:
        code, out, err = run_first_touch(case)
        outcomes.add(out if code == 0 else f"{case}: exit {code}: {err[-300:]}")
    return outcomes


def _fork_during_a_parallel_call():
    """Wait statuses of children forked while another thread runs cdist on
    the pool, each running cdist itself."""
    from leak_check import UNDER_ASAN
    if not hasattr(os, "fork") or UNDER_ASAN:
        # The sanitizer's allocator keeps no promise across fork: a child
        # forked while another thread allocates may wait for its lock.
        pytest.skip("needs fork, without the sanitizer")
    words = ["%06d" % (i * 7919 % 10**6) for i in range(5000)]
    expected = m.cdist(words[:30], words[:3000], "ratio", None)
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            m.cdist(words[:100], words, "ratio", None)

    t = threading.Thread(target=busy)
    t.start()
    statuses = []
    try:
        for i in range(4):
            time.sleep(0.005 * i)
            pid = os.fork()
            if pid == 0:
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})
                signal.alarm(60)
                os._exit(0 if m.cdist(words[:30], words[:3000], "ratio", None) == expected else 1)
            statuses.append(os.waitpid(pid, 0)[1])
    finally:
        stop.set()
        t.join()
    return statuses


U64 = 2**64 - 1


FAULTS = [
    # kernels and metric functions
    Fault("weighted levenshtein saturates",
          lambda: m.levenshtein_distance("abc", "", weights=(1, 2**63, 1)), U64,
          "sums of weights wrapped past 2^64 - 1 into small distances"),
    Fault("indel cutoff bound rounds in the pair's favour",
          lambda: m.indel_normalized_distance("abcde" + "f" * 6, "abcde" + "g" * 7, score_cutoff=13 / 23), 13 / 23,
          "floor(c x N) in floating point fell below 13 for 13/23 x 23 and cut a pair equal to the cutoff"),
    Fault("NaN cutoff gives no kernel bound",
          lambda: m.levenshtein_normalized_distance("abcd", "wxyz", score_cutoff=math.nan), 1.0,
          "a NaN cutoff was turned into a bound and cut the pair"),
    Fault("jaro-winkler NaN weight where the bonus enters",
          lambda: m.jaro_winkler_similarity("MARTHA", "MARHTA", prefix_weight=math.nan), math.isnan,
          "a NaN prefix_weight gave the 1.0 cap instead of NaN"),
    Fault("jaro-winkler infinite weight without a common prefix",
          lambda: m.jaro_winkler_similarity("xARTHA", "MARTHA", prefix_weight=math.inf),
          lambda r: r == m.jaro_similarity("xARTHA", "MARTHA"),
          "inf x 0 (no common prefix) made the bonus NaN or the cap instead of none"),
    Fault("float options read integer indexes",
          lambda: m.levenshtein_normalized_distance("abcd", "abxy", score_cutoff=Index(1)), 0.5,
          "PyPy's float conversion refused an object with only __index__, which CPython takes"),
    Fault("wide values are placed in the pattern masks by a keyed hash",
          lambda: (m.levenshtein_distance(crafted(20_000), crafted(20_000)[::-1]),
                   m.indel_distance(crafted(20_000), crafted(20_000)[::-1])), (20_000, 39_998),
          "values sharing the top bits of a fixed multiplicative hash fell into one probe run of the mask's map: "
          "0.3 s for this pair, growing as the square of the length"),
    # ratio scorers and extraction
    Fault("the window search counts a needle's wide values under a keyed hash",
          lambda: m.fuzz_partial_ratio(crafted(3_000), crafted(300, start=1_500)[::-1]), (1.0 - 598 / 600) * 100.0,
          "the needle's values shared one probe run of a fixed multiplicative hash, walked at every step of "
          "the window (ten times the time of other values)"),
    Fault("scorer cutoff bound keeps a score equal to the cutoff",
          lambda: m.fuzz_ratio("abcd", "abcdxy", score_cutoff=80), 80.0,
          "the distance bound from the cutoff had no room and dropped a ratio of exactly 80"),
    Fault("scorer NaN cutoff rejects nothing",
          lambda: m.fuzz_wratio("new york mets", "new york meats", score_cutoff=math.nan),
          lambda r: r == m.fuzz_wratio("new york mets", "new york meats") and r > 0,
          "a NaN cutoff rejected every pair on some scorers"),
    Fault("extract NaN cutoff means none",
          lambda: len(m.extract("abc", ["abc"] + ["xyz"] * 39, "ratio", None, score_cutoff=math.nan, limit=None)),
          40, "NaN became a threshold that no score passes"),
    Fault("extract names a limit that does not fit",
          lambda: m.extract("abc", ["abc"], "ratio", None, limit=-1), Raises(OverflowError, "^argument 'limit': "),
          "the binding layer named the argument of a TypeError only: a negative limit gave a bare OverflowError"),
    Fault("extract -0.0 cutoff starts at +0.0",
          lambda: len(m.extract("abc", ["abc"] + ["xyz"] * 39, "ratio", None, score_cutoff=-0.0, limit=None)), 40,
          "the parallel workers' shared threshold took -0.0 as given instead of +0.0"),
    # (each in a child process: the fault was a crash)
    Fault("signal handler empties the list extract reads",
          lambda: handler_child("short texts", "list", "clear", threads=1), "ok",
          "the Ctrl-C check ran the handler while extract read the list's items in place, without references of its "
          "own: the emptied list freed choices in use"),
    Fault("signal handler empties the dict inside one long pair",
          lambda: handler_child("long texts", "dict", "clear"), "ok",
          "the scorer's check inside a long pair ran the handler while the dict value was read in place: it was freed "
          "in use, and the rest of the dict went unread"),
    Fault("the program exits while daemon threads are inside cdist",
          lambda: exit_while_in_call("cdist"), (0, ""),
          "CPython 3.11 ended a thread that asked for the lock during shutdown with pthread_exit, whose unwinding met "
          "a noexcept frame of the Ctrl-C check: std::terminate, SIGABRT"),
    Fault("handler sleeps while another thread empties the list the pool reads",
          lambda: handler_child("many texts", "list", "periodic"), "ok",
          "the pool read the list in place while the calling thread's check ran a handler that let another thread "
          "empty it (under PyPy the answer came from a list changed between the slices it was packed in)"),
    # edit-operation records
    Fault("unsorted edit script raises instead of looping",
          lambda: m.Editops([("delete", 1, 0), ("delete", 0, 0)], 2, 0).as_opcodes(),
          Raises(ValueError, "^edit operations must be in ascending order without repeats$"),
          "the conversion walk never ended on an unsorted or repeated script"),
    Fault("reversed opcode run raises where it is expanded",
          lambda: m.Opcodes([("delete", 2, 1, 0, 0)], 2, 0).as_editops(),
          Raises(ValueError, "^opcode range ends before it starts$"),
          "a run whose end lies before its start was expanded as a huge count"),
    # classes
    Fault("classes are final on every interpreter",
          lambda: _subclass(m.Opcode), Raises(TypeError, "is not an acceptable base type"),
          "PyPy let a class without Py_TPFLAGS_BASETYPE be subclassed, and native code read a foreign layout"),
    Fault("BM25L refuses pickling",
          lambda: _pickle(m.BM25L(["a b"])), Raises(TypeError, r"^cannot pickle '(_sorvane\.)?BM25L' object$"),
          "PyPy pickled BM25L, BM25Plus and BM25T and unpickled an instance without an index"),
    Fault("MultiJoiner refuses pickling",
          lambda: _pickle(m.MultiJoiner()), Raises(TypeError, "^cannot pickle 'MultiJoiner' object$"),
          "PyPy pickled a MultiJoiner as an empty instance and lost its arrays"),
    Fault("BKTree keeps its tree when a state fails",
          _bktree_keeps_its_tree_after_a_bad_state, ["abc"],
          "__setstate__ cleared the tree before reading a state it then refused"),
    # retrieval
    Fault("duplicate texts keep their own embeddings",
          lambda: m.HybridSearchIndex(["same text", "other", "same text"],
                                      [[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]]).search("same text", [0.0, 1.0], n=3),
          [("same text", 1 / 61 + 1 / 61 + 1 / 62), ("same text", 1 / 62 + 1 / 62 + 1 / 61)],
          "candidates were found again by text, so a repeated text was scored with its first copy's embedding"),
    Fault("metadata after a NUL is refused",
          lambda: _hybrid_with_metadata().set_metadata_json(['{"a": 1}\x00 trailing']), Raises(ValueError, ""),
          "the JSON reader took NUL for the end of its input and accepted trailing content"),
    Fault("filter after a NUL is refused",
          lambda: _hybrid_with_metadata().evaluate_filter_mask('["exists", "a"]\x00 trailing'),
          Raises(ValueError, "^Failed to parse filter JSON: "),
          "the JSON reader took NUL for the end of its input and accepted trailing content"),
    Fault("copies of a hybrid index keep its metadata",
          lambda: [c.evaluate_filter_mask('["exists", "a"]') for c in _copies(_hybrid_with_metadata())],
          [[False], [False]],
          "the copy module does not take the state setter of the pickle form with metadata, and both copies raised"),
    Fault("RRF rank sums saturate",
          lambda: m.HybridSearchIndex(["fox", "the fox"]).search("fox", n=U64, rrf_k=U64)[0][1], 2 / 2.0**64,
          "rrf_k + rank wrapped to a small divisor and gave huge fused scores"),
    # frames kept alive (PyPy)
    Fault("a processor's exception leaves no frame alive",
          lambda: locals_alive_after(lambda: m.extract("abc", ["abc", "abd"], "ratio", None, processor=_boom)), 0,
          "PyPy: the exception, taken out through the C API, brought C copies of its traceback's frames, which kept "
          "the caller's frame and its locals alive through several collections"),
    Fault("an __index__ exception leaves no frame alive",
          lambda: locals_alive_after(lambda: m.BKTree().dedupe(["a", "b"], Index(ValueError("raised by __index__")))), 0,
          "PyPy: as for a processor, through the conversion of an argument"),
    Fault("Ctrl-C leaves no frame alive",
          _frames_left_by_stopped_dedupes, (0, 3),
          "PyPy: the handler's exception kept the frame of every stopped call for good; a loop of them grew by "
          "gigabytes"),
    # examples
    Fault("scale_out raises the first failing block's error",
          _scale_out_error_of_failing_blocks, {(ValueError, "block0")},
          "the merged call raised the error of whichever block's task gather met first"),
    Fault("join NaN cutoff yields no rows",
          lambda: (_join_rows(math.nan), len(_join_rows(None)) > 0), ([], True),
          "the join read a NaN cutoff as no cutoff, the scorers' rule, where its own rule keeps no row"),
    # memory and the pool
    Fault("reading a long list raises MemoryError when memory runs out",
          lambda: _under_address_limit("bm25", [10, 20]), lambda r: r <= {"ok", "MemoryError"},
          "std::bad_alloc in the per-item callback of a noexcept list reader ended in std::terminate"),
    Fault("the pool starts on the threads the address space allows",
          lambda: _under_address_limit("pool", [12, 18, 24, 30, 36]), lambda r: r <= {"ok", "MemoryError"},
          "oneTBB's workers started one another: a thread that could not start raised PanicException on the "
          "calling thread or aborted the process on a worker"),
    Fault("PyPy: a loop of get_batch_scores frees each dropped result in one collection",
          lambda: _dropped_results("get_batch_scores:BM25Index", 60, "one collection"), True,
          "the rows sat in a list made through the C API, whose reference counts dropped a collection after "
          "the list: dropped results piled up, some fifteen of them, gigabytes with a few threads"),
    Fault("PyPy: a loop making edit scripts lets the collector see their memory",
          lambda: _dropped_results("Editops", 120, "native"), True,
          "an Editops or Opcodes was a few dozen bytes to PyPy's collector whatever it held, and dropped "
          "scripts piled up until the nursery happened to fill"),
    Fault("a thread's first call once memory has run out does not end the process",
          _first_touch_under_address_limit, lambda r: r <= {"ok", "MemoryError"},
          "the C++ runtime's thread-local block was allocated at a thread's first throw or catch, and a "
          "thread-local destructor recorded at first use; glibc ended the process when either allocation "
          "failed (\"cannot allocate memory for thread-local data\")"),
    Fault("a child forked during a parallel call runs parallel calls",
          _fork_during_a_parallel_call, [0, 0, 0, 0],
          "the child waited forever for pool threads and scheduler locks of its parent"),
]


def _join_rows(cutoff):
    j = m.MultiJoiner()
    j.add_array("a", texts=["red fox", "blue sky"])
    j.add_array("b", texts=["a red fox", "grey sky", "nothing"])
    return j.join(2, cutoff)


@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
def test_former_fault(fault):
    if isinstance(fault.expected, Raises):
        with pytest.raises(fault.expected.exc, match=fault.expected.match):
            fault.call()
        return
    result = fault.call()
    if callable(fault.expected):
        assert fault.expected(result), (result, fault.why)
    else:
        assert result == fault.expected, fault.why
