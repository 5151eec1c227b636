"""The exact steps' components: the reaction dependency graph and composition-rejection
selection, each against a plain reference (through the test-only module).

Every statistical test fixes its seed; each would fail by chance with the probability given
as its significance level (its false-alarm rate) for a seed drawn at random."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy import stats

import _kavrel_testing
from support import int32, random_network

# Significance of each statistical test: its false-alarm rate over random seeds.
ALPHA = 1e-3


def test_dependency_graph_matches_a_set_reference() -> None:
    reads, _, read_ptr, data, indices, ptr = random_network(5, n_species=12, n_reactions=80)
    got_indices, got_ptr = _kavrel_testing.dependency_graph(data, indices, ptr, reads, read_ptr, 12)
    for k in range(80):
        changed = {int(indices[e]) for e in range(ptr[k], ptr[k + 1]) if data[e] != 0.0}
        expected = [
            j for j in range(80) if changed & set(reads[read_ptr[j] : read_ptr[j + 1]].tolist())
        ]
        assert got_indices[got_ptr[k] : got_ptr[k + 1]].tolist() == expected, k


def test_dependency_graph_of_a_catalyst_and_a_constant_rate() -> None:
    # R0: A + E -> B + E (reads A, E); R1: -> E (reads nothing); R2: B -> (reads B).
    data = np.array([-1.0, 1.0, 0.0, 1.0, -1.0])
    indices = int32([0, 1, 2, 2, 1])
    ptr = int32([0, 3, 4, 5])
    reads, read_ptr = int32([0, 2, 1]), int32([0, 2, 2, 3])
    got, got_ptr = _kavrel_testing.dependency_graph(data, indices, ptr, reads, read_ptr, 3)
    dependents = [got[got_ptr[k] : got_ptr[k + 1]].tolist() for k in range(3)]
    # The catalyst E is unchanged by R0; R1 changes E, read by R0 only; R1 depends on nothing.
    assert dependents == [[0, 2], [0], [2]]


@pytest.mark.parametrize(
    ("reads", "read_ptr", "message"),
    [
        ([0, 3], [0, 1, 2, 2], "names species 3"),
        ([0], [0, 1, 1], "reactions"),
        ([0, 1], [1, 1, 2, 2], "start at 0"),
        ([0, 1], [0, 2, 1, 2], "decrease"),
    ],
)
def test_dependency_graph_rejects_bad_read_lists(
    reads: list[int], read_ptr: list[int], message: str
) -> None:
    data, indices, ptr = np.array([1.0, -1.0]), int32([0, 1]), int32([0, 1, 2, 2])
    with pytest.raises(ValueError, match=message):
        _kavrel_testing.dependency_graph(data, indices, ptr, int32(reads), int32(read_ptr), 3)


@pytest.mark.parametrize("held_every", [0, 1, 3])
def test_a_models_graphs_are_built_once_for_every_thread(held_every: int) -> None:
    # held_every: every such reaction is held exactly by the bracketed rejection (0: none).
    reads, _, read_ptr, data, indices, ptr = random_network(9, n_species=15, n_reactions=120)
    held = np.zeros(120, dtype=bool)
    if held_every:
        held[::held_every] = True
    outcomes, same = _kavrel_testing.shared_graphs(
        data, indices, ptr, reads, read_ptr, 15, int32((~held).astype(int)), threads=8
    )
    got, _ = _kavrel_testing.dependency_graph(data, indices, ptr, reads, read_ptr, 15)
    # The held graph is the whole graph with only the held reactions as dependents.
    expected_held = int(held[got].sum())
    assert outcomes == [f"edges {len(got)} held {expected_held}"] * 16
    assert same


def test_an_error_building_a_models_graph_reaches_every_ask() -> None:
    # Reaction 1 reads species 3 of 3: the graph cannot be built, on any thread, at any ask.
    data, indices, ptr = np.array([1.0, -1.0]), int32([0, 1]), int32([0, 1, 2, 2])
    outcomes, _ = _kavrel_testing.shared_graphs(
        data, indices, ptr, int32([0, 3]), int32([0, 1, 2, 2]), 3, int32([1, 1, 1]), threads=6
    )
    assert len(outcomes) == 12
    assert len(set(outcomes)) == 1
    assert outcomes[0].startswith("error: species read: entry ")
    assert outcomes[0].endswith("names species 3, not one of 3")


def chi_square_p(counts: np.ndarray, probabilities: np.ndarray) -> float:
    """p-value of counts against the probabilities, classes of small expectation pooled."""
    expected = probabilities * counts.sum()
    small = expected < 5.0
    observed = np.append(counts[~small], counts[small].sum())
    expected = np.append(expected[~small], expected[small].sum())
    keep = expected > 0.0
    if keep.sum() < 2:
        return 1.0  # one class: nothing to test beyond the count
    return float(stats.chisquare(observed[keep], expected[keep]).pvalue)


# Propensities over many binary exponents (and zeros), and updates that move reactions between
# groups, empty groups, turn reactions off and on.
SPREAD = np.array([0.0, 3e-9, 1e-6, 0.7, 0.75, 1.0, 1.5, 2.0, 3.9, 1e3, 5e5, 0.0, 42.0])
CASES = {
    "spread": (SPREAD, [], []),
    "one reaction": (np.array([2.5]), [], []),
    "equal": (np.full(300, 0.125), [], []),
    "updated": (SPREAD, [1, 4, 4, 9, 0, 11, 12, 5], [0.0, 7.0, 0.74, 0.3, 1e-3, 8.0, 42.5, 1.0]),
    "tiny and huge": (np.array([5e-324, 1e-300, 1e300, 8e307]), [], []),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_composition_rejection_draws_each_reaction_in_proportion(case: str) -> None:
    propensities, updated, values = CASES[case]
    final = propensities.copy()
    for reaction, value in zip(updated, values, strict=True):
        final[reaction] = value
    n = 200_000
    counts, total, outputs = _kavrel_testing.composition_rejection_sample(
        propensities, int32(updated), np.array(values, dtype=float), 20240611, n
    )
    assert math.isclose(total, math.fsum(final), rel_tol=1e-14)
    assert counts.sum() == n
    assert np.all(counts[final == 0.0] == 0)
    assert chi_square_p(counts, final / final.sum()) > ALPHA
    # One uniform (two engine outputs) for the group, then at most two trials per draw on
    # average, as every member is accepted with probability at least one half.
    assert 4 * n <= outputs <= 2 * n + 2 * (2 * n) * 1.05


def test_composition_rejection_refuses_an_infinite_or_empty_sum() -> None:
    for propensities in (np.array([1.0, math.inf]), np.zeros(3), np.array([math.nan, -1.0])):
        with pytest.raises(ValueError, match="finite sum above zero"):
            _kavrel_testing.composition_rejection_sample(
                propensities, int32([]), np.array([]), 1, 10
            )


def test_composition_rejection_sum_after_many_updates() -> None:
    # Rounding in the group sums stays bounded across many updates (fresh sums are taken).
    rng = np.random.default_rng(3)
    propensities = rng.exponential(size=50)
    updated = rng.integers(0, 50, size=20_000)
    values = rng.exponential(size=20_000) * 10.0 ** rng.integers(-3, 4, size=20_000)
    final = propensities.copy()
    for reaction, value in zip(updated, values, strict=True):
        final[reaction] = value
    _, total, _ = _kavrel_testing.composition_rejection_sample(
        propensities, int32(updated), values, 1, 0
    )
    assert math.isclose(total, math.fsum(final), rel_tol=1e-12)


@pytest.mark.heavy
def test_graph_and_selection_trajectories_match_the_direct_method() -> None:
    """Two-sample tests of the final amounts and the firing counts: full recompute with the
    plain direct method against dependents-only updates, with the direct search, with
    composition-rejection and with the engine's selection and firing, on a dense network
    (each species read by about 35 reactions)."""
    n_species, n_reactions = 8, 90
    network = random_network(11, n_species, n_reactions)
    rng = np.random.default_rng(2)
    rates = rng.uniform(0.05, 0.5, size=n_reactions)
    reactant_ptr = network[2]
    rates[np.diff(reactant_ptr) == 2] *= 0.02  # second order: comparable rates at ~40 molecules
    initial = np.full(n_species, 40.0)
    runs = {
        method: _kavrel_testing.exact_run(*network, rates, initial, 0.5, seed, 4000, method)
        for method, seed in [
            ("direct", 1),
            ("graph-direct", 100_000),
            ("graph-composition-rejection", 200_000),
            ("exact-selection", 300_000),
        ]
    }
    reference_finals, reference_firings = runs["direct"]
    assert reference_firings.mean() > 50  # enough firings for the dependents to matter
    np.testing.assert_array_equal(reference_finals.sum(axis=1), initial.sum())  # conserved
    # Three species and the firings, three methods: 12 tests, each at ALPHA / 12.
    for method in ("graph-direct", "graph-composition-rejection", "exact-selection"):
        finals, firings = runs[method]
        np.testing.assert_array_equal(finals.sum(axis=1), initial.sum())
        for species in range(3):
            p = stats.ks_2samp(finals[:, species], reference_finals[:, species]).pvalue
            assert p > ALPHA / 12, (method, species, p)
        assert stats.ks_2samp(firings, reference_firings).pvalue > ALPHA / 12, method


# Reactions of A, B, C: R0 A -> B, R1 2 A -> C, R2 A + B -> (B listed twice: -1 then +1 and -1),
# R3 -> A.
FIRE_NETWORK = (
    np.array([-1.0, 1.0, -2.0, 1.0, -1.0, -1.0, 1.0, -1.0, 1.0]),
    int32([0, 1, 0, 2, 0, 1, 1, 1, 0]),
    int32([0, 2, 4, 8, 9]),
)


@pytest.mark.parametrize(
    ("state", "reaction", "taken"),
    [
        ([3.0, 0.0, 0.0], 0, True),
        ([2.0, 5.0, 1.0], 1, True),
        ([1.0, 5.0, 1.0], 1, False),  # a faulty propensity: not enough A for 2 A
        ([1.0, 1.0, 0.0], 2, True),
        ([1.0, 0.0, 0.0], 2, False),  # B's entries sum to -1
        ([0.0, 0.0, 0.0], 0, False),
        ([0.0, 0.0, 0.0], 3, True),
        ([2.5, 0.0, 0.0], 0, False),  # an amount never rounded: the passes round it
        ([math.nan, 1.0, 0.0], 0, False),
    ],
)
def test_exact_firing_through_own_entries_matches_the_constraint_passes(
    state: list[float], reaction: int, taken: bool
) -> None:
    got_taken, own, full = _kavrel_testing.exact_fire(*FIRE_NETWORK, np.array(state), reaction)
    assert got_taken == taken
    if taken:
        np.testing.assert_array_equal(own, full)
    else:
        np.testing.assert_array_equal(own, state)  # untouched: the passes decide
