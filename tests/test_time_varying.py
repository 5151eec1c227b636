"""Rate laws that read ``time``: every method against exact results whatever the sample times.

Immigration at rate ``k * time`` (or ``k * (1 + sin(time))``) from X = 0 makes X(t) Poisson with
mean the integral of the rate, so its mean and variance are known exactly; its first firing
comes at a Rayleigh-distributed time. At t = 0 the first rate is 0: a step that held the rate
of its start would never fire before the next sample.

Every statistical test fixes its seed; a mean within 4 standard errors has a false-alarm rate
of 6.3e-5 per check over random seeds (normal approximation, Poisson counts of mean 50 or
more), the distribution tests one of ALPHA."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy import stats

import kavrel

ALPHA = 1e-3
STANDARD_ERRORS = 4.0
METHODS = ["ssa", "auto", "tau-leap"]
SAMPLES = [2, 3, 11, 101]

LINEAR = kavrel.Model(species={"X": 0}, parameters={"k": 1.0}, reactions=[("-> X", "k * time")])
LINEAR_MEAN = 50.0  # the integral of t over [0, 10]
FORCED = kavrel.Model(
    species={"X": 0}, parameters={"k": 5.0}, reactions=[("-> X", "k * (1 + sin(time))")]
)
FORCED_MEAN = 5.0 * (11.0 - math.cos(10.0))  # 59.20

# Enough molecules that the adaptive methods leap: immigration at 1000 t, death at 0.1 X.
LEAPING = kavrel.Model(
    species={"X": 0},
    parameters={"k": 1000.0, "d": 0.1},
    reactions=[("-> X", "k * time"), ("X ->", "d * X")],
)


def leaping_mean(t: float) -> float:
    """E X(t) for LEAPING: the solution of m' = k t - d m from m(0) = 0."""
    k, d = 1000.0, 0.1
    return k * (t / d - (1.0 - math.exp(-d * t)) / d**2)


def assert_poisson_mean(ensemble: kavrel.Ensemble, exact: float) -> None:
    """The last sample's mean of X is the exact Poisson mean within STANDARD_ERRORS."""
    n = int(ensemble.count[-1, 0])
    error = math.sqrt(exact / n)
    mean = float(ensemble.mean[-1, 0])
    assert abs(mean - exact) <= STANDARD_ERRORS * error, (mean, exact, error)


def run(model: kavrel.Model, times: np.ndarray, method: str, n: int, seed: int) -> kavrel.Ensemble:
    return kavrel.simulate(model, times, trajectories=n, method=method, seed=seed, threads=4)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("samples", SAMPLES)
def test_linear_rate_mean_whatever_the_samples(method: str, samples: int) -> None:
    ensemble = run(LINEAR, np.linspace(0.0, 10.0, samples), method, 20_000, seed=samples)
    assert_poisson_mean(ensemble, LINEAR_MEAN)


@pytest.mark.parametrize("method", METHODS)
def test_forced_rate_mean_from_two_samples(method: str) -> None:
    assert_poisson_mean(run(FORCED, np.array([0.0, 10.0]), method, 20_000, seed=5), FORCED_MEAN)


@pytest.mark.heavy
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("samples", SAMPLES)
@pytest.mark.parametrize(("model", "exact"), [(LINEAR, LINEAR_MEAN), (FORCED, FORCED_MEAN)])
def test_means_at_many_trajectories(
    method: str, samples: int, model: kavrel.Model, exact: float
) -> None:
    ensemble = run(model, np.linspace(0.0, 10.0, samples), method, 100_000, seed=11 * samples)
    assert_poisson_mean(ensemble, exact)


@pytest.mark.parametrize("method", ["auto", "tau-leap"])
def test_leaps_follow_the_rate(method: str) -> None:
    """Leaps over thousands of molecules (the variance, too, is the Poisson mean's)."""
    ensemble = run(LEAPING, np.linspace(0.0, 10.0, 3), method, 4_000, seed=17)
    for row, t in enumerate(ensemble.times):
        exact = leaping_mean(float(t))
        error = math.sqrt(max(exact, 1.0) / 4_000)
        assert abs(float(ensemble.mean[row, 0]) - exact) <= STANDARD_ERRORS * error
    # The sample variance of 4000 Poisson counts: within 4 of its standard errors, about
    # mean * sqrt(2 / n) for large means.
    exact = leaping_mean(10.0)
    assert abs(float(ensemble.var[-1, 0]) - exact) <= STANDARD_ERRORS * exact * math.sqrt(2 / 4_000)


@pytest.mark.parametrize("method", METHODS)
def test_final_distribution_does_not_depend_on_the_samples(method: str) -> None:
    """Same seed, two sample grids: the final counts are alike and Poisson(50).

    The two runs share their seed, so their trajectories are positively correlated where
    they draw alike, which only makes the two-sample test's false-alarm rate smaller than
    ALPHA; the test against the Poisson law uses the binned counts (expected at least 5)."""
    finals = []
    for grid in (np.array([0.0, 10.0]), np.linspace(0.0, 10.0, 101)):
        ensemble = kavrel.simulate(
            LINEAR, grid, trajectories=5_000, method=method, seed=23, keep_trajectories=True
        )
        assert ensemble.trajectories is not None
        finals.append(ensemble.trajectories[:, -1, 0])
    assert stats.mannwhitneyu(finals[0], finals[1]).pvalue > ALPHA
    edges = np.arange(33, 69)  # bins [33, 34), ..., and the tails below 33 and from 68
    law = stats.poisson(LINEAR_MEAN)
    for final in finals:
        observed = np.bincount(np.clip(final.astype(int), 32, 68) - 32, minlength=37)
        expected = np.diff(np.concatenate([[0.0], law.cdf(edges - 1), [1.0]])) * final.size
        assert stats.chisquare(observed, expected).pvalue > ALPHA


def test_fixed_step_moves_by_steps_from_a_zero_rate() -> None:
    """A constrained leap of 0.5 holds the rate of its start: the mean is the left Riemann
    sum of k t over [0, 10], 47.5, rather than nothing before the next sample."""
    ensemble = kavrel.simulate(LINEAR, [0.0, 10.0], trajectories=20_000, step=0.5, seed=29)
    assert_poisson_mean(ensemble, 47.5)


def test_first_passage_time_is_rayleigh() -> None:
    """The first firing at rate t comes at T with P(T > t) = exp(-t^2 / 2)."""
    ensemble = kavrel.simulate(
        LINEAR,
        [0.0, 10.0],
        trajectories=5_000,
        method="ssa",
        seed=31,
        first_passage={"first": "X >= 1"},
    )
    assert ensemble.first_passage is not None
    hitting = ensemble.first_passage["first"]
    assert np.isfinite(hitting).all()
    assert stats.kstest(hitting, stats.rayleigh.cdf).pvalue > ALPHA


@pytest.mark.parametrize("method", ["ssa", "auto"])
def test_stepper_follows_the_rate(method: str) -> None:
    """Steppers advanced from 0 to 10 in two advances end at the exact mean."""
    finals = []
    for index in range(2_000):
        stepper = kavrel.Stepper(LINEAR, seed=37, index=index, method=method)
        stepper.advance_to(0.5)
        finals.append(stepper.advance_to(10.0)[0])
    error = math.sqrt(LINEAR_MEAN / len(finals))
    assert abs(float(np.mean(finals)) - LINEAR_MEAN) <= STANDARD_ERRORS * error


def test_nan_rate_ahead_is_named() -> None:
    """A rate law that turns NaN between firings (past t = 5) fails, naming the reaction."""
    model = kavrel.Model(
        species={"X": 0}, parameters={"k": 1.0}, reactions=[("-> X", "k * (5 - time)^0.5")]
    )
    message = r"reaction 'R1' has a NaN propensity at time 5\."
    with pytest.raises(kavrel.SimulationError, match=message):
        kavrel.simulate(model, [0.0, 10.0], trajectories=4, method="ssa", seed=41)
