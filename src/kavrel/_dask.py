"""Ensembles on a Dask cluster: ``kavrel.simulate(..., client=client)``.

The trajectory indices are cut into tasks, each a whole subtree of the ensemble's merge tree:
``trajectories_per_task`` is 16 * 2**k trajectories (blocks of 16, 2**k of them), so task t
holds the indices [t * size, (t + 1) * size) clipped to the ensemble. A task receives the
model as data (``Model.to_dict()``), compiles it into its worker's own cache (no file is
shared between the client and the workers), runs its indices on the native runner on one
thread (the worker's thread pool runs one task per thread) and returns the statistics node of
its subtree, plus its trajectories when they are kept. The client merges the nodes in index
order with the runner's own merge, so the result is bitwise that of a local run with the same
seed, whatever the number of workers, tasks or retries.

Default task size: the largest 16 * 2**k that still gives every worker thread at least
``TASKS_PER_THREAD`` tasks (so between 4 and 8 tasks per thread once the ensemble is large
enough, and one block of 16 per task for small ones): enough tasks to balance the load when
workers differ in speed or one is lost, few enough that Dask's cost per task (a few
milliseconds) stays small beside the simulation.

Failures: a task whose worker dies is run again by Dask elsewhere (its seeds fix its result);
a task that fails on its own (the model does not compile on that worker, a run error) raises
the worker's exception in the caller, with a note naming the worker, and the other tasks are
cancelled.
"""

from __future__ import annotations

import math
import threading
import uuid
from collections import OrderedDict
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from kavrel._ensemble import Ensemble
    from kavrel._model import Model

BLOCK = 16
TASKS_PER_THREAD = 4


def task_size(trajectories: int, threads: int, requested: int | None = None) -> int:
    """Trajectories per task: a power-of-two number of blocks of 16.

    ``requested`` (the caller's ``trajectories_per_task``) is rounded up to the next such
    size; without it, the largest size that gives each of ``threads`` worker threads at least
    ``TASKS_PER_THREAD`` tasks, and one block when the ensemble is too small for that.
    """
    # No task is larger than the subtree of the whole ensemble.
    whole = _power_of_two_at_least(math.ceil(trajectories / BLOCK))
    if requested is not None:
        if isinstance(requested, bool) or not isinstance(requested, int) or requested < 1:
            raise ValueError(
                f"trajectories_per_task must be a whole number of at least 1, got {requested!r}"
            )
        return BLOCK * min(_power_of_two_at_least(math.ceil(requested / BLOCK)), whole)
    blocks = math.ceil(trajectories / BLOCK)
    wanted = TASKS_PER_THREAD * max(threads, 1)
    per_task = 1
    while math.ceil(blocks / (2 * per_task)) >= wanted:
        per_task *= 2
    return BLOCK * per_task


def _power_of_two_at_least(value: int) -> int:
    return 1 << max(value - 1, 0).bit_length()


def task_ranges(trajectories: int, size: int) -> list[range]:
    """The index ranges of the tasks, in index order."""
    return [range(first, min(first + size, trajectories)) for first in range(0, trajectories, size)]


@dataclass(frozen=True)
class _Run:
    """What every task of one run needs besides its range: plain, picklable data."""

    model: dict[str, Any]
    times: list[float]
    trajectories: int
    seed: int
    step: float | None
    tolerance: float | None
    keep_trajectories: bool


# Models of this worker process, ready to run, by model: the compile cache on disk is the real
# cache; this spares the code generation, the cache lookup and the library load of each task.
_ready: OrderedDict[str, Any] = OrderedDict()
_ready_lock = threading.Lock()
_READY_KEPT = 8


def _ready_model(model: Mapping[str, Any]) -> Any:
    import json

    from kavrel._model import Model
    from kavrel._simulate import ensemble_model

    key = json.dumps(model, sort_keys=True)
    with _ready_lock:
        if key in _ready:
            _ready.move_to_end(key)
            return _ready[key]
    ready = ensemble_model(Model.from_dict(dict(model)).compile())
    with _ready_lock:
        _ready[key] = ready
        while len(_ready) > _READY_KEPT:
            _ready.popitem(last=False)
    return ready


def _run_task(run: _Run, first: int, size: int) -> tuple[Any, Any]:
    """One task, on a worker: the statistics node of the trajectories [first, first + size)
    of the ensemble, a whole subtree, and their trajectories when they are kept."""
    try:
        from kavrel import _runner
        from kavrel._simulate import DEFAULT_TOLERANCE

        started = _runner.start(
            _ready_model(run.model),
            run.times,
            trajectories=run.trajectories,
            step=run.step,
            tolerance=DEFAULT_TOLERANCE if run.tolerance is None else run.tolerance,
            seed=run.seed,
            first_block=first // BLOCK,
            block_count=size // BLOCK,
            threads=1,
            keep_trajectories=run.keep_trajectories,
        )
        wanted = _still_wanted()
        try:
            while not started.wait(0.1):
                if not wanted():
                    raise TaskCancelledError("the ensemble's task was cancelled")
        except BaseException:
            started.cancel()
            started.wait(60.0)
            raise
        node, trajectories, _, _ = started.result()
        return node, trajectories
    except BaseException as error:
        try:
            from distributed import get_worker

            error.add_note(f"(raised on the Dask worker {get_worker().address})")
        except ValueError:  # not on a worker
            pass
        raise


class TaskCancelledError(RuntimeError):
    """A task stopped because its run no longer wants it (the caller cancelled the run)."""


def _still_wanted() -> Callable[[], bool]:
    """Whether the running task is still wanted by its worker.

    Dask cannot stop a running task: when the caller cancels, the worker marks it cancelled
    and lets it run on. Each task has a key of its own run (never reused), so a task that
    stops early can never be taken for the result of another.
    """
    try:
        from distributed import get_worker
        from distributed.worker import thread_state

        worker, key = get_worker(), thread_state.key
    except (ImportError, ValueError, AttributeError):  # not on a worker
        return lambda: True

    def wanted() -> bool:
        task = worker.state.tasks.get(key)
        return task is not None and task.state not in ("cancelled", "released", "forgotten")

    return wanted


def _empty_sibling(node: Any) -> Any:
    """The node of the range right after ``node``'s, of its size, without values."""
    from kavrel import _runner

    shape = np.shape(node.mean)
    return _runner.Statistics(
        first_block=node.first_block + node.block_count,
        block_count=node.block_count,
        count=np.zeros(shape, dtype=np.int64),
        mean=np.zeros(shape),
        m2=np.zeros(shape),
        min=np.full(shape, np.inf),
        max=np.full(shape, -np.inf),
    )


def merge_in_order(nodes: Sequence[Any]) -> Any:
    """Merges the nodes of adjacent, equal subtrees (in index order) up the fixed binary tree.

    Level by level, node 2i merges with node 2i + 1; an unpaired last node merges with an
    empty sibling, the padding of the tree, which changes none of its values.
    """
    from kavrel import _runner

    level = list(nodes)
    if not level:
        raise ValueError("no statistics to merge")
    while len(level) > 1:
        if len(level) % 2:
            level.append(_empty_sibling(level[-1]))
        level = [_runner.merge(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def simulate_on_client(
    client: Any,
    model: Model,
    times: npt.NDArray[np.float64],
    *,
    trajectories: int,
    seed: int,
    step: float | None,
    tolerance: float | None,
    keep_trajectories: bool,
    progress: bool,
    trajectories_per_task: int | None,
) -> Ensemble:
    """Runs a validated ensemble on the cluster of ``client`` (a ``distributed.Client``).

    The arguments are ``simulate``'s, already checked; ``seed`` is the run's seed.
    """
    from distributed import as_completed

    from kavrel import _simulate

    threads = sum(client.nthreads().values())
    size = task_size(trajectories, threads, trajectories_per_task)
    ranges = task_ranges(trajectories, size)
    run = _Run(
        model.to_dict(),
        [float(t) for t in times],
        trajectories,
        seed,
        step,
        tolerance,
        keep_trajectories,
    )
    # The run's description goes to every worker once, not with each task. On all of them, it
    # draws no task to one worker; a worker that starts later fetches it from the others.
    description = client.scatter(run, broadcast=True, hash=False)
    name = f"kavrel-ensemble-{uuid.uuid4().hex}"
    futures: list[Any] = [
        client.submit(_run_task, description, indices.start, size, key=f"{name}-{indices.start}")
        for indices in ranges
    ]
    counts = {future.key: len(indices) for future, indices in zip(futures, ranges, strict=True)}
    bar = _simulate.progress_bar(trajectories) if progress else None
    try:
        for future in as_completed(futures):
            if future.status == "error":
                error = future.exception()
                assert error is not None
                raise error
            if future.status == "cancelled":
                raise RuntimeError("a task of the ensemble was cancelled on the Dask cluster")
            if bar is not None:
                bar.update(counts[future.key])
        results = client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        if bar is not None:
            bar.close()
    nodes = [node for node, _ in results]
    kept = None
    if keep_trajectories:
        kept = np.concatenate([part for _, part in results], axis=0)
    return _simulate.ensemble_from_node(
        merge_in_order(nodes),
        times=times,
        output_ids=list(model.output_ids),
        seed=seed,
        step=step,
        tolerance=tolerance,
        trajectories=kept,
    )
