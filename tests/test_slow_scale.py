"""Slow-scale steps of "auto": fast reversible pairs reduced, checked against exact
distributions (the fast limit's binomial, master equations), and left alone where the time
scales are not apart."""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

import numpy as np
import pytest
from scipy import linalg, stats

import kavrel

# Every chi-square test below fails a correct simulation with probability ALPHA (fixed
# seeds make each run the same, so a pass does not flake).
ALPHA = 1e-4


def isomerisation(k: float, n: int) -> kavrel.Model:
    """A <-> B at k both ways beside A -> C at 1: C(1) is Binomial(n, 1 - exp(-1/2)) in the
    fast limit."""
    return kavrel.Model(
        species={"A": n, "B": 0, "C": 0},
        parameters={"k": k},
        reactions=[
            kavrel.Reaction("A -> B", "k * A", id="on"),
            kavrel.Reaction("B -> A", "k * B", id="off"),
            kavrel.Reaction("A -> C", "A", id="out"),
        ],
    )


def with_rate_rule(model: kavrel.Model) -> kavrel.Model:
    """``model`` with a parameter ``v`` that integrates its species ``A`` (``v' = A``): a
    continuous variable follows the amounts between firings, so no pair is reduced."""
    model.add_parameter("v", 0.0)
    model.add_rate_rule("v", "A")
    return model


def pooled_pvalue(edges: np.ndarray, counts: np.ndarray, expected: Mapping[int, float]) -> float:
    """Chi-square p-value of a histogram of whole values (``Ensemble.histogram``: bins of
    width 1 from each edge) against the probabilities ``expected`` by value, with the cells
    of fewer than 5 expected pooled into their neighbours."""
    assert np.all(np.diff(edges) == 1.0)
    total = counts.sum()
    observed_by = {int(v): int(c) for v, c in zip(edges[:-1], counts, strict=True)}
    assert set(observed_by) <= set(expected), "a value the exact distribution does not hold"
    keys = sorted(expected)
    pooled_observed, pooled_expected = [], []
    observed, mass = 0.0, 0.0
    for key in keys:
        observed += observed_by.get(key, 0)
        mass += expected[key] * total
        if mass >= 5.0:
            pooled_observed.append(observed)
            pooled_expected.append(mass)
            observed, mass = 0.0, 0.0
    pooled_observed[-1] += observed
    pooled_expected[-1] += mass
    scale = sum(pooled_observed) / sum(pooled_expected)
    return float(
        stats.chisquare(pooled_observed, np.array(pooled_expected) * scale).pvalue,
    )


def master_equation(
    start: Mapping[str, int],
    reactions: Sequence[tuple[Mapping[str, int], Callable[[Mapping[str, int]], float]]],
    time: float,
    output: str,
) -> dict[int, float]:
    """The distribution of ``output`` at ``time`` from the master equation over the states
    reachable from ``start`` (each reaction: its change and its propensity)."""
    names = sorted(start)
    first = tuple(start[name] for name in names)
    index = {first: 0}
    queue = [first]
    edges = []
    while queue:
        state = queue.pop()
        values = dict(zip(names, state, strict=True))
        for change, propensity in reactions:
            rate = propensity(values)
            if rate <= 0.0:
                continue
            after = tuple(values[name] + change.get(name, 0) for name in names)
            assert min(after) >= 0
            if after not in index:
                index[after] = len(index)
                queue.append(after)
            edges.append((index[state], index[after], rate))
    generator = np.zeros((len(index), len(index)))
    for source, target, rate in edges:
        generator[target, source] += rate
        generator[source, source] -= rate
    probabilities = linalg.expm(generator * time)[:, 0]
    column = names.index(output)
    result: dict[int, float] = {}
    for state, position in index.items():
        result[state[column]] = result.get(state[column], 0.0) + probabilities[position]
    return result


@pytest.mark.parametrize(
    ("k", "n", "slow_scale"),
    [(1e4, 10, "auto"), (1e6, 100, "auto"), (1e6, 1000, "auto"), (1e2, 300, "force")],
)
def test_the_fast_limit_is_the_exact_binomial(k: float, n: int, slow_scale: str) -> None:
    ensemble = kavrel.simulate(
        isomerisation(k, n),
        [0.0, 1.0],
        trajectories=4000,
        seed=11,
        distributions=True,
        slow_scale=slow_scale,
    )
    (reduction,) = ensemble.reductions
    assert (reduction.forward, reduction.reverse) == ("on", "off")
    assert reduction.steps > 0  # the pair was reduced, and the run says so
    p = 1.0 - math.exp(-0.5)
    expected = {c: float(stats.binom.pmf(c, n, p)) for c in range(n + 1)}
    values, counts = ensemble.histogram("C", 1.0)
    assert pooled_pvalue(values, counts, expected) > ALPHA
    # The fast species are drawn at the sample: A given A + B is Binomial(A + B, 1/2).
    assert np.all(ensemble["A"].min + ensemble["B"].min >= 0)


def test_dimerisation_against_its_master_equation() -> None:
    """2 A <-> D fast beside D -> E: the stationary distribution of the pair is not
    binomial, and the slow reaction reads the pair's species."""
    k = 2e4
    model = kavrel.Model(
        species={"A": 40, "D": 0, "E": 0},
        parameters={"k": k},
        reactions=[
            kavrel.Reaction("2 A -> D", "k / 20 * A * (A - 1) / 2", id="pair"),
            kavrel.Reaction("D -> 2 A", "k * D", id="split"),
            kavrel.Reaction("D -> E", "D", id="leave"),
        ],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.0], trajectories=4000, seed=5, distributions=True)
    assert ensemble.reductions[0].steps > 0
    exact = master_equation(
        {"A": 40, "D": 0, "E": 0},
        [
            ({"A": -2, "D": 1}, lambda s: k / 20 * s["A"] * (s["A"] - 1) / 2),
            ({"A": 2, "D": -1}, lambda s: k * s["D"]),
            ({"D": -1, "E": 1}, lambda s: float(s["D"])),
        ],
        1.0,
        "E",
    )
    values, counts = ensemble.histogram("E", 1.0)
    assert pooled_pvalue(values, counts, exact) > ALPHA


def test_binding_against_its_master_equation() -> None:
    """E + S <-> ES fast beside ES -> E + P: a binding pair with two conserved totals."""
    on, off = 2e3, 1e4
    model = kavrel.Model(
        species={"E": 6, "S": 30, "ES": 0, "P": 0},
        parameters={"on": on, "off": off},
        reactions=[
            kavrel.Reaction("E + S -> ES", "on * E * S", id="bind"),
            kavrel.Reaction("ES -> E + S", "off * ES", id="unbind"),
            kavrel.Reaction("ES -> E + P", "2 * ES", id="make"),
        ],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.0], trajectories=4000, seed=8, distributions=True)
    assert [(r.forward, r.reverse) for r in ensemble.reductions] == [("bind", "unbind")]
    assert ensemble.reductions[0].steps > 0
    exact = master_equation(
        {"E": 6, "S": 30, "ES": 0, "P": 0},
        [
            ({"E": -1, "S": -1, "ES": 1}, lambda s: on * s["E"] * s["S"]),
            ({"E": 1, "S": 1, "ES": -1}, lambda s: off * s["ES"]),
            ({"E": 1, "ES": -1, "P": 1}, lambda s: 2.0 * s["ES"]),
        ],
        1.0,
        "P",
    )
    values, counts = ensemble.histogram("P", 1.0)
    assert pooled_pvalue(values, counts, exact) > ALPHA


@pytest.mark.parametrize(
    "model",
    [
        pytest.param(isomerisation(1e2, 100), id="weak separation"),
        pytest.param(
            kavrel.Model(
                species={"A": 50, "B": 0, "C": 0},
                reactions=[
                    ("A -> B", "1e3 * A"),
                    ("B -> A", "1e3 * B"),
                    ("B -> C", "1e3 * B"),
                    ("C -> B", "1e3 * C"),
                    ("C ->", "C"),
                ],
            ),
            id="a chain of isomers",
        ),
        pytest.param(
            kavrel.Model(species={"X": 0}, reactions=[("-> X", "1e4"), ("X ->", "10 * X")]),
            id="a birth and its death (no conserved total)",
        ),
        pytest.param(with_rate_rule(isomerisation(1e4, 20)), id="a rate rule reads the pair"),
    ],
)
def test_nothing_reduced_keeps_every_draw(model: kavrel.Model) -> None:
    """Where no pair is reduced (the time scales not apart, or a fast subsystem of another
    shape), "auto" takes the steps and draws of slow_scale="off" exactly."""
    times = np.linspace(0.0, 0.2, 5)
    auto = kavrel.simulate(model, times, trajectories=20, seed=3, keep_trajectories=True)
    off = kavrel.simulate(
        model, times, trajectories=20, seed=3, keep_trajectories=True, slow_scale="off"
    )
    assert all(r.steps == 0 for r in auto.reductions)
    assert off.reductions == ()
    assert auto.trajectories is not None
    assert off.trajectories is not None
    np.testing.assert_array_equal(auto.trajectories, off.trajectories)


def test_reduced_runs_repeat_on_any_thread_count_and_in_the_stepper() -> None:
    model = isomerisation(1e6, 200)
    times = [0.0, 0.25, 0.5, 1.0]
    one = kavrel.simulate(model, times, trajectories=40, seed=9, threads=1, keep_trajectories=True)
    four = kavrel.simulate(model, times, trajectories=40, seed=9, threads=4, keep_trajectories=True)
    assert one.trajectories is not None
    assert four.trajectories is not None
    np.testing.assert_array_equal(one.trajectories, four.trajectories)
    assert one.reductions == four.reductions
    assert one.reductions[0].steps > 0
    stepper = kavrel.Stepper(model, seed=9, index=7)
    rows = [stepper.outputs(), *(stepper.advance_to(t) for t in times[1:])]
    np.testing.assert_array_equal(np.array(rows), one.trajectories[7])


def test_events_see_the_drawn_species() -> None:
    """An event that reads a pair's species fires on the amounts drawn after a firing."""
    model = kavrel.Model(
        species={"A": 400, "B": 0, "C": 0},
        reactions=[
            kavrel.Reaction("A -> B", "1e6 * A", id="on"),
            kavrel.Reaction("B -> A", "1e6 * B", id="off"),
            kavrel.Reaction("A -> C", "A", id="out"),
        ],
        events=[("C >= 100", {"C": "C + 1000"})],
    )
    ensemble = kavrel.simulate(model, [0.0, 1.0], trajectories=50, seed=2)
    assert ensemble.reductions[0].steps > 0
    assert ensemble["C"].min[-1] >= 1100  # the event fired once in every trajectory
    # The total of A and B fell by the firings of "out" alone.
    totals = ensemble["A"].mean[-1] + ensemble["B"].mean[-1] + ensemble["C"].mean[-1]
    assert totals == pytest.approx(400 + 1000)


def test_the_record_is_saved_and_read_back(tmp_path: Path) -> None:
    ensemble = kavrel.simulate(isomerisation(1e6, 50), [0.0, 1.0], trajectories=20, seed=1)
    ensemble.save(tmp_path / "run.npz")
    loaded = kavrel.load(tmp_path / "run.npz")
    assert loaded.slow_scale == "auto"
    assert loaded.reductions == ensemble.reductions


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"slow_scale": "fast"}, ValueError, "slow_scale must be one of 'auto', 'off', 'force'"),
        ({"slow_scale": 1}, TypeError, "slow_scale must be a str, not int"),
        ({"slow_scale": "force", "method": "ssa"}, ValueError, "applies to method 'auto' alone"),
        ({"slow_scale": "off", "step": 0.1}, ValueError, "not to a fixed step"),
    ],
)
def test_bad_slow_scale_arguments(
    arguments: dict[str, object], error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        kavrel.simulate(isomerisation(1e6, 10), [0.0, 1.0], **arguments)  # type: ignore[arg-type]
    with pytest.raises(error, match=message):
        kavrel.Stepper(isomerisation(1e6, 10), **arguments)  # type: ignore[arg-type]
