"""The examples: network descriptions, their model libraries, ensemble summaries and scripts."""

from __future__ import annotations

import ctypes
import dataclasses
import math
import pickle
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from models import raises_exactly

import ensemble_threads
import quickstart
from ensemble import Moments, TimeGrid, simulate, simulate_in_threads, split
from model_build import LIBRARY_NAME, ReactionNetwork, compile_model_library, parse_equation
from networks import (
    BIRTH_DEATH,
    IMMIGRATION_DEATH,
    NETWORKS,
    birth_death_moments,
    immigration_death_moments,
)

# Statistical checks allow this many standard errors: about one failure in 1.7
# million per check, as the simulators seed themselves and no run repeats.
Z_LIMIT = 5.0


@pytest.fixture
def compiled(build_library: Callable[[str], Path]) -> Callable[[str], Path]:
    """The cache directory of a network of NETWORKS, compiled once per session."""
    return lambda name: build_library(NETWORKS[name].source.read_text())


@pytest.mark.parametrize(
    ("equation", "change"),
    [
        ("0 -> A", {0: 1.0}),
        ("A ->", {0: -1.0}),
        ("2 A -> D", {0: -2.0, 2: 1.0}),
        ("2A->D", {0: -2.0, 2: 1.0}),
        ("B -> B + D", {2: 1.0}),  # a catalyst does not change
        ("A + B -> 2 B", {0: -1.0, 1: 1.0}),
        ("A + A -> A", {0: -1.0}),
        ("D -> D", {}),
    ],
)
def test_equation_gives_net_change_by_species_index(
    equation: str, change: dict[int, float]
) -> None:
    assert parse_equation(equation, ["A", "B", "D"]) == change


@pytest.mark.parametrize(
    ("equation", "message"),
    [
        ("A => B", "equation 'A => B' must have exactly one '->'"),
        ("A -> B -> D", "equation 'A -> B -> D' must have exactly one '->'"),
        ("A -> Q", "equation 'A -> Q' names the unknown species 'Q'"),
        ("A + -> B", "equation 'A + -> B' has a malformed term ''"),
        ("2 3 A -> B", "equation '2 3 A -> B' has a malformed term '2 3 A'"),
    ],
)
def test_malformed_equation_is_refused(equation: str, message: str) -> None:
    with raises_exactly(ValueError, message):
        parse_equation(equation, ["A", "B", "D"])


def test_stoichiometry_error_names_the_reaction() -> None:
    network = dataclasses.replace(IMMIGRATION_DEATH, reactions={"leak": "X -> Y"})
    message = "reaction 'leak': equation 'X -> Y' names the unknown species 'Y'"
    with raises_exactly(ValueError, message):
        network.stoichiometry()


def test_constructor_arguments_give_the_dense_matrix_column_by_reaction() -> None:
    network = NETWORKS["gene_expression"]
    arguments = network.constructor_arguments("/cache")
    dense = np.zeros((arguments["n_species"], arguments["n_reactions"]))
    indptr = arguments["stoich_indptr"]
    for reaction in range(arguments["n_reactions"]):
        for entry in range(indptr[reaction], indptr[reaction + 1]):
            dense[arguments["stoich_indices"][entry], reaction] = arguments["stoich_data"][entry]
    # Species G_off, G_on, M, P; reactions in the order of the description.
    expected = [
        [-1, 1, 0, 0, 0, 0],
        [1, -1, 0, 0, 0, 0],
        [0, 0, 1, -1, 0, 0],
        [0, 0, 0, 0, 1, -1],
    ]
    np.testing.assert_array_equal(dense, expected)
    assert arguments["cache_dir"] == "/cache"
    assert arguments["species_ids"] == ["G_off", "G_on", "M", "P"]
    assert arguments["initial_state"] == [1.0, 0.0, 0.0, 0.0]
    assert arguments["parameter_values"] == list(network.parameters.values())


# The rate laws of each C file, written again in Python: (amounts, parameters, compartments).
REFERENCE_PROPENSITIES: dict[
    str, Callable[[list[float], list[float], list[float]], list[float]]
] = {
    "birth_death": lambda x, p, c: [p[0] * x[0], p[1] * x[0]],
    "immigration_death": lambda x, p, c: [p[0], p[1] * x[0]],
    "dimerisation": lambda x, p, c: [p[0] / c[0] * x[0] * (x[0] - 1) / 2, p[1] * x[1]],
    "schlogl": lambda x, p, c: [
        p[0] / 2 * p[4] * x[0] * (x[0] - 1),
        p[1] / 6 * x[0] * (x[0] - 1) * (x[0] - 2),
        p[2] * p[5],
        p[3] * x[0],
    ],
    "lotka_volterra": lambda x, p, c: [p[0] * x[0], p[1] * x[0] * x[1], p[2] * x[1]],
    "gene_expression": lambda x, p, c: [
        p[0] * x[0],
        p[1] * x[1],
        p[2] * x[1],
        p[3] * x[2],
        p[4] * x[2],
        p[5] * x[3],
    ],
}


def test_every_network_has_a_reference() -> None:
    assert set(REFERENCE_PROPENSITIES) == set(NETWORKS)


@pytest.mark.parametrize("name", NETWORKS)
def test_library_reads_the_arrays_in_the_order_of_the_description(
    name: str, compiled: Callable[[str], Path]
) -> None:
    network = NETWORKS[name]
    # Distinct values everywhere, so reading any array out of order changes a propensity.
    amounts = [7.0 + 4.0 * i for i in range(len(network.species))]
    parameters = [0.5 + 0.25 * i for i in range(len(network.parameters))]
    compartments = [3.0 + i for i in range(len(network.compartments))]

    def doubles(values: list[float]) -> ctypes.Array[ctypes.c_double]:
        return (ctypes.c_double * max(1, len(values)))(*values)

    output = doubles([math.nan] * len(network.reactions))
    library = ctypes.CDLL(str(compiled(name) / LIBRARY_NAME))
    library.compute_propensities(
        doubles(amounts), doubles(parameters), doubles(compartments), output
    )
    expected = REFERENCE_PROPENSITIES[name](amounts, parameters, compartments)
    np.testing.assert_allclose(output[: len(network.reactions)], expected, rtol=1e-13)

    header = network.source.read_text().split("*/")[0]
    for identifier in [*network.species, *network.parameters, *network.compartments]:
        assert identifier in header
    for reaction in network.reactions:
        assert reaction in header


# Species weights whose sum the network conserves.
CONSERVED = {"dimerisation": [1.0, 2.0], "gene_expression": [1.0, 1.0, 0.0, 0.0]}


@pytest.mark.parametrize("name", NETWORKS)
def test_network_runs_with_whole_amounts_and_its_conservation_law(
    name: str, compiled: Callable[[str], Path]
) -> None:
    network = NETWORKS[name]
    simulator = network.build(compiled(name))
    assert simulator.species_names == list(network.species)
    trajectory = simulator.run(0.0, 5.0, 0.01)
    assert trajectory.shape == (501, len(network.species))
    assert (trajectory >= 0).all()
    np.testing.assert_array_equal(trajectory, np.round(trajectory))
    if name in CONSERVED:
        totals = trajectory @ np.array(CONSERVED[name])
        np.testing.assert_array_equal(totals, totals[0])


def test_descriptions_pickle() -> None:
    for network in NETWORKS.values():
        assert pickle.loads(pickle.dumps(network)) == network


def test_exact_moments_meet_their_limits() -> None:
    t = np.array([0.0, 1.0, 10.0])
    # b = d has its own formula; it must be the limit of b -> d.
    critical = dataclasses.replace(BIRTH_DEATH, parameters={"b": 0.1, "d": 0.1})
    near = dataclasses.replace(BIRTH_DEATH, parameters={"b": 0.1 + 1e-8, "d": 0.1})
    np.testing.assert_allclose(
        birth_death_moments(critical, t), birth_death_moments(near, t), rtol=1e-6
    )
    # Immigration-death starts at X(0) with no variance and ends Poisson with mean k / g.
    started = dataclasses.replace(IMMIGRATION_DEATH, species={"X": 40.0})
    mean, variance = immigration_death_moments(started, np.array([0.0, 1e3]))
    np.testing.assert_allclose(mean, [40.0, 100.0])
    np.testing.assert_allclose(variance, [0.0, 100.0])


@pytest.mark.parametrize(
    ("start", "stop", "step"), [(0.0, 0.3, 0.1), (0.0, 1.0, 0.1), (2.5, 7.0, 0.5)]
)
def test_time_grid_has_the_rows_of_run(
    start: float, stop: float, step: float, compiled: Callable[[str], Path]
) -> None:
    simulator = IMMIGRATION_DEATH.build(compiled("immigration_death"))
    grid = TimeGrid(start, stop, step)
    assert len(grid.times) == simulator.run(start, stop, step).shape[0]
    assert grid.row(grid.times[-1]) == len(grid.times) - 1


def test_moments_merged_from_shares_equal_those_of_all_trajectories() -> None:
    trajectories = np.random.default_rng(7).normal(100.0, 15.0, size=(20, 6, 2))
    merged = Moments.empty((6, 2))
    for first, last in [(0, 0), (0, 1), (1, 6), (6, 20)]:  # an empty and a single share too
        merged = merged.merge(Moments.of(trajectories[first:last]))
    assert merged.count == 20
    np.testing.assert_allclose(merged.mean, trajectories.mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(merged.variance, trajectories.var(axis=0, ddof=1), rtol=1e-12)
    np.testing.assert_allclose(
        merged.standard_error, trajectories.std(axis=0, ddof=1) / math.sqrt(20), rtol=1e-12
    )


def test_moments_of_fewer_than_two_trajectories_have_no_variance() -> None:
    assert np.isnan(Moments.empty((3, 1)).variance).all()
    assert np.isnan(Moments.of(np.ones((1, 3, 1))).standard_error).all()
    assert Moments.empty((3, 1)).merge(Moments.empty((3, 1))).count == 0


@pytest.mark.parametrize(
    ("trajectories", "parts", "keep", "shares"),
    [
        (10, 3, 0, [(4, 0), (3, 0), (3, 0)]),
        (5, 3, 4, [(2, 2), (2, 2), (1, 0)]),
        (2, 4, 9, [(1, 1), (1, 1), (0, 0), (0, 0)]),
        (0, 1, 0, [(0, 0)]),
    ],
)
def test_split_shares_trajectories_and_kept_ones(
    trajectories: int, parts: int, keep: int, shares: list[tuple[int, int]]
) -> None:
    assert split(trajectories, parts, keep) == shares


def test_split_needs_a_share() -> None:
    with pytest.raises(ValueError, match="at least 1"):
        split(5, 0)


def test_simulate_refuses_negative_counts(compiled: Callable[[str], Path]) -> None:
    arguments = IMMIGRATION_DEATH.constructor_arguments(compiled("immigration_death"))
    with pytest.raises(ValueError, match="must not be negative"):
        simulate(arguments, -1, grid=TimeGrid(0.0, 1.0, 0.1))


@pytest.mark.parametrize("workers", [1, 3])
def test_threaded_ensemble_matches_the_exact_moments(
    workers: int, compiled: Callable[[str], Path]
) -> None:
    # Immigration-death from 0 is Poisson at every time: mean = variance.
    arguments = IMMIGRATION_DEATH.constructor_arguments(compiled("immigration_death"))
    grid = TimeGrid(0.0, 30.0, 0.01)
    calls: list[int] = []
    result = simulate_in_threads(arguments, 400, workers, keep=5, grid=grid, progress=calls.append)
    moments = result.moments
    assert moments.count == 400
    assert sum(calls) == 400
    assert len(result.samples) == 5
    assert all(sample.shape == (len(grid.times), 1) for sample in result.samples)

    mean, variance = immigration_death_moments(IMMIGRATION_DEATH, grid.times)
    rows = [grid.row(t) for t in (5.0, 10.0, 30.0)]
    z = (moments.mean[rows, 0] - mean[rows]) / moments.standard_error[rows, 0]
    assert np.abs(z).max() < Z_LIMIT
    # The sample variance of n Poisson draws has a relative standard error near sqrt(2 / n).
    relative = moments.variance[rows, 0] / variance[rows] - 1.0
    assert np.abs(relative).max() < Z_LIMIT * math.sqrt(2 / 400)


def test_quickstart_prints_the_table_and_writes_the_plot(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    plot = tmp_path / "out" / "quickstart.png"
    quickstart.main(["--trajectories", "60", "--plot", str(plot)])
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("60 trajectories of linear birth-death")
    table = [line for line in lines if "|" in line][1:]
    assert [float(line.split("|")[0]) for line in table] == quickstart.REPORT_TIMES
    assert lines[-1] == f"plot written to {plot}"
    assert plot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_quickstart_without_the_plot_extra_still_prints_the_table(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    # A None entry in sys.modules makes the import raise ImportError.
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "tqdm", None)
    plot = tmp_path / "quickstart.png"
    quickstart.main(["--trajectories", "20", "--plot", str(plot)])
    captured = capsys.readouterr()
    assert len([line for line in captured.out.splitlines() if "|" in line]) == 1 + len(
        quickstart.REPORT_TIMES
    )
    assert "matplotlib is not installed" in captured.out
    assert captured.err == ""  # no progress bar
    assert not plot.exists()


def test_quickstart_exits_when_the_ensemble_is_off(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Doubling the birth rate of the simulated model, not of the exact moments, must fail.
    wrong = dataclasses.replace(quickstart.BIRTH_DEATH, parameters={"b": 0.4, "d": 0.1})
    simulate_right = quickstart.run_ensemble
    monkeypatch.setattr(
        quickstart,
        "run_ensemble",
        lambda trajectories, cache_dir: simulate_right(trajectories, cache_dir, wrong),
    )
    with pytest.raises(SystemExit, match="standard errors from the exact mean"):
        quickstart.main(["--trajectories", "40", "--plot", str(tmp_path / "q.png")])


def test_thread_example_reports_speed_up_and_stationary_means(
    capsys: pytest.CaptureFixture[str],
) -> None:
    seconds = ensemble_threads.main(["--trajectories", "16", "--workers", "2"])
    assert set(seconds) == {1, 2}
    assert all(value > 0 for value in seconds.values())
    output = capsys.readouterr().out
    assert "speed-up" in output
    for species in ensemble_threads.GENE_EXPRESSION.species:
        assert any(line.split()[:1] == [species] for line in output.splitlines())


def test_failed_compilation_shows_the_compiler_output(tmp_path: Path) -> None:
    with pytest.raises(subprocess.CalledProcessError) as raised:
        compile_model_library("void compute_propensities(double *out) { out[0] = y; }", tmp_path)
    assert "'y' undeclared" in raised.value.stderr or "undeclared identifier" in raised.value.stderr
    assert raised.value.__notes__ == [f"compiler output:\n{raised.value.stderr}".rstrip()]


def test_network_description_builds_a_custom_model(tmp_path: Path) -> None:
    network = ReactionNetwork(
        source=tmp_path / "decay.c",
        species={"X": 10.0},
        parameters={"g": 1.0},
        reactions={"decay": "X -> 0"},
    )
    network.source.write_text(
        "void compute_propensities(const double *x, const double *p, const double *c,"
        " double *out) { (void)c; out[0] = p[0] * x[0]; }\n"
    )
    network.compile(tmp_path / "cache")
    trajectory = network.build(tmp_path / "cache").run(0.0, 50.0, 0.5)
    assert trajectory[0, 0] == 10.0
    assert trajectory[-1, 0] == 0.0  # 10 molecules decaying at rate 1 are gone by t = 50
    assert (np.diff(trajectory[:, 0]) <= 0).all()
