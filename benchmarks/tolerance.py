"""Bias and cost of the adaptive methods against exact moments.

python benchmarks/tolerance.py [--trajectories 400000] [--threads 4] [--methods auto tau-leap]
    [--tolerances 0.002]

For each model with exact moments (linear birth-death, immigration-death, dimerisation, batch
arrivals ``-> 5 X`` with linear death, whose variance a coarse tau-leap inflates; immigration-
death and pure death at about 10^4 and 10^6 molecules, large enough that the adaptive steps
leap rather than take exact steps) it simulates an ensemble per method and tolerance and
prints, over every sample time after the start, the largest deviation of the ensemble mean
and of the ensemble variance from the exact ones in units of half the standard error of
10^5 trajectories (the size at which a deviation of one unit starts to be visible), with the
same unit's sampling noise of this run beside it, and the CPU time per 10^5 trajectories.
A method shows no visible bias when both deviations stay within about three times the noise
and the noise itself is below one. The variance's standard error is taken as that of a
normal variable (var * sqrt(2 / n)), which understates it for the skewed small counts."""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

import kavrel
from kavrel import models, testing

Moments = tuple[np.ndarray, np.ndarray]


def batch_arrival(*, k: float = 10.0, size: int = 5, g: float = 0.1) -> kavrel.Model:
    """Batches of ``size`` X arrive at rate ``k``; each X leaves at rate ``g``."""
    return kavrel.Model(
        species={"X": 0.0},
        parameters={"k": k, "g": g},
        reactions=[(f"-> {size} X", "k"), ("X ->", "g * X")],
    )


def batch_arrival_moments(k: float, size: int, g: float, times: np.ndarray) -> Moments:
    """From X(0) = 0: a batch that arrived u ago has Binomial(size, exp(-g u)) survivors, and
    batches arrive as a Poisson process, so the count is a filtered compound Poisson one."""
    survival = np.exp(-g * times)
    mean = k * size * (1.0 - survival) / g
    variance = k * (size * (1.0 - survival) / g + size * (size - 1) * (1.0 - survival**2) / (2 * g))
    return mean, variance


@dataclass
class Case:
    name: str
    model: kavrel.Model
    times: np.ndarray
    moments: Callable[[np.ndarray], Moments]


CASES = [
    Case(
        "birth-death",
        models.birth_death(),
        np.linspace(0.0, 20.0, 51),
        lambda t: testing.birth_death_moments(0.2, 0.1, 50.0, t),
    ),
    Case(
        "immigration-death",
        models.immigration_death(),
        np.linspace(0.0, 50.0, 51),
        lambda t: testing.immigration_death_moments(10.0, 0.1, 0.0, t),
    ),
    Case(
        "dimerisation",
        models.dimerisation(),
        np.linspace(0.0, 1.0, 51),
        lambda t: testing.dimerisation_moments(0.5, 2.0, 10.0, 300.0, 0.0, t),
    ),
    Case(
        "batch arrival",
        batch_arrival(),
        np.linspace(0.0, 50.0, 51),
        lambda t: batch_arrival_moments(10.0, 5, 0.1, t),
    ),
    Case(
        "imm.-death 10^4",
        models.immigration_death(k=1000.0),
        np.linspace(0.0, 50.0, 51),
        lambda t: testing.immigration_death_moments(1000.0, 0.1, 0.0, t),
    ),
    Case(
        "death from 10^4",
        models.immigration_death(X=10_000.0, k=0.0),
        np.linspace(0.0, 50.0, 51),
        lambda t: testing.immigration_death_moments(0.0, 0.1, 10_000.0, t),
    ),
    Case(
        "imm.-death 10^6",
        models.immigration_death(k=100_000.0),
        np.linspace(0.0, 50.0, 51),
        lambda t: testing.immigration_death_moments(100_000.0, 0.1, 0.0, t),
    ),
    Case(
        "death from 10^6",
        models.immigration_death(X=1_000_000.0, k=0.0),
        np.linspace(0.0, 50.0, 51),
        lambda t: testing.immigration_death_moments(0.0, 0.1, 1_000_000.0, t),
    ),
]


def deviations(
    ensemble: kavrel.Ensemble, mean: np.ndarray, variance: np.ndarray
) -> tuple[float, float, float]:
    """The largest |deviation| of the mean and of the variance after the start, in units of
    half the standard error of 10^5 trajectories, and one unit's sampling noise here."""
    mean = mean.reshape(ensemble.mean.shape)[1:]
    variance = variance.reshape(ensemble.mean.shape)[1:]
    with np.errstate(divide="ignore", invalid="ignore"):
        unit_mean = 0.5 * np.sqrt(variance / 1e5)
        unit_variance = 0.5 * variance * np.sqrt(2.0 / 1e5)
        off_mean = np.abs(ensemble.mean[1:] - mean) / unit_mean
        off_variance = np.abs(ensemble.var[1:] - variance) / unit_variance
    noise = 2.0 * np.sqrt(1e5 / ensemble.n)
    return float(np.nanmax(off_mean)), float(np.nanmax(off_variance)), float(noise)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trajectories", type=int, default=400_000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--methods", nargs="+", default=["auto", "tau-leap"])
    parser.add_argument("--tolerances", type=float, nargs="+", default=[0.002])
    parser.add_argument("--models", nargs="*", help="only the models whose names contain these")
    arguments = parser.parse_args()
    print(
        f"{arguments.trajectories} trajectories, seed {arguments.seed}, {arguments.threads} threads"
    )
    print(
        f"{'model':18} {'method':>8} {'tolerance':>9} {'mean off':>9} {'var off':>8} "
        f"{'noise':>6} {'CPU s / 1e5':>11}"
    )
    for case in CASES:
        if arguments.models and not any(part in case.name for part in arguments.models):
            continue
        mean, variance = case.moments(case.times)
        compiled = case.model.compile()
        for method in arguments.methods:
            for tolerance in arguments.tolerances:
                start = time.process_time()
                ensemble = kavrel.simulate(
                    compiled,
                    case.times,
                    trajectories=arguments.trajectories,
                    tolerance=tolerance,
                    method=method,
                    seed=arguments.seed,
                    threads=arguments.threads,
                )
                seconds = (time.process_time() - start) * 1e5 / arguments.trajectories
                off_mean, off_variance, noise = deviations(ensemble, mean, variance)
                print(
                    f"{case.name:18} {method:>8} {tolerance:9g} {off_mean:9.2f} "
                    f"{off_variance:8.2f} {noise:6.2f} {seconds:11.2f}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
