"""``scan``: one model, many parameter values, every point an ensemble on the runner.

The model is compiled once; each point replaces parameter values (or species' initial
amounts) in the data the runner receives, so no point compiles again. Trajectory ``i`` of point
``p`` draws from numpy's ``SeedSequence(seed, spawn_key=(p, i))``: points are independent and
each is bit for bit the same however the scan is run (threads, Dask, the other points). With
``common_random_numbers=True`` every point draws from ``spawn_key=(i,)`` instead, the streams of
``simulate`` with the same seed, so differences between close points carry little noise
(finite-difference sensitivities).
"""

from __future__ import annotations

import itertools
import math
import numbers
import threading
from collections import Counter
from collections.abc import Callable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._compiled import CompiledModel
from ._ensemble import Ensemble
from ._extras import import_extra
from ._first_passage import DEFAULT_QUANTILES, FirstPassage
from ._model import MAX_COUNT, Model, changed_species, check_counts, count_too_large
from ._run import (
    DEFAULT_TOLERANCE,
    BlockResult,
    RunPlan,
    block_ranges,
    check_scan_memory,
    cluster_model,
    compiled_model,
    ensemble_of,
    native_model,
    plan_run,
    run_blocks,
    thread_count,
    with_values,
)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["ScanResult", "scan"]

# Block ranges per thread that a scan's points are cut into, at least: the last ones to finish
# leave at most about 1 / _RANGES_PER_THREAD of the run's time with threads idle.
_RANGES_PER_THREAD = 8


@dataclass(frozen=True, eq=False, repr=False)
class ScanResult:
    """The ensembles of a parameter scan (what :func:`kavrel.scan` returns).

    ``len(result)`` is the number of points and ``result[p]`` the ensemble of point ``p``.

    Attributes
    ----------
    names : tuple of str
        The scanned ids.
    points : tuple of dict of str to float
        Each point's values, by id: ``points[p]`` gave ``ensembles[p]``.
    ensembles : tuple of Ensemble
        One per point, in order.
    seed : int
        The seed: ``scan`` with it repeats the scan.
    common_random_numbers : bool
        Whether every point drew the same streams.
    """

    names: tuple[str, ...]
    points: tuple[dict[str, float], ...]
    ensembles: tuple[Ensemble, ...]
    seed: int
    common_random_numbers: bool

    def __len__(self) -> int:
        return len(self.points)

    def __getitem__(self, point: int) -> Ensemble:
        return self.ensembles[point]

    def __repr__(self) -> str:
        return (
            f"ScanResult({len(self)} points of {list(self.names)!r}, seed={self.seed}, "
            f"common_random_numbers={self.common_random_numbers})"
        )

    def statistic(self, output: str, statistic: str = "mean", time: float | None = None) -> Any:
        """One statistic of ``output`` per point at one sample time.

        Parameters
        ----------
        output : str
            An output's id, or the name of a first-passage condition of the scan: the
            statistic is then that of its first-passage time, as
            ``to_pandas("first_passage")`` gives it (``mean``, ``std``, ``var``, ``min`` and
            ``max`` over the trajectories that reached it, the median and quantiles over
            every trajectory, ``inf`` beyond the share that reached it).
        statistic : str, default "mean"
            ``"mean"``, ``"std"``, ``"var"``, ``"min"``, ``"max"``, ``"median"``, or a
            quantile such as ``"q0.9"`` (the last two need ``distributions=True``).
        time : float, optional
            The sample time (default: the last); None for a first-passage condition.

        Returns
        -------
        numpy.ndarray
            Shape (points,).

        Raises
        ------
        ValueError
            An unknown statistic, a time that is not a sample time, or a time given for a
            first-passage condition.
        """
        if statistic not in _STATISTICS and not statistic.startswith("q"):
            raise ValueError(
                f"ScanResult: statistic must be mean, std, var, min, max, median or q<level>, "
                f"not {statistic!r}"
            )
        if self._is_condition(output):
            if time is not None:
                raise ValueError(
                    f"ScanResult: {output!r} is a first-passage condition: its times have no "
                    f"sample time; give time=None, not {time!r}"
                )
            return np.array(
                [_passage_statistic(e.first_passage, output, statistic) for e in self.ensembles],
                dtype=np.float64,
            )
        values = []
        for ensemble in self.ensembles:
            row = -1 if time is None else _time_index(ensemble, time)
            column = ensemble[output].column
            if statistic == "median":
                array = ensemble.median
            elif statistic.startswith("q"):
                array = ensemble.quantile(float(statistic[1:]))
            else:
                array = getattr(ensemble, statistic)
            values.append(array[row, column])
        return np.array(values, dtype=np.float64)

    def _is_condition(self, name: str) -> bool:
        passage = self.ensembles[0].first_passage if self.ensembles else None
        return passage is not None and name in passage

    def to_pandas(self, form: str = "long", *, quantiles: Any = None) -> Any:
        """Every point's results as a ``pandas.DataFrame``, one column per scanned id first.

        Parameters
        ----------
        form : {"long", "first_passage"}, default "long"
            ``"long"``: every point's statistics in long form, then ``time``, ``species``,
            ``statistic`` and ``value`` (see ``Ensemble.to_pandas``). ``"first_passage"``
            (with first-passage conditions): one row per point and condition, then the
            columns of ``Ensemble.to_pandas("first_passage")`` with ``condition`` as a
            column: its ``expression``, ``stops``, ``reached``, ``unreached``, ``mean``,
            ``std``, ``min``, ``max`` and the quantiles of the first-passage time.
        quantiles : sequence of float, optional
            Quantile levels to add (with ``"first_passage"``, default 0.05, 0.5 and 0.95).

        Returns
        -------
        pandas.DataFrame

        Raises
        ------
        ValueError
            An unknown form, or ``"first_passage"`` without conditions.
        ImportError
            pandas is not installed (``pip install "kavrel[pandas]"``).
        """
        pandas = import_extra(
            "pandas", needed_by="ScanResult.to_pandas", package="pandas", extra="pandas"
        )
        if form == "first_passage":
            return pandas.DataFrame(next(self._table("first_passage", quantiles=quantiles)))
        if form != "long":
            raise ValueError(
                f"ScanResult.to_pandas: form must be 'long' or 'first_passage', not {form!r}"
            )
        frames = []
        for point, ensemble in zip(self.points, self.ensembles, strict=True):
            frame = ensemble.to_pandas("long", quantiles=quantiles)
            for position, name in enumerate(self.names):
                frame.insert(position, name, point[name])
            frames.append(frame)
        return pandas.concat(frames, ignore_index=True)

    def _table(
        self,
        form: str,
        *,
        statistics: Sequence[str] | None = None,
        quantiles: Any = None,
        chunk_rows: int | None = None,
    ) -> Iterator[dict[str, Any]]:
        """The columns of a table of every point's results, one column per scanned id first.

        Parameters
        ----------
        form : {"long", "first_passage"}
            ``"long"``: the scanned ids, then each point's ``Ensemble`` table of that form
            (``time``, ``species``, ``statistic``, ``value``), point by point.
            ``"first_passage"``: the table of ``to_pandas("first_passage")``, one row per point
            and condition (``FirstPassage.summary`` of every point in turn), as lists.
        statistics, quantiles, chunk_rows
            As ``Ensemble``'s table takes them; ``quantiles`` also for ``"first_passage"``
            (default 0.05, 0.5 and 0.95).

        Yields
        ------
        dict of str to numpy.ndarray or list
            Each chunk's columns by name: for ``"long"`` at least one chunk a point when
            ``chunk_rows`` is given, else one chunk a point; one chunk for ``"first_passage"``.

        Raises
        ------
        ValueError
            For ``"first_passage"`` without first-passage conditions.
        """
        if form == "long":
            for point, ensemble in zip(self.points, self.ensembles, strict=True):
                chunks = ensemble._table(
                    "long", statistics=statistics, quantiles=quantiles, chunk_rows=chunk_rows
                )
                for chunk in chunks:
                    rows = len(chunk["value"])
                    ids = {
                        name: np.full(rows, point[name], dtype=np.float64) for name in self.names
                    }
                    yield {**ids, **chunk}
            return
        if form != "first_passage":
            raise ValueError(f"ScanResult: no table of form {form!r}")
        if not self.ensembles or self.ensembles[0].first_passage is None:
            raise ValueError(
                "ScanResult.to_pandas: form 'first_passage' needs first-passage conditions: "
                "run kavrel.scan(..., first_passage={'name': 'condition'})"
            )
        levels = DEFAULT_QUANTILES if quantiles is None else quantiles
        columns: dict[str, list[Any]] = {name: [] for name in self.names}
        for point, ensemble in zip(self.points, self.ensembles, strict=True):
            assert ensemble.first_passage is not None
            summary = ensemble.first_passage.summary(levels)
            for name in self.names:
                columns[name] += [point[name]] * len(ensemble.first_passage)
            for key, values in summary.items():
                columns.setdefault(key, []).extend(values)
        yield columns

    def plot(
        self,
        output: str,
        parameter: str | None = None,
        *,
        statistic: str = "mean",
        time: float | None = None,
        ax: Axes | None = None,
    ) -> Axes:
        """Plots a statistic of ``output`` against a scanned id.

        Points that differ in the other ids form separate lines. With ``statistic="mean"``
        the error bars are the mean's standard error (for a first-passage condition, over
        the trajectories that reached it).

        Parameters
        ----------
        output : str
            An output's id or a first-passage condition's name (see ``statistic``).
        parameter : str, optional
            The scanned id on the horizontal axis (default: the first).
        statistic : str, default "mean"
            As for the method ``statistic``.
        time : float, optional
            The sample time (default: the last).
        ax : matplotlib.axes.Axes, optional
            Where to draw (default: a new figure's axes).

        Returns
        -------
        matplotlib.axes.Axes

        Raises
        ------
        ValueError
            ``parameter`` was not scanned, or as for the method ``statistic``.
        ImportError
            matplotlib is not installed (``pip install "kavrel[plot]"``).
        """
        pyplot = import_extra(
            "matplotlib.pyplot", needed_by="ScanResult.plot", package="matplotlib", extra="plot"
        )
        across = self.names[0] if parameter is None else parameter
        if across not in self.names:
            raise ValueError(
                f"ScanResult.plot: {across!r} was not scanned; it scanned {self.names}"
            )
        values = self.statistic(output, statistic, time)
        passage = self._is_condition(output)
        errors = None
        if statistic == "mean":
            counts = [
                e.first_passage.reached[output] if e.first_passage is not None and passage else e.n
                for e in self.ensembles
            ]
            with np.errstate(divide="ignore", invalid="ignore"):
                errors = self.statistic(output, "std", time) / np.sqrt(counts)
        if ax is None:
            ax = pyplot.figure().add_subplot()
        assert ax is not None
        others = [name for name in self.names if name != across]
        groups: dict[tuple[float, ...], list[int]] = {}
        for p, point in enumerate(self.points):
            groups.setdefault(tuple(point[name] for name in others), []).append(p)
        for key, members in groups.items():
            members.sort(key=lambda p: self.points[p][across])
            x = [self.points[p][across] for p in members]
            label = ", ".join(f"{n} = {v:g}" for n, v in zip(others, key, strict=True)) or output
            ax.errorbar(
                x,
                values[members],
                yerr=None if errors is None else errors[members],
                marker="o",
                capsize=3,
                label=label,
            )
        ax.set_xlabel(across)
        ax.set_ylabel(
            f"first-passage time of {output} ({statistic})" if passage else f"{output} {statistic}"
        )
        if others:
            ax.legend()
        return ax


_STATISTICS = ("mean", "std", "var", "min", "max", "median")


def _passage_statistic(passage: FirstPassage | None, name: str, statistic: str) -> float:
    """One statistic of condition ``name``'s first-passage time, as its summary gives it."""
    assert passage is not None
    k = passage.names.index(name)
    if statistic == "median" or statistic.startswith("q"):
        level = 0.5 if statistic == "median" else float(statistic[1:])
        return float(passage.quantile(level)[k])
    summary = passage.summary(())
    if statistic == "var":
        return float(summary["std"][k]) ** 2
    return float(summary[statistic][k])


def _time_index(ensemble: Ensemble, time: float) -> int:
    matches = np.flatnonzero(np.isclose(ensemble.times, time, rtol=1e-12, atol=0.0))
    if matches.size == 0:
        raise ValueError(f"ScanResult: {time!r} is not a sample time")
    return int(matches[-1])


def _points(
    model: Model | CompiledModel, points: Any
) -> tuple[tuple[str, ...], int, Callable[[], list[dict[str, float]]]]:
    """The scanned ids, the number of points, and what builds the points (a list of dicts of
    id to value): a mapping of id to values is their grid (every combination, the last id
    varying fastest), checked axis by axis and counted before any point is built; a table (a
    pandas DataFrame, or a sequence of mappings of one set of ids) gives its rows."""
    if isinstance(points, Mapping):
        names = tuple(points)
        _check_ids(model, names)
        counted = _counted_species(model)
        columns = [_axis(name, points[name], counted.get(name)) for name in names]

        def grid() -> list[dict[str, float]]:
            return [
                dict(zip(names, combination, strict=True))
                for combination in itertools.product(*columns)
            ]

        return names, math.prod(len(column) for column in columns), grid
    if hasattr(points, "to_dict") and hasattr(points, "columns"):  # a pandas DataFrame
        names = tuple(str(name) for name in points.columns)
        rows = [dict(row) for row in points.to_dict("records")]
    elif isinstance(points, Sequence) and not isinstance(points, str):
        rows = [dict(row) for row in points]
        names = tuple(rows[0]) if rows else ()
        for p, row in enumerate(rows):
            if tuple(row) != names:
                raise ValueError(f"scan: point {p} sets {tuple(row)}, not {names} as point 0 does")
    else:
        raise TypeError(
            "scan: points must be a mapping of ids to values, a pandas DataFrame or a sequence "
            f"of mappings, not {type(points).__name__}"
        )
    if not rows or not names:
        raise ValueError("scan: no points to run")
    _check_ids(model, names)
    counted = _counted_species(model)
    checked = [
        {name: _value(row[name], name, f"point {p}: {name}", counted.get(name)) for name in names}
        for p, row in enumerate(rows)
    ]
    return names, len(checked), lambda: checked


def _check_ids(model: Model | CompiledModel, names: tuple[str, ...]) -> None:
    if not names:
        raise ValueError("scan: no points to run")
    compiled_ids = _scannable(model)
    for name in names:
        problem = compiled_ids.get(name, "is neither a parameter nor a species of the model")
        if problem:
            raise ValueError(f"scan: {name!r} {problem}")


def _counted_species(model: Model | CompiledModel) -> dict[str, bool]:
    """Per species whose initial amount a scan sets (an id that is not also a parameter's),
    whether reactions change its count one firing at a time."""
    changed = changed_species(model)
    return {name: name in changed for name in model.species_ids if name not in model.parameter_ids}


def _axis(name: str, values: Any, species: bool | None) -> list[float]:
    """One axis of a grid: its values, each checked as ``_value`` checks one (as the initial
    amount of a species unless ``species`` is None), in one pass of numpy over an array of
    numbers."""
    if isinstance(values, str | numbers.Number) or getattr(values, "ndim", None) == 0:
        values = [values]
    if not (isinstance(values, np.ndarray) and values.dtype.kind in "iuf"):
        # One by one: numpy would take True and "0.5" for numbers.
        values = np.asarray(values, dtype=object).reshape(-1)
        for i, value in enumerate(values):
            if isinstance(value, bool | np.bool_) or not isinstance(value, numbers.Real):
                _value(value, name, f"{name}[{i}]", species)
    column = np.asarray(values, dtype=np.float64).reshape(-1)
    if column.size == 0:
        raise ValueError(f"scan: no values for {name!r}")
    good = np.isfinite(column)
    if species is not None:
        with np.errstate(invalid="ignore"):
            good &= (column >= 0) & (column == np.floor(column))
            if species:
                good &= column < MAX_COUNT
    if not good.all():
        i = int(np.flatnonzero(~good)[0])
        _value(float(column[i]), name, f"{name}[{i}]", species)
    return column.tolist()


def _value(value: object, name: str, where: str, species: bool | None) -> float:
    """A scanned value of id ``name`` (at ``where``, for messages): a real number, not a
    bool or a str, and finite; unless ``species`` is None, the initial amount of a species: a
    whole number of at least 0, below 2^53 where reactions change it (``species`` True)."""
    if isinstance(value, bool | np.bool_) or not isinstance(value, numbers.Real):
        raise TypeError(f"scan: {where} must be a number, not {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"scan: {where} = {number} is not finite")
    if species is not None:
        if not (number >= 0 and number == math.floor(number)):
            raise ValueError(
                f"scan: {where}: the initial amount of {name!r} must be a whole number of at "
                f"least 0, not {number:g}"
            )
        if species and number >= MAX_COUNT:
            raise ValueError(f"scan: {where}: {count_too_large(name, number)}")
    return number


def _scannable(model: Model | CompiledModel) -> dict[str, str]:
    """Per id, "" when a scan may set it, else what stops it."""
    result = {name: "" for name in model.parameter_ids}
    result.update({name: "" for name in model.species_ids})
    if isinstance(model, Model):
        for rule in model.rules:
            result[rule.variable] = "is defined by a rule; scan what the rule reads instead"
        for target in model.initial_draws:
            result[target] = "is drawn at the start of every trajectory; scan what it reads instead"
    return result


def scan(
    model: Model | CompiledModel,
    points: Any,
    times: npt.ArrayLike,
    *,
    trajectories: int = 1,
    seed: int | None = None,
    common_random_numbers: bool = False,
    method: str = "auto",
    step: float | None = None,
    tolerance: float = DEFAULT_TOLERANCE,
    distributions: bool = False,
    first_passage: Mapping[str, str] | None = None,
    stop_when: str | Sequence[str] | None = None,
    threads: int | None = None,
    client: Any = None,
    slow_scale: str = "auto",
) -> ScanResult:
    """Simulates an ensemble of ``trajectories`` at every point of a parameter scan.

    The model compiles once; each point replaces parameter values or initial amounts in what
    the runner receives.

    Parameters
    ----------
    model : Model or CompiledModel
        The model (a ``Model`` is compiled on first use).
    points : mapping, pandas.DataFrame or sequence of mappings
        ``{"k": values, ...}`` runs the grid of every combination, the last id varying
        fastest; a table (a DataFrame, or a list of dicts with the same ids) runs its rows.
        Ids are parameters or species (the initial amount: a whole number, below 2^53 where
        reactions change it); a variable that a rule defines cannot be scanned. Values are
        finite real numbers, not bools or strings.
    times : array_like of float
        The sample times, as for :func:`kavrel.simulate`.
    trajectories : int, default 1
        Trajectories per point.
    seed : int, optional
        Trajectory ``i`` of point ``p`` draws from ``SeedSequence(seed, spawn_key=(p, i))``,
        so every point is the same bit for bit on any thread count and on Dask. None draws
        one (``ScanResult.seed``).
    common_random_numbers : bool, default False
        Give every point the streams ``spawn_key=(i,)``, those of ``kavrel.simulate(...,
        seed=seed)``, so that differences between close points carry little noise.
    method, step, tolerance, distributions, first_passage, stop_when, slow_scale
        As for :func:`kavrel.simulate`, for every point.
    threads : int, optional
        Native threads for the whole scan (default: every core). The points' blocks of
        trajectories are cut into ranges (at least 8 per thread in all) that run side by
        side on one thread each, so that a scan costs about what one ensemble of all its
        trajectories does.
    client : distributed.Client, optional
        Run each point on this Dask cluster instead (``model`` must then be a ``Model``).

    Returns
    -------
    ScanResult
        The points, in order, and the ensemble of each.

    Raises
    ------
    TypeError, ValueError
        A bad argument, or a bad value naming its id and position (``k[3]`` in a grid,
        ``point 3: k`` in a table).
    EnsembleTooLargeError
        The points would not fit in the available memory together (their statistics and
        about 4.5 KB of objects each), before any point is built or runs; a grid is counted
        from its axes' lengths.
    SimulationError, EnsembleInterrupted
        As for :func:`kavrel.simulate`.

    Examples
    --------
    >>> import numpy as np
    >>> import kavrel
    >>> from kavrel.models import birth_death
    >>> result = kavrel.scan(
    ...     birth_death(), {"b": [0.1, 0.2], "X": [10, 20]}, np.linspace(0.0, 5.0, 6),
    ...     trajectories=100, seed=3,
    ... )
    >>> result.points[1], len(result)
    ({'b': 0.1, 'X': 20.0}, 4)
    >>> result.statistic("X").shape
    (4,)
    """
    if not isinstance(common_random_numbers, bool):
        raise TypeError(
            f"common_random_numbers must be a bool, not {type(common_random_numbers).__name__}"
        )
    names, count, build = _points(model, points)
    check_counts(model, skip=names)
    base = plan_run(
        times,
        trajectories=trajectories,
        method=method,
        step=step,
        tolerance=tolerance,
        seed=seed,
        distributions=distributions,
        first_passage=first_passage,
        stop_when=stop_when,
        slow_scale=slow_scale,
    )
    workers = thread_count(None if client is not None else threads)
    check_scan_memory(
        count,
        len(block_ranges(base.trajectories, _parts(count, workers))),
        len(base.times),
        len(model.output_ids),
        workers,
        base,
    )  # before any point is built
    rows = build()
    plans = [
        replace(
            base,
            point=None if common_random_numbers else p,
            values=tuple((name, row[name]) for name in names),
        )
        for p, row in enumerate(rows)
    ]
    if client is not None:
        from ._dask import simulate_on_client

        cluster = cluster_model(model, threads, "scan")
        ensembles = [
            simulate_on_client(client, cluster, plan, progress=False, trajectories_per_task=None)
            for plan in plans
        ]
    else:
        ensembles = _run_points(compiled_model(model, base), plans, workers)
    return ScanResult(
        names=names,
        points=tuple(rows),
        ensembles=tuple(ensembles),
        seed=base.seed,
        common_random_numbers=common_random_numbers,
    )


def _run_points(compiled: CompiledModel, plans: list[RunPlan], threads: int) -> list[Ensemble]:
    """Runs the points on this machine. Each point's blocks are cut into aligned ranges, so
    that there are at least ``_RANGES_PER_THREAD`` per thread and no thread idles long while
    the last ones finish; the ranges run one thread each, up to ``threads`` at once, in point
    order, and each point's ranges merge up its tree as one run's blocks do, so every point is
    bit for bit the ensemble of ``simulate``. Ctrl-C or a failure stops every running range."""
    parts = _parts(len(plans), threads)
    items = [
        (p, first, count)
        for p, plan in enumerate(plans)
        for first, count in block_ranges(plan.trajectories, parts)
    ]
    left = Counter(p for p, _, _ in items)
    natives: dict[int, Any] = {}
    lock = threading.Lock()
    stop = threading.Event()

    def stop_when_asked() -> None:
        if stop.is_set():
            raise _StoppedError

    def run(p: int, first: int, count: int) -> BlockResult | None:
        if stop.is_set():
            return None
        with lock:  # one load of the library with the point's values, shared by its ranges
            native = natives.get(p)
            if native is None:
                native = natives[p] = native_model(with_values(compiled, plans[p].values))
        try:
            return run_blocks(native, plans[p], first, count, threads=1, between=stop_when_asked)
        finally:
            with lock:
                left[p] -= 1
                if left[p] == 0:
                    del natives[p]

    pool = ThreadPoolExecutor(max_workers=min(threads, len(items)))
    try:
        futures = [pool.submit(run, *item) for item in items]
        results = [future.result() for future in futures]
    except BaseException:
        # Whatever failed (a range, Ctrl-C, memory while the ranges were handed out), no
        # range waiting for a thread starts, and the running ones stop within a slice of
        # their wait, so the failure is raised at once.
        stop.set()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
    by_point: dict[int, list[BlockResult]] = {}
    for (p, _, _), result in zip(items, results, strict=True):
        assert result is not None
        by_point.setdefault(p, []).append(result)
    return [ensemble_of(compiled.output_ids, plan, by_point[p]) for p, plan in enumerate(plans)]


def _parts(points: int, threads: int) -> int:
    """The most block ranges that each point's blocks are cut into: at least
    ``_RANGES_PER_THREAD`` per thread in all."""
    return max(1, -(-_RANGES_PER_THREAD * threads // points))


class _StoppedError(Exception):
    """A range of a scan stopped because another failed or the scan was interrupted."""
