"""One constrained tau-leap step: draws, rounding, the two constraint passes, the clamp."""

from __future__ import annotations

import ctypes
import math
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

from kavrel import CompiledModel
from support import (
    HUGE,
    PARAMETERS_AS_PROPENSITIES,
    Reaction,
    call_counter,
    core_model,
    entries,
    library_symbols,
    raises_exactly,
)

# With propensity HUGE and dt = 1 every draw saturates at this count.
SATURATED = 2**31 - 1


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


# (amounts, reactions, propensities, amounts after one step of length 1)
CASES = {
    "nothing-fires-rounds": ([2.5, 0.4, -2.5, -0.4], [{0: 1.0}], [0.0], [3.0, 0.0, 0.0, -0.0]),
    "produced-species-bound-the-cap": (
        [10.0, 1.0, 2.0],
        [{0: -1.0, 1: 1.0}, {2: -1.0}],
        [HUGE, HUGE],
        [9.0, 2.0, 0.0],
    ),
    "cap-is-a-product-then-budget": ([3.0], [{0: -2.0}], [HUGE], [1.0]),
    "lower-index-takes-its-budget-first": (
        [5.0, 0.0, 0.0],
        [{0: -1.0, 1: 1.0}, {0: -1.0, 2: 1.0}],
        [HUGE, HUGE],
        [0.0, 5.0, 0.0],
    ),
    "no-credit-for-products-within-a-step": (
        [3.0, 0.0],
        [{0: -1.0, 1: 1.0}, {1: -1.0}],
        [HUGE, HUGE],
        [0.0, 3.0],
    ),
    "negative-amount-blocks-its-consumers": (
        [-5.0, 10.0],
        [{0: -1.0, 1: 1.0}],
        [HUGE],
        [0.0, 10.0],
    ),
    "budget-tolerance-reaches-the-whole-number": (
        [6.999999999999999],
        [{0: -1.0}, {0: -1.0}],
        [HUGE, HUGE],
        [-0.0],
    ),
    "budget-short-of-tolerance-floors": ([6.9999], [{0: -1.0}, {0: -1.0}], [HUGE, HUGE], [1.0]),
    "nan-amount-is-carried": ([math.nan, 5.0], [{1: -1.0}], [HUGE], [math.nan, 0.0]),
    "nan-propensity-fires-nothing": ([5.0], [{0: -1.0}], [math.nan], [5.0]),
    "negative-propensity-fires-nothing": ([5.0], [{0: 1.0}], [-1.0], [5.0]),
    "minus-infinite-propensity-fires-nothing": ([5.0], [{0: 1.0}], [-math.inf], [5.0]),
    "huge-propensity-saturates": ([0.0], [{0: 1.0}], [1e300], [float(SATURATED)]),
    "huge-propensity-is-capped-by-the-passes": (
        [4.0, 0.0],
        [{0: -2.0, 1: 1.0}],
        [1e300],
        [0.0, 2.0],
    ),
    "zero-coefficient-is-passed-over": ([4.0, 2.0], [{0: 0.0, 1: -1.0}], [HUGE], [4.0, 0.0]),
    "unconstrained-saturated-draw": ([0.0], [{0: 1.0}], [HUGE], [float(SATURATED)]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_step_cases(network: Callable[..., CompiledModel], case: str) -> None:
    amounts, reactions, propensities, expected = CASES[case]
    simulator = network(amounts, reactions, propensities).simulator()
    result = simulator.advance(1.0)
    assert_same_amounts(result, np.array(expected))
    assert_same_amounts(simulator.get_state(), np.array(expected))
    firings = [SATURATED if p >= HUGE else 0 for p in propensities]
    assert_same_amounts(result, reference_step(np.array(amounts), reactions, firings))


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
    propensities = generator.choice([0.0, HUGE], len(reactions))
    return amounts.tolist(), reactions, propensities.tolist()


def test_steps_match_the_reference_on_random_networks(
    network: Callable[..., CompiledModel],
) -> None:
    generator = np.random.default_rng(20261218)
    for _ in range(300):
        amounts, reactions, propensities = random_network(generator)
        simulator = network(amounts, reactions, propensities).simulator()
        state = np.array(amounts)
        firings = [SATURATED if p == HUGE else 0 for p in propensities]
        for _ in range(3):
            state = reference_step(state, reactions, firings)
            assert_same_amounts(simulator.advance(1.0), state)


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
    ("propensity", "dt"), [(math.inf, 1.0), (1.0, math.inf)], ids=["infinite-rate", "infinite-step"]
)
def test_infinite_mean_fires_nothing_or_saturates(
    network: Callable[..., CompiledModel], propensity: float, dt: float
) -> None:
    # An infinite mean comes out of the normal approximation as NaN (no firings) or as
    # +infinity (saturated), depending on the sign of the normal draw.
    outcomes = set()
    for _ in range(40):
        simulator = network([7.0], [{0: 1.0}], [propensity]).simulator()
        outcomes.add(float(simulator.advance(dt)[0]))
    assert outcomes == {7.0, 7.0 + SATURATED}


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
