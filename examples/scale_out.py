"""Matching against more choices than one call should hold, on a Dask cluster.

The choices are cut into blocks, each block lives on a worker, and `cdist` and
`extract` run there as ordinary Dask tasks, one per block. The client merges
the blocks' results into exactly what one call over all the choices returns:

- `cdist`: each query's row is the concatenation of its rows in the blocks.
- `extract`: each block returns its best `limit` entries; block-local indexes
  are shifted by the block's offset, and the entries are ordered by score,
  highest first, equal scores by index. That is the order of one call on its
  general path (a processor or a scorer object given), which sorts stably in
  visiting order, and one of the orders a call on its byte fast path may
  return, which leaves the order of equal scores open beyond 20 entries and
  on lists of more than 31 choices. Every entry of the overall best `limit`
  is among its own block's best `limit`, so the cut loses nothing. Built-in
  scorers never give NaN; a scorer object that does makes the order of its
  entries undefined, here as in one call.

Workers need only `sorvane` installed: the tasks are the module's own
functions, which pickle by name. Run it as

    python3 scale_out.py                        # two workers in this process
    python3 scale_out.py tcp://scheduler:8786   # the workers of a running scheduler
"""
# mypy: allow-untyped-calls
# (Much of the distributed package's API carries no annotations.)
from __future__ import annotations

import random
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any, NamedTuple, SupportsFloat

from distributed import Client, Future, LocalCluster, wait

import sorvane


class Block(NamedTuple):
    offset: int  # position of the block's first choice among all choices
    size: int
    data: Future  # the block's list of choices, held by a worker


def scatter_blocks(client: Client, choices: Sequence[Any], block_size: int) -> list[Block]:
    """Cuts `choices` into lists of `block_size` and hands each to a worker."""
    if block_size < 1:
        raise ValueError("block_size must be at least 1")
    blocks = []
    for offset in range(0, len(choices), block_size):
        part = list(choices[offset:offset + block_size])
        # A list given to scatter is scattered item by item: the block goes
        # inside one. hash=False keeps equal blocks apart.
        [data] = client.scatter([part], hash=False)
        blocks.append(Block(offset, len(part), data))
    return blocks


def _run(client: Client, tasks: list[Future], timeout: float | None) -> list[Any]:
    # A worker lost mid-task would otherwise leave the caller waiting for good.
    wait(tasks, timeout=timeout)
    # One call over all the choices raises what its first failing block
    # would: gather raises the error of whichever failed task it meets first,
    # in no fixed order, so the blocks are looked at in their own order.
    for task in tasks:
        if task.status in ("error", "cancelled"):
            task.result()  # raises the block's exception (or CancelledError)
    return client.gather(tasks)  # type: ignore[no-any-return]


def cdist_blocks(
    client: Client,
    queries: Iterable[Any],
    blocks: Sequence[Block],
    scorer_name: str,
    processor: Callable[[Any], Any] | None = None,
    score_cutoff: float | None = None,
    timeout: float | None = None,
) -> tuple[list[float], int, int]:
    """`sorvane.cdist(queries, all choices, scorer_name, None, processor, score_cutoff)`."""
    queries = list(queries)
    tasks = [client.submit(sorvane.cdist, queries, b.data, scorer_name, None, processor, score_cutoff)
             for b in blocks]
    parts: list[tuple[list[float], int, int]] = _run(client, tasks, timeout)
    flat: list[float] = []
    for i in range(len(queries)):
        for scores, _, n_c in parts:
            flat.extend(scores[i * n_c:(i + 1) * n_c])
    return flat, len(queries), sum(b.size for b in blocks)


def extract_blocks(
    client: Client,
    query: Any,
    blocks: Sequence[Block],
    scorer_name: str,
    scorer_obj: Callable[..., SupportsFloat] | None = None,
    processor: Callable[[Any], Any] | None = None,
    limit: int | None = 5,
    score_cutoff: float | None = None,
    timeout: float | None = None,
) -> list[tuple[Any, float, int]]:
    """`sorvane.extract(query, all choices, scorer_name, scorer_obj, processor, limit, score_cutoff)`."""
    tasks = [client.submit(sorvane.extract, query, b.data, scorer_name, scorer_obj, processor, limit, score_cutoff)
             for b in blocks]
    parts: list[list[tuple[Any, float, int]]] = _run(client, tasks, timeout)
    entries = [(choice, score, b.offset + index) for b, part in zip(blocks, parts) for choice, score, index in part]
    entries.sort(key=lambda e: (-e[1], e[2]))
    return entries if limit is None else entries[:limit]


def local_client(workers: int = 2) -> Client:
    """A cluster of `workers` worker threads in this process: no processes, no sockets, no dashboard."""
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=False, dashboard_address=None)
    return Client(cluster)


def _words(count: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    return ["".join(rng.choice("aeiourstnlkm") for _ in range(rng.randint(4, 10))) for _ in range(count)]


def main(argv: list[str]) -> None:
    client = Client(argv[1]) if len(argv) > 1 else local_client()
    try:
        choices = _words(20_000, seed=1)
        queries = _words(3, seed=2)
        blocks = scatter_blocks(client, choices, block_size=5_000)
        print(f"{len(choices)} choices in {len(blocks)} blocks on {len(client.scheduler_info()['workers'])} workers")

        flat, n_q, n_c = cdist_blocks(client, queries, blocks, "ratio")
        assert (flat, n_q, n_c) == sorvane.cdist(queries, choices, "ratio", None)
        print(f"cdist: {n_q} x {n_c} scores, the same as one call")

        for query in queries:
            # The general path (here through a processor) orders equal scores
            # by index: the merge gives the very list of one call.
            best = extract_blocks(client, query, blocks, "wratio", processor=sorvane.default_process, limit=10)
            assert best == sorvane.extract(query, choices, "wratio", None, sorvane.default_process, 10)
            # The byte fast path leaves the order of equal scores open, and
            # which of them fill the last places: the scores are the same.
            fast = extract_blocks(client, query, blocks, "wratio", limit=3)
            assert [s for _, s, _ in fast] == [s for _, s, _ in sorvane.extract(query, choices, "wratio", None, limit=3)]
            print(f"extract {query!r}: {fast}")
    finally:
        cluster = client.cluster
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main(sys.argv)
