"""The tables of the results types, which the files, the frames and the command line share:
every row says what the results hold, in whole and in chunks alike."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

import kavrel

MODEL = kavrel.Model(
    species={"A": 12, "B": 0, "C": 0},
    parameters={"k": 0.5},
    reactions=[("A -> B", "k * A"), ("B -> C", "k * B")],
)
TIMES = np.linspace(0.0, 4.0, 9)


@pytest.fixture(scope="module")
def ensemble() -> kavrel.Ensemble:
    return kavrel.simulate(
        MODEL, TIMES, trajectories=6, seed=2, keep_trajectories=True, distributions=True,
        first_passage={"half": "A <= 6", "gone": "C >= 12"},
    )  # fmt: skip


def joined(chunks: list[dict[str, Any]]) -> dict[str, np.ndarray[Any, Any]]:
    return {name: np.concatenate([chunk[name] for chunk in chunks]) for name in chunks[0]}


@pytest.mark.parametrize("outputs", [None, ["C", "A"]])
def test_long_rows_are_the_statistics(ensemble: kavrel.Ensemble, outputs: list[str] | None) -> None:
    names = list(ensemble.species) if outputs is None else outputs
    (table,) = ensemble._table("long", outputs=outputs, quantiles=(0.5,))
    assert list(table) == ["time", "species", "statistic", "value"]
    statistics = ["mean", "std", "var", "min", "max", "q0.5"]
    assert len(table["value"]) == len(statistics) * len(TIMES) * len(names)
    expected = {s: getattr(ensemble, s) for s in statistics[:-1]} | {"q0.5": ensemble.quantile(0.5)}
    for time, name, statistic, value in zip(*table.values(), strict=True):
        row = list(ensemble.times).index(time)
        assert value == expected[statistic][row, ensemble.species.index(name)]
    # By statistic, then sample time, then output.
    assert list(table["statistic"][:: len(TIMES) * len(names)]) == statistics
    assert list(table["species"][: len(names)]) == names


@pytest.mark.parametrize("form", ["long", "trajectories"])
@pytest.mark.parametrize("chunk_rows", [1, 7, 50, 10**6])
def test_chunks_join_to_the_whole_table(
    ensemble: kavrel.Ensemble, form: str, chunk_rows: int
) -> None:
    (whole,) = ensemble._table(form, outputs=["B", "A"])
    chunks = list(ensemble._table(form, outputs=["B", "A"], chunk_rows=chunk_rows))
    for name, column in joined(chunks).items():
        np.testing.assert_array_equal(column, whole[name])
        assert column.dtype == whole[name].dtype
    # A chunk holds whole units (a sample time of a statistic, a trajectory): no fewer.
    unit = 2 if form == "long" else 2 * len(TIMES)
    sizes = [len(chunk["value"]) for chunk in chunks]
    assert all(size % unit == 0 for size in sizes)
    assert max(sizes) <= max(chunk_rows, unit)


def test_trajectory_rows_are_the_kept_values(ensemble: kavrel.Ensemble) -> None:
    assert ensemble.trajectories is not None
    (table,) = ensemble._table("trajectories", outputs=["C", "A"])
    for trajectory, time, name, value in zip(*table.values(), strict=True):
        row = list(ensemble.times).index(time)
        column = ensemble.species.index(name)
        assert value == ensemble.trajectories[trajectory, row, column]
    assert len(table["value"]) == ensemble.n * len(TIMES) * 2


def test_wide_and_first_passage_columns(ensemble: kavrel.Ensemble) -> None:
    (wide,) = ensemble._table("wide", outputs=["B"], statistics=["max", "mean"])
    assert list(wide) == ["time", "B_max", "B_mean"]
    np.testing.assert_array_equal(wide["B_max"], ensemble.max[:, 1])
    np.testing.assert_array_equal(wide["B_mean"], ensemble.mean[:, 1])
    assert ensemble.first_passage is not None
    (passages,) = ensemble._table("first_passage_times")
    assert list(passages) == ["trajectory", "half", "gone"]
    np.testing.assert_array_equal(passages["trajectory"], np.arange(ensemble.n))
    np.testing.assert_array_equal(passages["gone"], ensemble.first_passage["gone"])


@pytest.mark.parametrize(
    ("form", "message"),
    [
        ("trajectories", "kept no trajectories"),
        ("first_passage_times", "no first-passage conditions"),
        ("wider", "no table of form 'wider'"),
    ],
)
def test_a_table_the_results_cannot_give_is_refused(form: str, message: str) -> None:
    plain = kavrel.simulate(MODEL, TIMES, trajectories=2, seed=1)
    with pytest.raises(ValueError, match=message):
        next(plain._table(form))


@pytest.mark.parametrize("chunk_rows", [None, 5])
def test_a_scan_table_is_each_point_s_with_its_ids(chunk_rows: int | None) -> None:
    result = kavrel.scan(MODEL, {"k": [0.5, 1.0], "A": [10, 20]}, TIMES, trajectories=4, seed=3)
    chunks = list(result._table("long", quantiles=(), chunk_rows=chunk_rows))
    table = joined(chunks)
    assert list(table) == ["k", "A", "time", "species", "statistic", "value"]
    wanted = [next(e._table("long", quantiles=())) for e in result.ensembles]
    rows = len(wanted[0]["value"])
    for index, (point, expected) in enumerate(zip(result.points, wanted, strict=True)):
        part = slice(index * rows, (index + 1) * rows)
        for name in result.names:
            assert set(table[name][part]) == {point[name]}
        for name, column in expected.items():
            np.testing.assert_array_equal(table[name][part], column)
