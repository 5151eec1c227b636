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
    slow_scale: str = "auto",
) -> Ensemble:
    """Simulates an ensemble of trajectories of ``model`` and returns their statistics.

    Every trajectory starts from the model's initial amounts at ``times[0]``. The outputs are
    the model's species, then its assignment-rule variables that are not species
    (``Ensemble.species``). The statistics stream: memory grows with threads x sample times x
    outputs, not with ``trajectories``.

    Parameters
    ----------
    model : Model or CompiledModel
        The model. A ``Model`` is compiled on first use (later runs take its library from
        the cache); a ``CompiledModel`` is run as it is.
    times : array_like of float
        The sample times: a sorted 1-D array of finite numbers, the first of which is the
        start.
    trajectories : int, default 1
        How many trajectories, from 1 to 2**58.
    method : {"auto", "ssa", "tau-leap"}, default "auto"
        How the steps are taken: ``"auto"`` leaps where leaps hold and takes exact
        stochastic simulation steps where they do not; ``"ssa"`` takes exact steps only, one
        firing each (the reference, at a cost that grows with the number of firings);
        ``"tau-leap"`` takes adaptive leaps only, with no exact regime (for comparison).
        The algorithms are on the methods page (Notes).
    step : float, optional
        A fixed step: constrained tau-leaps of this length, cut short only at sample and
        event times. Combines only with the default method (``Ensemble.method`` is then
        None).
    tolerance : float, default 0.002
        The leaps' bound on the relative change of any propensity in one leap, for
        ``"auto"`` and ``"tau-leap"`` (``Ensemble.tolerance`` is None with ``"ssa"`` or a
        fixed step). At most 0.1, the largest at which the leaps' bias is measured; at the
        default no bias shows at 10^5 trajectories on the models measured
        (``benchmarks/RESULTS_BIAS.md``).
    seed : int, optional
        An int from 0 to 2**128 - 1. Trajectory ``i`` draws from its own MT19937 generator,
        seeded from numpy's ``SeedSequence(seed, spawn_key=(i,))``, so the result is the
        same bit for bit for any ``threads`` and however the work is split. None draws 128
        bits from the operating system; ``Ensemble.seed`` records the seed either way.
    threads : int, optional
        Native threads to run on, from 1 to 1024 (default: every core this process may
        use). A run that one thread serves (``threads=1``, or at most 16 trajectories)
        starts on the calling thread with the interpreter lock released, and moves to a
        thread of its own only when it lasts more than 10 ms.
    keep_trajectories : bool, default False
        Keep every trajectory (``Ensemble.trajectories``, shape (trajectories, T,
        outputs)) besides the statistics.
    distributions : bool, default False
        Keep a histogram per sample time and output (at most 1024 bins each, so memory stays
        independent of ``trajectories``), from which ``Ensemble.quantile``,
        ``Ensemble.median`` and ``Ensemble.histogram`` are read: exact for species while
        their values at a sample time span at most 1024 whole numbers, within one bin (a
        power of two wide) beyond, and bit for bit the same for any ``threads`` and split.
    first_passage : mapping of str to str, optional
        ``{"name": "condition", ...}``: records per trajectory the first time each
        condition holds (``Ensemble.first_passage``; ``inf`` where it had not by the last
        sample time). A condition is a comparison, or ``and``, ``or``, ``not`` of
        comparisons, over species, parameters, compartments, rule variables and ``time``,
        such as ``"P >= 100"`` or ``"X == 0 and time > 5"``, compiled into the model's
        library. Watching changes none of the other statistics (a leap's firings are replayed
        to place a passage within it from a generator of its own). Memory: 8 bytes per
        trajectory and condition.
    stop_when : str or sequence of str, optional
        Names of ``first_passage`` conditions that stop a trajectory the first time one of
        them holds: its later samples keep the values at the stop.
    progress : bool, default False
        Show a tqdm progress bar of finished trajectories (``pip install "kavrel[plot]"``;
        without tqdm the run goes on with a warning).
    client : distributed.Client, optional
        Run the ensemble on this Dask cluster instead, with the same result bit for bit
        (``pip install "dask[distributed]"``). ``model`` must then be a ``Model``: each
        task compiles it on its worker, which needs kavrel and a C compiler but shares no
        file with this machine. ``threads`` does not apply (each task runs on one thread of
        its worker).
    trajectories_per_task : int, optional
        With ``client``: the trajectories of one Dask task, rounded up to a multiple
        16 * 2**k of 16 (default: the largest that gives every worker thread at least 4
        tasks).
    slow_scale : {"auto", "off", "force"}, default "auto"
        With ``"auto"``: whether fast reversible pairs of reactions (binding and unbinding,
        isomerisation, dimerisation) are reduced by slow-scale steps, which fire only the
        other reactions, at rates averaged over each pair's stationary distribution, and
        draw the pair's species from it: where the pair is faster than the rest by the
        factors on the methods page (``"auto"``), never (``"off"``: every firing), or
        wherever the network allows it, whatever the rates (``"force"``: the fast limit).
        ``Ensemble.reductions`` says which pairs were reduced, and for how many steps.

    Returns
    -------
    Ensemble
        The statistics (mean, std, var, min, max and count per sample time and output), the
        settings that made them (``seed``, ``method``, ``tolerance``, ``step``) and, as
        asked, the distributions, the kept trajectories and the first passages.

    Raises
    ------
    TypeError, ValueError
        An argument of the wrong type or out of range, naming it; a ``tolerance`` above
        0.1; ``step`` with ``method="ssa"`` or ``"tau-leap"``. Raised before anything runs.
    CompileError
        The model's library does not compile.
    EnsembleTooLargeError
        The statistics, or with ``keep_trajectories`` the trajectories, would not fit in the
        available memory (a ``MemoryError``), before anything runs.
    SimulationError
        A trajectory failed: a propensity is infinite or NaN (the message names the
        reaction, the time and the amounts it reads), events keep triggering each other, or
        a count outgrew 2^53. The message names the first trajectory that failed and its
        amounts; on this machine's threads ``partial`` holds the ensemble of the
        trajectories before it, as a run of that many trajectories with the seed gives it.
    EnsembleInterrupted
        Ctrl-C (a ``KeyboardInterrupt``) stops every thread within a step; its
        ``ensemble`` holds the statistics of the trajectories that had finished.

    See Also
    --------
    kavrel.Stepper : One trajectory, advanced step by step.
    kavrel.scan : An ensemble at every point of a parameter scan.
    kavrel.solve_ode : The rate equations over the same propensities.

    Notes
    -----
    The steps, and their accuracy, are described on :doc:`the methods page
    </explanation/methods>`: the exact steps and how the network chooses their selection of
    the next reaction, the theta-trapezoidal leaps whose length the leap condition bounds
    with ``tolerance``, the runs of exact steps that ``"auto"`` takes where a leap would hold
    fewer than about 10 firings, and rate laws that read ``time``.

    A step that would pass a sample time, or a time at which an event's trigger turns true,
    ends exactly there, and a leap across which a trigger on the state turns true is cut at
    the firing that sets it off. Events fire when their trigger turns from false to true;
    those of one instant execute in model order, and a sample taken when an event fires
    shows the values after it (:doc:`events and rules </howto/events-rules>`). How seeds
    make runs reproducible is in :doc:`/howto/seeds`.

    Examples
    --------
    >>> import numpy as np
    >>> import kavrel
    >>> model = kavrel.Model(
    ...     species={"X": 50},
    ...     parameters={"b": 0.2, "d": 0.1},
    ...     reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
    ... )
    >>> times = np.linspace(0.0, 20.0, 201)
    >>> ensemble = kavrel.simulate(model, times, trajectories=1000, seed=1)
    >>> ensemble.mean.shape, ensemble.n
    ((201, 1), 1000)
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
        slow_scale=slow_scale,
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
