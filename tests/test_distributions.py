"""Distributions kept by the runner: quantiles and histograms against numpy's of the kept
trajectories, the views and tables built on them, and plots that stay within the values."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import _runner, models

QUANTILES = [0.0, 0.01, 0.05, 0.25, 0.5, 0.75, 0.9, 0.95, 1.0]


@pytest.fixture(scope="module")
def birth_death() -> kavrel.Ensemble:
    # Values span a few hundred whole numbers at every sample time: unit bins throughout.
    return kavrel.simulate(
        models.birth_death(), np.linspace(0.0, 10.0, 11), trajectories=2_000, seed=5,
        keep_trajectories=True, distributions=True, threads=4,
    )  # fmt: skip


def test_quantiles_and_histograms_equal_numpy_where_bins_are_unit_width(
    birth_death: kavrel.Ensemble,
) -> None:
    kept = birth_death.trajectories
    assert kept is not None
    np.testing.assert_array_equal(
        birth_death.quantile(QUANTILES), np.quantile(kept, QUANTILES, axis=0), strict=True
    )
    np.testing.assert_array_equal(birth_death.median, np.median(kept, axis=0))
    np.testing.assert_array_equal(birth_death.quantile(0.3), np.quantile(kept, 0.3, axis=0))
    edges, counts = birth_death.histogram("X", 10.0)
    values = kept[:, -1, 0]
    np.testing.assert_array_equal(edges, np.arange(values.min(), values.max() + 2))
    np.testing.assert_array_equal(counts, np.bincount((values - values.min()).astype(int)))
    assert counts.sum() == birth_death.n


def test_wide_ranges_widen_the_bins_and_stay_within_one_bin() -> None:
    # Poisson(200,000) at t = 1 spans well over 1,024 whole numbers at 4,000 trajectories,
    # and the rule Y = X / 7 takes fractional values in bins narrower than 1.
    model = kavrel.Model(
        species={"X": 0},
        parameters={"k": 200_000.0},
        reactions=[("-> X", "k")],
        rules={"Y": "X / 7"},
    )
    ensemble = kavrel.simulate(
        model, [0.0, 0.5, 1.0], trajectories=4_000, seed=3,
        keep_trajectories=True, distributions=True,
    )  # fmt: skip
    kept = ensemble.trajectories
    assert kept is not None
    assert ensemble.distributions is not None
    exponent = ensemble.distributions.exponent
    assert exponent[-1, 0] >= 1  # widened
    assert exponent[-1, 1] < 0  # a rule's bins may be narrower than 1
    width = np.ldexp(1.0, exponent)
    error = np.abs(ensemble.quantile(QUANTILES) - np.quantile(kept, QUANTILES, axis=0))
    assert (error <= width).all()
    edges, counts = ensemble.histogram("X", 1.0)
    assert counts.size <= 1024
    assert counts.sum() == 4_000
    assert edges[0] <= kept[:, -1, 0].min()
    assert kept[:, -1, 0].max() < edges[-1]
    np.testing.assert_array_equal(np.diff(edges), width[-1, 0])


def test_merging_gives_the_same_bins_for_any_grouping(birth_death: kavrel.Ensemble) -> None:
    # Blocks of one run merged in another grouping (pickled nodes, as from Dask) give the
    # same histograms as the run's own tree.
    kept = birth_death.trajectories
    assert kept is not None
    assert birth_death.distributions is not None
    single = kavrel.simulate(
        models.birth_death(), np.linspace(0.0, 10.0, 11), trajectories=2_000, seed=5,
        distributions=True, threads=1,
    )  # fmt: skip
    assert single.distributions is not None
    for a, b in zip(single.distributions.arrays(), birth_death.distributions.arrays(), strict=True):
        np.testing.assert_array_equal(a, b, strict=True)


def test_without_distributions_the_readers_say_how_to_get_them() -> None:
    ensemble = kavrel.simulate(models.birth_death(), [0.0, 1.0], trajectories=20, seed=1)
    assert ensemble.distributions is None
    for read in (lambda: ensemble.quantile(0.5), lambda: ensemble.median):
        with pytest.raises(ValueError, match=r"distributions=True"):
            read()


@pytest.mark.parametrize(
    ("read", "error", "message"),
    [
        (lambda e: e.quantile(1.5), ValueError, r"q must be in \[0, 1\]"),
        (lambda e: e.quantile([[0.5]]), ValueError, r"q must be in \[0, 1\]"),
        (lambda e: e.histogram("X", 0.25), ValueError, "0.25 is not a sample time"),
        (lambda e: e.histogram("Z", 1.0), KeyError, "no output named 'Z'"),
        (lambda e: e["Z"], KeyError, "no output named 'Z'"),
        (lambda e: e.to_pandas("tidy"), ValueError, "form must be 'wide', 'long' or"),
    ],
)
def test_bad_reads(
    birth_death: kavrel.Ensemble, read: Any, error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        read(birth_death)


def test_one_output_view_and_tables(birth_death: kavrel.Ensemble) -> None:
    x = birth_death["X"]
    assert x.name == "X"
    np.testing.assert_array_equal(x.mean, birth_death.mean[:, 0])
    np.testing.assert_array_equal(
        x.quantile([0.05, 0.95]), birth_death.quantile([0.05, 0.95])[..., 0]
    )
    np.testing.assert_array_equal(x.histogram(10.0)[1], birth_death.histogram("X", 10.0)[1])
    assert x.trajectories is not None
    assert x.trajectories.shape == (2_000, 11)

    wide = birth_death.to_pandas()
    np.testing.assert_array_equal(wide["q0.5"]["X"], birth_death.median[:, 0])
    long = birth_death.to_pandas("long", quantiles=[0.1])
    assert list(long.columns) == ["time", "species", "statistic", "value"]
    assert set(long["statistic"]) == {"mean", "std", "var", "min", "max", "q0.1"}
    assert len(long) == 6 * 11
    at_end = long[(long["time"] == 10.0) & (long["statistic"] == "q0.1")]["value"]
    assert at_end.tolist() == [birth_death.quantile(0.1)[-1, 0]]


@pytest.mark.parametrize("distributions", [False, True], ids=["mean band", "quantile band"])
def test_plot_bands_never_leave_the_values(distributions: bool) -> None:
    # Pure death from 3 molecules: mean - std is below zero late in the run.
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    model = kavrel.Model(species={"X": 3}, parameters={"d": 1.0}, reactions=[("X ->", "d * X")])
    ensemble = kavrel.simulate(
        model, np.linspace(0.0, 3.0, 31), trajectories=500, seed=2, distributions=distributions
    )
    assert (ensemble.mean - ensemble.std).min() < 0
    axes = ensemble.plot()
    (band,) = axes.collections
    lows = np.concatenate([path.vertices[:, 1] for path in band.get_paths()])
    assert lows.min() >= 0.0
    assert lows.max() <= 3.0
    assert axes.lines[0].get_label() == ("X median" if distributions else "X mean")


def test_statistics_nodes_check_their_histograms() -> None:
    shape = (1, 1)
    plain = [np.zeros(shape, np.int64), *[np.zeros(shape)] * 4]
    zeros = np.zeros(shape, np.int64)
    good = (zeros, zeros, zeros, zeros, np.array([0, 2]), np.array([1, 1]))
    node = _runner.Statistics(0, 1, *plain, good)
    assert node.histograms is not None
    bad = [
        (zeros, zeros, zeros, zeros, np.array([0, 3]), np.array([1, 1])),
        (zeros, zeros, zeros, zeros, np.array([0, 2]), np.array([1, -1])),
        (zeros + 5, zeros, zeros, zeros, np.array([0, 2]), np.array([1, 1])),
        (zeros, zeros, zeros, zeros, np.array([0, 2000]), np.ones(2000, np.int64)),
    ]
    for histograms in bad:
        with pytest.raises(ValueError, match="histogram"):
            _runner.Statistics(0, 1, *plain, histograms)
    with pytest.raises(ValueError, match="both keep distributions, or neither"):
        _runner.merge(node, _runner.Statistics(1, 1, *plain))
