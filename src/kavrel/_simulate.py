"""``simulate``: seeded ensembles on the native runner, with streaming statistics.

How a run is split, and what makes its result independent of the split
-----------------------------------------------------------------------
Trajectory ``i`` of an ensemble draws from an MT19937 generator whose state derives from
``(seed, i)`` alone (see ``simulate``). Trajectories form blocks of ``BLOCK_SIZE`` (16)
consecutive indices: block ``k`` holds ``[16 k, 16 k + 16)``, clipped to the ensemble. Within a
block the statistics are accumulated in index order (Welford's update); blocks are combined by a
fixed binary tree over block indices, padded to a power of two (``root_block_count``), in which
a missing block is empty. Any aligned range of blocks (``2**j`` blocks from a multiple of
``2**j``) can be simulated anywhere with ``run_blocks``; its node merges with its sibling by
``merge_nodes`` into their parent, bit for bit as one run would have.

The private functions below are what a runner elsewhere (a Dask cluster) needs: validate with
``plan_run``, split with ``block_ranges``, run each range with ``run_blocks`` (on a machine that
has the model's compiled library), reduce with ``reduce_nodes`` (or ``merge_nodes`` pairwise in
the tree's order), and build the result with ``ensemble_of``.
"""

from __future__ import annotations

import importlib
import math
import numbers
import operator
import os
import secrets
import warnings
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _runner
from ._compiled import CompiledModel
from ._ensemble import Ensemble
from ._errors import EnsembleInterrupted, EnsembleTooLargeError, SimulationError
from ._model import Model

__all__ = [
    "BLOCK_SIZE",
    "DEFAULT_TOLERANCE",
    "BlockResult",
    "RunPlan",
    "block_ranges",
    "ensemble_of",
    "merge_nodes",
    "native_model",
    "plan_run",
    "reduce_nodes",
    "root_block_count",
    "run_blocks",
    "simulate",
]

#: The adaptive steps' default bound on the relative change of any propensity in one step
#: (measured with benchmarks/tolerance.py; see the README's section on ensembles).
DEFAULT_TOLERANCE = 0.002

BLOCK_SIZE: int = _runner.BLOCK_SIZE

# How long each wait for the runner's threads lasts with the interpreter lock released: Ctrl-C
# is seen by Python, and the progress bar moves, at least this often.
_WAIT_SECONDS = 0.05

_SEED_LIMIT = 2**128


@dataclass(frozen=True)
class RunPlan:
    """The validated settings of one ensemble run (plain data: it pickles).

    ``tolerance`` is None with a fixed ``step``; ``seed`` is the seed used (drawn when none was
    given)."""

    times: tuple[float, ...]
    trajectories: int
    step: float | None
    tolerance: float | None
    seed: int
    keep_trajectories: bool


@dataclass(frozen=True)
class BlockResult:
    """What ``run_blocks`` returns: the node of its block range, the kept trajectories of the
    range's finished trajectories (shape (count, T, outputs), in index order) or None, and how
    many trajectories finished (all of the range's unless the run was cancelled)."""

    node: _runner.Statistics
    trajectories: npt.NDArray[np.float64] | None
    finished: int


def _positive_number(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be a positive finite number, not {value!r}")
    return number


def _count(value: object, name: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        count = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if count < 1:
        raise ValueError(f"{name} must be at least 1, not {count}")
    return count


def _times(times: npt.ArrayLike) -> tuple[float, ...]:
    try:
        array = np.asarray(times, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"times must be a 1-D array of numbers: {error}") from None
    if array.ndim != 1:
        raise ValueError(f"times must be a 1-D array, not one of shape {array.shape}")
    if array.size == 0:
        raise ValueError("times must hold at least one sample time (the first is the start)")
    bad = np.flatnonzero(~np.isfinite(array))
    if bad.size:
        raise ValueError(f"times must be finite: times[{bad[0]}] is {array[bad[0]]}")
    falling = np.flatnonzero(np.diff(array) < 0)
    if falling.size:
        i = int(falling[0])
        raise ValueError(
            f"times must be sorted: times[{i + 1}] = {array[i + 1]} comes after "
            f"times[{i}] = {array[i]}"
        )
    return tuple(float(t) for t in array)


def _seed(seed: object) -> int:
    if seed is None:
        return secrets.randbits(128)
    if isinstance(seed, bool):
        raise TypeError("seed must be an int or None, not bool")
    try:
        value = operator.index(seed)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"seed must be an int or None, not {type(seed).__name__}") from None
    if not 0 <= value < _SEED_LIMIT:
        raise ValueError(f"seed must be an int from 0 to 2**128 - 1, not {value}")
    return value


def _threads(threads: object) -> int:
    if threads is None:
        try:
            return len(os.sched_getaffinity(0))
        except AttributeError:  # not on every platform
            return os.cpu_count() or 1
    return _count(threads, "threads")


def plan_run(
    times: npt.ArrayLike,
    *,
    trajectories: int = 1,
    step: float | None = None,
    tolerance: float = DEFAULT_TOLERANCE,
    seed: int | None = None,
    keep_trajectories: bool = False,
) -> RunPlan:
    """Validates the settings of ``simulate`` (TypeError or ValueError naming the argument)."""
    checked_step = None if step is None else _positive_number(step, "step")
    checked_tolerance = _positive_number(tolerance, "tolerance")
    if not isinstance(keep_trajectories, bool):
        raise TypeError(f"keep_trajectories must be a bool, not {type(keep_trajectories).__name__}")
    return RunPlan(
        times=_times(times),
        trajectories=_count(trajectories, "trajectories"),
        step=checked_step,
        tolerance=None if checked_step is not None else checked_tolerance,
        seed=_seed(seed),
        keep_trajectories=keep_trajectories,
    )


def compiled_model(model: Model | CompiledModel) -> CompiledModel:
    """The compiled form of ``model`` (compiled, or found in the cache, when it is a Model)."""
    if isinstance(model, CompiledModel):
        return model
    if isinstance(model, Model):
        return model.compile()
    raise TypeError(f"model must be a kavrel.Model or CompiledModel, not {type(model).__name__}")


def native_model(compiled: CompiledModel) -> _runner.EnsembleModel:
    """The runner's form of a compiled model; loads its library."""
    return _runner.EnsembleModel(
        directory=compiled.directory,
        initial_state=compiled.initial_state,
        parameter_values=compiled.parameter_values,
        compartment_sizes=compiled.compartment_sizes,
        stoich_data=compiled.stoich_data,
        stoich_indices=compiled.stoich_indices,
        stoich_indptr=compiled.stoich_indptr,
        n_species=compiled.n_species,
        n_reactions=compiled.n_reactions,
        events=[
            (
                list(event.targets),
                event.initial_value,
                event.persistent,
                event.use_values_from_trigger_time,
            )
            for event in compiled.events
        ],
        reactant_orders=compiled.reactant_orders,
        species_ids=compiled.species_ids,
        reaction_ids=compiled.reaction_ids,
        propensity_reads=[list(reads) for reads in compiled.propensity_reads],
        # Per reaction whether its propensity reads the time (empty while the library's
        # generator does not say).
        propensity_time=[bool(flag) for flag in getattr(compiled, "propensity_time", [])],
    )


def root_block_count(trajectories: int) -> int:
    """The size of the tree over the blocks of ``trajectories``: a power of two."""
    return int(_runner.block_range_of(trajectories))


def block_ranges(trajectories: int, parts: int) -> list[tuple[int, int]]:
    """Splits the blocks of an ensemble into at least ``parts`` (or as many as there are
    blocks) aligned ranges ``(first_block, block_count)`` of one power-of-two size, in order;
    ranges past the last block are left out (they are empty)."""
    blocks = -(-_count(trajectories, "trajectories") // BLOCK_SIZE)
    size = root_block_count(trajectories)
    while size > 1 and -(-blocks // size) < _count(parts, "parts"):
        size //= 2
    return [(first, size) for first in range(0, blocks, size)]


def merge_nodes(left: _runner.Statistics, right: _runner.Statistics) -> _runner.Statistics:
    """The parent of two sibling nodes of the tree (ValueError for any other pair)."""
    return _runner.merge(left, right)


def _empty_node(first_block: int, block_count: int, shape: tuple[int, int]) -> _runner.Statistics:
    return _runner.Statistics(
        first_block,
        block_count,
        np.zeros(shape, np.int64),
        np.zeros(shape),
        np.zeros(shape),
        np.full(shape, np.inf),
        np.full(shape, -np.inf),
    )


def reduce_nodes(
    nodes: Iterable[_runner.Statistics], first_block: int, block_count: int
) -> _runner.Statistics:
    """The node of the aligned range ``(first_block, block_count)`` from disjoint aligned nodes
    inside it (such as those of ``block_ranges``), merged in the tree's order; ranges that no
    node covers are empty. ``reduce_nodes(nodes, 0, root_block_count(n))`` is the root."""
    by_first = {node.first_block: node for node in nodes}
    if not by_first:
        raise ValueError("reduce_nodes needs at least one node")
    shape = np.asarray(next(iter(by_first.values())).count).shape

    def reduce(first: int, count: int) -> _runner.Statistics:
        node = by_first.get(first)
        if node is not None and node.block_count == count:
            return node
        if count == 1 or not any(first <= f < first + count for f in by_first):
            return _empty_node(first, count, shape)
        half = count // 2
        return _runner.merge(reduce(first, half), reduce(first + half, half))

    return reduce(first_block, block_count)


def wait_for(run: _runner.Run, between: Callable[[], object] | None = None) -> None:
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
        )
    except MemoryError as error:
        raise EnsembleTooLargeError(str(error)) from None


def _result(run: _runner.Run) -> tuple[_runner.Statistics, Any, int]:
    try:
        node, kept, finished, _ = run.result()
    except RuntimeError as error:
        raise SimulationError(str(error)) from error
    return node, kept, int(finished)


def run_blocks(
    model: Model | CompiledModel,
    plan: RunPlan,
    first_block: int,
    block_count: int,
    *,
    threads: int | None = None,
) -> BlockResult:
    """Simulates the trajectories of the aligned block range and returns its node (blocking;
    the interpreter lock is released while it waits)."""
    native = native_model(compiled_model(model))
    run = _start(native, plan, first_block, block_count, _threads(threads))
    wait_for(run)
    node, kept, finished = _result(run)
    return BlockResult(node, kept, finished)


def ensemble_of(
    output_ids: Sequence[str],
    plan: RunPlan,
    node: _runner.Statistics,
    trajectories: npt.NDArray[np.float64] | None = None,
    n: int | None = None,
) -> Ensemble:
    """The ``Ensemble`` of a run's root node, the kept trajectories (in index order) and the
    number ``n`` of trajectories it summarises (default: all of ``plan``)."""
    count = np.array(node.count, dtype=np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        none = count == 0
        mean = np.where(none, np.nan, node.mean)
        var = np.where(count > 1, np.asarray(node.m2) / (count - 1), np.nan)
        std = np.sqrt(var)
    return Ensemble(
        times=np.array(plan.times, dtype=np.float64),
        species=tuple(output_ids),
        mean=mean,
        std=std,
        var=var,
        min=np.where(none, np.nan, node.min),
        max=np.where(none, np.nan, node.max),
        count=count,
        n=plan.trajectories if n is None else n,
        seed=plan.seed,
        step=plan.step,
        tolerance=plan.tolerance,
        # The runner's array is the ensemble's own: no copy of what may be gigabytes.
        trajectories=None if trajectories is None else np.asarray(trajectories, np.float64),
    )


class _Progress:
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
                "progress=True needs tqdm, which is not installed (it comes with "
                'pip install "kavrel[plot]"); the run goes on without a progress bar',
                stacklevel=3,
            )
            return
        self._bar = tqdm.tqdm(total=total, unit="trajectory", desc="kavrel.simulate")

    def update(self, finished: int) -> None:
        if self._bar is not None and finished > self._shown:
            self._bar.update(finished - self._shown)
            self._shown = finished

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def simulate(
    model: Model | CompiledModel,
    times: npt.ArrayLike,
    *,
    trajectories: int = 1,
    step: float | None = None,
    tolerance: float = DEFAULT_TOLERANCE,
    seed: int | None = None,
    threads: int | None = None,
    keep_trajectories: bool = False,
    progress: bool = False,
    client: Any = None,
    trajectories_per_task: int | None = None,
) -> Ensemble:
    """Simulates an ensemble of ``trajectories`` independent trajectories of ``model`` and
    returns their statistics at the sample ``times`` as an ``Ensemble``.

    ``times``: a sorted 1-D array of finite sample times; the first is the start, where every
    trajectory begins from the model's initial amounts. Outputs are the model's species, then
    its assignment-rule variables that are not species (``Ensemble.species``).

    Steps: ``step=<float>`` takes constrained tau-leap steps of that length; ``step=None`` (the
    default) chooses each step from the current state by the bound of Cao, Gillespie and
    Petzold (2006) on the relative change of every propensity, with ``tolerance`` as its
    epsilon. Where that leap would hold fewer than 10 firings on average (tau < 10 / a0, a0
    the sum of the propensities; on a network of more than 100 reactions, fewer than one per
    10 reactions, as a leap draws for every reaction), runs of up to 100 exact stochastic
    simulation steps (as many as the network has reactions, when it has more) are taken
    instead, one firing each, so populations below about ``10 / tolerance`` molecules are
    simulated without bias. The
    default tolerance, 0.002, meets the exact moments of the example models within sampling
    error at 10,000 trajectories; where steps leap (about 10,000 molecules and more) the
    mean's bias is about 0.1%. Either way a step that would
    pass a sample time, or a time at which an event's trigger (``time >= 25``) turns true,
    ends exactly there; when no reaction can fire, the run jumps to the next such time. Rate
    laws that read ``time`` see the step's start time.

    Events fire when their trigger turns from false to true at the end of a step (a trigger
    already true at the start fires then only with ``initial_value=False``). Events that fire
    at one instant execute in model order: with ``use_values_from_trigger_time=True`` the
    assignments are computed from the values at the trigger, before any executes, otherwise at
    the event's own execution; a non-persistent event whose trigger an earlier event of the
    instant made false is not executed. Species amounts they set are rounded to whole numbers
    (halves away from zero) and clamped at zero. A sample taken when an event fires shows the
    values after it.

    Seeds: trajectory ``i`` draws from an MT19937 generator whose 624 state words are numpy's
    ``SeedSequence(seed, spawn_key=(i,)).generate_state(624, numpy.uint32)``, with word 0 set
    to 0x80000000, at position 624 (numpy's ``MT19937`` built from that SeedSequence holds the
    same words; its outputs from the second on are this generator's). Results are bit for bit
    the same for any ``threads`` and however the work is split. ``seed=None`` draws a seed of
    128 bits from the operating system; ``Ensemble.seed`` records it.

    ``threads``: native threads to run on (default: every core this process may use).
    Memory grows with threads x times x outputs, not with ``trajectories``, unless
    ``keep_trajectories=True`` keeps every trajectory (refused with ``EnsembleTooLargeError``, a
    ``MemoryError``, before anything runs when it would not fit in the available memory).
    ``progress=True`` shows a tqdm progress bar.

    Ctrl-C stops every thread within a step and raises ``EnsembleInterrupted`` (a
    ``KeyboardInterrupt``) whose ``ensemble`` holds the statistics of the trajectories that had
    finished. A failure inside the run raises ``SimulationError``; bad arguments raise
    ``TypeError`` or ``ValueError`` and a model that does not compile ``CompileError``, before
    anything runs.

    ``client``: a ``distributed.Client`` (``pip install "kavrel[dask]"``) runs the ensemble on
    its Dask cluster instead, with the same result bit for bit. Each task compiles the model
    (a ``kavrel.Model``) on its worker, which needs kavrel and a C compiler but shares no file
    with this machine; ``trajectories_per_task`` is rounded up to a multiple 16 * 2**k of 16
    (default: the largest that gives every worker thread at least 4 tasks), and ``threads``
    does not apply (each task runs on one thread of its worker). See ``kavrel._dask``.
    """
    plan = plan_run(
        times,
        trajectories=trajectories,
        step=step,
        tolerance=tolerance,
        seed=seed,
        keep_trajectories=keep_trajectories,
    )
    if not isinstance(progress, bool):
        raise TypeError(f"progress must be a bool, not {type(progress).__name__}")
    if client is not None:
        if threads is not None:
            raise ValueError(
                "threads does not apply with client=: each task runs on one thread of its worker"
            )
        if not isinstance(model, Model):
            raise TypeError(
                "simulate with client= needs a kavrel.Model: the workers compile it themselves, "
                f"not a {type(model).__name__}"
            )
        from ._dask import simulate_on_client

        return simulate_on_client(
            client, model, plan, progress=progress, trajectories_per_task=trajectories_per_task
        )
    if trajectories_per_task is not None:
        raise ValueError("trajectories_per_task applies to runs on a Dask cluster (client=...)")
    thread_count = _threads(threads)
    compiled = compiled_model(model)
    native = native_model(compiled)
    run = _start(native, plan, 0, root_block_count(plan.trajectories), thread_count)
    bar = _Progress(progress, plan.trajectories)
    try:
        try:
            wait_for(run, lambda: bar.update(run.finished))
            bar.update(run.finished)
        except KeyboardInterrupt:
            node, kept, done = _result(run)
            partial = ensemble_of(compiled.output_ids, plan, node, kept, done)
            raise EnsembleInterrupted(
                f"kavrel.simulate was interrupted after {done} of {plan.trajectories} "
                "trajectories; their statistics are in this exception's ensemble attribute",
                partial,
            ) from None
    finally:
        bar.close()
    node, kept, _ = _result(run)
    return ensemble_of(compiled.output_ids, plan, node, kept)
