"""One constrained tau-leap step: draws, rounding, the two constraint passes, the clamp."""

from __future__ import annotations

import ctypes
import math
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import _kavrel_testing
from kavrel import CompiledModel
from support import (
    HUGE,
    PARAMETERS_AS_PROPENSITIES,
    Reaction,
    call_counter,
    core_model,
    entries,
    int32,
    library_symbols,
    raises_exactly,
    stoichiometry,
)


def round_half_away(values: np.ndarray) -> np.ndarray:
    magnitude = np.abs(values)
    whole = np.floor(magnitude)
    with np.errstate(invalid="ignore"):
        whole += magnitude - whole >= 0.5
    return np.copysign(whole, values)


def reference_step(
    state: np.ndarray, reactions: list[Reaction], firings: list[float]
) -> np.ndarray:
    """The step written out plainly, for draws known in advance."""
    columns = [entries(reaction) for reaction in reactions]
    counts = list(firings)

    def candidate() -> np.ndarray:
        amounts = state.copy()
        for count, column in zip(counts, columns, strict=True):
            if count != 0:
                for species, coefficient in column:
                    amounts[species] += count * coefficient
        return round_half_away(amounts)

    built = candidate()
    if (built < 0).any():
        for reaction, column in enumerate(columns):
            cap = math.inf
            for species, coefficient in column:
                bound = abs(state[species] * coefficient)
                if 0 < bound < cap:
                    cap = bound
            if math.isfinite(cap) and cap < counts[reaction]:
                counts[reaction] = cap
        built = candidate()
        if (built < 0).any():
            work = state.copy()
            for reaction, column in enumerate(columns):
                budget = counts[reaction]
                if budget <= 0:
                    continue
                for species, coefficient in column:
                    if coefficient < 0:
                        budget = min(budget, work[species] / -coefficient)
                count = float(np.floor(budget + 1e-12))
                counts[reaction] = count if count > 0 else 0.0
                for species, coefficient in column:
                    if coefficient < 0:
                        work[species] = max(work[species] - -coefficient * counts[reaction], 0.0)
            built = candidate()
    return np.where(built < 0, 0.0, built)


def assert_same_amounts(actual: np.ndarray, expected: np.ndarray) -> None:
    """Equal values, NaN where NaN, and the same sign on zeros."""
    np.testing.assert_array_equal(actual, expected)
    np.testing.assert_array_equal(np.signbit(actual), np.signbit(expected))


def firings_step(n_species: int, reactions: list[Reaction]) -> _kavrel_testing.FiringsStep:
    """The leap's constraint passes, fed with firings chosen by the test."""
    data, indices, indptr = stoichiometry(reactions)
    return _kavrel_testing.FiringsStep(
        np.array(data, dtype=float), int32(indices), int32(indptr), n_species
    )


# A count above every amount in these cases, so that the passes decide the outcome.
MANY = 2.0**40

# (amounts, reactions, firings, amounts after the step)
CASES = {
    "nothing-fires-rounds": ([2.5, 0.4, -2.5, -0.4], [{0: 1.0}], [0.0], [3.0, 0.0, 0.0, -0.0]),
    "produced-species-bound-the-cap": (
        [10.0, 1.0, 2.0],
        [{0: -1.0, 1: 1.0}, {2: -1.0}],
        [MANY, MANY],
        [9.0, 2.0, 0.0],
    ),
    "cap-is-a-product-then-budget": ([3.0], [{0: -2.0}], [MANY], [1.0]),
    "lower-index-takes-its-budget-first": (
        [5.0, 0.0, 0.0],
        [{0: -1.0, 1: 1.0}, {0: -1.0, 2: 1.0}],
        [MANY, MANY],
        [0.0, 5.0, 0.0],
    ),
    "no-credit-for-products-within-a-step": (
        [3.0, 0.0],
        [{0: -1.0, 1: 1.0}, {1: -1.0}],
        [MANY, MANY],
        [0.0, 3.0],
    ),
    "negative-amount-blocks-its-consumers": (
        [-5.0, 10.0],
        [{0: -1.0, 1: 1.0}],
        [MANY],
        [0.0, 10.0],
    ),
    "budget-tolerance-reaches-the-whole-number": (
        [6.999999999999999],
        [{0: -1.0}, {0: -1.0}],
        [MANY, MANY],
        [-0.0],
    ),
    "budget-short-of-tolerance-floors": ([6.9999], [{0: -1.0}, {0: -1.0}], [MANY, MANY], [1.0]),
    "nan-amount-is-carried": ([math.nan, 5.0], [{1: -1.0}], [MANY], [math.nan, 0.0]),
    "zero-coefficient-is-passed-over": ([4.0, 2.0], [{0: 0.0, 1: -1.0}], [MANY], [4.0, 0.0]),
    "unconstrained-count-in-full": ([0.0], [{0: 1.0}], [MANY], [MANY]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_constraint_passes(case: str) -> None:
    amounts, reactions, firings, expected = CASES[case]
    step = firings_step(len(amounts), reactions)
    result = step.apply(np.array(amounts), np.array(firings))
    assert_same_amounts(result, np.array(expected))
    assert_same_amounts(result, reference_step(np.array(amounts), reactions, firings))


# Through the simulator, a propensity of HUGE draws about HUGE firings in a step of length
# 1: in every case but the unconstrained one the passes cut that to the same outcome.
@pytest.mark.parametrize("case", [case for case in CASES if case != "unconstrained-count-in-full"])
def test_step_applies_the_passes_to_its_draws(
    network: Callable[..., CompiledModel], case: str
) -> None:
    amounts, reactions, firings, expected = CASES[case]
    propensities = [HUGE if count else 0.0 for count in firings]
    simulator = network(amounts, reactions, propensities).simulator()
    result = simulator.advance(1.0)
    assert_same_amounts(result, np.array(expected))
    assert_same_amounts(simulator.get_state(), np.array(expected))


@pytest.mark.parametrize(
    "propensity", [math.nan, -1.0, -math.inf], ids=["nan", "negative", "minus-infinite"]
)
def test_propensities_that_fire_nothing(
    network: Callable[..., CompiledModel], propensity: float
) -> None:
    simulator = network([5.0], [{0: 1.0}], [propensity]).simulator()
    assert_same_amounts(simulator.advance(1.0), np.array([5.0]))


def test_counts_beyond_the_32_bit_range_are_kept_in_full(
    network: Callable[..., CompiledModel],
) -> None:
    # One birth reaction with a mean of 10^12 firings a step: each count is whole and within
    # 8 standard deviations (10^6 each) of the mean; the chance of a count outside is below
    # 1e-14. A count held at 2^31 - 1 would be 460 times too small.
    simulator = network([0.0], [{0: 1.0}], [1e12]).simulator()
    counts = np.diff(simulator.run(0.0, 20.0, 1.0)[:, 0])
    np.testing.assert_array_equal(counts, np.round(counts))
    assert (np.abs(counts - 1e12) < 8e6).all(), counts


@pytest.mark.parametrize(
    ("propensity", "dt"),
    [(math.inf, 1.0), (1.0, math.inf), (1e300, 1.0), (1e16, 1.0)],
    ids=["infinite-rate", "infinite-step", "huge-rate", "just-beyond"],
)
def test_means_beyond_exact_counts_are_refused(
    network: Callable[..., CompiledModel], propensity: float, dt: float
) -> None:
    # Reaction 1 is the one past 2^53; reaction 0 fires nothing (0 * inf is NaN, which
    # fires nothing too).
    simulator = network([7.0, 0.0], [{1: -1.0}, {0: 1.0}], [0.0, propensity]).simulator()
    message = r"^reaction 1 \(counted from 0\) would fire .* times on average in one step, above"
    with pytest.raises(OverflowError, match=message):
        simulator.advance(dt)
    assert_same_amounts(simulator.get_state(), np.array([7.0, 0.0]))
    if math.isfinite(dt):
        # A run refused part of the way through leaves the amounts as they were before it.
        simulator.set_state(np.array([3.0, 0.0]))
        with pytest.raises(OverflowError, match=message):
            simulator.run(0.0, 2 * dt, dt)
        assert_same_amounts(simulator.get_state(), np.array([3.0, 0.0]))


def random_network(
    generator: np.random.Generator,
) -> tuple[list[float], list[Reaction], list[float]]:
    n_species = int(generator.integers(1, 5))
    reactions: list[Reaction] = []
    for _ in range(int(generator.integers(1, 5))):
        size = int(generator.integers(1, 4))
        species = generator.integers(0, n_species, size)  # repeats allowed
        coefficients = generator.choice([-3.0, -2.0, -1.0, -0.5, 1.0, 2.0], size)
        reactions.append(list(zip(species.tolist(), coefficients.tolist(), strict=True)))
    amounts = generator.choice([0.0, 1.0, 2.0, 3.0, 7.0, 10.0, 2.5, -1.0], n_species)
    firings = generator.choice([0.0, 1.0, 2.0, 5.0, 2.0**31 - 1, 2.0**31, 1e15], len(reactions))
    return amounts.tolist(), reactions, firings.tolist()


def test_steps_match_the_reference_on_random_networks() -> None:
    generator = np.random.default_rng(20261218)
    for _ in range(300):
        amounts, reactions, firings = random_network(generator)
        step = firings_step(len(amounts), reactions)
        state = np.array(amounts)
        for _ in range(3):
            expected = reference_step(state, reactions, firings)
            state = step.apply(state, np.array(firings))
            assert_same_amounts(state, expected)


def test_no_amount_goes_below_zero(network: Callable[..., CompiledModel]) -> None:
    generator = np.random.default_rng(7)
    for _ in range(200):
        amounts, reactions, _ = random_network(generator)
        propensities = generator.uniform(0.0, 40.0, len(reactions)).tolist()
        simulator = network(amounts, reactions, propensities).simulator()
        for dt in generator.uniform(0.01, 2.0, 10):
            state = simulator.advance(dt)
            assert (state >= 0).all(), (amounts, reactions, propensities)


@pytest.mark.parametrize(
    "firings",
    [[-1.0], [0.5], [math.nan], [math.inf], [1.0, 1.0]],
    ids=["negative", "fractional", "nan", "infinite", "too-many"],
)
def test_given_firings_are_checked(firings: list[float]) -> None:
    step = firings_step(1, [{0: 1.0}])
    with pytest.raises(ValueError, match="firings"):
        step.apply(np.array([1.0]), np.array(firings))


@pytest.mark.parametrize("dt", [0.0, -0.0, -1.0, -math.inf])
def test_advance_refuses_non_positive_steps(counted_birth_death: CompiledModel, dt: float) -> None:
    simulator = counted_birth_death.simulator()
    calls = call_counter(Path(counted_birth_death.directory))
    before = calls.value
    with raises_exactly(ValueError, "advance dt must be positive"):
        simulator.advance(dt)
    assert calls.value == before
    np.testing.assert_array_equal(simulator.get_state(), [20.0])


def test_advance_accepts_nan(network: Callable[..., CompiledModel]) -> None:
    # A NaN mean draws zero firings, so only the rounding shows.
    simulator = network([2.5, 1.0], [{0: -1.0, 1: 1.0}], [1.0]).simulator()
    np.testing.assert_array_equal(simulator.advance(math.nan), [3.0, 1.0])


def test_advance_returns_a_copy(birth_death: CompiledModel) -> None:
    simulator = birth_death.simulator()
    result = simulator.advance(0.1)
    assert result.dtype == np.float64
    assert result.shape == (1,)
    assert result.flags.writeable
    state = simulator.get_state()
    result[0] = -99.0
    np.testing.assert_array_equal(simulator.get_state(), state)


@pytest.mark.parametrize("amounts", [[], [3.0]], ids=["no-species", "one-species"])
def test_library_is_called_once_per_step_without_reactions_or_parameters(
    build_library: Callable[[str], Path], amounts: list[float]
) -> None:
    directory = build_library(PARAMETERS_AS_PROPENSITIES % {"n_reactions": 0})
    simulator = core_model(
        cache_dir=str(directory),
        species_ids=[f"S{i}" for i in range(len(amounts))],
        initial_state=amounts,
    ).simulator()
    calls = call_counter(directory)
    before = calls.value
    for _ in range(3):
        np.testing.assert_array_equal(simulator.advance(0.5), amounts)
    assert calls.value == before + 3
    null_arguments = (ctypes.c_int * 4).in_dll(
        library_symbols(directory), "kavrel_test_null_arguments"
    )
    assert null_arguments[1] == 1  # no parameters: passed as a null pointer
