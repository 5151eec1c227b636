"""First passage and stop conditions: hitting times against exact laws, in exact steps and in
leaps, stops, reproducibility on any thread count and split, saving, and bad conditions."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import kavrel
from kavrel import _run, models
from kavrel._run import BLOCK_SIZE, block_ranges, ensemble_of, plan_run, run_blocks

# Every statistical test below has a fixed seed, so it cannot flake; each threshold is the
# false-alarm rate it would have with a fresh seed: 1e-3 for a KS test (p < 0.001 fails), and
# about 6e-5 for a mean more than 4 standard errors from the exact one.
KS_P = 1e-3
SIGMAS = 4.0


def pure_death(amount: int) -> kavrel.Model:
    return kavrel.Model(species={"X": amount}, parameters={"d": 1.0}, reactions=[("X ->", "d * X")])


def sum_of_exponentials(rates: np.ndarray, size: int, seed: int) -> np.ndarray:
    """Draws of the sum of independent exponentials with these rates."""
    rng = np.random.default_rng(seed)
    total = np.zeros(size)
    for rate in rates:
        total += rng.exponential(1.0 / rate, size)
    return total


def assert_exact_law(times: np.ndarray, rates: np.ndarray, seed: int) -> None:
    """``times`` (every one finite) follow the sum of independent exponentials of ``rates``."""
    assert np.isfinite(times).all()
    mean, variance = (1.0 / rates).sum(), (1.0 / rates**2).sum()
    error = np.sqrt(variance / times.size)
    assert abs(times.mean() - mean) < SIGMAS * error, (times.mean(), mean, error)
    reference = sum_of_exponentials(rates, times.size, seed)
    assert stats.ks_2samp(times, reference).pvalue > KS_P


@pytest.mark.parametrize(
    ("stepping", "amount", "level"),
    [
        ({"method": "ssa"}, 30, 0),  # exact steps: extinction, exactly at the last firing
        ({"method": "auto"}, 20_000, 10_000),  # leaps down to half: placed within the leaps
        ({"method": "auto"}, 20_000, 0),  # leaps, then the exact runs at small counts
        ({"method": "tau-leap"}, 20_000, 10_000),  # leaps only
        # Fixed leaps, short enough that their own bias (first order in the step: 3 standard
        # errors early at 1e-3) stays below a standard error.
        ({"step": 2e-4}, 20_000, 10_000),
    ],
)
def test_pure_death_hits_a_level_with_the_exact_law(
    stepping: dict[str, object], amount: int, level: int
) -> None:
    # The time for X to fall from `amount` to `level` is the sum of exponentials of rates
    # d k, k = level + 1 .. amount.
    ensemble = kavrel.simulate(
        pure_death(amount),
        [0.0, 40.0],
        trajectories=3000,
        seed=17,
        first_passage={"down": f"X <= {level}"},
        **stepping,  # type: ignore[arg-type]
    )
    assert ensemble.first_passage is not None
    rates = np.arange(level + 1, amount + 1, dtype=np.float64)
    assert_exact_law(ensemble.first_passage["down"], rates, seed=5)
    assert ensemble.first_passage.unreached == {"down": 0}


def test_birth_process_hits_a_level_with_the_exact_law() -> None:
    # Yule: from one copy, X reaches 3000 after exponentials of rates b k, k = 1 .. 2999;
    # "auto" takes exact steps at first and leaps later.
    model = kavrel.Model(species={"X": 1}, parameters={"b": 1.0}, reactions=[("X -> 2 X", "b * X")])
    ensemble = kavrel.simulate(
        model, [0.0, 30.0], trajectories=3000, seed=3, first_passage={"high": "X >= 3000"}
    )
    assert ensemble.first_passage is not None
    assert_exact_law(ensemble.first_passage["high"], np.arange(1.0, 3000.0), seed=6)


def test_watching_leaves_every_statistic_as_it_is_without_conditions() -> None:
    # Leaps, exact runs and an event's cut leaps: the replays draw from their own generator.
    model = models.birth_death(X=2000, b=0.1, d=0.11)
    model.add_event("X <= 1500", {"X": "1800"})
    times = np.linspace(0.0, 20.0, 11)
    plain = kavrel.simulate(model, times, trajectories=200, seed=4, keep_trajectories=True)
    watched = kavrel.simulate(
        model,
        times,
        trajectories=200,
        seed=4,
        keep_trajectories=True,
        first_passage={"low": "X < 1700", "start": "X == 2000", "late": "time > 5 and X > 1900"},
    )
    np.testing.assert_array_equal(watched.trajectories, plain.trajectories)
    assert watched.first_passage is not None
    np.testing.assert_array_equal(watched.first_passage["start"], 0.0)  # true at the start
    low = watched.first_passage["low"]
    assert 0 < np.isfinite(low).sum() < watched.n
    # The kept samples agree: below 1700 at no sample before the first passage.
    assert watched.trajectories is not None
    for path, hit in zip(watched.trajectories[:, :, 0], low, strict=True):
        assert (path[times < hit] >= 1700).all()
    late = watched.first_passage["late"]
    assert (late[np.isfinite(late)] > 5.0).all()


@pytest.mark.parametrize("method", ["ssa", "auto"])
def test_a_stop_keeps_the_values_at_the_stop(method: str) -> None:
    model = kavrel.Model(
        species={"X": 500},
        parameters={"b": 1.0, "d": 1.1},
        reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
        rules={"clock": "time"},
    )
    times = np.linspace(0.0, 2.0, 41)
    ensemble = kavrel.simulate(
        model,
        times,
        trajectories=300,
        seed=8,
        method=method,
        keep_trajectories=True,
        first_passage={"low": "X <= 400", "high": "X >= 530"},
        stop_when="low",
    )
    passage, kept = ensemble.first_passage, ensemble.trajectories
    assert passage is not None
    assert kept is not None
    low, high = passage["low"], passage["high"]
    assert 0 < passage.reached["low"] < ensemble.n  # some stop, some run to the end
    assert passage.reached["high"] > 0
    for path, stop, rise in zip(kept, low, high, strict=True):
        after = times >= stop
        if not after.any():
            continue
        # Amounts and the rule over time both hold their values at the stop.
        assert (path[after] == path[after][0]).all()
        assert path[after][0, 0] <= 400
        assert path[after][0, 1] <= stop
        if method == "ssa":
            assert path[after][0, 0] == 400  # one copy at a time: the stop is at the level
        assert not np.isfinite(rise) or rise <= stop  # nothing is reached after a stop
    np.testing.assert_array_equal(ensemble.count, ensemble.n)  # every sample is defined


def test_the_same_on_any_thread_count_block_split_and_scan() -> None:
    model = models.birth_death(X=300, b=0.1, d=0.12)
    times = np.linspace(0.0, 30.0, 16)
    arguments = {
        "trajectories": 150,
        "seed": 12,
        "first_passage": {"low": "X <= 200", "gone": "X == 0"},
        "stop_when": "low",
    }
    runs = [kavrel.simulate(model, times, threads=t, **arguments) for t in (1, 2, 7)]
    first = runs[0].first_passage
    assert first is not None
    assert 0 < first.reached["low"] < 150
    for other in runs[1:]:
        assert other.first_passage is not None
        np.testing.assert_array_equal(other.first_passage.times, first.times)
        np.testing.assert_array_equal(other.mean, runs[0].mean)
    # Blocks run apart and merged: the first passages travel with their trajectories.
    plan = plan_run(times, **arguments)  # type: ignore[arg-type]
    compiled = _run.compiled_model(model, plan)
    parts = [
        run_blocks(compiled, plan, start, count)
        for start, count in block_ranges(plan.trajectories, 4)
    ]
    assert len(parts) > 1
    assert BLOCK_SIZE < 150
    merged = ensemble_of(compiled.output_ids, plan, parts)
    assert merged.first_passage is not None
    np.testing.assert_array_equal(merged.first_passage.times, first.times)
    # A scan point with common random numbers and the model's own value is the same run.
    scan = kavrel.scan(model, {"b": [0.1, 0.2]}, times, common_random_numbers=True, **arguments)
    assert scan[0].first_passage is not None
    np.testing.assert_array_equal(scan[0].first_passage.times, first.times)
    assert not np.array_equal(scan[1].first_passage.times, first.times)  # type: ignore[union-attr]


def test_summary_quantiles_and_the_table() -> None:
    passage = kavrel._first_passage.FirstPassage(
        names=("a", "b"),
        expressions=("X > 1", "X > 2"),
        stop_when=("b",),
        times=np.array([[1.0, np.inf], [2.0, 5.0], [3.0, np.inf], [4.0, np.inf]]),
    )
    assert passage.reached == {"a": 4, "b": 1}
    assert passage.unreached == {"a": 0, "b": 3}
    # With the unreached last (inf): numpy's linear quantiles while both neighbours are reached.
    np.testing.assert_array_equal(passage.quantile(0.5), [2.5, np.inf])
    np.testing.assert_array_equal(passage.quantile([0.0, 1.0]), [[1.0, 5.0], [4.0, np.inf]])
    summary = passage.summary()
    assert summary["mean"] == [2.5, 5.0]
    assert summary["stops"] == [False, True]
    assert np.isnan(summary["std"][1])  # one reached trajectory has no spread


def test_saved_and_loaded_whole(tmp_path: Path) -> None:
    ensemble = kavrel.simulate(
        models.birth_death(X=20),
        np.linspace(0.0, 5.0, 6),
        trajectories=40,
        seed=2,
        first_passage={"gone": "X == 0", "many": "X >= 40"},
        stop_when=["many"],
    )
    ensemble.save(tmp_path / "run.npz")
    loaded = kavrel.load(tmp_path / "run.npz")
    assert loaded.first_passage is not None
    assert ensemble.first_passage is not None
    np.testing.assert_array_equal(loaded.first_passage.times, ensemble.first_passage.times)
    assert loaded.first_passage.names == ("gone", "many")
    assert loaded.first_passage.expressions == ("X == 0", "X >= 40")
    assert loaded.first_passage.stop_when == ("many",)
    pandas = pytest.importorskip("pandas")
    frame = loaded.to_pandas("first_passage")
    assert list(frame.index) == ["gone", "many"]
    assert frame.loc["gone", "reached"] + frame.loc["gone", "unreached"] == 40
    assert isinstance(frame, pandas.DataFrame)


def test_a_huge_ensemble_of_first_passages_is_refused_before_it_runs() -> None:
    # Statistics alone would stream: the times are what cannot fit.
    with pytest.raises(kavrel.EnsembleTooLargeError, match="first passages"):
        kavrel.simulate(
            pure_death(5), [0.0, 1.0], trajectories=2**45, first_passage={"gone": "X == 0"}
        )


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"first_passage": {"high": "Y > 3"}}, kavrel.ExpressionError, "unknown name 'Y'"),
        ({"first_passage": {"high": "X + 3"}}, kavrel.ExpressionError, "not a condition"),
        ({"first_passage": {"high": "X >"}}, kavrel.ExpressionError, "first_passage 'high'"),
        ({"first_passage": {"X": "X > 3"}}, ValueError, "also an id of the model"),
        ({"first_passage": {"a b": "X > 3"}}, ValueError, "must be an identifier"),
        ({"first_passage": {"time": "X > 3"}}, ValueError, "a word of the rate-law"),
        ({"first_passage": {"high": 3}}, TypeError, "must be a str"),
        ({"first_passage": ["X > 3"]}, TypeError, "must be a dict"),
        ({"first_passage": {"high": "X > 3"}, "stop_when": "low"}, ValueError, "names 'low'"),
        ({"stop_when": "low"}, ValueError, "no first_passage was given"),
        ({"first_passage": {"high": "X > 3"}, "stop_when": 3}, TypeError, "stop_when must be"),
    ],
)
def test_bad_conditions_name_what_is_wrong(
    arguments: dict[str, object], error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        kavrel.simulate(pure_death(5), [0.0, 1.0], seed=1, **arguments)  # type: ignore[arg-type]


def test_a_library_without_the_conditions_is_refused() -> None:
    compiled = pure_death(5).compile()
    with pytest.raises(TypeError, match=r"give the kavrel\.Model"):
        kavrel.simulate(compiled, [0.0, 1.0], first_passage={"gone": "X == 0"})
    # A run that asks a library for conditions it was not compiled with.
    plan = plan_run([0.0, 1.0], seed=1, first_passage={"gone": "X == 0"})
    forged = dataclasses.replace(compiled, conditions=["X == 0"])
    with pytest.raises(ValueError, match="compiled with 0"):
        run_blocks(forged, plan, 0, 1)
