"""kavrel.scan: points of a grid or a table on the runner, seeded by (seed, point, trajectory),
common random numbers, the result's tables and plot, and bad points."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import _runner, models

TIMES = np.linspace(0.0, 5.0, 6)


def assert_same(left: kavrel.Ensemble, right: kavrel.Ensemble) -> None:
    for name in ("mean", "var", "min", "max", "count"):
        np.testing.assert_array_equal(getattr(left, name), getattr(right, name), err_msg=name)


@pytest.mark.parametrize(("point", "index"), [(0, 0), (3, 7), (2**32, 5), (1, 2**40 + 3)])
def test_point_seeds_are_numpy_spawn_keys_of_two_indices(point: int, index: int) -> None:
    for seed in (0, 12345, 2**128 - 1):
        expected = np.random.SeedSequence(seed, spawn_key=(point, index)).generate_state(
            624, np.uint32
        )
        np.testing.assert_array_equal(_runner.seed_state(seed, index, 624, point=point), expected)


def test_points_are_independent_and_the_same_on_any_thread_count() -> None:
    compiled = models.birth_death().compile()
    runs = [
        kavrel.scan(
            compiled, {"b": [0.2, 0.2, 0.3]}, TIMES, trajectories=100, seed=9, threads=threads,
            distributions=True,
        )
        for threads in (1, 2, 7)
    ]  # fmt: skip
    for other in runs[1:]:
        for left, right in zip(runs[0].ensembles, other.ensembles, strict=True):
            assert_same(left, right)
            assert left.distributions is not None
            assert right.distributions is not None
            np.testing.assert_array_equal(left.distributions.counts, right.distributions.counts)
    first, second, _ = runs[0].ensembles
    assert not np.array_equal(first.mean, second.mean)  # one value, two points, other streams


def test_common_random_numbers_give_each_point_the_streams_of_simulate() -> None:
    model = models.birth_death()
    result = kavrel.scan(
        model, {"b": [0.15, 0.25]}, TIMES, trajectories=64, seed=4, common_random_numbers=True
    )
    assert result.common_random_numbers
    for point, ensemble in zip(result.points, result.ensembles, strict=True):
        alone = models.birth_death(b=point["b"])
        assert_same(ensemble, kavrel.simulate(alone, TIMES, trajectories=64, seed=4))


def test_grid_and_tables_of_points() -> None:
    model = models.birth_death()
    grid = kavrel.scan(model, {"b": [0.1, 0.2], "X": [10, 20, 30]}, [0.0, 1.0], seed=1)
    assert grid.names == ("b", "X")
    assert [tuple(p.values()) for p in grid.points] == [
        (0.1, 10.0), (0.1, 20.0), (0.1, 30.0), (0.2, 10.0), (0.2, 20.0), (0.2, 30.0),
    ]  # fmt: skip
    assert [e.mean[0, 0] for e in grid.ensembles] == [10.0, 20.0, 30.0] * 2  # initial amounts
    rows = [{"b": 0.1, "d": 0.3}, {"b": 0.2, "d": 0.1}]
    table = kavrel.scan(model, rows, [0.0, 1.0], seed=1)
    assert table.points == tuple(rows)
    pandas = pytest.importorskip("pandas")
    frame = kavrel.scan(model, pandas.DataFrame(rows), [0.0, 1.0], seed=1)
    assert frame.points == table.points
    assert_same(frame[1], table[1])


@pytest.mark.parametrize(
    ("points", "error", "message"),
    [
        ({"q": [1.0]}, ValueError, "'q' is neither a parameter nor a species"),
        ({"X": [1.5]}, ValueError, "initial amount of 'X' must be a whole number"),
        ({"b": []}, ValueError, "no values for 'b'"),
        ({"b": [float("nan")]}, ValueError, "is not finite"),
        ([{"b": 1.0}, {"d": 1.0}], ValueError, r"point 1 sets \('d',\)"),
        ([{"b": "fast"}], TypeError, "b must be a number"),
        # numpy would take these for 1.0 and 0.5
        ({"b": [0.1, True]}, TypeError, r"^scan: b\[1\] must be a number, not True$"),
        ({"b": ["0.5"]}, TypeError, r"^scan: b\[0\] must be a number, not '0.5'$"),
        ({"b": np.array([True, False])}, TypeError, r"b\[0\] must be a number, not True"),
        ({"b": True}, TypeError, r"b\[0\] must be a number, not True"),
        ({"b": [0.1, [0.2]]}, TypeError, r"b\[1\] must be a number, not \[0.2\]"),
        ([{"b": True}], TypeError, "point 0: b must be a number, not True"),
        ({"b": np.array([0.1, np.inf])}, ValueError, r"b\[1\] = inf is not finite"),
        ({"X": np.array([1.0, 2.5])}, ValueError, r"X\[1\]: the initial amount of 'X' must be"),
        # A count that a firing no longer changes by exactly one.
        (
            {"X": np.array([10, 2**53])},
            ValueError,
            r"^scan: X\[1\]: species 'X' would hold 9007199254740992 molecules, 2\^53 or more, "
            "where a firing no longer changes a count by exactly one: simulate fewer molecules$",
        ),
        ({"X": [2.0**60]}, ValueError, r"X\[0\]: species 'X' would hold 1.152921504606847e\+18 "),
        ([{"X": 2**53}], ValueError, "point 0: X: species 'X' would hold 9007199254740992 "),
        ([], ValueError, "no points to run"),
        ("b", TypeError, "points must be a mapping"),
    ],
)
def test_bad_points(points: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        kavrel.scan(models.birth_death(), points, [0.0, 1.0])


def test_a_scan_beyond_memory_is_refused_before_it_runs(monkeypatch: pytest.MonkeyPatch) -> None:
    # 200 points keep the statistics of 200,001 sample times each (eleven tables of 1.6 MB a
    # point): about 3.5 GB, with 1 GB available.
    from kavrel import _run, _scan

    monkeypatch.setattr(_run, "available_memory", lambda: 10**9)
    started: list[int] = []
    monkeypatch.setattr(_scan, "run_blocks", lambda *arguments, **options: started.append(1))
    with pytest.raises(
        kavrel.EnsembleTooLargeError,
        match=r"^a scan of 200 points keeping the statistics of 200001 sample times x 1 output "
        r"each needs \d+ MB of memory, but only 1000 MB are available: ask for fewer points",
    ):
        kavrel.scan(
            models.birth_death(), {"X": range(200)}, np.linspace(0.0, 1.0, 200_001), threads=2
        )
    assert not started


def test_counts_of_2_to_the_53_that_no_reaction_changes_are_scanned() -> None:
    model = kavrel.Model(species={"X": 0}, parameters={"k": 1.0})
    model.add_species("S", 0, boundary=True)  # a source that firings do not count
    model.add_reaction("S -> X", "k")
    result = kavrel.scan(model, {"S": [2.0**53], "X": [2.0**53 - 1]}, [0.0], seed=1)
    np.testing.assert_array_equal(result[0].mean[0], [2.0**53 - 1, 2.0**53])  # X, S
    # The model's own amount is checked where the scan does not replace it.
    model.set_amount("X", 2.0**53)
    assert len(kavrel.scan(model, {"X": [5]}, [0.0], seed=1)) == 1
    with pytest.raises(kavrel.ModelError, match="species 'X' would hold 9007199254740992"):
        kavrel.scan(model, {"k": [1.0]}, [0.0], seed=1)


def test_a_grid_is_counted_before_any_point_is_built(monkeypatch: pytest.MonkeyPatch) -> None:
    # 10^12 points: building them would exhaust memory long before any check.
    from kavrel import _scan

    def built(*columns: Any) -> Any:
        raise AssertionError("the grid's points were built")

    monkeypatch.setattr(_scan, "itertools", type("NoProduct", (), {"product": built}))
    axes = {"b": np.linspace(0.1, 0.2, 10**6), "d": np.linspace(0.1, 0.2, 10**6)}
    with pytest.raises(kavrel.EnsembleTooLargeError, match=r"^a scan of 1000000000000 points "):
        kavrel.scan(models.birth_death(), axes, [0.0, 1.0])


def test_the_memory_check_counts_what_a_point_costs(monkeypatch: pytest.MonkeyPatch) -> None:
    # 10^5 points of 2 sample times: their tables take 18 MB, but each point's objects 4 KB
    # more (measured), 0.4 GB in all, with 0.2 GB available.
    from kavrel import _run, _scan

    monkeypatch.setattr(_run, "available_memory", lambda: 2 * 10**8)
    started: list[int] = []
    monkeypatch.setattr(_scan, "run_blocks", lambda *arguments, **options: started.append(1))
    with pytest.raises(
        kavrel.EnsembleTooLargeError,
        match=r"^a scan of 100000 points keeping the statistics of 2 sample times x 1 output "
        r"each needs 4\d\d MB of memory, but only 200 MB are available",
    ):
        kavrel.scan(models.birth_death(), {"X": range(10**5)}, [0.0, 1.0], threads=2)
    assert not started


def test_a_failure_while_ranges_are_handed_out_starts_no_more(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # Memory runs out after 40 of 1000 ranges are submitted: the ranges waiting for one of the
    # two threads must not run before the error is raised (they did, one after the other).
    import concurrent.futures
    import threading

    from kavrel import _scan

    failed = threading.Event()
    ran: list[int] = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        submitted = 0

        def submit(self, *arguments: Any, **options: Any) -> Any:
            Pool.submitted += 1
            if Pool.submitted > 40:
                failed.set()
                raise MemoryError("no memory for another range")
            return super().submit(*arguments, **options)

    def run_blocks(*arguments: Any, **options: Any) -> None:
        failed.wait(30)
        ran.append(1)

    monkeypatch.setattr(_scan, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(_scan, "run_blocks", run_blocks)
    compiled = models.birth_death().compile()
    with pytest.raises(MemoryError, match="no memory for another range"):
        kavrel.scan(compiled, {"b": np.linspace(0.1, 0.2, 1000)}, [0.0, 1.0], threads=2)
    assert len(ran) <= 2  # the two that had started


def test_a_rule_variable_cannot_be_scanned() -> None:
    model = kavrel.Model(
        species={"X": 5}, parameters={"k": 1.0, "r": 0.0}, reactions=[("X ->", "k * X")],
        rules={"r": "2 * k"},
    )  # fmt: skip
    with pytest.raises(ValueError, match="'r' is defined by a rule"):
        kavrel.scan(model, {"r": [1.0]}, [0.0, 1.0])


def test_statistics_tables_and_plot() -> None:
    result = kavrel.scan(
        models.birth_death(), {"b": [0.1, 0.2], "d": [0.1, 0.2]}, TIMES, trajectories=50,
        seed=3, distributions=True,
    )  # fmt: skip
    means = result.statistic("X", "mean", time=5.0)
    np.testing.assert_array_equal(means, [e.mean[-1, 0] for e in result.ensembles])
    np.testing.assert_array_equal(
        result.statistic("X", "q0.9"), [e.quantile(0.9)[-1, 0] for e in result]
    )
    with pytest.raises(ValueError, match="statistic must be"):
        result.statistic("X", "mode")
    pytest.importorskip("pandas")
    frame = result.to_pandas()
    assert list(frame.columns) == ["b", "d", "time", "species", "statistic", "value"]
    assert len(frame) == 4 * len(TIMES) * 8  # five statistics and three quantiles
    chosen = frame[(frame["b"] == 0.2) & (frame["d"] == 0.1) & (frame["statistic"] == "mean")]
    np.testing.assert_array_equal(chosen["value"], result[2].mean[:, 0])
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    axes = result.plot("X", "b")
    assert len(axes.containers) == 2  # one line per value of d, with error bars
    assert axes.get_xlabel() == "b"


def test_first_passage_table_statistic_and_plot() -> None:
    conditions = {"low": "X <= 40", "high": "X >= 60"}
    result = kavrel.scan(
        models.birth_death(), {"b": [0.1, 0.3], "d": [0.2]}, TIMES, trajectories=80, seed=5,
        first_passage=conditions, stop_when="high",
    )  # fmt: skip
    for statistic in ("mean", "std", "min", "max"):
        expected = [e.first_passage.summary()[statistic][0] for e in result]  # type: ignore[union-attr]
        np.testing.assert_array_equal(result.statistic("low", statistic), expected)
    np.testing.assert_array_equal(
        result.statistic("high", "q0.5"),
        [e.first_passage.quantile(0.5)[1] for e in result],  # type: ignore[union-attr]
    )
    with pytest.raises(ValueError, match="'low' is a first-passage condition"):
        result.statistic("low", time=5.0)
    pandas = pytest.importorskip("pandas")
    frame = result.to_pandas("first_passage", quantiles=[0.25, 0.75])
    assert list(frame.columns)[:4] == ["b", "d", "condition", "expression"]
    assert len(frame) == len(result) * len(conditions)
    for point, ensemble in zip(result.points, result.ensembles, strict=True):
        rows = frame[(frame["b"] == point["b"]) & (frame["d"] == point["d"])]
        alone = ensemble.to_pandas("first_passage", quantiles=[0.25, 0.75])
        pandas.testing.assert_frame_equal(
            rows.drop(columns=["b", "d"]).set_index("condition"), alone
        )
    assert frame["reached"].nunique() > 1  # the points differ: the rows are not one point's
    without = kavrel.scan(models.birth_death(), {"b": [0.1]}, TIMES, seed=5)
    with pytest.raises(ValueError, match="form 'first_passage' needs first-passage conditions"):
        without.to_pandas("first_passage")
    with pytest.raises(ValueError, match="form must be 'long' or 'first_passage'"):
        result.to_pandas("wide")
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    axes = result.plot("low", "b")
    np.testing.assert_array_equal(axes.lines[0].get_ydata(), result.statistic("low"))
    assert axes.get_ylabel() == "first-passage time of low (mean)"
