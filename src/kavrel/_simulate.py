"""``simulate``: seeded ensembles on the native runner, with streaming statistics.

The run itself (its plan, the block tree, start, wait and result) is ``_run``'s, shared with
the Dask runner of ``_dask``.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy.typing as npt

from ._compiled import CompiledModel
from ._ensemble import Ensemble
from ._model import Model
from ._run import (
    DEFAULT_TOLERANCE,
    cluster_model,
    compiled_model,
    plan_run,
    run_here,
    thread_count,
)

__all__ = ["simulate"]


def simulate(
    model: Model | CompiledModel,
    times: npt.ArrayLike,
    *,
    trajectories: int = 1,
    method: str = "auto",
    step: float | None = None,
    tolerance: float = DEFAULT_TOLERANCE,
    seed: int | None = None,
    threads: int | None = None,
    keep_trajectories: bool = False,
    distributions: bool = False,
    first_passage: Mapping[str, str] | None = None,
    stop_when: str | Sequence[str] | None = None,
    progress: bool = False,
    client: Any = None,
    trajectories_per_task: int | None = None,
) -> Ensemble:
    """Simulates an ensemble of ``trajectories`` independent trajectories of ``model`` and
    returns their statistics at the sample ``times`` as an ``Ensemble``.

    ``times``: a sorted 1-D array of finite sample times; the first is the start, where every
    trajectory begins from the model's initial amounts. Outputs are the model's species, then
    its assignment-rule variables that are not species (``Ensemble.species``).

    ``method``: ``"auto"`` (the default) leaps where leaps hold and takes exact steps where they
    do not (below); ``"ssa"`` takes exact steps only, one firing each (Gillespie's direct
    method: the reference, at a cost that grows with the number of firings; after a firing
    only the propensities it can change are taken up, and on networks of more than 64
    reactions the next reaction is chosen by composition-rejection, Slepoy, Thompson and
    Plimpton 2008, in time independent of the network's size; above 200 reactions of
    mass-action-like rate laws by the rejection-based SSA with species brackets, Thanh, Priami
    and Zunino 2014, which recomputes a propensity only when an amount it reads leaves its
    bracket; see the methods page of the documentation); ``"tau-leap"``
    takes the adaptive leaps only, with no exact regime (for comparison). ``tolerance`` bounds
    the leaps of ``"auto"`` and ``"tau-leap"`` and does not apply to ``"ssa"``
    (``Ensemble.tolerance`` is then None); above 0.1, where no measurement bounds the leaps'
    bias, it raises ``ValueError``. ``step=<float>`` is a run of its own kind and
    combines only with the default method (``Ensemble.method`` is then None); with
    ``"ssa"`` or ``"tau-leap"`` it raises ``ValueError``.

    Steps: ``step=<float>`` takes constrained tau-leap steps of that length; ``step=None`` (the
    default) takes theta-trapezoidal leaps (Anderson and Mattingly 2011: two half leaps, the
    second with the intensities ``max(2 a(x*) - a(x), 0)``, a bias of second order in the
    step) whose length comes from the bound of Cao, Gillespie and Petzold (2006) on the
    relative change of every propensity, with ``tolerance`` as its epsilon, over every species
    a rate law, rule or trigger reads, and from a bound on the share of each species that one
    leap consumes. Where that leap would hold fewer than 10 firings on average (tau < 10 / a0,
    a0 the sum of the propensities; on a network of more than 100 reactions, fewer than one
    per 10 reactions, as a leap draws for every reaction), runs of up to 100 exact stochastic
    simulation steps (as many as the network has reactions, when it has more) are taken
    instead, one firing each, so populations below about ``10 / tolerance`` molecules are
    simulated without bias. At the default tolerance, 0.002, no bias of the mean or the
    variance shows at 10^5 trajectories on the example models, nor on immigration-death and
    pure death at 10^4 and 10^6 molecules (``benchmarks/RESULTS_BIAS.md``). A step that would
    pass a sample time, or a time at which an event's trigger (``time >= 25``, ``time > 25``)
    turns true, ends exactly there; when no reaction can fire, the run jumps to the next such
    time. A leap across which a trigger on the state turns true is cut at the firing that sets
    it off. Rate laws that read ``time`` are followed between firings: an exact step fires
    where the total propensity's integral over time meets its exponential threshold (so a
    rate of zero now is no reason to wait for the next sample), and a leap is also bounded by
    how much such a propensity changes with time over it, falling back to exact steps where
    that leaves it few firings; fixed steps hold the rates of each step's start (see the
    methods page). An infinite or NaN propensity raises ``SimulationError`` naming the
    reaction, the time and the amounts it reads.

    Events fire when their trigger turns from false to true after a step (a trigger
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

    ``threads``: native threads to run on (default: every core this process may use). A run
    that one thread serves (``threads=1``, or at most 16 trajectories) starts on the calling
    thread, with the interpreter lock released, and goes on in a thread of its own only when
    it lasts more than 10 ms, so that a short run costs no thread's start.
    Memory grows with threads x times x outputs, not with ``trajectories``, unless
    ``keep_trajectories=True`` keeps every trajectory (refused with ``EnsembleTooLargeError``, a
    ``MemoryError``, before anything runs when it would not fit in the available memory).
    ``progress=True`` shows a tqdm progress bar.

    ``distributions=True`` keeps a histogram per sample time and output (at most 1024 bins
    each, so memory stays independent of ``trajectories``), from which ``Ensemble.quantile``,
    ``Ensemble.median`` and ``Ensemble.histogram`` are read: exact for species while their
    values at a sample time span at most 1024 whole numbers, within one bin (a power of two
    wide) beyond, and bit for bit the same for any ``threads`` and split. It costs about 10% of
    a birth-death run at 51 sample times (``benchmarks/distributions.py``).

    ``first_passage={"name": "condition", ...}`` records per trajectory the first time each
    condition holds (``Ensemble.first_passage``): a comparison, or ``and``, ``or``, ``not`` of
    comparisons, over species, parameters, compartments, rule variables and ``time``, such as
    ``"P >= 100"`` or ``"X == 0 and time > 5"``, compiled into the model's library. Exact in
    exact steps; within a leap placed by replaying its firings in a random order until it
    holds, from a generator of its own, so that the other statistics are those of the same run
    without conditions. ``inf`` marks a trajectory that had not met it by the last sample time.
    ``stop_when`` (a condition's name, or a list of them) stops each trajectory the first time
    one of those holds: its later samples keep the values at the stop. Memory: 8 bytes per
    trajectory and condition. See ``kavrel._first_passage``.

    Ctrl-C stops every thread within a step and raises ``EnsembleInterrupted`` (a
    ``KeyboardInterrupt``) whose ``ensemble`` holds the statistics of the trajectories that had
    finished. A failure inside the run raises ``SimulationError``: when a trajectory failed
    (a count that outgrew 2^53, say) its message names the first such trajectory and its
    amounts, and (on this machine's threads) its ``partial`` holds the ensemble of the
    trajectories before it, the same as a run of that many trajectories with the seed would
    give. Bad arguments raise
    ``TypeError`` or ``ValueError`` and a model that does not compile ``CompileError``, before
    anything runs.

    ``client``: a ``distributed.Client`` (``pip install 'dask[distributed]'``) runs the ensemble on
    its Dask cluster instead, with the same result bit for bit. Each task compiles the model
    (a ``kavrel.Model``) on its worker, which needs kavrel and a C compiler but shares no file
    with this machine; ``trajectories_per_task`` is rounded up to a multiple 16 * 2**k of 16
    (default: the largest that gives every worker thread at least 4 tasks), and ``threads``
    does not apply (each task runs on one thread of its worker). See ``kavrel._dask``.
    """
    plan = plan_run(
        times,
        trajectories=trajectories,
        method=method,
        step=step,
        tolerance=tolerance,
        seed=seed,
        keep_trajectories=keep_trajectories,
        distributions=distributions,
        first_passage=first_passage,
        stop_when=stop_when,
    )
    if not isinstance(progress, bool):
        raise TypeError(f"progress must be a bool, not {type(progress).__name__}")
    if client is not None:
        from ._dask import simulate_on_client

        return simulate_on_client(
            client,
            cluster_model(model, threads, "simulate"),
            plan,
            progress=progress,
            trajectories_per_task=trajectories_per_task,
        )
    if trajectories_per_task is not None:
        raise ValueError("trajectories_per_task applies to runs on a Dask cluster (client=...)")
    threads = thread_count(threads)
    return run_here(compiled_model(model, plan), plan, threads=threads, progress=progress)
