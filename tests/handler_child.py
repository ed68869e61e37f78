"""An extract call whose choices a signal handler changes while it runs.
test_interrupts.py and test_former_faults.py run it in a child process, since
the fault it looks for was a crash:

    python handler_child.py CASE CONTAINER MODE

CASE picks the choices, the query, the scorer and the limit (CASES);
CONTAINER is "list", "dict" or "short list" (the first 20 choices); MODE
says what happens 2 ms into the call:
  clear     the handler empties the choices;
  sleep     the handler sleeps 10 ms while another thread empties them;
  periodic  every 2 ms the handler sleeps 2 ms, while another thread keeps
            emptying and refilling the choices with other texts.
Each call (with the case's limit, then with limit 1, then the case's limit
again) must answer as it would over the unchanged choices (the handlers
raise nothing); the child prints "ok" after the three.
"""
import random
import signal
import sys
import threading
import time

import _sorvane as m
from support import handling

rng = random.Random(35)


def letters(n, alphabet="abcdefghij"):
    return "".join(rng.choice(alphabet) for _ in range(n))


def short_texts():
    return [letters(rng.randint(20, 40), "abcdefgh ") for _ in range(15_000)], "abc defg hab", "wratio", None


def long_texts():
    # A pair of 256 letters in 4,096 is long enough for the scorer to look
    # for signals inside it; the call's first check falls inside the first
    # pair (tens of milliseconds).
    texts = [letters(16384), letters(4096)] + [letters(50) for _ in range(38)]
    return texts, texts[1][100:356], "partial_ratio", None


def scored_in_part():
    # Runs of 256 short texts, then two runs each headed by a very long text
    # (a pair of a tenth of a second or more): the pool's in-place pass
    # scores the short runs and is ended inside the long pairs.
    longs = [letters(65536) for _ in range(2)]
    texts = [letters(50) for _ in range(32 * 256)] + [
        longs[i // 256] if i % 256 == 0 else letters(50) for i in range(2 * 256)]
    return texts, longs[1][100:356], "partial_ratio", None


def many_texts():
    words = [letters(rng.randint(3, 8)) for _ in range(500)]
    texts = [" ".join(rng.choice(words) for _ in range(rng.randint(2, 5))) for _ in range(130_000)]
    return texts, " ".join(words[:3]), "token_set_ratio", 5


CASES = {"short texts": short_texts, "long texts": long_texts, "scored in part": scored_in_part,
         "many texts": many_texts}


def main():
    case, container, mode = sys.argv[1:4]
    texts, query, scorer, limit = CASES[case]()
    if container == "short list":
        texts = texts[:20]
    others = [letters(30) for _ in range(50)]

    def fresh():
        return {i: t for i, t in enumerate(texts)} if container == "dict" else list(texts)

    def empty(choices):
        choices.clear()
        if mode == "periodic":
            if isinstance(choices, dict):
                choices.update(enumerate(others))
            else:
                choices.extend(others)

    # The second call keeps the best choice alone (a search of its own).
    limits = [limit, 1, limit]
    expected = {lim: m.extract(query, fresh(), scorer, None, limit=lim) for lim in set(limits)}
    fired = 0
    for lim in limits:
        state = "before"
        choices = fresh()
        started, done = threading.Event(), threading.Event()

        def other_thread():
            started.wait()
            while not done.is_set():
                empty(choices)
                if mode != "periodic":
                    return
                time.sleep(0.0002)

        def handler(signum, frame):
            nonlocal fired
            if state != "in":
                if state == "before":
                    # The timer ran out before the call began (a busy
                    # machine): a change now would be one the call rightly
                    # sees, so the handler waits for the call.
                    signal.setitimer(signal.ITIMER_REAL, 0.002)
                return
            fired += 1
            if mode == "clear":
                empty(choices)
                return
            started.set()
            time.sleep(0.01 if mode == "sleep" else 0.002)
            if mode == "periodic" and not done.is_set():
                # Armed again only now: a handler never runs inside another.
                signal.setitimer(signal.ITIMER_REAL, 0.002)

        thread = threading.Thread(target=other_thread)
        thread.start()
        with handling({signal.SIGALRM: handler}):
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            try:
                state = "in"
                result = m.extract(query, choices, scorer, None, limit=lim)
            finally:
                state = "after"
                done.set()
                signal.setitimer(signal.ITIMER_REAL, 0)
                started.set()
                thread.join()
        assert result == expected[lim], (lim, len(result), len(expected[lim]))
    # Otherwise every call ended before its handler ran, and tested nothing.
    assert fired, "no handler ran during a call"
    print("ok")


if __name__ == "__main__":
    main()
