"""The kavrel command, run as a user runs it: in a child process."""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import csv
import fcntl
import importlib.util
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from unittest.mock import ANY

import numpy as np
import pytest

import kavrel
from kavrel import _files
from kavrel._cli import sample_times, written_by_kavrel
from kavrel._files import LEDGER_NAME, write_atomically

pytestmark = pytest.mark.timeout(300)

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "gene_expression.xml"
CONSOLE_SCRIPT = Path(sys.executable).parent / "kavrel"

BIRTH_DEATH = kavrel.Model(
    species={"X": 20},
    parameters={"b": 0.1, "d": 0.12},
    reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
)
# A model with a rule and an event, for kavrel info.
RESET = kavrel.Model(
    species={"A": 5, "B": 0},
    parameters={"k": 1.0},
    reactions=[("A -> B", "k * A")],
    rules={"total": "A + B"},
    events=[("time >= 3", {"A": "5"})],
)
TIMES = np.linspace(0.0, 10.0, 11)


@pytest.fixture(scope="module")
def environment(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """The children's environment: one compile cache of the tests' own, shared by them."""
    cache = tmp_path_factory.mktemp("cli-cache")
    return {**os.environ, "KAVREL_CACHE_DIR": str(cache)}


@pytest.fixture(scope="module")
def models(tmp_path_factory: pytest.TempPathFactory) -> Path:
    directory = tmp_path_factory.mktemp("models")
    (directory / "birth_death.json").write_text(json.dumps(BIRTH_DEATH.to_dict()))
    (directory / "reset.json").write_text(json.dumps(RESET.to_dict()))
    (directory / "broken.json").write_text('{"format": "kavrel.model", "version": 1,')
    (directory / "unknown_species.json").write_text(
        json.dumps(
            {**BIRTH_DEATH.to_dict(), "reactions": [{"equation": "Y -> 2 Y", "rate_law": "b * Y"}]}
        )
    )
    (directory / "broken.xml").write_text(
        '<?xml version="1.0"?>\n<sbml level="3" version="2">\n'
        "<model id='m'><listOfSpecies>\n</sbml>\n"
    )
    (directory / "rate_rule.xml").write_text(
        EXAMPLE.read_text()
        .replace(
            "</listOfReactions>",
            '</listOfReactions>\n<listOfRules><rateRule variable="M"><math '
            'xmlns="http://www.w3.org/1998/Math/MathML"><cn> 1 </cn></math></rateRule>'
            "</listOfRules>",
        )
        .replace(
            'id="k_on" name="activation rate" value="0.1" units="per_second" constant="true"',
            'id="k_on" value="0.1" units="per_second" constant="false"',
        )
    )
    (directory / "model.txt").write_text("X -> 2 X; b * X\n")
    return directory


def kavrel_command(
    *arguments: str | Path,
    environment: dict[str, str],
    cwd: Path | None = None,
    command: tuple[str, ...] = (sys.executable, "-m", "kavrel"),
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [*command, *map(str, arguments)],
        capture_output=True,
        text=True,
        env=environment,
        cwd=cwd,
        timeout=240,
        check=False,
    )


def local_run(**arguments: object) -> kavrel.Ensemble:
    settings = {"trajectories": 64, "seed": 11, "step": 0.01, **arguments}
    return kavrel.simulate(BIRTH_DEATH, TIMES, **settings)


def read_csv(path: Path) -> list[list[str]]:
    """The rows of a CSV file that kavrel wrote, its header first."""
    with path.open(newline="", encoding="utf-8") as stream:
        return list(csv.reader(stream))


def read_csv_records(path: Path) -> list[dict[str, str]]:
    header, *rows = read_csv(path)
    return [dict(zip(header, row, strict=True)) for row in rows]


@pytest.mark.parametrize(
    "command",
    [(sys.executable, "-m", "kavrel"), (str(CONSOLE_SCRIPT),)],
    ids=["python -m kavrel", "console script"],
)
def test_both_entry_points_run(command: tuple[str, ...], environment: dict[str, str]) -> None:
    result = kavrel_command("--version", environment=environment, command=command)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"kavrel {kavrel.__version__}"
    result = kavrel_command("info", EXAMPLE, environment=environment, command=command)
    assert result.returncode == 0, result.stderr
    assert "G_on" in result.stdout


@pytest.mark.parametrize(
    ("stepping", "described", "settings"),
    [
        (["--step", "0.01"], "fixed step 0.01", {}),
        (["--method", "ssa"], "method ssa (exact steps)", {"step": None, "method": "ssa"}),
        (
            ["--method", "tau-leap", "--tolerance", "0.01"],
            "method tau-leap (tolerance 0.01)",
            {"step": None, "method": "tau-leap", "tolerance": 0.01},
        ),
    ],
)
def test_simulate_prints_the_statistics_of_the_api(
    models: Path,
    environment: dict[str, str],
    stepping: list[str],
    described: str,
    settings: dict[str, object],
) -> None:
    result = kavrel_command(
        "simulate",
        models / "birth_death.json",
        "--until",
        "10",
        "--points",
        "11",
        "--trajectories",
        "64",
        "--seed",
        "11",
        *stepping,
        environment=environment,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # not a terminal: no progress bar
    lines = result.stdout.splitlines()
    assert lines[0] == f"64 trajectories of birth_death.json, {described}, seed 11"
    assert lines[1].split() == ["time", "X_mean", "X_std"]
    expected = local_run(**settings)
    rows = [line.split() for line in lines[2:]]
    assert [float(row[0]) for row in rows] == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]
    indices = [0, 2, 4, 6, 8, 10]
    assert [row[1] for row in rows] == [f"{v:.6g}" for v in expected.mean[indices, 0]]
    assert [row[2] for row in rows] == [f"{v:.6g}" for v in expected.std[indices, 0]]


def test_defaults_are_the_api_defaults(
    models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    # 1000 trajectories, adaptive steps at the default tolerance, 101 sample times.
    output = tmp_path / "run.npz"
    result = kavrel_command(
        "simulate",
        models / "birth_death.json",
        "--until",
        "5",
        "--output",
        output,
        environment=environment,
    )
    assert result.returncode == 0, result.stderr
    ran = kavrel.load(output)
    expected = kavrel.simulate(
        BIRTH_DEATH, np.linspace(0.0, 5.0, 101), trajectories=1000, seed=ran.seed
    )
    assert ran.n == expected.n == 1000
    assert ran.step is None
    assert ran.tolerance == expected.tolerance
    assert str(ran.seed) in result.stdout  # a drawn seed is shown, so the run can be repeated
    np.testing.assert_array_equal(ran.times, expected.times)
    np.testing.assert_array_equal(ran.mean, expected.mean)


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".npz"])
def test_each_output_format_reads_back(
    suffix: str, models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    output = tmp_path / f"statistics{suffix}"
    result = kavrel_command(
        "simulate",
        models / "birth_death.json",
        "--until",
        "10",
        "--every",
        "1",
        "--trajectories",
        "64",
        "--seed",
        "11",
        "--step",
        "0.01",
        "--output",
        output,
        environment=environment,
    )
    assert result.returncode == 0, result.stderr
    assert f"statistics written to {output}" in result.stdout
    assert sorted(tmp_path.iterdir()) == [output]  # no temporary file left beside it
    expected = local_run()
    if suffix == ".npz":
        ensemble = kavrel.load(output)
        for field in ("times", "mean", "std", "var", "min", "max"):
            np.testing.assert_array_equal(getattr(ensemble, field), getattr(expected, field))
        assert (ensemble.n, ensemble.seed, ensemble.species) == (64, 11, expected.species)
        return
    if suffix == ".csv":
        rows = read_csv(output)
        header, values = rows[0], np.array(rows[1:], dtype=np.float64)
        columns = {name: values[:, i] for i, name in enumerate(header)}
    else:
        pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
        table = pyarrow_parquet.read_table(output)
        header = table.column_names
        columns = {name: table.column(name).to_numpy() for name in header}
    assert header == ["time", "X_mean", "X_std"]
    np.testing.assert_array_equal(columns["time"], TIMES)
    np.testing.assert_array_equal(columns["X_mean"], expected.mean[:, 0])
    np.testing.assert_array_equal(columns["X_std"], expected.std[:, 0])


def test_plot_and_kept_trajectories(
    models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    common = ["simulate", models / "birth_death.json", "--until", "10", "--points", "11"]
    common += ["--trajectories", "64", "--seed", "11", "--step", "0.01"]
    plot = tmp_path / "run.png"
    result = kavrel_command(*common, "--keep", "3", "--plot", plot, environment=environment)
    assert result.returncode == 0, result.stderr
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"plot written to {plot}" in result.stdout
    # An .npz ensemble keeps all of its trajectories: those of the API's run.
    output = tmp_path / "run.npz"
    result = kavrel_command(*common, "--keep", "64", "--output", output, environment=environment)
    assert result.returncode == 0, result.stderr
    ensemble, whole = kavrel.load(output), local_run(keep_trajectories=True)
    np.testing.assert_array_equal(ensemble.mean, whole.mean)
    np.testing.assert_array_equal(ensemble.trajectories, whole.trajectories)


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_kept_trajectories_written_in_long_form(
    models: Path, environment: dict[str, str], tmp_path: Path, suffix: str
) -> None:
    output = tmp_path / f"kept{suffix}"
    result = kavrel_command(
        "simulate", models / "birth_death.json", "--until", "10", "--points", "11",
        "--trajectories", "64", "--seed", "11", "--step", "0.01", "--keep", "5",
        "--keep-output", output, environment=environment,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert f"5 trajectories written to {output}" in result.stdout
    if suffix == ".csv":
        rows = read_csv(output)
        header = rows[0]
        columns = {name: [row[i] for row in rows[1:]] for i, name in enumerate(header)}
    else:
        table = pytest.importorskip("pyarrow.parquet").read_table(output)
        header = table.column_names
        columns = {name: table.column(name).to_pylist() for name in header}
    assert header == ["trajectory", "time", "species", "value"]
    kept = local_run(trajectories=5, keep_trajectories=True).trajectories
    assert kept is not None
    np.testing.assert_array_equal(
        np.array(columns["trajectory"], dtype=int), np.repeat(range(5), 11)
    )
    np.testing.assert_array_equal(np.array(columns["time"], dtype=float), np.tile(TIMES, 5))
    assert set(columns["species"]) == {"X"}
    np.testing.assert_array_equal(
        np.array(columns["value"], dtype=float), kept[:, :, 0].reshape(-1)
    )


def test_first_passage_table_and_output(
    models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    output, ensemble_file = tmp_path / "passages.csv", tmp_path / "run.npz"
    result = kavrel_command(
        "simulate", models / "birth_death.json", "--until", "10", "--points", "11",
        "--trajectories", "64", "--seed", "11", "--step", "0.01",
        "--first-passage", "low=X <= 15", "--first-passage", "gone=X == 0",
        "--stop-when", "gone", "--first-passage-output", output, "--output", ensemble_file,
        environment=environment,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    expected = local_run(first_passage={"low": "X <= 15", "gone": "X == 0"}, stop_when="gone")
    passage = expected.first_passage
    assert passage is not None
    lines = result.stdout.splitlines()
    header = lines.index(next(line for line in lines if line.startswith("first passage")))
    assert lines[header].split()[2:] == ["reached", "mean", "std", "q0.05", "q0.5", "q0.95"]
    summary = passage.summary()
    for k, line in enumerate(lines[header + 1 : header + 3]):
        cells = line.split()
        assert cells[-6] == f"{summary['reached'][k]}/64"
        assert cells[-5:] == [
            f"{summary[name][k]:.6g}" for name in ("mean", "std", "q0.05", "q0.5", "q0.95")
        ]
    assert "(stops)" in lines[header + 2]
    rows = read_csv(output)
    assert rows[0] == ["trajectory", "low", "gone"]
    values = np.array(rows[1:], dtype=np.float64)
    np.testing.assert_array_equal(values[:, 0], np.arange(64))
    np.testing.assert_array_equal(values[:, 1:], passage.times)
    loaded = kavrel.load(ensemble_file)
    assert loaded.first_passage is not None
    np.testing.assert_array_equal(loaded.first_passage.times, passage.times)
    np.testing.assert_array_equal(loaded.mean, expected.mean)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--first-passage", "low"], "expected NAME=CONDITION"),
        (["--first-passage", "a=X > 1", "--first-passage", "a=X > 2"], "'a' is given twice"),
        (["--first-passage", "a=X > 1", "--stop-when", "b"], "'b' names no --first-passage"),
        (["--first-passage-output", "f.csv"], "give --first-passage"),
        (["--first-passage", "a=Y > 1"], "unknown name 'Y'"),
    ],
)
@pytest.mark.parametrize("command", [["simulate"], ["scan", "--set", "b=0.1,0.2"]])
def test_bad_first_passage_options(
    models: Path,
    environment: dict[str, str],
    tmp_path: Path,
    arguments: list[str],
    message: str,
    command: list[str],
) -> None:
    result = kavrel_command(
        command[0], models / "birth_death.json", *command[1:], "--until", "1", *arguments,
        environment=environment, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 2
    assert message in result.stderr
    assert len(result.stderr.splitlines()) == 1, result.stderr


def test_info_lists_the_model(models: Path, environment: dict[str, str]) -> None:
    def lines_of(model: Path) -> list[str]:
        result = kavrel_command("info", model, environment=environment)
        assert result.returncode == 0, result.stderr
        return [" ".join(line.split()) for line in result.stdout.splitlines()]

    lines = lines_of(EXAMPLE)
    for line in (
        "compartments (1)",
        "cell size 1",
        "species (4)",
        "G_off amount 1 in cell",
        "parameters (6)",
        "k_on = 0.1",
        "g_p = 0.05",
        "reactions (6)",
        "activation G_off -> G_on rate k_on * G_off",
        "transcription -> M rate k_m * G_on",
        "rules (0)",
        "events (0)",
        "outputs: G_off, G_on, M, P",
    ):
        assert line in lines
    if importlib.util.find_spec("antimony") is not None:
        antimony = models / "birth_death.ant"
        antimony.write_text(
            "model bd\n  X = 20; b = 0.1; d = 0.12\n  grow: X => 2 X; b * X\n"
            "  die: X => ; d * X\nend\n"
        )
        lines = lines_of(antimony)
        assert "grow X -> 2 X rate b * X" in lines
        assert "die X -> rate d * X" in lines
        antimony.write_text("model broken\n  X => ;\nend\n")
        result = kavrel_command("info", antimony, environment=environment)
        assert result.returncode == 2
        assert result.stderr.startswith("kavrel: error: ")
        assert "birth_death.ant" in result.stderr
    lines = lines_of(models / "reset.json")
    assert "total = A + B" in lines
    assert "E1 when time >= 3: A = 5" in lines
    assert "outputs: A, B, total" in lines


def test_sbml_example_runs(environment: dict[str, str], tmp_path: Path) -> None:
    # The stationary means of the example are G_on 0.25, M 5 and P 200 (see its header).
    output = tmp_path / "gene.npz"
    result = kavrel_command(
        "simulate",
        EXAMPLE,
        "--until",
        "200",
        "--points",
        "5",
        "--trajectories",
        "400",
        "--seed",
        "3",
        "--output",
        output,
        environment=environment,
    )
    assert result.returncode == 0, result.stderr
    ensemble = kavrel.load(output)
    assert ensemble.species == ("G_off", "G_on", "M", "P")
    last = ensemble.mean[-1]
    error = ensemble.std[-1] / np.sqrt(ensemble.n)
    # z within 5 for each of 4 fixed-seed checks: a false alarm about once in 400,000 seeds.
    z = (last - [0.75, 0.25, 5.0, 200.0]) / error
    assert np.abs(z).max() < 5, z


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["simulate", "missing.xml", "--until", "1"], "missing.xml: no such file"),
        (["simulate", "{models}", "--until", "1"], "is a directory"),
        (["simulate", "{models}/broken.json", "--until", "1"], "broken.json: not valid JSON"),
        (["simulate", "{models}/unknown_species.json", "--until", "1"], "'Y'"),
        (["info", "{models}/broken.xml"], "broken.xml' is not valid SBML: line "),
        (["info", "{models}/rate_rule.xml"], "species 'M' occurs in both a rule and reaction"),
        (["info", "{models}/model.txt"], "model.txt: unknown model format"),
        (["simulate", "{bd}", "--until", "ten"], "argument --until: expected a number, got 'ten'"),
        (["simulate", "{bd}", "--until", "inf"], "argument --until: expected a finite number"),
        (["simulate", "{bd}", "--until", "1", "--start", "1"], "--until: must be after the start"),
        (["simulate", "{bd}"], "the following arguments are required: --until"),
        (
            ["simulate", "{bd}", "--until", "1", "--trajectories", "0"],
            "argument --trajectories: expected a whole number from 1 to 2**58, got '0'",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--trajectories", str(10**23)],
            "argument --trajectories: expected a whole number from 1 to 2**58",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--trajectories", "1e23"],
            "argument --trajectories: expected a whole number, got '1e23'",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--threads", str(2**63)],
            "argument --threads: expected a whole number from 1 to 1024",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--trajectories", "2.5"],
            "argument --trajectories: expected a whole number, got '2.5'",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--step", "-0.1"],
            "argument --step: expected a number above 0",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--tolerance", "0"],
            "argument --tolerance: expected a number above 0",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--step", "0.1", "--tolerance", "0.1"],
            "argument --tolerance: not allowed with argument --step",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--method", "exact"],
            "argument --method: invalid choice: 'exact' (choose from 'auto', 'ssa', 'tau-leap')",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--method", "ssa", "--step", "0.1"],
            "argument --method: ssa takes adaptive steps: not allowed with argument --step",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--method", "ssa", "--tolerance", "0.1"],
            "argument --tolerance: bounds leaps: not allowed with argument --method ssa",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--method", "ssa", "--slow-scale", "off"],
            "argument --slow-scale: applies to --method auto alone: not allowed with --method ssa",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--points", "1"],
            "argument --points: expected a whole number from 2 to 2**31 - 1",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--every", "0"],
            "argument --every: expected a number above 0",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--seed", "-1"],
            "argument --seed: expected a whole number from 0 to 2**128 - 1",
        ),
        (["simulate", "{bd}", "--until", "1", "--seed", str(2**128)], "argument --seed"),
        (["simulate", "{bd}", "--until", "1", "--threads", "0"], "argument --threads"),
        (
            ["simulate", "{bd}", "--until", "1", "--keep", "1001"],
            "argument --keep: at most the 1000 trajectories",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--outputs", "X,Y"],
            "argument --outputs: 'Y' is not an output of the model: choose from X",
        ),
        (
            ["simulate", "{models}/reset.json", "--until", "1", "--species", "totl"],
            "'totl' is not an output of the model (did you mean 'total'?): choose from A, B, total",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--outputs", "X,"],
            "argument --outputs/--species: expected ids separated by commas, got 'X,'",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--output", "{tmp}/out.txt"],
            "argument --output: unknown format '.txt'",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--output", "{tmp}/no/out.csv"],
            "argument --output: directory",
        ),
        (["scan", "{bd}", "--set", "b", "--until", "1"], "argument --set: expected ID=V1,V2"),
        (["scan", "{bd}", "--set", "b=x", "--until", "1"], "expected numbers separated by commas"),
        (
            ["scan", "{bd}", "--set", "b=1", "--set", "b=2", "--until", "1"],
            "argument --set: b is set twice",
        ),
        (["scan", "{bd}", "--set", "q=1", "--until", "1"], "'q' is neither a parameter"),
        (
            ["scan", "{bd}", "--set", "value=1", "--until", "1", "--output", "{tmp}/s.csv"],
            "argument --set: 'value' is also the name of a column of the --output file",
        ),
        (
            [
                "scan",
                "{bd}",
                "--set",
                "mean=1",
                "--until",
                "1",
                "--first-passage",
                "a=X < 1",
                "--first-passage-output",
                "{tmp}/s.csv",
            ],
            "argument --set: 'mean' is also the name of a column of the --first-passage-output",
        ),
        (
            [
                "simulate",
                "{bd}",
                "--until",
                "1",
                "--first-passage",
                "trajectory=X < 1",
                "--first-passage-output",
                "{tmp}/f.csv",
            ],
            "argument --first-passage: the name 'trajectory' is the first column of",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--keep-output", "{tmp}/kept.csv"],
            "argument --keep-output: give --keep N",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--keep", "1", "--keep-output", "{tmp}/k.txt"],
            "argument --keep-output: unknown format '.txt'",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--plot", "{tmp}/plot.pdf"],
            "argument --plot: writes PNG",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--trajectories", "9", "--keep", "2"],
            "argument --keep: the kept trajectories go to the plot, an .npz output or",
        ),
        (
            [
                "simulate",
                "{bd}",
                "--until",
                "1",
                "--trajectories",
                "9",
                "--keep",
                "2",
                "--output",
                "{tmp}/run.npz",
            ],
            "argument --keep: an .npz ensemble holds all of its trajectories or none",
        ),
        (
            ["simulate", "{bd}", "--until", "1", "--threads", "2", "--scheduler", "tcp://x:1"],
            "argument --threads: not allowed with argument --scheduler",
        ),
        (["simulate", "{bd}", "--until", "1", "--wrong"], "unrecognized arguments: --wrong"),
        (["frobnicate"], "argument COMMAND: invalid choice: 'frobnicate'"),
        ([], "choose a command"),
    ],
)
def test_bad_input_exits_2_with_one_line(
    arguments: list[str], message: str, models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    filled = [
        argument.format(models=models, bd=models / "birth_death.json", tmp=tmp_path)
        for argument in arguments
    ]
    result = kavrel_command(*filled, environment=environment, cwd=tmp_path)
    assert result.returncode == 2, (result.stdout, result.stderr)
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("kavrel: error: ")
    assert message in lines[0]
    assert sorted(tmp_path.iterdir()) == []  # nothing written


def test_outputs_choose_the_columns_of_the_table_and_the_files(
    environment: dict[str, str], tmp_path: Path
) -> None:
    common = ["simulate", EXAMPLE, "--until", "20", "--trajectories", "50", "--seed", "5"]
    table = kavrel_command(*common, "--species", "P,M", environment=environment)
    assert table.returncode == 0, table.stderr
    assert table.stdout.splitlines()[1].split() == ["time", "P_mean", "P_std", "M_mean", "M_std"]
    output = tmp_path / "run.csv"
    written = kavrel_command(*common, "--outputs", "M", "--output", output, environment=environment)
    assert written.returncode == 0, written.stderr
    rows = read_csv(output)
    assert rows[0] == ["time", "M_mean", "M_std"]
    # The same numbers as the table of the run with every output.
    full = kavrel_command(*common, environment=environment).stdout.splitlines()
    columns = full[1].split()
    last = dict(zip(columns, full[-1].split(), strict=True))
    assert f"{float(rows[-1][1]):.6g}" == last["M_mean"]


@pytest.mark.parametrize("command", ["simulate", "scan"])
def test_help_shows_every_default(command: str) -> None:
    from kavrel._cli import DEFAULT_TRAJECTORIES, build_parser
    from kavrel._run import DEFAULT_TOLERANCE, MAX_TOLERANCE

    parser = build_parser()
    chosen = next(
        action for action in parser._actions if isinstance(action, argparse._SubParsersAction)
    ).choices[command]
    helps = {
        action.option_strings[0]: action.help or ""
        for action in chosen._actions
        if action.option_strings and not action.required and action.option_strings[0] != "-h"
    }
    assert [option for option, text in helps.items() if "(default: " not in text] == []
    if command == "simulate":
        assert f"(default: {DEFAULT_TOLERANCE:g})" in helps["--tolerance"]
        assert f"at most {MAX_TOLERANCE:g}" in helps["--tolerance"]
    assert f"(default: {DEFAULT_TRAJECTORIES})" in helps["--trajectories"]


def test_scan_prints_and_writes_the_statistics_of_the_api(
    models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    common = ["scan", models / "birth_death.json", "--set", "b=0.1,0.2", "--set", "X=10,30"]
    common += ["--until", "10", "--points", "11", "--trajectories", "50", "--seed", "7"]
    result = kavrel_command(*common, environment=environment)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("4 points x 50 trajectories of birth_death.json, method auto")
    assert lines[1].split() == ["b", "X", "X_mean", "X_std"]
    grid = {"b": [0.1, 0.2], "X": [10, 30]}
    expected = kavrel.scan(BIRTH_DEATH, grid, TIMES, trajectories=50, seed=7)
    for line, ensemble in zip(lines[2:], expected.ensembles, strict=True):
        assert line.split()[2] == f"{ensemble.mean[-1, 0]:.6g}"
    output = tmp_path / "scan.csv"
    written = kavrel_command(*common, "--crn", "--output", output, environment=environment)
    assert written.returncode == 0, written.stderr
    rows = read_csv_records(output)
    assert list(rows[0]) == ["b", "X", "time", "species", "statistic", "value"]
    crn = kavrel.scan(BIRTH_DEATH, grid, TIMES, trajectories=50, seed=7, common_random_numbers=True)
    means = [float(r["value"]) for r in rows if r["statistic"] == "mean" and r["time"] == "10.0"]
    assert means == [e.mean[-1, 0] for e in crn.ensembles]


@pytest.mark.parametrize("slow_scale", ["auto", "off"])
def test_scan_takes_the_slow_scale_steps_of_the_api(
    slow_scale: str, environment: dict[str, str], tmp_path: Path
) -> None:
    # A <-> B far faster than A -> C: "auto" reduces the pair, "off" fires every reaction,
    # so the two draw different numbers and the command must pass the choice on.
    stiff = kavrel.Model(
        species={"A": 20, "B": 0, "C": 0},
        parameters={"k": 1e4},
        reactions=[("A -> B", "k * A"), ("B -> A", "k * B"), ("A -> C", "A")],
    )
    path = tmp_path / "stiff.json"
    path.write_text(json.dumps(stiff.to_dict()))
    command = ["scan", path, "--set", "k=1e4", "--until", "0.2", "--points", "5"]
    command += ["--trajectories", "20", "--seed", "3", "--slow-scale", slow_scale]
    result = kavrel_command(*command, environment=environment)
    assert result.returncode == 0, result.stderr
    times = np.linspace(0.0, 0.2, 5)
    runs = {
        choice: kavrel.scan(stiff, {"k": [1e4]}, times, trajectories=20, seed=3, slow_scale=choice)
        for choice in ("auto", "off")
    }
    means = {choice: f"{run.ensembles[0].mean[-1, 2]:.6g}" for choice, run in runs.items()}
    assert means["auto"] != means["off"]
    assert result.stdout.splitlines()[2].split()[5] == means[slow_scale]


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_scan_output_is_streamed_in_chunks_as_the_api_tabulates_it(
    suffix: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Chunks of 7 rows split points, statistics and sample times (3 outputs per time), so that
    # every seam between chunks is crossed; the file must still be ScanResult.to_pandas's table.
    pandas = pytest.importorskip("pandas")
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    from kavrel import _cli

    model = kavrel.Model(
        species={"A": 10, "B": 0, "C": 0},
        parameters={"k": 0.5},
        reactions=[("A -> B", "k * A"), ("B -> C", "k * B")],
    )
    result = kavrel.scan(model, {"k": [0.5, 1.0], "A": [10, 20]}, TIMES, trajectories=8, seed=4)
    monkeypatch.setattr(_cli, "CHUNK_ROWS", 7)
    chunks = list(_cli.scan_chunks(result))
    assert len(chunks) > 4 * 5
    assert max(len(chunk["value"]) for chunk in chunks) <= 7
    path = tmp_path / f"scan{suffix}"
    if suffix == ".csv":
        _cli.write_table_csv(chunks, path)
        written = pandas.read_csv(path)
    else:
        _cli.write_table_parquet(chunks, path)
        written = pandas.read_parquet(path)
        assert pytest.importorskip("pyarrow.parquet").ParquetFile(path).num_row_groups == len(
            chunks
        )
    expected = result.to_pandas("long")
    expected = expected[expected["statistic"].isin(_cli.SCAN_STATISTICS)].reset_index(drop=True)
    pandas.testing.assert_frame_equal(written, expected, check_dtype=False)


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_statistics_and_first_passages_are_written_whole_across_chunks(
    suffix: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # 11 sample times and 64 trajectories in chunks of 4 rows: the last chunk is partial.
    pandas = pytest.importorskip("pandas")
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    from kavrel import _cli

    monkeypatch.setattr(_cli, "CHUNK_ROWS", 4)
    ensemble = local_run(first_passage={"low": "X <= 15"})
    assert ensemble.first_passage is not None
    tables = {
        "statistics": _cli.statistics_columns(ensemble),
        "passages": _cli.first_passage_columns(ensemble),
    }
    for name, columns in tables.items():
        path = tmp_path / f"{name}{suffix}"
        _cli._write_table(suffix[1:], _cli.row_chunks(columns), path)
        read = pandas.read_csv(path) if suffix == ".csv" else pandas.read_parquet(path)
        assert list(read.columns) == list(columns), name
        for column, values in columns.items():
            np.testing.assert_array_equal(read[column].to_numpy(), values)
    np.testing.assert_array_equal(tables["passages"]["low"], ensemble.first_passage["low"])


def test_scan_prints_and_writes_the_first_passages_of_the_api(
    models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    output = tmp_path / "passages.csv"
    result = kavrel_command(
        "scan", models / "birth_death.json", "--set", "b=0.1,0.2", "--until", "10",
        "--points", "11", "--trajectories", "40", "--seed", "7",
        "--first-passage", "low=X <= 15", "--first-passage", "gone=X == 0",
        "--stop-when", "gone", "--first-passage-output", output,
        environment=environment,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    expected = kavrel.scan(
        BIRTH_DEATH, {"b": [0.1, 0.2]}, TIMES, trajectories=40, seed=7,
        first_passage={"low": "X <= 15", "gone": "X == 0"}, stop_when="gone",
    )  # fmt: skip
    lines = result.stdout.splitlines()
    header = next(k for k, line in enumerate(lines) if "first passage" in line)
    assert header > 3  # after the statistics' table
    columns = ["b", "first", "passage", "reached", "mean", "std", "q0.05", "q0.5", "q0.95"]
    assert lines[header].split() == columns
    rows = lines[header + 1 : header + 5]
    for k, (b, ensemble) in enumerate(
        (point["b"], ensemble)
        for point, ensemble in zip(expected.points, expected.ensembles, strict=True)
        for _ in range(2)
    ):
        assert ensemble.first_passage is not None
        summary = ensemble.first_passage.summary()
        cells = rows[k].split()
        assert cells[0] == f"{b:g}"
        assert cells[-6] == f"{summary['reached'][k % 2]}/40"
        assert cells[-5:] == [
            f"{summary[name][k % 2]:.6g}" for name in ("mean", "std", "q0.05", "q0.5", "q0.95")
        ]
    written = read_csv_records(output)
    table = next(expected._table("first_passage"))
    assert list(written[0]) == list(table)
    assert [row["condition"] for row in written] == table["condition"]
    for name in ("mean", "q0.5", "reached"):
        np.testing.assert_array_equal([float(row[name]) for row in written], table[name])


@pytest.mark.parametrize(
    ("start", "until", "every", "points", "expected"),
    [
        (0.0, 1.0, 0.1, None, np.linspace(0.0, 1.0, 11)),  # 0.1 reaches 1.0 exactly
        (0.0, 1.0, 0.3, None, [0.0, 0.3, 0.6, 0.3 * 3, 1.0]),  # the end is always a sample
        (2.0, 3.0, None, 3, [2.0, 2.5, 3.0]),
        (0.0, 5.0, None, None, np.linspace(0.0, 5.0, 101)),
    ],
)
def test_sample_times(
    start: float, until: float, every: float | None, points: int | None, expected: list[float]
) -> None:
    times = sample_times(start, until, every, points)
    np.testing.assert_allclose(times, expected, rtol=0, atol=1e-12)
    assert times[0] == start
    assert times[-1] == until


def _read_until(descriptor: int, wanted: bytes, timeout: float) -> bytes:
    seen = b""
    deadline = time.monotonic() + timeout
    while wanted not in seen:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"{wanted!r} not seen in {seen!r}")
        ready, _, _ = select.select([descriptor], [], [], remaining)
        if ready:
            try:
                chunk = os.read(descriptor, 4096)
            except OSError:  # the terminal closed: the child ended
                break
            seen += chunk
    return seen


@pytest.fixture
def terminal() -> Iterator[tuple[int, int]]:
    """A pseudo-terminal (controller, terminal) of 24 x 80 for a child's stderr."""
    controller, child_side = os.openpty()
    # A new pseudo-terminal is 0 columns wide, where a progress bar has no room.
    fcntl.ioctl(child_side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    yield controller, child_side
    for descriptor in (controller, child_side):
        with contextlib.suppress(OSError):
            os.close(descriptor)


def test_interrupted_run_exits_130_and_writes_nothing(
    models: Path, environment: dict[str, str], tmp_path: Path, terminal: tuple[int, int]
) -> None:
    controller, child_side = terminal
    output, plot = tmp_path / "out.csv", tmp_path / "out.png"
    earlier = "time,X_mean,X_std\n0.0,1.0,0.0\n"
    write_atomically(output, lambda path: path.write_text(earlier))  # an earlier result of kavrel
    # Long enough to be interrupted: about a minute of work on two threads.
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kavrel",
            "simulate",
            models / "birth_death.json",
            "--until",
            "100",
            "--trajectories",
            "100000000",
            "--step",
            "0.001",
            "--threads",
            "2",
            "--output",
            output,
            "--plot",
            plot,
        ],
        stdout=subprocess.PIPE,
        stderr=child_side,
        env=environment,
        text=True,
    )
    os.close(child_side)
    try:
        # The progress bar on the terminal shows that the run has begun.
        seen = _read_until(controller, b"%|", timeout=120)
        child.send_signal(signal.SIGINT)
        stdout, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    seen += _read_until(controller, b" trajectories\r\n", timeout=5)
    assert re.search(rb"kavrel: interrupted after \d+ trajectories\r\n", seen), seen
    assert child.returncode == 130
    assert stdout == ""
    assert b"Traceback" not in seen
    assert output.read_text() == earlier  # the old file is intact
    assert sorted(tmp_path.iterdir()) == [output]  # no plot, no temporary file


def write_foreign(path: Path, content: bytes) -> bytes:
    path.write_bytes(content)
    return content


# Files that are not kavrel's although they look like its outputs: a table whose only column
# is time, one with kavrel's header but no mark, a Parquet file and a PNG made elsewhere.
FOREIGN = {
    "time only": ("mine.csv", b"time\n0\n1\n"),
    "kavrel's header": ("mine.csv", b"time,X_mean,X_std\n0.0,20.0,0.0\n"),
    "kept trajectories' header": ("mine.csv", b"trajectory,time,species,value\n"),
    "a comment": ("mine.csv", b"# written by hand\ntime\n"),
    "Parquet": ("mine.parquet", b"PAR1 not kavrel's PAR1"),
}


@pytest.mark.parametrize("option", ["--output", "--keep-output", "--first-passage-output"])
@pytest.mark.parametrize("foreign", FOREIGN.values(), ids=list(FOREIGN))
def test_a_file_that_kavrel_did_not_write_is_kept_without_overwrite(
    option: str,
    foreign: tuple[str, bytes],
    models: Path,
    environment: dict[str, str],
    tmp_path: Path,
) -> None:
    name, content = foreign
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    path = tmp_path / name
    write_foreign(path, content)
    arguments = ["simulate", models / "birth_death.json", "--until", "1", "--seed", "1"]
    arguments += ["--keep", "2", "--first-passage", "low=X <= 10", option, path]
    if option != "--keep-output":
        arguments += ["--keep-output", tmp_path / "kept.csv"]
    result = kavrel_command(*arguments, environment=environment)
    assert result.returncode == 2, result.stdout
    assert f"argument {option}: {str(path)!r} exists and is not a file that kavrel wrote" in (
        result.stderr
    )
    assert path.read_bytes() == content
    assert sorted(tmp_path.iterdir()) == [path]
    replaced = kavrel_command(*arguments, "--overwrite", environment=environment)
    assert replaced.returncode == 0, replaced.stderr
    assert path.read_bytes() != content


# The columns of each table that test_a_rerun_replaces_its_own_outputs writes.
OUTPUT_COLUMNS = {
    "out": ["time", "X_mean", "X_std"],
    "kept": ["trajectory", "time", "species", "value"],
    "passages": ["trajectory", "low"],
    "scan": ["b", "time", "species", "statistic", "value"],
    "scan_passages": [
        *["b", "condition", "expression", "stops", "reached", "unreached"],
        *["mean", "std", "min", "max", "q0.05", "q0.5", "q0.95"],
    ],
}


def _copied(path: Path, destination: Path) -> None:
    shutil.copyfile(path, destination)


def _edited(path: Path, destination: Path) -> None:
    # The same size, one digit changed: only the times tell.
    content = destination.read_bytes()
    destination.write_bytes(content[:-2] + (b"7" if content[-2:-1] != b"7" else b"8") + b"\n")


def _touched(path: Path, destination: Path) -> None:
    os.utime(destination)


def _linked(path: Path, destination: Path) -> None:
    os.link(destination, destination.with_name("second name.csv"))


# What a user may do to a file that kavrel wrote, after which it is the user's; each takes
# kavrel's file and the file that the next run is asked to write.
USERS_CHANGES: dict[str, tuple[bool, Callable[[Path, Path], None]]] = {
    "a byte-for-byte copy": (False, _copied),
    "edited": (True, _edited),
    "touched": (True, _touched),
    "given a second name": (True, _linked),
}


@pytest.mark.parametrize("change", USERS_CHANGES.values(), ids=list(USERS_CHANGES))
def test_a_file_that_kavrel_wrote_and_the_user_changed_is_kept_without_overwrite(
    change: tuple[bool, Callable[[Path, Path], None]],
    models: Path,
    environment: dict[str, str],
    tmp_path: Path,
) -> None:
    in_place, act = change
    arguments = ["simulate", models / "birth_death.json", "--until", "1", "--seed", "1"]
    written = tmp_path / "out.csv"
    first = kavrel_command(*arguments, "--output", written, environment=environment)
    assert first.returncode == 0, first.stderr
    assert written_by_kavrel(written)
    destination = written if in_place else tmp_path / "mine.csv"
    act(written, destination)
    content = destination.read_bytes()
    assert not written_by_kavrel(destination)
    result = kavrel_command(*arguments, "--output", destination, environment=environment)
    assert result.returncode == 2, result.stdout
    assert "exists and is not a file that kavrel wrote: give --overwrite" in result.stderr
    assert destination.read_bytes() == content


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_a_rerun_replaces_its_own_outputs(
    suffix: str, models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    pandas = pytest.importorskip("pandas")
    files = {name: tmp_path / f"{name}{suffix}" for name in ("out", "kept", "passages", "scan")}
    files.update(scan_passages=tmp_path / f"scan_passages{suffix}", plot=tmp_path / "run.png")
    passage = ["--first-passage", "low=X <= 15"]
    simulate = ["simulate", models / "birth_death.json", "--until", "5", "--seed", "3", *passage]
    simulate += ["--keep", "2", "--output", files["out"], "--keep-output", files["kept"]]
    simulate += ["--first-passage-output", files["passages"], "--plot", files["plot"]]
    scan = ["scan", models / "birth_death.json", "--set", "b=0.1,0.2", "--until", "5"]
    scan += ["--trajectories", "20", "--seed", "3", "--output", files["scan"], *passage]
    scan += ["--first-passage-output", files["scan_passages"]]
    first: dict[str, bytes] = {}
    for run in range(2):
        for command in (simulate, scan):
            result = kavrel_command(*command, environment=environment)
            assert result.returncode == 0, (run, result.stderr)
        contents = {name: path.read_bytes() for name, path in files.items()}
        if run == 0:
            first = contents
    # The same seed, the same files (the PNG too: its bytes depend on nothing else).
    assert contents == first
    assert sorted(tmp_path.iterdir()) == sorted(files.values())
    # Plain tables, read in one call: the header row is the first line.
    for name, columns in OUTPUT_COLUMNS.items():
        path = files[name]
        table = pandas.read_csv(path) if suffix == ".csv" else pandas.read_parquet(path)
        assert list(table.columns) == columns, name
        assert len(table) > 0, name


@pytest.fixture
def state(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A state folder of the test's own, where the ledger of written files goes."""
    folder = tmp_path / "state"
    folder.mkdir()
    monkeypatch.setenv("KAVREL_STATE_DIR", str(folder))
    return folder


def write_table(path: Path) -> None:
    write_atomically(path, lambda partial: partial.write_text("time\n0.0\n"))


LEDGER_DAMAGE = {
    "not JSON": b"\x00\xff{",
    "truncated": b'{"format": "kavrel.written", "version": 1, "files": {"/a": [1, 2',
    "another format": b'{"format": "other", "version": 1, "files": {}}',
    "entries of the wrong shape": b'{"format": "kavrel.written", "version": 1, "files": '
    b'{"/a": [1], "/b": "x", "/c": [1.5, 2, 3, 4, 5], "/d": [true, 2, 3, 4, 5]}}',
    "nested deep": b"[" * 100_000,
    "larger than any ledger": b" " * (9 << 20),
}


@pytest.mark.parametrize("content", LEDGER_DAMAGE.values(), ids=list(LEDGER_DAMAGE))
def test_a_damaged_ledger_counts_as_empty_and_is_replaced(
    content: bytes, state: Path, tmp_path: Path
) -> None:
    ledger = state / LEDGER_NAME
    ledger.write_bytes(content)
    output = tmp_path / "out.csv"
    write_table(output)
    assert output.read_text() == "time\n0.0\n"
    assert written_by_kavrel(output)
    assert json.loads(ledger.read_bytes())["files"] == {str(output.resolve()): ANY}


@pytest.mark.parametrize(
    "place",
    ["under a file", "a folder in place of the ledger", "a ledger that others may write"],
)
def test_a_state_folder_that_cannot_be_written_leaves_the_result_unrecorded(
    place: str, models: Path, environment: dict[str, str], tmp_path: Path
) -> None:
    folder = tmp_path / "state"
    folder.mkdir()
    if place == "under a file":
        folder = tmp_path / "a file" / "state"
        folder.parent.write_text("")
    elif place == "a folder in place of the ledger":
        (folder / LEDGER_NAME).mkdir()
    else:
        ledger = folder / LEDGER_NAME
        recorded = tmp_path / "out.csv"
        recorded.write_text("time\n")
        record = os.stat(recorded)
        entry = [record.st_dev, record.st_ino, record.st_size]
        entry += [record.st_mtime_ns, record.st_ctime_ns]
        files = {str(recorded.resolve()): entry}
        ledger.write_text(json.dumps({"format": "kavrel.written", "version": 1, "files": files}))
        ledger.chmod(0o666)
        content = recorded.read_bytes()
    arguments = ["simulate", models / "birth_death.json", "--until", "1", "--seed", "1"]
    arguments += ["--output", tmp_path / "out.csv"]
    child = {**environment, "KAVREL_STATE_DIR": str(folder)}
    if place == "a ledger that others may write":
        # Its records are not believed: kavrel's file for all it says, still the user's.
        result = kavrel_command(*arguments, environment=child)
        assert result.returncode == 2, result.stdout
        assert (tmp_path / "out.csv").read_bytes() == content
        arguments.append("--overwrite")
    result = kavrel_command(*arguments, environment=child)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert read_csv(tmp_path / "out.csv")[0] == ["time", "X_mean", "X_std"]
    if place != "a ledger that others may write":
        # Not recorded: the next run needs --overwrite.
        again = kavrel_command(*arguments, environment=child)
        assert again.returncode == 2, again.stdout
        assert "is not a file that kavrel wrote" in again.stderr


def test_the_ledger_keeps_the_latest_files_that_are_unchanged(
    state: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(_files, "LEDGER_ENTRIES", 3)
    paths = [tmp_path / f"{n}.csv" for n in range(6)]
    for path in paths:
        write_table(path)
    assert [written_by_kavrel(path) for path in paths] == [False] * 3 + [True] * 3
    paths[3].unlink()
    paths[4].write_text("time\n1.0\n")
    write_table(paths[0])
    ledger = json.loads((state / LEDGER_NAME).read_text())
    assert list(ledger["files"]) == [str(paths[n].resolve()) for n in (5, 0)]


def test_writes_from_many_threads_are_all_recorded(state: Path, tmp_path: Path) -> None:
    # Without the ledger's lock, each rewrite would drop what the others recorded meanwhile.
    paths = [tmp_path / f"{n}.csv" for n in range(40)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(write_table, paths))
    assert all(written_by_kavrel(path) for path in paths)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (
            ["--keep", "2", "--output", "{tmp}/x.csv", "--keep-output", "{tmp}/x.csv"],
            "argument --keep-output: '{tmp}/x.csv' is the same file as the --output file",
        ),
        (
            ["--output", "{tmp}/x.csv", "--first-passage-output", "{tmp}/./x.csv"],
            "argument --first-passage-output: '{tmp}/x.csv' is the same file as the --output",
        ),
        (
            ["--keep", "2", "--keep-output", "{tmp}/link.csv", "--output", "{tmp}/target.csv"],
            "argument --keep-output: '{tmp}/link.csv' is the same file as the --output file "
            "'{tmp}/target.csv'",
        ),
        (
            ["--output", "{tmp}/own.csv", "--first-passage-output", "{tmp}/hard.csv"],
            "argument --first-passage-output: '{tmp}/hard.csv' is the same file as the --output",
        ),
        (
            ["--keep", "2", "--keep-output", "{tmp}/sub/../own.csv", "--plot", "{tmp}/p.png",
             "--first-passage-output", "{tmp}/own.csv"],
            "argument --first-passage-output: '{tmp}/own.csv' is the same file as the "
            "--keep-output file '{tmp}/sub/../own.csv'",
        ),
        (
            ["scan", "--output", "{tmp}/target.csv", "--first-passage-output", "{tmp}/link.csv"],
            "argument --first-passage-output: '{tmp}/link.csv' is the same file as the --output",
        ),
    ],
    ids=["same name", "another spelling", "symbolic link", "hard link", "through ..", "scan"],
)  # fmt: skip
def test_two_outputs_of_one_command_never_name_one_file(
    arguments: list[str],
    message: str,
    models: Path,
    environment: dict[str, str],
    tmp_path: Path,
) -> None:
    (tmp_path / "sub").mkdir()
    # A dangling link to target.csv, and kavrel's own.csv with a second name, hard.csv.
    (tmp_path / "link.csv").symlink_to("target.csv")
    own = tmp_path / "own.csv"
    write_atomically(own, lambda path: path.write_text("time,X_mean,X_std\n0.0,20.0,0.0\n"))
    os.link(own, tmp_path / "hard.csv")
    before = {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    model = models / "birth_death.json"
    if arguments[0] == "scan":
        command = ["scan", model, "--set", "b=0.1,0.2", *arguments[1:]]
    else:
        command = ["simulate", model, *arguments]
    command = [str(a).format(tmp=tmp_path) for a in command]
    command += ["--until", "1", "--first-passage", "low=X <= 10", "--overwrite"]
    result = kavrel_command(*command, environment=environment)
    assert result.returncode == 2, result.stdout
    assert message.format(tmp=tmp_path) in result.stderr
    assert "give each output a file of its own" in result.stderr
    after = {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    assert after == before


def test_the_plot_draws_what_the_table_reports_and_says_so(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The gene's state is 0 or 1: its median is 0 or 1 throughout, its mean (the table's) is not.
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from kavrel import _cli

    figures: list[Figure] = []
    save = Figure.savefig

    def keep(figure: Figure, *arguments: object, **settings: object) -> None:
        figures.append(figure)
        save(figure, *arguments, **settings)

    monkeypatch.setattr(Figure, "savefig", keep)
    output, plot = tmp_path / "run.csv", tmp_path / "run.png"
    status = _cli.main(
        ["simulate", str(EXAMPLE), "--until", "60", "--points", "31", "--trajectories", "300",
         "--seed", "8", "--keep", "5", "--output", str(output), "--plot", str(plot)]
    )  # fmt: skip
    assert status == 0
    (figure,) = figures
    lines = [line for line in output.read_text().splitlines() if not line.startswith("#")]
    header = lines[0].split(",")
    table = np.array([line.split(",") for line in lines[1:]], dtype=np.float64)
    panels = [axis for axis in figure.axes if axis.get_visible()]
    assert [axis.get_ylabel() for axis in panels] == ["G_off", "G_on", "M", "P"]
    for axis in panels:
        means = table[:, header.index(f"{axis.get_ylabel()}_mean")]
        drawn = [line.get_ydata() for line in axis.get_lines()]
        assert len(drawn) == 5 + 1  # the kept trajectories, then the mean
        np.testing.assert_array_equal(drawn[-1], means)
    (legend,) = figure.legends
    assert [text.get_text() for text in legend.get_texts()] == [
        "mean",
        "mean ± 1 std",
        "5 kept trajectories",
    ]


def test_readme_shows_the_main_job_as_run_example_runs_it(
    environment: dict[str, str], tmp_path: Path
) -> None:
    # The README's command is scripts/run-example's, its table is what that command prints,
    # and the caption of its picture counts what the plot draws.
    import shlex

    script = (ROOT / "scripts" / "run-example").read_text().replace("\\\n", " ")
    line = next(line for line in script.splitlines() if line.startswith("exec "))
    command = shlex.split(line)[1:]
    assert command[0] == ".venv/bin/kavrel"
    assert command[-1] == "$@"
    command = ["kavrel", *command[1:-1]]
    readme = (ROOT / "README.md").read_text()
    shown = next(
        block
        for block in re.findall(r"^```sh\n(.*?)^```$", readme, re.DOTALL | re.MULTILINE)
        if block.startswith("kavrel simulate ")
    )
    assert shlex.split(shown.replace("\\\n", " ")) == command
    arguments = dict(zip(command[3::2], command[4::2], strict=False))
    plot = tmp_path / "gene_expression.png"
    result = kavrel_command(
        *[str(plot) if a == arguments["--plot"] else a for a in command[1:]],
        environment=environment,
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stderr
    table = re.search(r"^```text\n(.*?)^```$", readme, re.DOTALL | re.MULTILINE)
    assert table is not None
    printed = result.stdout.replace(str(plot), arguments["--plot"])
    assert printed == table.group(1)
    picture = readme.index("](docs/gene_expression.png)")
    caption = " ".join(readme[picture : readme.index("\n\n", readme.index("*", picture))].split())
    trajectories = int(arguments["--trajectories"])
    assert f"{arguments['--keep']} of the {trajectories:,} trajectories" in caption
    assert "`./scripts/run-example --plot docs/gene_expression.png`" in caption
    assert "the mean that the table reports" in caption
    # The README's picture is a plot of this command's, as drawn today: kavrel's mark, and the
    # size that the figure's layout gives (the PNG header's width and height).
    shown_picture = ROOT / "docs" / "gene_expression.png"
    assert written_by_kavrel(shown_picture)
    assert shown_picture.read_bytes()[16:24] == plot.read_bytes()[16:24]
