"""Threads and fork across the module: several Python threads call scorers,
metrics, extract, cdist and the search indexes on shared inputs at once (the
parallel paths release the interpreter lock meanwhile) and get the
single-threaded results; a forked child runs every parallel path after the
parent has, and gets the parent's results."""
import json
import os
import random
import signal
import subprocess
import sys
import threading

import pytest

import _sorvane as m
from leak_check import UNDER_ASAN
from support import exit_while_in_call

rng = random.Random(41)
WORDS = ["lib", "python", "perl", "gtk", "apt", "core", "x11", "tools", "dev", "doc", "qt", "rust"]


def doc(n):
    return " ".join(rng.choice(WORDS) + str(rng.randrange(3)) for _ in range(n))


CHOICES = [doc(3) for _ in range(3000)]
QUERIES = ["python1 tools2", "perl0", "lib1 gtk2 dev0", b"apt1 core0", "rust2 doc1"]
# Past the sizes at which BM25 scoring, candidate scoring and filter masks
# go parallel.
CORPUS = [doc(6) for _ in range(12000)]
EMBEDDINGS = [[rng.random(), rng.random()] for _ in CORPUS]
METADATA = [json.dumps({"k": i % 7, "tag": WORDS[i % len(WORDS)]}) for i in range(len(CORPUS))]
FILTER = json.dumps(["comparison", "k", ">=", 3])


def _indexes():
    bm25 = m.BM25Index(CORPUS)
    hybrid = m.HybridSearchIndex(CORPUS, EMBEDDINGS)
    hybrid.set_metadata_json(METADATA)
    return bm25, hybrid


BM25, HYBRID = _indexes()
JOINER = m.MultiJoiner()
JOINER.add_array("a", CHOICES[:600], None, EMBEDDINGS[:600])
JOINER.add_array("b", CHOICES[600:1200], None, EMBEDDINGS[600:1200])


def workload():
    """Every parallel path and a few single calls, as one comparable result."""
    q = QUERIES
    return [
        [m.extract(x, CHOICES, "wratio", None, limit=7) for x in q],
        m.extract_one(q[0], CHOICES, "token_set_ratio", None),
        m.extract_iter(q[1], CHOICES[:300], "ratio", None, score_cutoff=60),
        m.cdist(q, CHOICES[:400], "ratio", None),
        m.cdist([x.encode() if isinstance(x, str) else x for x in q], CHOICES[:300], "partial_ratio", None),
        BM25.get_batch_scores(["python1 tools2", "perl0 lib1", "gtk2"]),
        BM25.get_top_n("lib1 dev0", 10),
        HYBRID.search("python1 perl0", [0.5, 0.25], n=50, bm25_candidates=3000),
        HYBRID.evaluate_filter_mask(FILTER),
        HYBRID.search_filtered_sorted("lib1", None, n=20, filter_json=FILTER),
        m.cosine_similarity_matrix(EMBEDDINGS[:300], EMBEDDINGS[:40]),
        [m.fuzz_wratio(a, b) for a, b in zip(CHOICES[:200], CHOICES[200:400])],
        [m.levenshtein_distance(a, b) for a, b in zip(CHOICES[:200], CHOICES[1:201])],
        [m.jaro_winkler_similarity(a, b) for a, b in zip(CHOICES[:200], CHOICES[2:202])],
        list(m.levenshtein_editops(CHOICES[0] * 20, CHOICES[1] * 20)),
        JOINER.join_pair("a", "b", n=2),
    ]


EXPECTED = workload()


def test_threads_share_inputs_and_get_the_single_threaded_results():
    failures = []

    def run():
        try:
            for _ in range(2):
                got = workload()
                if got != EXPECTED:
                    failures.append([i for i, (a, b) in enumerate(zip(got, EXPECTED)) if a != b])
        except Exception as e:  # reported below, with the thread's error
            failures.append(repr(e))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_threads_with_their_own_trees_and_records():
    words = [doc(2) for _ in range(400)]
    expected = m.BKTree().dedupe(words, 2)
    failures = []

    def run():
        for _ in range(3):
            tree = m.BKTree()
            if tree.dedupe(words, 2) != expected:
                failures.append("dedupe")
            ops = m.indel_editops(words[0] * 10, words[1] * 10)
            if ops.as_opcodes().as_editops() != ops:
                failures.append("round trip")

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.parametrize("road", ["cdist", "extract", "extract_one", "extract_iter", "extract_accented", "cosine",
                                  "bm25_batch", "hybrid", "join", "dedupe"])
def test_the_program_exits_while_daemon_threads_are_in_calls(road):
    # Without the module such a program ends with status 0 and prints nothing;
    # so must it with daemon threads inside calls that released the lock.
    assert exit_while_in_call(road) == (0, "")


# An exit function registered before the import runs after the module's own.
CALL_AT_EXIT = r"""
import atexit
texts = ["abc%d" % i for i in range(3000)]
def at_exit():
    import _sorvane as m
    print(len(m.cdist(texts[:300], texts, "ratio", None)[0]), m.extract("abc7", texts, "ratio", None, limit=1)[0][0])
atexit.register(at_exit)
import _sorvane
"""


def test_an_exit_function_calls_the_module_after_its_own_exit_function():
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", CALL_AT_EXIT], capture_output=True, text=True, timeout=300)
    assert (r.returncode, r.stdout, r.stderr) == (0, "900000 abc7\n", "")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_runs_every_parallel_path():
    workload()  # the parent's pool has run every path just now
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = workload() == EXPECTED
            # An index built in the child works as well.
            bm25, hybrid = _indexes()
            ok = ok and bm25.get_batch_scores(["perl0"]) == BM25.get_batch_scores(["perl0"])
            ok = ok and hybrid.evaluate_filter_mask(FILTER) == HYBRID.evaluate_filter_mask(FILTER)
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


# Forks right after loops end, while the pool's threads are going back to
# sleep. Two threads, so that there is a pool whatever the suite's setting.
FORK_AFTER_LOOPS = r"""
import os, signal
import _sorvane as m

W = ["w%05d" % i for i in range(3000)]
want = m.cdist(W[:20], W, "ratio", None)
out = []
for _ in range(8):
    m.cdist(W[:20], W, "ratio", None)
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        same = m.cdist(W[:20], W, "ratio", None) == want
        os._exit(len(os.listdir("/proc/self/task")) if same else 100)
    out.append(os.waitpid(pid, 0)[1] >> 8)
print(out)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs fork and /proc/self/task")
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator keeps no promise across fork")
def test_a_child_forked_right_after_loops_runs_them_on_a_whole_pool():
    # The child inherits none of the pool's threads, only their bookkeeping:
    # forgotten, it would run every loop on the calling thread alone, or wait
    # for threads that do not exist. Its exit status is its thread count.
    env = dict(os.environ, SORVANE_NUM_THREADS="2")
    r = subprocess.run([sys.executable, "-c", FORK_AFTER_LOOPS], env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{[2] * 8}\n"


# ---- SORVANE_NUM_THREADS ----

POOL_TWICE = """
import _sorvane as m
rows = [[1.0, 2.0]] * 200
m.cosine_similarity_matrix(rows, rows)  # large enough for the pool
m.cosine_similarity_matrix(rows, rows)
print("done")
"""


def allowed_cpus():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    with open("/proc/self/status") as f:  # PyPy 3.9 lacks sched_getaffinity
        ranges = next(line for line in f if line.startswith("Cpus_allowed_list:")).split(":")[1]
    count = 0
    for part in ranges.strip().split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


@pytest.mark.parametrize("value, notice", [
    ("1", None), ("3", None), (" 3", None), ("3 ", None), ("\t2\n", None),
    ("3x", "default"), ("abc", "default"), ("-3", "default"), ("0", "default"), ("", "default"),
    ("+3", "default"), ("3.0", "default"), ("1000000", "cap"), ("99999999999999999999999", "cap"),
])
def test_num_threads_values(value, notice):
    import subprocess
    import sys
    env = dict(os.environ, SORVANE_NUM_THREADS=value)
    r = subprocess.run([sys.executable, "-W", "always", "-c", POOL_TWICE], env=env, capture_output=True,
                       text=True, check=True)
    assert r.stdout.strip() == "done"
    cpus = allowed_cpus()
    threads = f"{cpus} thread" + ("s" if cpus != 1 else "")
    expected = {
        None: None,
        "default": f"SORVANE_NUM_THREADS={value!r} is not a positive whole number; the pool uses the default "
                   f"of {threads}, one per CPU this process may run on",
        "cap": f"SORVANE_NUM_THREADS={value!r} is more than the {cpus} CPU{'s' if cpus != 1 else ''} this "
               f"process may run on; the pool uses {threads}",
    }[notice]
    # Once, for the first call that used the pool, as a RuntimeWarning.
    assert r.stderr.count("RuntimeWarning") == (expected is not None), r.stderr
    if expected is not None:
        assert f"RuntimeWarning: {expected}\n" in r.stderr


def test_num_threads_warning_as_error_fails_the_call_once():
    import subprocess
    import sys
    code = """
import warnings
import _sorvane as m
warnings.simplefilter("error")
rows = [[1.0, 2.0]] * 200
try:
    m.cosine_similarity_matrix(rows, rows)
except RuntimeWarning as e:
    print("raised", str(e).split(";")[0])
print(len(m.cosine_similarity_matrix(rows, rows)[0]))
"""
    env = dict(os.environ, SORVANE_NUM_THREADS="many")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert r.stdout.split("\n")[:2] == ["raised SORVANE_NUM_THREADS='many' is not a positive whole number",
                                        str(200 * 200)]


# ---- signals and the pool's threads ----

# The masks of the calling thread and of the pool's threads after a call that
# started the pool, then the set of signals a thread can block at all.
POOL_SIGNAL_MASKS = r"""
import json, os, signal, threading
import _sorvane as m

def blocked(tid):
    with open("/proc/self/task/%d/status" % tid) as f:
        mask = int(next(line for line in f if line.startswith("SigBlk:")).split()[1], 16)
    return [s for s in range(1, 65) if mask >> (s - 1) & 1]

main = threading.get_native_id()
before, mask = set(os.listdir("/proc/self/task")), blocked(main)
rows = [[1.0, 2.0]] * 200
m.cosine_similarity_matrix(rows, rows)  # large enough for the pool
pool = [int(t) for t in set(os.listdir("/proc/self/task")) - before]
kept = blocked(main) == mask
signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
print(json.dumps([kept, [blocked(t) for t in pool], blocked(main)]))
"""

SYNCHRONOUS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
               signal.SIGSYS}


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task")
def test_the_pools_threads_block_every_asynchronous_signal():
    # A signal sent to the process goes to any thread that does not block it:
    # were that a pool thread, one that the main thread blocks would never
    # reach its sigwait or sigtimedwait (or a signalfd), and the handler of
    # another would run while the main thread slept on. Synchronous signals
    # stay with the thread whose fault raised them.
    if allowed_cpus() < 2:
        pytest.skip("needs two CPUs for a pool")
    env = dict(os.environ, SORVANE_NUM_THREADS="2")
    r = subprocess.run([sys.executable, "-c", POOL_SIGNAL_MASKS], env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    kept, pool, blockable = json.loads(r.stdout)
    assert kept, "the calling thread's mask changed"
    assert len(pool) == 1
    assert set(blockable) - SYNCHRONOUS <= set(pool[0]), sorted(set(blockable) - SYNCHRONOUS - set(pool[0]))


# ---- fork while another thread runs a parallel call ----

# The main thread keeps the pool busy with cdist and extract while another
# thread forks at random moments; every child runs each kind of parallel
# loop (ordered blocks, stoppable ranges, a sort of more than 2^15 results,
# BM25 scoring, the join, cosine) and gets the parent's results, and the
# first child forks a grandchild that does the same. A child that waits for
# a thread of its parent never ends: its alarm ends it.
FORK_DURING_CALLS = r"""
import os, random, signal, sys, threading, time
import _sorvane as m

rng = random.Random(int(sys.argv[1]))
W = ["".join(rng.choice("abcdefghij") for _ in range(8)) for _ in range(34_000)]
DOCS = [" ".join(rng.choice(W[:300]) for _ in range(5)) for _ in range(10_001)]
bm25 = m.BM25Index(DOCS)
joiner = m.MultiJoiner()
joiner.add_array("a", W[:400])
joiner.add_array("b", W[400:800])


def child_work():
    return [
        m.cdist(W[:30], W[:3000], "ratio", None),
        m.extract(W[5], W, "ratio", None, limit=None),
        m.extract(W[6], W[:5000], "wratio", None, limit=3),
        bm25.get_batch_scores([DOCS[0], DOCS[1], DOCS[2]]),
        bm25.get_scores(DOCS[3]),
        joiner.join_pair("a", "b", n=1),
        m.cosine_similarity_matrix([[1.0, float(i % 7)] for i in range(300)], [[0.5, 1.0]] * 40),
    ]


EXPECTED = child_work()


def run_child(first):
    signal.alarm(60)
    ok = child_work() == EXPECTED
    if first:
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            os._exit(0 if child_work() == EXPECTED else 1)
        ok = ok and os.waitpid(pid, 0)[1] == 0
    os._exit(0 if ok else 1)


statuses = []
done = threading.Event()


def forker():
    try:
        for i in range(int(sys.argv[2])):
            time.sleep(rng.random() * 0.04)
            pid = os.fork()
            if pid == 0:
                try:
                    run_child(i == 0)
                finally:
                    os._exit(2)
            statuses.append(os.waitpid(pid, 0)[1])
    finally:
        done.set()


t = threading.Thread(target=forker)
t.start()
while not done.is_set():
    assert m.cdist(W[:100], W[:5000], "ratio", None) is not None
    assert m.extract(W[1], W[:20_000], "wratio", None, limit=5)
t.join()
assert child_work() == EXPECTED  # and the parent's pool still works
print(statuses)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator keeps no promise across fork: a child forked "
                                       "while another thread allocates may wait for its lock forever")
def test_fork_during_parallel_calls_leaves_a_working_child():
    import subprocess
    import sys
    forks = 8
    r = subprocess.run([sys.executable, "-c", FORK_DURING_CALLS, "1", str(forks)], capture_output=True, text=True,
                       timeout=900)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str([0] * forks)


# ---- fork from a signal handler while the pool runs the call ----

# Program text that waits for children of a fork until a deadline: their
# exit statuses, with "hung" for each one still running then, which it kills.
WAIT_FOR_CHILDREN = r"""
def wait_for_children(pids, deadline):
    import os, signal, time
    outcomes = []
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcomes.append(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
                                else status >> 8)
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                outcomes.append("hung")
                break
            time.sleep(0.05)
    return outcomes
"""

# A handler that forks, run by the call's own signal check while cdist or
# extract works on the pool, six times over the call: each child lets the
# call go on.
# The child has none of the pool's threads, so the pieces they held are
# lost: its call must end, with the result or with RuntimeError, never wait
# for them. The parent gives each child a bound and kills one that hangs.
FORK_IN_HANDLER = WAIT_FOR_CHILDREN + r"""
import os, random, signal, sys, time
import _sorvane as m

rng = random.Random(5)
W = ["".join(rng.choice("abcdefghij") for _ in range(rng.randint(6, 14))) for _ in range(300_000)]
calls = {
    "cdist": lambda: m.cdist(W[:200], W[:30_000], "wratio", None),
    "extract": lambda: m.extract(W[3], W, "wratio", None, limit=5),
}
call = calls[sys.argv[1]]
start = time.monotonic()
expected = call()
# Six forks spread over the call's length.
every = max(0.005, (time.monotonic() - start) / 7)
children = []
PARENT = os.getpid()
forks = [0]


def handler(signum, frame):
    # Counted before the fork: the handler may run again inside os.fork.
    if os.getpid() != PARENT or forks[0] >= 6:
        return
    forks[0] += 1
    pid = os.fork()
    if pid != 0:
        children.append(pid)


signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, every, every)
try:
    got = call()
    code = 0 if got == expected else 1
except RuntimeError as e:
    code = 3 if "forked" in str(e) else 1
# The timer is stopped and the handler's forks ended before the parent is
# told from a child: a handler run after that check would fork a child that
# takes itself for the parent.
signal.setitimer(signal.ITIMER_REAL, 0)
forks[0] = 6
if os.getpid() != PARENT:
    os._exit(code)
assert code == 0
print(wait_for_children(children, time.monotonic() + 60))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator keeps no promise across fork: a child forked "
                                       "while another thread allocates may wait for its lock forever")
@pytest.mark.parametrize("call", ["cdist", "extract"])
def test_a_child_forked_by_a_handler_during_a_pool_call_ends_its_call(call):
    import subprocess
    import sys
    env = dict(os.environ, SORVANE_NUM_THREADS="4")
    r = subprocess.run([sys.executable, "-c", FORK_IN_HANDLER, call], env=env, capture_output=True, text=True,
                       timeout=900)
    assert r.returncode == 0, r.stderr
    outcomes = eval(r.stdout.strip().splitlines()[-1])
    # Each child ends with the call's result (0) or with the RuntimeError that
    # names the fork (3).
    assert outcomes and set(outcomes) <= {0, 3}, (outcomes, r.stderr)


# ---- fork while another thread comes back for the lock ----

# Another thread loops on extract, which gives up the lock while it scores and
# comes back for it at each check (every 10 ms) and at its end, while the main
# thread forks. A switch interval longer than the program, set before the
# thread starts, keeps each thread from asking the other for the lock: the
# main thread gets it back only where extract gives it up, and then keeps it,
# spinning past the call's next check, through the forks. So each child is
# forked while the other thread waits to take the lock back, counted by the
# module's exit gate; the child must then end the ordinary way, through its
# exit functions (the module's among them) and finalization, not wait for a
# thread it does not have.
EXIT_AFTER_FORK = WAIT_FOR_CHILDREN + r"""
import os, random, sys, threading, time
import _sorvane as m

sys.setswitchinterval(100)
# Long texts: the call spends its time scoring, between checks, and little
# with the lock, reading its arguments and making its result.
rng = random.Random(7)
texts = ["".join(rng.choice("abcdefgh ") for _ in range(300)) for _ in range(300)]
stop = False


def calls():
    while not stop:
        m.extract(texts[0][:150], texts, "wratio", None, limit=5)


thread = threading.Thread(target=calls)
thread.start()  # returns once the call has given up the lock
children = []
for _ in range(3):
    spin = time.monotonic() + 0.2
    while time.monotonic() < spin:
        pass
    pid = os.fork()
    if pid == 0:
        break  # on to the end of the program
    children.append(pid)
else:
    outcomes = wait_for_children(children, time.monotonic() + 60)
    stop = True
    thread.join()
    print(outcomes)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator keeps no promise across fork: a child forked "
                                       "while another thread allocates may wait for its lock forever")
def test_a_child_forked_while_another_thread_comes_back_for_the_lock_exits():
    # Two threads, whatever the suite's setting: on one, extract may keep the
    # lock throughout, and the main thread would wait for it as long as the
    # interval.
    if allowed_cpus() < 2:
        pytest.skip("needs two CPUs for a pool")
    env = dict(os.environ, SORVANE_NUM_THREADS="2")
    r = subprocess.run([sys.executable, "-c", EXIT_AFTER_FORK], env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[0, 0, 0]\n", r.stderr
