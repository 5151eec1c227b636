"""The engine's exact steps (method "ssa") against exact results: moments of independent
immigration-death processes on a small network (direct search), a larger one
(composition-rejection) and one past 200 reactions (the bracketed rejection), the same results
on any thread count, and the distribution of dense networks, for each selection, against the
plain direct method with every propensity recomputed at every firing.

Every statistical test fixes its seed; its false-alarm rate over random seeds is ALPHA."""

from __future__ import annotations

import ctypes
import dataclasses
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import _kavrel_testing
import kavrel
from kavrel import _run, _runner, _simulate
from support import library_symbols, random_network

ALPHA = 1e-3


def ssa(
    compiled: kavrel.CompiledModel,
    times: list[float],
    trajectories: int,
    seed: int,
    threads: int = 2,
    keep: bool = False,
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """Mean, variance (ddof 1) and the kept trajectories of an exact ensemble."""
    run = _runner.start(
        _run.native_model(compiled),
        times,
        trajectories=trajectories,
        step=None,
        tolerance=_simulate.DEFAULT_TOLERANCE,
        seed=seed,
        threads=threads,
        keep_trajectories=keep,
        method="ssa",
    )
    while not run.wait(0.05):
        pass
    statistics, kept, finished, _ = run.result()
    assert finished == trajectories
    return np.array(statistics.mean), np.array(statistics.m2) / (trajectories - 1), kept


def immigration_death(n_species: int) -> tuple[kavrel.Model, np.ndarray, np.ndarray, np.ndarray]:
    """X_i made at k_i and lost at d_i X_i, independently: 2 n_species reactions."""
    rng = np.random.default_rng(n_species)
    k = rng.uniform(5.0, 50.0, size=n_species)
    d = rng.uniform(0.2, 2.0, size=n_species)
    x0 = rng.integers(0, 30, size=n_species).astype(float)
    model = kavrel.Model(species={f"X{i}": x0[i] for i in range(n_species)})
    for i in range(n_species):
        model.add_parameter(f"k{i}", k[i])
        model.add_parameter(f"d{i}", d[i])
        model.add_reaction(f"-> X{i}", f"k{i}")
        model.add_reaction(f"X{i} ->", f"d{i} * X{i}")
    return model, k, d, x0


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("n_species", "n"),
    # 10 reactions: direct search; 80: composition-rejection; 240: bracketed rejection.
    [(5, 20_000), (40, 20_000), (120, 8_000)],
)
def test_ssa_meets_exact_moments(n_species: int, n: int, tmp_path: Path) -> None:
    model, k, d, x0 = immigration_death(n_species)
    times = [0.0, 0.3, 2.0]
    mean, variance, _ = ssa(model.compile(tmp_path), times, n, seed=7)
    for row, t in enumerate(times):
        survive = np.exp(-d * t)
        # Survivors of x0 are binomial, immigrants still there Poisson.
        exact_mean = x0 * survive + k / d * (1.0 - survive)
        exact_variance = x0 * survive * (1.0 - survive) + k / d * (1.0 - survive)
        if t == 0.0:
            np.testing.assert_array_equal(mean[row], x0)
            continue
        # Each of 2 * n_species tests per time at ALPHA / (4 * n_species): ALPHA in all.
        z = stats.norm.isf(ALPHA / (8 * n_species))
        np.testing.assert_array_less(
            np.abs(mean[row] - exact_mean), z * np.sqrt(exact_variance / n)
        )
        # The sample variance's standard error, from the fourth moment of a Poisson
        # (an upper bound here: the binomial part has a smaller one).
        fourth = exact_variance + 3.0 * exact_variance**2
        spread = np.sqrt((fourth - exact_variance**2 * (n - 3) / (n - 1)) / n)
        np.testing.assert_array_less(np.abs(variance[row] - exact_variance), z * spread)


# 80 reactions: composition-rejection; 240: the bracketed rejection. Every thread's engine
# shares the model's graphs.
@pytest.mark.parametrize("n_species", [40, 120])
def test_ssa_is_the_same_on_any_thread_count(n_species: int, tmp_path: Path) -> None:
    compiled = immigration_death(n_species)[0].compile(tmp_path)
    one = ssa(compiled, [0.0, 0.5, 1.0], 64, seed=3, threads=1, keep=True)
    for threads in (3, 8):
        other = ssa(compiled, [0.0, 0.5, 1.0], 64, seed=3, threads=threads, keep=True)
        for got, expected in zip(other, one, strict=True):
            np.testing.assert_array_equal(got, expected)


def dense_model(
    with_time: bool = False, n_reactions: int = 90, counter: bool = False
) -> tuple[kavrel.Model, tuple[np.ndarray, ...], np.ndarray]:
    """A random network of 8 species and n_reactions reactions (each species read by about
    35 of 90) as a kavrel model, its arrays and rates; with_time adds an immigration of S0 at
    20 * time; counter a last species, read by no rate law, that every firing adds one to."""
    n_species = 8
    network = random_network(11, n_species, n_reactions)
    reactants, _, reactant_ptr, data, indices, ptr = network
    rates = np.random.default_rng(2).uniform(0.05, 0.5, size=n_reactions)
    rates[np.diff(reactant_ptr) == 2] *= 0.02
    names = [f"S{i}" for i in range(n_species)]
    model = kavrel.Model(species=dict.fromkeys(names, 40.0) | ({"fired": 0.0} if counter else {}))
    for j in range(n_reactions):
        taken = [names[s] for s in reactants[reactant_ptr[j] : reactant_ptr[j + 1]]]
        change = {names[indices[e]]: int(data[e]) for e in range(ptr[j], ptr[j + 1])}
        products = {s: 1 for s in taken if change.get(s, 0) == 0}  # catalysts
        products |= {s: c for s, c in change.items() if c > 0}
        if counter:
            products["fired"] = 1
        model.add_parameter(f"c{j}", rates[j])
        model.add_reaction(
            kavrel.Reaction.from_stoichiometry(
                dict.fromkeys(taken, 1), products, " * ".join([f"c{j}", *taken])
            )
        )
    if with_time:
        model.add_reaction("-> S0", "20 * time")
    return model, network, rates


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("n_reactions", "held"),
    [
        (90, 0),  # composition-rejection, dependents only
        (300, 0),  # bracketed rejection, every rate law bounded
        (300, 3),  # bracketed rejection, every third reaction held exactly
    ],
)
def test_ssa_on_a_dense_network_matches_the_direct_method(
    n_reactions: int, held: int, tmp_path: Path
) -> None:
    """Two-sample tests of the amounts and the number of firings at t = 0.5: the engine
    against the plain direct method of the test module on the same network (each species read
    by about 35 reactions of 90, 115 of 300). A reaction marked not monotone is held exactly by
    the bracketed selection."""
    model, network, rates = dense_model(n_reactions=n_reactions, counter=True)
    compiled = model.compile(tmp_path)
    if held:
        monotone = [j % held != 0 for j in range(n_reactions)]
        compiled = dataclasses.replace(compiled, propensity_monotone=monotone)
    n_species = 8
    initial = np.full(n_species, 40.0)
    n = 4000
    _, _, kept = ssa(compiled, [0.0, 0.5], n, seed=5, keep=True)
    assert kept is not None
    if n_reactions > 200:
        # The draws differ from those of composition-rejection over the rates: the
        # bracketed selection did the firing.
        unbounded = dataclasses.replace(compiled, propensity_monotone=[])
        _, _, other = ssa(unbounded, [0.0, 0.5], 64, seed=5, keep=True)
        assert other is not None
        assert not np.array_equal(other, kept[:64])
    finals, fired = kept[:, -1, :n_species], kept[:, -1, n_species]
    reference, firings = _kavrel_testing.exact_run(*network, rates, initial, 0.5, 1, n, "direct")
    np.testing.assert_array_equal(finals.sum(axis=1), initial.sum())
    assert fired.mean() > 200  # enough firings for the brackets to move
    # 8 species and the firings: 9 tests at ALPHA / 9.
    for species in range(n_species):
        p = stats.ks_2samp(finals[:, species], reference[:, species]).pvalue
        assert p > ALPHA / 9, (species, p)
    assert stats.ks_2samp(fired, firings).pvalue > ALPHA / 9


def shared_enzyme_model(
    n_sites: int = 300,
) -> tuple[kavrel.Model, tuple[np.ndarray, ...], np.ndarray, np.ndarray]:
    """Small counts around a shared species: an enzyme E of 4 molecules binds any of n_sites
    substrates S_i of one molecule each (E + S_i -> C_i), lets it go (C_i -> E + S_i) or moves
    it on (C_i -> E + S_(i+1)); a last species, read by no rate law, counts the firings. E is
    read by n_sites binding reactions (a wider minimum bracket once n_sites reaches 256),
    every S_i and C_i by one or two, going between one molecule and none. The kavrel model,
    the network's arrays (reactants, orders, their indptr, net change, its indices, indptr),
    its rate constants and its initial amounts."""
    names = ["E", *(f"S{i}" for i in range(n_sites)), *(f"C{i}" for i in range(n_sites))]
    index = {name: k for k, name in enumerate(names)}
    initial = np.array([4.0] + [1.0] * n_sites + [0.0] * n_sites)
    model = kavrel.Model(species=dict(zip(names, initial, strict=True)) | {"fired": 0.0})
    reactions: list[tuple[list[str], list[str], float]] = []
    for i in range(n_sites):
        reactions.append((["E", f"S{i}"], [f"C{i}"], 0.01))
        reactions.append(([f"C{i}"], ["E", f"S{i}"], 1.0))
        reactions.append(([f"C{i}"], ["E", f"S{(i + 1) % n_sites}"], 1.0))
    taken_indices, taken_ptr, data, indices, ptr = [], [0], [], [], [0]
    for j, (taken, given, rate) in enumerate(reactions):
        model.add_parameter(f"c{j}", rate)
        model.add_reaction(
            kavrel.Reaction.from_stoichiometry(
                dict.fromkeys(taken, 1),
                dict.fromkeys(given, 1) | {"fired": 1},
                " * ".join([f"c{j}", *taken]),
            )
        )
        taken_indices += [index[name] for name in taken]
        taken_ptr.append(len(taken_indices))
        change = {index[name]: -1.0 for name in taken} | {index[name]: 1.0 for name in given}
        for species, count in sorted(change.items()):
            indices.append(species)
            data.append(count)
        ptr.append(len(indices))
    network = (
        np.array(taken_indices, dtype=np.int32),
        np.ones(len(taken_indices), dtype=np.int32),
        np.array(taken_ptr, dtype=np.int32),
        np.array(data),
        np.array(indices, dtype=np.int32),
        np.array(ptr, dtype=np.int32),
    )
    return model, network, np.array([rate for _, _, rate in reactions]), initial


@pytest.mark.heavy
def test_ssa_with_small_counts_around_a_shared_species_matches_the_direct_method(
    tmp_path: Path,
) -> None:
    """Two-sample tests at t = 30, the engine against the plain direct method: the bracketed
    selection with brackets that species at one molecule and none leave and take up again at
    almost every firing, bounds left at zero where a reaction's reactants are absent, and the
    wider bracket of the species that every binding reads."""
    model, network, rates, initial = shared_enzyme_model()
    compiled = model.compile(tmp_path)
    n_species = len(initial)
    n = 4000
    _, _, kept = ssa(compiled, [0.0, 30.0], n, seed=11, keep=True)
    assert kept is not None
    finals, fired = kept[:, -1, :n_species], kept[:, -1, n_species]
    reference, firings = _kavrel_testing.exact_run(*network, rates, initial, 30.0, 2, n, "direct")
    assert fired.mean() > 200  # enough firings for the brackets to move
    sites = (n_species - 1) // 2
    # Free enzyme, bound substrates, the first three substrates and the firings: 6 tests at
    # ALPHA / 6.
    columns = [
        (finals[:, 0], reference[:, 0]),
        (finals[:, 1 + sites :].sum(axis=1), reference[:, 1 + sites :].sum(axis=1)),
        *((finals[:, 1 + i], reference[:, 1 + i]) for i in range(3)),
        (fired, firings),
    ]
    for k, (got, expected) in enumerate(columns):
        p = stats.ks_2samp(got, expected).pvalue
        assert p > ALPHA / 6, (k, p)


@pytest.mark.timeout(120)
def test_ssa_reaches_a_far_time_when_nothing_can_fire_within_the_brackets(tmp_path: Path) -> None:
    """250 dimerisations 2 X_i -> of three molecules each: one firing each leaves a molecule
    that cannot fire but whose bracket, [0, 2], gives every reaction a positive upper bound.
    Rejecting trials one by one until t = 10^9 would take hours; the trials give up and the
    state is taken up afresh, where nothing can fire."""
    n = 250
    model = kavrel.Model(species={f"X{i}": 3 for i in range(n)}, parameters={"k": 1.0})
    for i in range(n):
        model.add_reaction(f"2 X{i} ->", f"k * X{i} * (X{i} - 1) / 2")
    compiled = model.compile(tmp_path)
    assert all(compiled.propensity_monotone)
    mean, variance, _ = ssa(compiled, [0.0, 1e9], 8, seed=1)
    np.testing.assert_array_equal(mean[-1], np.ones(n))
    np.testing.assert_array_equal(variance[-1], np.zeros(n))


# What the generated library's update export does, written by hand over kavrel_propensities:
# it writes the listed reactions only, so a reaction missing from a list keeps a stale value.
UPDATE_EXPORT = """
long kavrel_test_updates = 0;
void kavrel_update_propensities(int n, const int *reactions, double t, const double *x,
                                const double *p, const double *c, double *out) {
    double all[%d];
    ++kavrel_test_updates;  /* racy across threads, but only compared with a bound */
    kavrel_propensities(t, x, p, c, all);
    for (int i = 0; i < n; ++i) out[reactions[i]] = all[reactions[i]];
}
"""


def test_ssa_through_the_update_export_is_the_full_recompute_bit_for_bit(
    tmp_path: Path, build_library: Callable[[str], Path]
) -> None:
    """Dependents and time-reading reactions only, through the generated export and through
    one written by hand, against every propensity recomputed at every firing (what a model
    that does not say what its propensities read gets)."""
    model, _, _ = dense_model(with_time=True)
    compiled = model.compile(tmp_path)
    assert any(compiled.propensity_time)
    source = (Path(compiled.directory) / "model.c").read_text()
    source = source.replace("kavrel_update_propensities", "kavrel_generated_update")
    directory = build_library(source + UPDATE_EXPORT % compiled.n_reactions)
    by_hand = dataclasses.replace(compiled, directory=str(directory))
    unknown = dataclasses.replace(compiled, propensity_time=[])
    times = [0.0, 0.2, 0.5]
    # Held open, so that the runner's loading shares this mapping and its counter.
    updates = ctypes.c_long.in_dll(library_symbols(directory), "kavrel_test_updates")
    full = ssa(unknown, times, 48, seed=9, keep=True)
    for incremental in (compiled, by_hand):
        got = ssa(incremental, times, 48, seed=9, keep=True)
        for value, expected in zip(got, full, strict=True):
            np.testing.assert_array_equal(value, expected)
    assert updates.value > 1000
