"""Rate rules in the stochastic engine: variables that follow their ODE between firings.

A birth process ``-> X`` at rate ``k * v`` makes X(T) Poisson with mean k times the integral of
v over [0, T], whatever v does, as long as v does not read X: with ``v' = a`` from 0 that is
k a T^2 / 2, with ``v' = -v`` from 1 it is k (1 - exp(-T)). A fixed step takes the rate at the
start of each step (the Euler leap), so its mean is the left Riemann sum of k v over its steps,
computed here from the step boundaries. A rule ``V' = X`` under births at rate b gives
E V(T) = b T^2 / 2.

Every statistical test fixes its seed; a mean within 4 standard errors has a false-alarm rate of
6.3e-5 per check over random seeds (normal approximation: Poisson means of 9 or more at 20,000
trajectories, sums of many firings). At 20,000 trajectories a bias of 3% of the mean of 9 (0.27,
8 standard errors) fails with probability above 0.99; the heavy run takes 10^5 trajectories."""

from __future__ import annotations

import itertools
import math
from collections.abc import Callable

import numpy as np
import pytest

import kavrel

STANDARD_ERRORS = 4.0
SAMPLES = [2, 3, 11, 101]
END = 3.0
STEP = 0.1
# Methods as (method, fixed step): "auto" with a step is the fixed step.
METHODS = [("ssa", None), ("auto", None), ("tau-leap", None), ("auto", STEP)]
K = 2.0


def birth_model(rule: str, start: float, as_species: bool) -> kavrel.Model:
    """``-> X`` at rate ``k * v``, v following ``rule`` from ``start``; v a parameter, or a
    species that no reaction changes (then also an output)."""
    if as_species:
        model = kavrel.Model(
            species={"X": 0, "v": start}, parameters={"k": K}, reactions=[("-> X", "k * v")]
        )
    else:
        model = kavrel.Model(
            species={"X": 0}, parameters={"k": K, "v": start}, reactions=[("-> X", "k * v")]
        )
    model.add_rate_rule("v", rule)
    return model


# (rule, v(0), v(t) exactly)
BIRTH_CASES: dict[str, tuple[str, float, Callable[[float], float]]] = {
    "ramp": ("1", 0.0, lambda t: t),
    "decay": ("-v", 1.0, lambda t: math.exp(-t)),
}
EXACT_MEANS = {"ramp": K * END**2 / 2.0, "decay": K * (1.0 - math.exp(-END))}


def euler_mean(v: Callable[[float], float], times: np.ndarray, step: float) -> float:
    """The left Riemann sum of k v over the fixed step's steps: from each sample time steps
    of `step`, the last cut at the next sample (or stretched onto it within 1e-9 of a step)."""
    total = 0.0
    for begin, end in itertools.pairwise(times):
        t = float(begin)
        while t < end:
            after = float(end) if end - t <= step * (1.0 + 1e-9) else t + step
            total += K * v(t) * (after - t)
            t = after
    return total


def run(
    model: kavrel.Model,
    times: np.ndarray,
    method: str,
    step: float | None,
    n: int,
    seed: int,
    threads: int = 4,
    **options: object,
) -> kavrel.Ensemble:
    return kavrel.simulate(
        model, times, trajectories=n, method=method, step=step, seed=seed, threads=threads,
        **options,  # type: ignore[arg-type]
    )  # fmt: skip


def assert_poisson_mean(ensemble: kavrel.Ensemble, exact: float) -> None:
    n = int(ensemble.count[-1, 0])
    mean = float(ensemble.mean[-1, 0])
    assert abs(mean - exact) <= STANDARD_ERRORS * math.sqrt(exact / n), (mean, exact)


def check_birth(case: str, method: str, step: float | None, samples: int, n: int) -> None:
    rule, start, v = BIRTH_CASES[case]
    times = np.linspace(0.0, END, samples)
    ensemble = run(birth_model(rule, start, case == "decay"), times, method, step, n, samples)
    exact = EXACT_MEANS[case] if step is None else euler_mean(v, times, step)
    assert_poisson_mean(ensemble, exact)
    if case == "decay":  # v is an output: it follows its ODE in every trajectory
        np.testing.assert_allclose(ensemble.mean[:, 1], np.exp(-times), rtol=1e-7)
        np.testing.assert_allclose(ensemble.std[:, 1], 0.0, atol=1e-7)


# 32 runs of 20,000 trajectories: a large statistical run (the sanitized build leaves it out;
# the rules' paths through every method are exercised there by the tests below).
@pytest.mark.heavy
@pytest.mark.parametrize(("method", "step"), METHODS)
@pytest.mark.parametrize("samples", SAMPLES)
@pytest.mark.parametrize("case", sorted(BIRTH_CASES))
def test_birth_at_a_rate_rule_variable_meets_its_exact_mean(
    case: str, method: str, step: float | None, samples: int
) -> None:
    check_birth(case, method, step, samples, 20_000)


@pytest.mark.heavy
@pytest.mark.parametrize(("method", "step"), METHODS)
@pytest.mark.parametrize("samples", SAMPLES)
@pytest.mark.parametrize("case", sorted(BIRTH_CASES))
def test_birth_means_at_many_trajectories(
    case: str, method: str, step: float | None, samples: int
) -> None:
    check_birth(case, method, step, samples, 100_000)


@pytest.mark.parametrize(
    ("method", "step", "rate"),
    [
        # Exact steps at b = 5000 are 15,000 firings a trajectory, each integrating V: a large
        # run, which the sanitized build leaves out (its leaps at b = 5000 stay).
        pytest.param(method, step, rate, marks=pytest.mark.heavy)
        if method == "ssa" and rate > 100
        else (method, step, rate)
        for rate in (5.0, 5000.0)
        for method, step in METHODS
    ],
)
def test_a_rule_that_reads_an_amount_meets_its_exact_mean(
    method: str, step: float | None, rate: float
) -> None:
    # V' = X under births at rate b: E X = b T, E V = b T^2 / 2, sd V = (b T^3 / 3)^(1/2).
    # At b = 5000 the adaptive methods leap (the leap integrates V with the amounts moving
    # linearly over each half), and 2,000 trajectories put the standard error of V at 2e-4
    # of its mean.
    model = kavrel.Model(
        species={"X": 0, "V": 0}, parameters={"b": rate}, reactions=[("-> X", "b")]
    )
    model.add_rate_rule("V", "X")
    n = 20_000 if rate < 100 else 2_000
    ensemble = run(model, np.linspace(0.0, END, 4), method, step, n, seed=7)
    exact = np.array([rate * END, rate * END**2 / 2.0])
    error = ensemble.std[-1] / math.sqrt(n)
    assert np.all(np.abs(ensemble.mean[-1] - exact) <= STANDARD_ERRORS * error), (
        ensemble.mean[-1],
        exact,
    )


def halving(as_species: bool) -> kavrel.Model:
    """V' = -V from 1 reaches 1/2 at ln 2; X large enough that the adaptive methods leap."""
    if as_species:
        model = kavrel.Model(
            species={"X": 100_000, "V": 1.0}, parameters={"d": 0.3}, reactions=[("X ->", "d * X")]
        )
    else:
        model = kavrel.Model(
            species={"X": 100_000}, parameters={"d": 0.3, "V": 1.0}, reactions=[("X ->", "d * X")]
        )
    model.add_rate_rule("V", "-V")
    return model


@pytest.mark.parametrize("as_species", [True, False])
@pytest.mark.parametrize(("method", "step"), METHODS)
def test_a_crossing_of_a_variable_is_located_to_the_integrators_tolerance(
    method: str, step: float | None, as_species: bool
) -> None:
    ensemble = run(
        halving(as_species), np.array([0.0, 2.0]), method, step, 8, seed=3,
        first_passage={"half": "V <= 0.5"},
    )  # fmt: skip
    assert ensemble.first_passage is not None
    np.testing.assert_allclose(ensemble.first_passage.times, math.log(2.0), rtol=0, atol=1e-8)
    # An event on the same crossing empties X there: just before it X is untouched, after it 0.
    model = halving(as_species)
    model.add_event("V <= 0.5", {"X": "0"})
    times = np.array([0.0, math.log(2.0) - 1e-6, math.log(2.0) + 1e-6, 2.0])
    ensemble = run(model, times, method, step, 8, seed=3)
    assert np.all(ensemble.mean[1, 0] > 70_000)
    np.testing.assert_array_equal(ensemble.mean[2:, 0], 0.0)


@pytest.mark.parametrize("method", ["ssa", "auto", "tau-leap"])
def test_an_event_that_resets_a_variable_restarts_its_integration(method: str) -> None:
    # A sawtooth: v' = 1, set to 0 whenever it reaches 1. Over [0, 4.5] its integral is
    # 4 / 2 + 0.5^2 / 2 = 2.125, so E X(4.5) = 4 * 2.125 = 8.5; v at the samples is the
    # fractional part of t (samples off the resets).
    model = kavrel.Model(
        species={"X": 0, "v": 0.0}, parameters={"k": 4.0}, reactions=[("-> X", "k * v")]
    )
    model.add_rate_rule("v", "1")
    model.add_event("v >= 1", {"v": "0"})
    times = np.array([0.0, 0.5, 1.25, 2.75, 4.5])
    ensemble = run(model, times, method, None, 20_000, seed=5)
    assert_poisson_mean(ensemble, 8.5)
    np.testing.assert_allclose(ensemble.mean[:, 1], times % 1.0, atol=1e-7)


@pytest.mark.parametrize(("method", "step"), METHODS)
def test_runs_are_the_same_bit_for_bit_on_any_thread_count_and_through_the_stepper(
    method: str, step: float | None
) -> None:
    model = birth_model("-v", 1.0, True)
    model.add_event("v <= 0.25", {"X": "X + 10"})
    times = np.linspace(0.0, END, 5)
    runs = [
        kavrel.simulate(
            model, times, trajectories=40, method=method, step=step, seed=21, threads=threads,
            keep_trajectories=True,
        )
        for threads in (1, 4)
    ]  # fmt: skip
    first, second = (ensemble.trajectories for ensemble in runs)
    assert first is not None
    assert second is not None
    np.testing.assert_array_equal(first, second)
    stepper = kavrel.Stepper(model, seed=21, index=7, method=method, step=step)
    rows = [stepper.outputs()] + [stepper.advance_to(t) for t in times[1:]]
    np.testing.assert_array_equal(np.array(rows), first[7])
    assert first[:, -1, 0].mean() > 10  # the event fired (v(3) = exp(-3) < 0.25)


@pytest.mark.parametrize("method", ["auto", "tau-leap"])
def test_large_populations_agree_with_the_rate_equations(method: str) -> None:
    # X ~ 10^6 born at rate k V, V relaxing to 1, dying at d X: the leaps' mean follows
    # solve_ode. The default tolerance's bias is below 10^-4 relative on the models measured
    # (the methods page); 200 trajectories give a standard error of about 5e-5 relative.
    model = kavrel.Model(
        species={"X": 1e6},
        parameters={"k": 1e6, "d": 1.0, "V": 0.5},
        reactions=[("-> X", "k * V"), ("X ->", "d * X")],
    )
    model.add_rate_rule("V", "1 - V")
    times = np.linspace(0.0, 3.0, 7)
    reference = kavrel.solve_ode(model, times, rtol=1e-10, atol=1e-6)["X"]
    n = 200
    ensemble = run(model, times, method, None, n, seed=13)
    error = ensemble.std[:, 0] / math.sqrt(n)
    allowed = STANDARD_ERRORS * error + 1e-4 * reference
    assert np.all(np.abs(ensemble.mean[:, 0] - reference) <= allowed)


@pytest.mark.parametrize("method", ["ssa", "auto", "tau-leap"])
def test_a_compartment_size_may_follow_a_rate_rule(method: str) -> None:
    # C' = r C from 1: births at k C give E X(T) = k (exp(r T) - 1) / r.
    model = kavrel.Model(
        species={"X": 0},
        compartments={"C": 1.0},
        parameters={"k": 3.0, "r": 0.5},
        reactions=[("-> X", "k * C")],
    )
    model.add_rate_rule("C", "r * C")
    ensemble = run(model, np.array([0.0, 1.0, 2.0]), method, None, 20_000, seed=17)
    assert_poisson_mean(ensemble, 3.0 * (math.exp(1.0) - 1.0) / 0.5)


@pytest.mark.parametrize("as_species", [True, False])
def test_an_event_sets_a_variable_to_the_value_it_assigns(as_species: bool) -> None:
    # v' = 1 from 0, set to 0.25 at t = 1: v(1.5) = 0.75. A species that a rate rule moves
    # holds a real value: the event does not round it to a count.
    species = {"X": 0, "v": 0.0} if as_species else {"X": 0}
    parameters = {} if as_species else {"v": 0.0}
    model = kavrel.Model(species=species, parameters=parameters, rules={"w": "v"})
    model.add_rate_rule("v", "1")
    model.add_event("time >= 1", {"v": "0.25"})
    ensemble = run(model, np.array([0.0, 0.5, 1.5]), "ssa", None, 2, seed=1)
    np.testing.assert_allclose(ensemble.mean[:, -1], [0.0, 0.5, 0.75], rtol=1e-9)
