"""Ensembles of trajectories, summarised as they are simulated.

``simulate`` runs one share of an ensemble on one simulator and keeps only the
mean and variance at each sample time (and, if asked, a few whole trajectories),
so memory does not grow with the ensemble. Shares run anywhere - in threads
(``simulate_in_threads``), in other processes, on other machines - and their
summaries merge exactly. A StochasticModule cannot be pickled, so a share is
given the constructor arguments as plain data and builds its own simulator,
which seeds itself from the operating system. The seed is one 32-bit value, so
few large shares are safer than many small ones: among n simulators two repeat
one stream with probability about n**2 / 2**33.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

# Trajectories folded into the moments at once: at most MAX_BATCH, and at most
# about BATCH_VALUES numbers (32 MB) in one batch.
MAX_BATCH = 32
BATCH_VALUES = 4 * 1024 * 1024


@dataclass(frozen=True)
class TimeGrid:
    """The sample times of ``run(start, stop, step)``: ``start + i * step``."""

    start: float
    stop: float
    step: float

    @property
    def times(self) -> FloatArray:
        count = math.floor((self.stop - self.start) / self.step) + 1
        return self.start + np.arange(count) * self.step

    def row(self, t: float) -> int:
        """The row of the sample time nearest to ``t``."""
        return round((t - self.start) / self.step)


@dataclass
class Moments:
    """Count, mean and summed squared deviations of trajectories, per time and species.

    Summaries of batches merge with the pairwise formula of Chan, Golub and
    LeVeque (1979), so a summary built from shares equals the one built from
    all trajectories at once up to rounding.
    """

    count: int
    mean: FloatArray
    squared_deviations: FloatArray

    @classmethod
    def empty(cls, shape: tuple[int, ...]) -> Moments:
        return cls(0, np.zeros(shape), np.zeros(shape))

    @classmethod
    def of(cls, trajectories: FloatArray) -> Moments:
        """The moments of a stack of trajectories, (count, times, species)."""
        if len(trajectories) == 0:
            return cls.empty(trajectories.shape[1:])
        mean = trajectories.mean(axis=0)
        return cls(len(trajectories), mean, ((trajectories - mean) ** 2).sum(axis=0))

    def merge(self, other: Moments) -> Moments:
        count = self.count + other.count
        if count == 0:
            return Moments.empty(self.mean.shape)
        difference = other.mean - self.mean
        mean = self.mean + difference * (other.count / count)
        squared_deviations = (
            self.squared_deviations
            + other.squared_deviations
            + difference**2 * (self.count * other.count / count)
        )
        return Moments(count, mean, squared_deviations)

    @property
    def variance(self) -> FloatArray:
        """The sample variance (divided by count - 1); NaN below two trajectories."""
        if self.count < 2:
            return np.full_like(self.mean, np.nan)
        return self.squared_deviations / (self.count - 1)

    @property
    def std(self) -> FloatArray:
        return np.sqrt(self.variance)

    @property
    def standard_error(self) -> FloatArray:
        """Standard error of the mean."""
        return self.std / math.sqrt(self.count) if self.count else np.full_like(self.mean, np.nan)


@dataclass
class EnsembleResult:
    """Moments of an ensemble and the few trajectories that were kept whole."""

    moments: Moments
    samples: list[FloatArray] = field(default_factory=list)

    @staticmethod
    def combine(results: Iterable[EnsembleResult], shape: tuple[int, ...]) -> EnsembleResult:
        combined = EnsembleResult(Moments.empty(shape))
        for result in results:
            combined.moments = combined.moments.merge(result.moments)
            combined.samples.extend(result.samples)
        return combined


def summary_shape(arguments: Mapping[str, Any], grid: TimeGrid) -> tuple[int, int]:
    """(sample times, species) of one trajectory."""
    return len(grid.times), int(arguments["n_species"])


def simulate(
    arguments: Mapping[str, Any],
    trajectories: int,
    keep: int = 0,
    *,
    grid: TimeGrid,
    progress: Callable[[int], object] | None = None,
) -> EnsembleResult:
    """Run ``trajectories`` trajectories on one new simulator built from ``arguments``.

    ``arguments`` are the StochasticModule constructor's, by keyword. The first
    ``keep`` trajectories are returned whole besides the moments. ``progress``,
    if given, is called with 1 after each trajectory.
    """
    # Imported here: a Dask scheduler imports this module to unpickle tasks, and
    # needs no kavrel for that.
    from _kavrel_core import StochasticModule

    if trajectories < 0 or keep < 0:
        raise ValueError("trajectories and keep must not be negative")
    simulator = StochasticModule(**arguments)
    shape = summary_shape(arguments, grid)
    moments = Moments.empty(shape)
    samples: list[FloatArray] = []
    # Folding trajectories in by batches keeps the work done under the interpreter
    # lock small against the simulation itself, which is what lets threads scale.
    batch_size = max(1, min(MAX_BATCH, BATCH_VALUES // max(1, math.prod(shape))))
    for first in range(0, trajectories, batch_size):
        batch = []
        for index in range(first, min(first + batch_size, trajectories)):
            batch.append(simulator.run(grid.start, grid.stop, grid.step))
            if index < keep:
                samples.append(batch[-1])
            if progress is not None:
                progress(1)
        moments = moments.merge(Moments.of(np.stack(batch)))
    return EnsembleResult(moments, samples)


def split(trajectories: int, parts: int, keep: int = 0) -> list[tuple[int, int]]:
    """(trajectories, kept whole) of each of ``parts`` shares.

    The shares differ by at most one trajectory; the first shares keep the
    ``keep`` whole trajectories, as many as each one runs.
    """
    if parts < 1:
        raise ValueError("the number of shares must be at least 1")
    shares = []
    for index in range(parts):
        share = trajectories // parts + (index < trajectories % parts)
        kept = min(share, keep)
        keep -= kept
        shares.append((share, kept))
    return shares


def simulate_in_threads(
    arguments: Mapping[str, Any],
    trajectories: int,
    workers: int,
    keep: int = 0,
    *,
    grid: TimeGrid,
    progress: Callable[[int], object] | None = None,
) -> EnsembleResult:
    """``simulate`` split over ``workers`` threads, one simulator each.

    ``run`` releases the interpreter lock, so the threads simulate in parallel.
    """
    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = pool.map(
            lambda share: simulate(arguments, *share, grid=grid, progress=progress),
            split(trajectories, workers, keep),
        )
        return EnsembleResult.combine(results, summary_shape(arguments, grid))
