"""Properties of every step on random valid networks, searched with hypothesis."""

from __future__ import annotations

import math
from collections.abc import Callable

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavrel import CompiledModel
from support import HUGE, Reaction

COEFFICIENTS = st.sampled_from([-2.0, -1.0, 1.0, 2.0])
# Ordinary rates, and the faulty values a model library may produce.
PROPENSITIES = st.one_of(
    st.floats(0.0, 200.0),
    st.sampled_from([0.0, -1.0, math.nan, math.inf, -math.inf, HUGE, 1e300]),
)
STEPS = st.floats(0.001, 5.0)


@st.composite
def networks(draw: st.DrawFn) -> tuple[list[float], list[Reaction], list[float]]:
    n_species = draw(st.integers(1, 5))
    reactions: list[Reaction] = []
    for _ in range(draw(st.integers(1, 6))):
        species = draw(st.lists(st.integers(0, n_species - 1), min_size=1, max_size=3, unique=True))
        reactions.append({s: draw(COEFFICIENTS) for s in species})
    amounts = draw(st.lists(st.integers(0, 50), min_size=n_species, max_size=n_species))
    propensities = draw(st.lists(PROPENSITIES, min_size=len(reactions), max_size=len(reactions)))
    return [float(a) for a in amounts], reactions, propensities


def assert_whole_and_not_negative(amounts: np.ndarray) -> None:
    assert (amounts >= 0).all(), amounts
    np.testing.assert_array_equal(amounts, np.round(amounts))


def beyond_exact_counts(propensities: list[float], dt: float) -> bool:
    """Whether some reaction's mean firings in a step of length dt pass 2^53."""
    return any(p * dt > 2.0**53 for p in propensities)


@given(networks(), st.lists(STEPS, min_size=1, max_size=5), STEPS)
def test_amounts_stay_whole_and_never_negative(
    network: Callable[..., CompiledModel],
    model: tuple[list[float], list[Reaction], list[float]],
    steps: list[float],
    grid_step: float,
) -> None:
    # The amounts a step leaves are whole and not negative, and a step whose counts could
    # not be exact is refused with the amounts left as they were.
    amounts, reactions, propensities = model
    simulator = network(amounts, reactions, propensities).simulator()
    for dt in steps:
        before = simulator.get_state()
        if beyond_exact_counts(propensities, dt):
            with pytest.raises(OverflowError, match="above 2\\^53"):
                simulator.advance(dt)
            np.testing.assert_array_equal(simulator.get_state(), before)
        else:
            assert_whole_and_not_negative(simulator.advance(dt))
    if beyond_exact_counts(propensities, grid_step):
        with pytest.raises(OverflowError, match="above 2\\^53"):
            simulator.run(0.0, 5 * grid_step, grid_step)
        return
    for row in simulator.run(0.0, 5 * grid_step, grid_step):
        assert_whole_and_not_negative(row)


@given(
    st.sampled_from([1.0, 2.0]),
    st.integers(0, 50),
    st.integers(0, 50),
    st.lists(st.one_of(st.floats(0.0, 200.0), st.just(HUGE)), min_size=2, max_size=2),
    st.lists(STEPS, min_size=1, max_size=5),
)
def test_closed_network_keeps_its_total(
    network: Callable[..., CompiledModel],
    coefficient: float,
    a: int,
    b: int,
    propensities: list[float],
    steps: list[float],
) -> None:
    # c A -> B and B -> c A conserve A + c B. With whole, non-negative amounts the second
    # pass leaves no negative candidate, so the clamp never adds molecules here.
    reactions: list[Reaction] = [{0: -coefficient, 1: 1.0}, {0: coefficient, 1: -1.0}]
    simulator = network([float(a), float(b)], reactions, propensities).simulator()
    total = a + coefficient * b
    for dt in steps:
        state = simulator.advance(dt)
        assert state[0] + coefficient * state[1] == total, state
    trajectory = simulator.run(0.0, 1.0, 0.25)
    np.testing.assert_array_equal(trajectory[:, 0] + coefficient * trajectory[:, 1], total)
