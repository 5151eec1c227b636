"""The adaptive step's tolerance against exact moments: bias and cost per tolerance.

python benchmarks/tolerance.py [--trajectories 10000] [--threads 4] [--tolerances 0.03 0.01]

For each model with exact moments (linear birth-death, immigration-death, dimerisation, and
batch arrivals ``-> 5 X`` with linear death, whose variance a coarse tau-leap inflates) it
simulates an ensemble per tolerance and prints, over every sample time after the start, the
largest |z| of the mean (ensemble mean minus exact mean, in standard errors) and of the variance
(sample variance minus exact variance, in standard errors estimated from the sample's fourth
central moment), the largest relative deviations of the mean and of the variance from the
exact ones, and the run's wall time. A tolerance meets the accuracy target when every
mean z is within 3 and every variance z within 5.
"""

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
]


def z_scores(
    kept: np.ndarray, mean: np.ndarray, variance: np.ndarray
) -> tuple[float, float, float, float]:
    """Largest |z| of the mean and of the variance over the sample times after the start, and
    the largest relative deviations of the mean and the variance from the exact ones."""
    n = kept.shape[0]
    mean = mean.reshape(kept.shape[1], -1)[1:]
    variance = variance.reshape(kept.shape[1], -1)[1:]
    values = kept[:, 1:, :]
    sample_mean = values.mean(axis=0)
    sample_variance = values.var(axis=0, ddof=1)
    fourth = ((values - sample_mean) ** 4).mean(axis=0)
    variance_error = np.sqrt(np.maximum(fourth - sample_variance**2 * (n - 3) / (n - 1), 0) / n)
    with np.errstate(divide="ignore", invalid="ignore"):
        z_mean = (sample_mean - mean) / np.sqrt(variance / n)
        z_variance = (sample_variance - variance) / variance_error
        relative_mean = np.abs(sample_mean / mean - 1.0)
        relative_variance = np.abs(sample_variance / variance - 1.0)
    return (
        float(np.nanmax(np.abs(z_mean))),
        float(np.nanmax(np.abs(z_variance))),
        float(np.nanmax(relative_mean)),
        float(np.nanmax(relative_variance)),
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trajectories", type=int, default=10_000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument(
        "--tolerances", type=float, nargs="+", default=[0.05, 0.03, 0.02, 0.01, 0.005]
    )
    arguments = parser.parse_args()
    print(
        f"{arguments.trajectories} trajectories, seed {arguments.seed}, {arguments.threads} threads"
    )
    print(
        f"{'model':18} {'tolerance':>9} {'max |z| mean':>13} {'max |z| var':>12} "
        f"{'mean off':>9} {'var off':>8} {'seconds':>8}"
    )
    for case in CASES:
        mean, variance = case.moments(case.times)
        compiled = case.model.compile()
        for tolerance in arguments.tolerances:
            start = time.perf_counter()
            ensemble = kavrel.simulate(
                compiled,
                case.times,
                trajectories=arguments.trajectories,
                tolerance=tolerance,
                seed=arguments.seed,
                threads=arguments.threads,
                keep_trajectories=True,
            )
            seconds = time.perf_counter() - start
            assert ensemble.trajectories is not None
            z_mean, z_variance, off_mean, off_variance = z_scores(
                ensemble.trajectories, mean, variance
            )
            verdict = "" if z_mean <= 3 and z_variance <= 5 else "  outside the target"
            print(
                f"{case.name:18} {tolerance:9g} {z_mean:13.2f} {z_variance:12.2f} "
                f"{off_mean:9.2%} {off_variance:8.2%} {seconds:8.3f}{verdict}"
            )


if __name__ == "__main__":
    main()
