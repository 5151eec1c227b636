"""Ensembles on a Dask cluster: ``kavrel.simulate(..., client=client)``.

The blocks of 16 trajectories are cut into tasks, each a whole subtree of the ensemble's merge
tree: a task holds ``2**k`` blocks starting at a multiple of ``2**k`` (``trajectories_per_task``
is 16 * 2**k, the last task clipped to the ensemble). A task receives the model as data
(``Model.to_dict()``), compiles it into its worker's own compile cache (no file is shared
between the client and the workers), runs its blocks on the native runner on one thread (a
worker runs as many tasks at once as it has threads) and returns the statistics node of its
subtree, plus its trajectories when they are kept. The client merges the nodes up the fixed
tree with the runner's own merge, so the result is bit for bit that of a local run with the
same seed, whatever the number of workers, tasks or retries.

Default task size: the largest 16 * 2**k that still gives every worker thread at least
``TASKS_PER_THREAD`` tasks (so between 4 and 8 tasks per thread once the ensemble is large
enough, and one block of 16 per task for small ensembles): enough tasks to balance the load
when workers differ in speed or one is lost, few enough that Dask's cost per task (a few
milliseconds) stays small beside the simulation.

Versions: every worker must run the client's kavrel (a task's results are the runner's own
data, and its model is compiled by the worker's kavrel). Before a run the client asks each
worker it has not asked yet for its version; a task checks again on its worker, for workers
that join later. Either refuses a worker of another version with a ``SimulationError``
naming both versions.

Failures: a task whose worker dies is run again by Dask elsewhere (its seeds fix its result).
A task that fails on its own (the model does not compile on that worker, an error of the run)
raises the worker's exception in the caller, with a note naming the worker, and the other
tasks are cancelled. Ctrl-C cancels every task (running ones stop within 0.1 s) and raises
``EnsembleInterrupted`` with the statistics of the tasks that had finished.
"""

from __future__ import annotations

import json
import math
import threading
import uuid
import weakref
from collections import OrderedDict
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from . import _version as _release
from ._errors import SimulationError
from ._first_passage import check_names
from ._model import check_counts
from ._run import (
    BLOCK_SIZE,
    BlockResult,
    Progress,
    RunPlan,
    block_ranges,
    ensemble_of,
    interrupted,
    native_model,
    root_block_count,
    run_blocks,
    with_values,
)

if TYPE_CHECKING:
    from ._ensemble import Ensemble
    from ._model import Model

__all__ = ["TASKS_PER_THREAD", "check_workers", "simulate_on_client", "task_ranges"]

TASKS_PER_THREAD = 4


def task_ranges(
    trajectories: int, threads: int, trajectories_per_task: int | None = None
) -> list[tuple[int, int]]:
    """The tasks of an ensemble on ``threads`` worker threads: aligned block ranges
    ``(first_block, block_count)`` of one power-of-two size, in index order.

    ``trajectories_per_task`` is rounded up to the next 16 * 2**k (at most the whole
    ensemble's tree); without it, the largest size that gives every thread
    ``TASKS_PER_THREAD`` tasks, or one block per task when there are fewer blocks.
    """
    if trajectories_per_task is None:
        return block_ranges(trajectories, TASKS_PER_THREAD * max(threads, 1))
    if (
        isinstance(trajectories_per_task, bool)
        or not isinstance(trajectories_per_task, int)
        or trajectories_per_task < 1
    ):
        raise ValueError(
            "trajectories_per_task must be a whole number of at least 1, "
            f"not {trajectories_per_task!r}"
        )
    blocks = math.ceil(trajectories / BLOCK_SIZE)
    wanted = math.ceil(trajectories_per_task / BLOCK_SIZE)
    size = min(1 << (wanted - 1).bit_length(), root_block_count(trajectories))
    return [(first, size) for first in range(0, blocks, size)]


@dataclass(frozen=True)
class _Run:
    """What every task of one run needs besides its blocks: plain, picklable data, and the
    kavrel version of the client that made it."""

    model: dict[str, Any]
    plan: RunPlan
    version: str


def _version() -> str:
    """The version of the kavrel that this process runs."""
    return _release.__version__


def _check_version(version: str, wanted: str, worker: str) -> None:
    if version != wanted:
        raise SimulationError(
            f"the Dask worker {worker} runs kavrel {version}, but this client runs kavrel "
            f"{wanted}: install kavrel {wanted} on every worker (the model is compiled and "
            "its results are read by the worker's kavrel)"
        )


# Per client, the workers whose kavrel version was found to be the client's.
_checked_workers: weakref.WeakKeyDictionary[Any, set[str]] = weakref.WeakKeyDictionary()


def check_workers(client: Any, workers: Iterable[str]) -> None:
    """Refuses a run on ``client`` where one of ``workers`` runs another kavrel version.

    Each worker is asked once per client; a worker that cannot answer (it is leaving) is
    asked again next time, and by its tasks.

    Parameters
    ----------
    client : distributed.Client
        The cluster's client.
    workers : iterable of str
        The workers' addresses.

    Raises
    ------
    SimulationError
        A worker runs another version; the message names both.
    """
    checked = _checked_workers.setdefault(client, set())
    unasked = sorted(set(workers) - checked)
    if not unasked:
        return

    def version() -> str:  # sent by value: it runs on a worker of any kavrel version
        import kavrel

        return str(kavrel.__version__)

    wanted = _version()
    # A worker that cannot answer (it is leaving) is asked again next time, and by its tasks.
    answers = client.run(version, workers=unasked, on_error="ignore")
    for worker, found in sorted(answers.items()):
        _check_version(found, wanted, worker)
    checked.update(answers)


# Models of this worker process, ready to run, by model: the compile cache on disk is the real
# cache; this spares each task the code generation, the cache lookup and the library load.
_ready: OrderedDict[str, Any] = OrderedDict()
_ready_lock = threading.Lock()
_READY_KEPT = 8


def _ready_model(
    model: Mapping[str, Any],
    values: tuple[tuple[str, float], ...] = (),
    conditions: tuple[str, ...] = (),
) -> Any:
    from ._compiled import compile_model
    from ._model import Model

    key = json.dumps([model, values, conditions], sort_keys=True)
    with _ready_lock:
        if key in _ready:
            _ready.move_to_end(key)
            return _ready[key]
    compiled = compile_model(Model.from_dict(model), conditions=conditions)
    ready = native_model(with_values(compiled, values))
    with _ready_lock:
        _ready[key] = ready
        while len(_ready) > _READY_KEPT:
            _ready.popitem(last=False)
    return ready


class TaskCancelledError(RuntimeError):
    """A task stopped because its run no longer wants it (the caller cancelled the run)."""


def _still_wanted() -> Callable[[], bool]:
    """Whether the running task is still wanted by its worker.

    Dask cannot stop a running task: when the caller cancels, the worker marks the task
    cancelled and lets it run on. Every run has keys of its own (never reused), so a task that
    stops early can never be taken for the result of another.
    """
    try:
        from distributed import get_worker

        worker = get_worker()
        key = worker.get_current_task()
    except (ImportError, ValueError):  # not on a worker
        return lambda: True

    def wanted() -> bool:
        task = worker.state.tasks.get(key)
        return task is not None and task.state not in ("cancelled", "released", "forgotten")

    return wanted


def _run_task(run: _Run, first_block: int, block_count: int) -> BlockResult:
    """One task, on a worker: the result of the aligned block range, on one thread."""
    try:
        _check_version(_version(), run.version, _worker_address() or "that runs the task")
        wanted = _still_wanted()

        def stop_when_cancelled() -> None:
            if not wanted():
                raise TaskCancelledError("the ensemble's task was cancelled")

        return run_blocks(
            _ready_model(run.model, run.plan.values, run.plan.conditions),
            run.plan,
            first_block,
            block_count,
            threads=1,
            between=stop_when_cancelled,
        )
    except BaseException as error:
        address = _worker_address()
        if address is not None:
            error.add_note(f"(raised on the Dask worker {address})")
        raise


def _worker_address() -> str | None:
    """The address of the Dask worker that runs this task, or None when not on one."""
    try:
        from distributed import get_worker

        return str(get_worker().address)
    except (ImportError, ValueError):  # not on a worker
        return None


def simulate_on_client(
    client: Any,
    model: Model,
    plan: RunPlan,
    *,
    progress: bool,
    trajectories_per_task: int | None,
) -> Ensemble:
    """Runs the ensemble of ``plan`` on the cluster of ``client``, as ``simulate`` does here.

    Parameters
    ----------
    client : distributed.Client
        The cluster's client.
    model : Model
        The model, sent as data; each worker compiles it.
    plan : RunPlan
        The checked settings of the run (``plan_run``).
    progress : bool
        Show a progress bar of finished trajectories.
    trajectories_per_task : int or None
        The tasks' size (see ``task_ranges``).

    Returns
    -------
    Ensemble
        The same, bit for bit, as the run of ``plan`` on this machine's threads.

    Raises
    ------
    SimulationError
        A worker of another kavrel version, a task cancelled on the cluster, or the
        worker's own exception of a task that failed (the other tasks are cancelled).
    EnsembleInterrupted
        Ctrl-C: every task is cancelled, and the exception's ``ensemble`` holds the
        statistics of the tasks that had finished.
    """
    import distributed

    as_completed: Any = distributed.as_completed  # untyped
    model.validate()
    if plan.first_passage:
        check_names(model, plan.conditions, [name for name, _ in plan.first_passage])
    # Warns here, not on the workers, of amounts that start rounded; refuses counts too large.
    check_counts(model, skip=[name for name, _ in plan.values])
    workers = client.nthreads()
    check_workers(client, workers)
    ranges = task_ranges(plan.trajectories, sum(workers.values()), trajectories_per_task)
    # The run's description goes to every worker once, not with each task. Held by all of
    # them, it draws no task to one worker; a worker that joins later fetches it from the others.
    description = client.scatter(
        _Run(model.to_dict(), plan, _version()), broadcast=True, hash=False
    )
    name = f"kavrel-ensemble-{uuid.uuid4().hex}"
    futures = [
        client.submit(_run_task, description, first, count, key=f"{name}-{first}")
        for first, count in ranges
    ]
    results: dict[int, BlockResult] = {}
    index_of = {future.key: index for index, future in enumerate(futures)}
    bar = Progress(progress, plan.trajectories)
    try:
        finished = 0
        for future in as_completed(futures):
            if future.status == "error":
                error = future.exception()
                raise error if error is not None else SimulationError("a task failed")
            if future.status == "cancelled":
                raise SimulationError("a task of the ensemble was cancelled on the Dask cluster")
            result = future.result()
            results[index_of[future.key]] = result
            finished += result.finished
            bar.update(finished)
    except KeyboardInterrupt:
        client.cancel(futures)
        partial = ensemble_of(model.output_ids, plan, [results[i] for i in sorted(results)])
        raise interrupted(partial, plan) from None
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        bar.close()
        client.cancel([description])
    return ensemble_of(model.output_ids, plan, [results[i] for i in range(len(futures))])
