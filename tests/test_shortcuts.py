"""The engine's shortcuts give what the plain computations give: the product regime's
bounds on exp(-mean) hold for the C library's values, and a step that leaves out the
rounding (whole amounts, whole coefficients) or the check of the amounts (the state is
the previous step's result) matches the plain step."""

from __future__ import annotations

import math

import numpy as np
import pytest
from test_step import assert_same_amounts, firings_step, reference_step

import _kavrel_testing
from support import Reaction


# The product regime compares each product with these bounds and calls exp only for a
# product between them, so they must hold for every mean; they stay 1.6% apart.
def test_negative_exp_bounds_hold_the_c_library_values() -> None:
    sixty_fourths = np.arange(12 * 64 + 1) / 64.0
    # Both ends of every table interval, their neighbours, and a dense grid.
    edges = np.concatenate(
        [sixty_fourths, np.nextafter(sixty_fourths, -1.0), np.nextafter(sixty_fourths, 13.0)]
    )
    means = np.concatenate(
        [
            edges[(edges >= 0.0) & (edges < 12.0)],
            np.linspace(0.0, 12.0, 200_001, endpoint=False),
            [5e-324, 1e-300, 1e-9, np.nextafter(12.0, 0.0)],
        ]
    )
    bounds = _kavrel_testing.negative_exp_bounds(means)
    limits = np.array([math.exp(-mean) for mean in means])
    assert (bounds[:, 0] <= limits).all()
    assert (limits <= bounds[:, 1]).all()
    assert (bounds[:, 1] / bounds[:, 0] < 1.016).all()


@pytest.mark.parametrize("mean", [-1e-300, 12.0, np.inf, np.nan])
def test_negative_exp_bounds_refuse_means_outside_their_range(mean: float) -> None:
    with pytest.raises(ValueError, match=r"needs means in \[0, 12\)"):
        _kavrel_testing.negative_exp_bounds(np.array([mean]))


# Values the state is set to between steps: whole, beyond 2^52, rounded differently
# from their neighbours, zeros of both signs, NaN and infinities.
REPLACEMENTS = [0.0, -0.0, 1.0, 7.0, 2.5, -2.5, 0.4, -0.4, -3.0, 2.0**53 + 2, math.nan, math.inf]


def test_steps_between_state_changes_match_the_reference() -> None:
    generator = np.random.default_rng(20261218)
    for _ in range(150):
        n_species = int(generator.integers(1, 5))
        reactions: list[Reaction] = []
        for _ in range(int(generator.integers(1, 4))):
            size = int(generator.integers(1, 4))
            species = generator.integers(0, n_species, size)
            coefficients = generator.choice([-2.0, -1.0, 1.0, 2.0], size)
            reactions.append(list(zip(species.tolist(), coefficients.tolist(), strict=True)))
        firings = generator.choice([0.0, 2.0**31 - 1, 1e15], len(reactions)).tolist()
        state = generator.choice([0.0, 1.0, 3.0, 10.0, 1e12], n_species)
        # One object throughout: its next step may start from its own previous result.
        step = firings_step(n_species, reactions)
        for _ in range(6):
            if generator.random() < 0.5:  # else the state is the previous step's result
                state = state.copy()
                state[int(generator.integers(0, n_species))] = generator.choice(REPLACEMENTS)
            expected = reference_step(state, reactions, firings)
            state = step.apply(state, np.array(firings))
            assert_same_amounts(state, expected)
