"""One ensemble run, wherever it runs: the plan, the block tree, and start, wait and result.

``kavrel.simulate`` runs an ensemble on this machine's threads; the Dask runner (``_dask``)
runs it as tasks on a cluster. Both build on the pieces here, so that the two give one result.

How a run is split, and what makes its result independent of the split
-----------------------------------------------------------------------
Trajectory ``i`` of an ensemble draws from an MT19937 generator whose state derives from
``(seed, i)`` alone (see ``kavrel.simulate``). Trajectories form blocks of ``BLOCK_SIZE`` (16)
consecutive indices: block ``k`` holds ``[16 k, 16 k + 16)``, clipped to the ensemble. Within a
block the statistics are accumulated in index order (Welford's update); blocks are combined by
a fixed binary tree over block indices, padded to a power of two (``root_block_count``), in
which a missing block is empty. Any aligned range of blocks (``2**j`` blocks from a multiple of
``2**j``) can be simulated anywhere with ``run_blocks``; ``reduce_nodes`` merges the nodes of
disjoint ranges up the tree, bit for bit as one run would have.

A runner validates with ``plan_run``, splits with ``block_ranges``, runs each range with
``run_blocks`` (on a machine that has the model's compiled library) and builds the result with
``ensemble_of``, which reduces the ranges' nodes.
"""

from __future__ import annotations

import copy
import dataclasses
import importlib
import math
import operator
import os
import secrets
import warnings
import weakref
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _cache, _runner
from ._arguments import DEFAULT_TOLERANCE, MAX_TOLERANCE, METHODS, check, step_kind
from ._compiled import CompiledModel, compile_model
from ._distributions import Distributions
from ._ensemble import Ensemble
from ._errors import EnsembleInterrupted, EnsembleTooLargeError, ModelError, SimulationError
from ._extras import install_hint
from ._first_passage import FirstPassage, check_first_passage, check_names
from ._model import Model, check_counts
from ._records import record

__all__ = [
    "BLOCK_SIZE",
    "DEFAULT_TOLERANCE",
    "MAX_TOLERANCE",
    "METHODS",
    "BlockResult",
    "Progress",
    "RunPlan",
    "block_ranges",
    "check_run_memory",
    "check_scan_memory",
    "check_tolerance",
    "cluster_model",
    "compiled_model",
    "ensemble_of",
    "failed",
    "interrupted",
    "native_model",
    "plan_run",
    "reduce_nodes",
    "root_block_count",
    "run_blocks",
    "run_here",
    "thread_count",
    "with_values",
]

BLOCK_SIZE: int = _runner.BLOCK_SIZE

# How long each wait for the runner's threads lasts with the interpreter lock released: Ctrl-C
# is seen by Python, and the progress bar moves, at least this often.
_WAIT_SECONDS = 0.05


@dataclass(frozen=True)
class RunPlan:
    """The validated settings of one ensemble run (plain data: it pickles).

    ``method`` is one of ``METHODS``, None with a fixed ``step``; ``tolerance`` is the leaps'
    bound, None with a fixed step or ``method="ssa"``; ``seed`` is the seed used (drawn when
    none was given)."""

    times: tuple[float, ...]
    trajectories: int
    step: float | None
    tolerance: float | None
    seed: int
    keep_trajectories: bool
    method: str | None = "auto"
    distributions: bool = False
    # A point of a scan: trajectory i draws from the spawn key (point, i) instead of (i,),
    # and ``values`` ((parameter or species id, value) pairs) replace the model's.
    point: int | None = None
    values: tuple[tuple[str, float], ...] = ()
    # First passage: (name, condition) pairs, compiled with the model in this order, and
    # the names of those that stop a trajectory.
    first_passage: tuple[tuple[str, str], ...] = ()
    stop_when: tuple[str, ...] = ()

    @property
    def conditions(self) -> tuple[str, ...]:
        """The first-passage conditions' expressions, in the library's order."""
        return tuple(text for _, text in self.first_passage)


@dataclass(frozen=True)
class BlockResult:
    """What ``run_blocks`` returns: the node of its block range, the kept trajectories of the
    range's finished trajectories (shape (count, T, outputs), in index order) or None, and how
    many trajectories finished (all of the range's unless the run was cancelled), and with
    first-passage conditions their first times (shape (count, conditions), in index order)."""

    node: _runner.Statistics
    trajectories: npt.NDArray[np.float64] | None
    finished: int
    hitting_times: npt.NDArray[np.float64] | None = None
    # When a trajectory failed: what went wrong (the result then holds the trajectories
    # before it alone).
    failure: str | None = None


def _positive_number(value: object, name: str) -> float:
    """The checked positive argument ``name`` (``step``, ``every``: see ``_arguments``)."""
    number = check(name, value)
    assert isinstance(number, float)
    return number


def check_tolerance(value: object) -> float:
    """The checked ``tolerance`` argument: a positive number of at most ``MAX_TOLERANCE``."""
    return _positive_number(value, "tolerance")


def _count(value: object, name: str) -> int:
    """The checked count ``name`` (``trajectories``, ``threads``: see ``_arguments``)."""
    count = check(name, value)
    assert isinstance(count, int)
    return count


# Bytes that one sample time costs outside the statistics: the float objects of the plan's
# tuple and the list handed to the runner, the runner's copy, and the array they came from.
_BYTES_PER_TIME = 64
# Tables of times x outputs float64 values a run holds at its peak, per working thread (its
# block's five statistics, the trajectory being sampled, and about two finished nodes waiting
# for their siblings, five tables each) and once (the root's five, and the ensemble's six).
_TABLES_PER_THREAD = 5 + 1 + 2 * 5
_TABLES_ONCE = 5 + 6
# Bytes that one point of a scan holds besides its tables: its values, its plan, its ranges'
# futures and results, and its ensemble's objects. Measured: the peak resident memory of
# scans of 2 x 10^4 points of 2 sample times (one or two outputs) grows by 4.5 to 4.6 KB a
# point, of which the tables counted below are 0.2 to 0.4 KB; each further sample time and
# output adds 68 to 72 bytes a point, within the 88 counted.
_BYTES_PER_POINT = 4608
# Runs that need at most this much memory are not checked against what is available (the
# runner's own check has the same floor).
_UNCHECKED_BYTES = 64 * 1024 * 1024


def run_memory(
    times: int, outputs: int, threads: int, trajectories: int, conditions: int = 0
) -> int:
    """The bytes that a run's statistics take at their peak (kept trajectories aside): the
    sample times, and per table of ``times x outputs`` float64 values, one set for each of
    the threads that work (no more than there are blocks) plus the root's and the ensemble's;
    with first-passage ``conditions``, a float64 per trajectory and condition and a byte per
    trajectory. The runner's own check before it allocates mirrors this estimate."""
    workers = max(1, min(threads, -(-trajectories // BLOCK_SIZE)))
    tables = workers * _TABLES_PER_THREAD + _TABLES_ONCE
    passages = trajectories * (8 * conditions + 1) if conditions else 0
    return times * _BYTES_PER_TIME + tables * times * outputs * 8 + passages


def available_memory() -> int | None:
    """The bytes of memory available to new allocations (Linux's MemAvailable), or None when
    the system does not say."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                key, _, rest = line.partition(":")
                if key == "MemAvailable":
                    return int(rest.split()[0]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def check_run_memory(
    times: int, outputs: int, threads: int, trajectories: int, conditions: int = 0
) -> None:
    """Refuses, before anything is allocated, a run whose statistics would not fit in the
    available memory (``EnsembleTooLargeError``, a ``MemoryError``), in the words that the
    check of kept trajectories uses."""
    needed = run_memory(times, outputs, threads, trajectories, conditions)
    if needed <= _UNCHECKED_BYTES:
        return  # reading what is available costs more than a short run
    available = available_memory()
    if available is not None and needed > available:
        threads = max(1, min(threads, -(-trajectories // BLOCK_SIZE)))  # the ones that work
        if outputs:
            what = f"the statistics of {times} sample times x {outputs} "
            what += "output" if outputs == 1 else "outputs"
            what += f" on {threads} " + ("thread" if threads == 1 else "threads")
            if conditions:
                what += f" with the first passages of {trajectories} trajectories"
        else:
            what = f"{times} sample times"
        raise EnsembleTooLargeError(
            f"{what} need {math.ceil(needed / 1e6)} MB of memory, but only "
            f"{math.ceil(available / 1e6)} MB are available: ask for fewer sample times"
            + ("" if threads == 1 else " or threads")
        )


def check_scan_memory(
    points: int, parts: int, times: int, outputs: int, threads: int, plan: RunPlan
) -> None:
    """Refuses, before any point is built, a scan whose points would not fit in the available
    memory together (``EnsembleTooLargeError``): each point's objects (``_BYTES_PER_POINT``),
    its ``parts`` range results (five tables each) and its ensemble (six) are held until the
    last point is done, beside the working tables of ``threads`` running ranges."""
    table = times * outputs * 8
    passages = plan.trajectories * (8 * len(plan.first_passage) + 1) if plan.first_passage else 0
    per_point = _BYTES_PER_POINT + (parts * 5 + 6) * table + passages
    needed = times * _BYTES_PER_TIME + points * per_point + threads * _TABLES_PER_THREAD * table
    if needed <= _UNCHECKED_BYTES:
        return
    available = available_memory()
    if available is not None and needed > available:
        raise EnsembleTooLargeError(
            f"a scan of {points} points keeping the statistics of {times} sample times x "
            f"{outputs} " + ("output" if outputs == 1 else "outputs") + " each needs "
            f"{math.ceil(needed / 1e6)} MB of memory, but only {math.ceil(available / 1e6)} MB "
            "are available: ask for fewer points or sample times"
        )


def _times(times: npt.ArrayLike) -> tuple[float, ...]:
    try:
        array = np.asarray(times, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"times must be a 1-D array of numbers: {error}") from None
    if array.ndim != 1:
        raise ValueError(f"times must be a 1-D array, not one of shape {array.shape}")
    if array.size == 0:
        raise ValueError("times must hold at least one sample time (the first is the start)")
    if array.size * _BYTES_PER_TIME > _UNCHECKED_BYTES:  # run_memory of the times alone
        check_run_memory(array.size, 0, 1, 1)  # before the tuple of them
    values = array.tolist()
    # Sorted (no comparison with a NaN holds) with finite ends is sorted and finite: one pass
    # over the array in the common case, the messages' search only for times refused.
    if not (
        math.isfinite(values[0])
        and math.isfinite(values[-1])
        and (array.size == 1 or (array[1:] >= array[:-1]).all())
    ):
        _refuse_times(array)
    return tuple(values)


def _refuse_times(array: npt.NDArray[np.float64]) -> None:
    """Raises the ValueError that names the first sample time out of place in ``array``
    (1-D, not empty): the first that is not finite, else the first that comes before the one
    before it."""
    if not np.isfinite(array).all():
        bad = np.flatnonzero(~np.isfinite(array))
        raise ValueError(f"times must be finite: times[{bad[0]}] is {array[bad[0]]}")
    i = int(np.flatnonzero(np.diff(array) < 0)[0])
    raise ValueError(
        f"times must be sorted: times[{i + 1}] = {array[i + 1]} comes after times[{i}] = {array[i]}"
    )


def whole_argument(value: object, name: str, *, kind: str = "an int") -> int:
    """The checked whole argument ``name`` (see ``_arguments``); ``kind`` is what the messages
    call the types it takes."""
    whole = check(name, value, kind=kind)
    assert isinstance(whole, int)
    return whole


def _seed(seed: object) -> int:
    if seed is None:
        return secrets.randbits(128)
    return whole_argument(seed, "seed", kind="an int or None")


def thread_count(threads: object) -> int:
    """The checked ``threads`` argument; None is every core this process may use."""
    if threads is None:
        try:
            return len(os.sched_getaffinity(0))
        except AttributeError:  # not on every platform
            return os.cpu_count() or 1
    return _count(threads, "threads")


def _method(method: object, step: float | None) -> str | None:
    """The checked ``method``; None with a fixed ``step``, which takes no other."""
    check("method", method)
    assert isinstance(method, str)
    if step is None:
        return method
    if method != "auto":
        raise ValueError(
            f"step={step!r} takes fixed leaps and does not combine with method={method!r}: "
            "give one of them"
        )
    return None


def plan_run(
    times: npt.ArrayLike,
    *,
    trajectories: int = 1,
    step: float | None = None,
    tolerance: float = DEFAULT_TOLERANCE,
    seed: int | None = None,
    keep_trajectories: bool = False,
    method: str = "auto",
    distributions: bool = False,
    first_passage: object = None,
    stop_when: object = None,
) -> RunPlan:
    """Validates the settings of ``simulate`` (TypeError or ValueError naming the argument;
    the names that first-passage conditions read are checked when they compile)."""
    checked_step = None if step is None else _positive_number(step, "step")
    checked_tolerance = check_tolerance(tolerance)
    checked_method = _method(method, checked_step)
    for name, flag in (("keep_trajectories", keep_trajectories), ("distributions", distributions)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
    conditions, stops = check_first_passage(first_passage, stop_when)
    return record(
        RunPlan,
        {
            "times": _times(times),
            "trajectories": _count(trajectories, "trajectories"),
            "step": checked_step,
            "tolerance": checked_tolerance if checked_method in ("auto", "tau-leap") else None,
            "seed": _seed(seed),
            "keep_trajectories": keep_trajectories,
            "method": checked_method,
            "distributions": distributions,
            "first_passage": conditions,
            "stop_when": stops,
        },
    )


def compiled_model(
    model: Model | CompiledModel, plan: RunPlan | None = None, *, reference: bool = False
) -> CompiledModel:
    """The compiled form of ``model`` (compiled, or found in the cache, when it is a Model),
    with the first-passage conditions of ``plan``; ``reference``: for the rate equations
    (``solve_ode``), which honour what the stochastic engine may not."""
    compiled = _compiled_model(model, plan)
    if not reference:
        _refuse_continuous(compiled)
    return compiled


def _refuse_continuous(compiled: CompiledModel) -> None:
    """Refuses a model with rate rules: the stochastic engine does not yet integrate them
    between firings, and would hold their variables still."""
    if compiled.continuous:
        raise ModelError(
            f"this model has {len(compiled.continuous)} rate rule(s), which kavrel's stochastic "
            "simulation does not integrate yet; kavrel.solve_ode solves the model's rate "
            "equations with them"
        )


def _compiled_model(model: Model | CompiledModel, plan: RunPlan | None) -> CompiledModel:
    conditions = plan.conditions if plan is not None and plan.first_passage else ()
    if isinstance(model, CompiledModel):
        if tuple(model.conditions) != conditions:
            raise TypeError(
                "first_passage compiles its conditions with the model: give the kavrel.Model, "
                "not a CompiledModel compiled without them"
            )
        return model
    if isinstance(model, Model):
        if plan is not None and plan.first_passage:
            check_names(model, conditions, [name for name, _ in plan.first_passage])
            return compile_model(model, conditions=conditions)
        return model.compile()
    raise TypeError(f"model must be a kavrel.Model or CompiledModel, not {type(model).__name__}")


def with_values(compiled: CompiledModel, values: Sequence[tuple[str, float]]) -> CompiledModel:
    """``compiled`` with the parameter values and species' initial amounts of ``values``
    ((id, value) pairs, checked by the scan that made them) in place of its own."""
    if not values:
        return compiled
    parameters = list(compiled.parameter_values)
    amounts = list(compiled.initial_state)
    for name, value in values:
        if name in compiled.parameter_ids:
            parameters[compiled.parameter_ids.index(name)] = value
        else:
            amounts[compiled.species_ids.index(name)] = value
    return dataclasses.replace(compiled, parameter_values=parameters, initial_state=amounts)


def cluster_model(model: Model | CompiledModel, threads: object, caller: str) -> Model:
    """The model of a run on a Dask cluster (``client=``), which its workers compile: a
    ``kavrel.Model``, with no ``threads`` (each task runs on one thread of its worker)."""
    if threads is not None:
        raise ValueError(
            "threads does not apply with client=: each task runs on one thread of its worker"
        )
    if not isinstance(model, Model):
        raise TypeError(
            f"{caller} with client= needs a kavrel.Model: the workers compile it themselves, "
            f"not a {type(model).__name__}"
        )
    return model


# The fields of the runner's model, by the names that the runner's table of model fields
# (EnsembleModel, in src/bindings/runner_module.cpp) reads them by: a field added to the model
# is added here and in that table. First those that the compiled model holds under the same
# name, then those made from it.
_SAME_NAMED = (
    "directory",
    "initial_state",
    "parameter_values",
    "compartment_sizes",
    "stoich_data",
    "stoich_indices",
    "stoich_indptr",
    "n_species",
    "n_reactions",
    "reactant_orders",
    "species_ids",
    "reaction_ids",
    "propensity_reads",
    "propensity_time",
    "propensity_monotone",
    "parameter_ids",
    "continuous",
)
# ... and those made from it, by _native_fields.
_MADE = ("events", "event_ids", "n_conditions")
_NATIVE_FIELDS = (*_SAME_NAMED, *_MADE)
_read_same_named = operator.attrgetter(*_SAME_NAMED)


def _native_fields(compiled: CompiledModel) -> tuple[Any, ...]:
    """What of ``compiled`` its runner's model is made from, as it is now: the values of the
    fields named by ``_NATIVE_FIELDS``, in its order."""
    events = compiled.events
    return (
        *_read_same_named(compiled),
        [
            (
                event.targets,
                event.initial_value,
                event.persistent,
                event.use_values_from_trigger_time,
                event.has_delay,
                event.has_priority,
            )
            for event in events
        ],
        [event.id for event in events],
        len(compiled.conditions),
    )


# The runner's models of the last few compiled models run, by id: a weak reference to the
# compiled model, a copy of what the runner's model was made from (which no change of the
# compiled model's lists reaches), and the model (its library loaded after the checks of
# ``_cache.checked_entry``).
_NATIVE_MEMO_SIZE = 8
_natives: dict[int, tuple[weakref.ref[CompiledModel], tuple[Any, ...], _runner.EnsembleModel]] = {}


def native_model(compiled: CompiledModel) -> _runner.EnsembleModel:
    """The runner's form of a compiled model; loads its library, after checking that no one
    else could have put it there (``PermissionError``).

    The form made for the same ``compiled`` before is given again while every list of it holds
    what it held then (a ``CompiledModel`` is frozen, but its lists are plain lists): it
    holds its own copy of them and the library loaded then, which no change of the file
    reaches."""
    fields = _native_fields(compiled)
    found = _natives.get(id(compiled))
    if found is not None and found[0]() is compiled and found[1] == fields:
        return found[2]
    named = dict(zip(_NATIVE_FIELDS, fields, strict=True))
    named["directory"] = _cache.checked_entry(named["directory"])
    native = _runner.EnsembleModel(**named)
    _natives.pop(id(compiled), None)
    while len(_natives) >= _NATIVE_MEMO_SIZE:
        del _natives[next(iter(_natives))]  # the oldest
    _natives[id(compiled)] = (weakref.ref(compiled), copy.deepcopy(fields), native)
    return native


# --- The block tree ----------------------------------------------------------------------------


def root_block_count(trajectories: int) -> int:
    """The size of the tree over the blocks of ``trajectories``.

    Returns
    -------
    int
        The least power of two that is at least the number of blocks: the block count of
        the range that covers the whole ensemble.
    """
    return int(_runner.block_range_of(trajectories))


def block_ranges(trajectories: int, parts: int) -> list[tuple[int, int]]:
    """Splits the blocks of an ensemble into aligned ranges of one power-of-two size.

    Parameters
    ----------
    trajectories : int
        The ensemble's trajectories.
    parts : int
        The fewest ranges wanted (fewer when there are fewer blocks).

    Returns
    -------
    list of (int, int)
        ``(first_block, block_count)`` of each range, in order; ranges past the last block
        are left out (they are empty).
    """
    blocks = -(-_count(trajectories, "trajectories") // BLOCK_SIZE)
    size = root_block_count(trajectories)
    while size > 1 and -(-blocks // size) < _count(parts, "parts"):
        size //= 2
    return [(first, size) for first in range(0, blocks, size)]


def _empty_node(
    first_block: int, block_count: int, shape: tuple[int, int], distributions: bool
) -> _runner.Statistics:
    histograms = None
    if distributions:
        # Empty histograms: no bins, no values (the bins' lower bound matters only to adding
        # values, which merged nodes never take).
        zeros = np.zeros(shape, np.int64)
        offsets = np.zeros(shape[0] * shape[1] + 1, np.int64)
        histograms = (zeros, zeros, zeros, zeros, offsets, np.zeros(0, np.int64))
    return _runner.Statistics(
        first_block,
        block_count,
        np.zeros(shape, np.int64),
        np.zeros(shape),
        np.zeros(shape),
        np.full(shape, np.inf),
        np.full(shape, -np.inf),
        histograms,
    )


def reduce_nodes(
    nodes: Iterable[_runner.Statistics],
    first_block: int,
    block_count: int,
    shape: tuple[int, int] | None = None,
    distributions: bool = False,
) -> _runner.Statistics:
    """Merges disjoint aligned nodes up the tree, in the tree's order, as one run would.

    ``reduce_nodes(nodes, 0, root_block_count(n))`` is the root of an ensemble of ``n``.

    Parameters
    ----------
    nodes : iterable of Statistics
        Nodes of disjoint aligned ranges inside the range (such as those of
        ``block_ranges``); ranges that no node covers are empty.
    first_block, block_count : int
        The aligned range whose node is wanted.
    shape : (int, int), optional
        (sample times, outputs), needed only when ``nodes`` is empty.
    distributions : bool, default False
        Whether the nodes hold histograms, needed only when ``nodes`` is empty.

    Returns
    -------
    Statistics
        The range's node.

    Raises
    ------
    ValueError
        No nodes and no ``shape``.
    """
    by_first = {node.first_block: node for node in nodes}
    if by_first:
        some = next(iter(by_first.values()))
        rows, columns = np.asarray(some.count).shape
        shape = (rows, columns)
        distributions = some.histograms is not None
    elif shape is None:
        raise ValueError("reduce_nodes needs at least one node, or the shape of an empty one")
    empty_shape = shape

    def reduce(first: int, count: int) -> _runner.Statistics:
        node = by_first.get(first)
        if node is not None and node.block_count == count:
            return node
        if count == 1 or not any(first <= f < first + count for f in by_first):
            return _empty_node(first, count, empty_shape, distributions)
        half = count // 2
        return _runner.merge(reduce(first, half), reduce(first + half, half))

    return reduce(first_block, block_count)


# --- Start, wait and result ----------------------------------------------------------------------


def _start(
    native: _runner.EnsembleModel,
    plan: RunPlan,
    first_block: int,
    block_count: int,
    threads: int,
) -> _runner.Run:
    try:
        return _runner.start(
            native,
            list(plan.times),
            trajectories=plan.trajectories,
            step=plan.step,
            tolerance=plan.tolerance if plan.tolerance is not None else DEFAULT_TOLERANCE,
            seed=plan.seed,
            first_block=first_block,
            block_count=block_count,
            threads=threads,
            keep_trajectories=plan.keep_trajectories,
            method=step_kind(plan.method),
            distributions=plan.distributions,
            point=plan.point,
            stops=[name in plan.stop_when for name, _ in plan.first_passage],
        )
    except MemoryError as error:
        raise EnsembleTooLargeError(str(error)) from None


def _wait(run: _runner.Run, between: Callable[[], object] | None) -> None:
    """Waits for the run's threads in short slices with the interpreter lock released, so that
    Ctrl-C reaches Python, calling ``between`` after each slice; on any exception, Ctrl-C
    included, cancels the run, waits until its threads have stopped, and raises it again."""
    try:
        while not run.wait(_WAIT_SECONDS):
            if between is not None:
                between()
    except BaseException:
        run.cancel()
        while not run.wait(_WAIT_SECONDS):
            pass
        raise


def _result(run: _runner.Run) -> BlockResult:
    try:
        node, kept, finished, _, hitting_times, failure = run.result_with_first_passages()
    except RuntimeError as error:
        raise SimulationError(str(error)) from error
    return BlockResult(node, kept, int(finished), hitting_times, failure)


def run_blocks(
    model: Model | CompiledModel | _runner.EnsembleModel,
    plan: RunPlan,
    first_block: int,
    block_count: int,
    *,
    threads: int | None = None,
    between: Callable[[], object] | None = None,
) -> BlockResult:
    """Simulates the trajectories of one aligned block range, blocking until they end.

    The interpreter lock is released while it waits.

    Parameters
    ----------
    model : Model, CompiledModel or EnsembleModel
        The model (compiled, and its runner's form made, unless it is that already).
    plan : RunPlan
        The run's settings.
    first_block, block_count : int
        The aligned range.
    threads : int, optional
        Native threads (default: every core).
    between : callable, optional
        Called every 0.05 s while the run goes on; an exception it raises stops the run.

    Returns
    -------
    BlockResult
        The range's node and what the plan keeps.

    Raises
    ------
    SimulationError
        A trajectory failed, or the runner failed.
    EnsembleTooLargeError
        Kept trajectories would not fit in the available memory.
    """
    native = (
        model
        if isinstance(model, _runner.EnsembleModel)
        else native_model(compiled_model(model, plan))
    )
    run = _start(native, plan, first_block, block_count, thread_count(threads))
    _wait(run, between)
    result = _result(run)
    if result.failure is not None:
        raise SimulationError(result.failure)
    return result


def run_here(compiled: CompiledModel, plan: RunPlan, *, threads: int, progress: bool) -> Ensemble:
    """Runs the whole ensemble of ``plan`` on this machine's threads.

    Parameters
    ----------
    compiled : CompiledModel
        The model.
    plan : RunPlan
        The run's settings (a scan's point values among them).
    threads : int
        Native threads.
    progress : bool
        Show a progress bar of finished trajectories.

    Returns
    -------
    Ensemble

    Raises
    ------
    EnsembleInterrupted
        Ctrl-C, with the finished trajectories' ensemble.
    SimulationError
        A trajectory failed (``failed``), with the ensemble of those before it.
    EnsembleTooLargeError
        The statistics or kept trajectories would not fit in the available memory.
    """
    check_counts(compiled)
    check_run_memory(
        len(plan.times),
        len(compiled.output_ids),
        threads,
        plan.trajectories,
        len(plan.first_passage),
    )
    native = native_model(with_values(compiled, plan.values))
    run = _start(native, plan, 0, root_block_count(plan.trajectories), threads)
    bars: list[Progress] = []
    try:
        try:
            # Made once the run has started, so that Ctrl-C while it draws (importing tqdm
            # takes a while) still stops the run and reports what finished.
            bars.append(Progress(progress, plan.trajectories))
            _wait(run, (lambda: bars[0].update(run.finished)) if progress else None)
            if progress:
                bars[0].update(run.finished)
        except KeyboardInterrupt:
            run.cancel()
            while not run.wait(_WAIT_SECONDS):
                pass
            partial = ensemble_of(compiled.output_ids, plan, [_result(run)])
            raise interrupted(partial, plan) from None
    finally:
        for bar in bars:
            bar.close()
    result = _result(run)
    ensemble = ensemble_of(compiled.output_ids, plan, [result])
    if result.failure is not None:
        raise failed(result.failure, ensemble, plan)
    return ensemble


def ensemble_of(output_ids: Sequence[str], plan: RunPlan, parts: Sequence[BlockResult]) -> Ensemble:
    """The ``Ensemble`` of the results of disjoint aligned block ranges of one run.

    Parameters
    ----------
    output_ids : sequence of str
        The model's outputs.
    plan : RunPlan
        The run's settings.
    parts : sequence of BlockResult
        The ranges' results, in index order; ranges left out are empty.

    Returns
    -------
    Ensemble
        Their nodes reduced up the tree to the root, with the kept trajectories and first
        passages of the parts joined in order.
    """
    shape = (len(plan.times), len(output_ids))
    root = root_block_count(plan.trajectories)
    if len(parts) == 1 and (parts[0].node.first_block, parts[0].node.block_count) == (0, root):
        node = parts[0].node  # a run of the whole ensemble: its node is the root
    else:
        node = reduce_nodes([part.node for part in parts], 0, root, shape, plan.distributions)
    kept = None
    if plan.keep_trajectories:
        pieces = [part.trajectories for part in parts if part.trajectories is not None]
        if len(pieces) == 1:
            kept = pieces[0]  # the runner's array is the ensemble's own: no copy of gigabytes
        else:
            kept = np.concatenate(pieces, axis=0) if pieces else np.empty((0, *shape))
    first_passage = None
    if plan.first_passage:
        passages = [part.hitting_times for part in parts if part.hitting_times is not None]
        if len(passages) == 1:
            hitting = passages[0]  # the runner's array: no copy
        elif passages:
            hitting = np.concatenate(passages, axis=0)
        else:
            hitting = np.empty((0, len(plan.first_passage)))
        first_passage = FirstPassage(
            names=tuple(name for name, _ in plan.first_passage),
            expressions=plan.conditions,
            stop_when=plan.stop_when,
            times=np.asarray(hitting, np.float64),
        )
    count = node.count  # the node's own read-only array (a view that keeps it alive)
    histograms = node.histograms
    n = parts[0].finished if len(parts) == 1 else sum(part.finished for part in parts)
    # NaN where no trajectory gave a value, the variance where fewer than two did.
    mean, var, std, low, high = node.tables()
    return record(
        Ensemble,
        {
            "times": np.fromiter(plan.times, np.float64, len(plan.times)),
            "species": tuple(output_ids),
            "mean": mean,
            "std": std,
            "var": var,
            "min": low,
            "max": high,
            "count": count,
            "n": n,
            "seed": plan.seed,
            "step": plan.step,
            "tolerance": plan.tolerance,
            "method": plan.method,
            "distributions": (
                None if histograms is None else Distributions.from_arrays(histograms)
            ),
            "trajectories": None if kept is None else np.asarray(kept, np.float64),
            "first_passage": first_passage,
        },
    )


def failed(failure: str, partial: Ensemble, plan: RunPlan) -> SimulationError:
    """The exception of a run in which a trajectory failed (``failure`` names it), holding
    the ensemble of the trajectories before it."""
    n = partial.n
    if n == 0:
        before = "No trajectory came before it"
    else:
        before = (
            f"The ensemble of the {n} "
            + ("trajectory" if n == 1 else "trajectories")
            + f" before it (0 to {n - 1}) is this exception's partial attribute, as simulate "
            f"gives it with trajectories={n} and seed={plan.seed}"
        )
    message = f"{failure}. {before}."
    if "2^53" in failure:  # a count that grew too far
        message += (
            " A first_passage condition named in stop_when can end each trajectory before it "
            "gets there."
        )
    return SimulationError(message, partial)


def interrupted(ensemble: Ensemble, plan: RunPlan) -> EnsembleInterrupted:
    """The exception of a run stopped by Ctrl-C, holding the finished trajectories' ensemble."""
    return EnsembleInterrupted(
        f"kavrel.simulate was interrupted after {ensemble.n} of {plan.trajectories} "
        "trajectories; their statistics are in this exception's ensemble attribute",
        ensemble,
    )


class Progress:
    """A tqdm bar of finished trajectories, or nothing (with one warning when tqdm is missing)."""

    def __init__(self, enabled: bool, total: int) -> None:
        self._bar: Any = None
        self._shown = 0
        if not enabled:
            return
        try:
            tqdm = importlib.import_module("tqdm")
        except ImportError:
            warnings.warn(
                f"progress=True needs tqdm, which is not installed: "
                f"{install_hint('tqdm', 'plot')}; the run goes on without a progress bar",
                stacklevel=4,
            )
            return
        # The rate is the trajectories finished over the time since the start (smoothing=0):
        # they finish in bursts, and a rate between two close updates would be a burst's size
        # over a few microseconds.
        self._bar = tqdm.tqdm(total=total, unit="trajectory", smoothing=0, desc="kavrel.simulate")

    def update(self, finished: int) -> None:
        if self._bar is not None and finished > self._shown:
            self._bar.update(finished - self._shown)
            self._shown = finished

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
