"""The Dask example on a LocalCluster of two worker processes."""

from __future__ import annotations

import math
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import dask
import numpy as np
import pytest
from distributed import Client, LocalCluster, get_task_stream

from kavrel.testing import birth_death_moments

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ensemble_dask.py"
REPORT_TIMES = [5.0, 10.0, 15.0, 20.0]  # the example's table rows after t = 0

# A cluster that hangs fails its test instead of the whole run.
pytestmark = pytest.mark.timeout(120)

Z_LIMIT = 5.0  # standard errors; about one failure in 1.7 million per check


@pytest.fixture(scope="module", autouse=True)
def scratch_directory(tmp_path_factory: pytest.TempPathFactory) -> Iterator[None]:
    """Every cluster of these tests keeps its files in a temporary directory of the tests."""
    with dask.config.set({"temporary-directory": str(tmp_path_factory.mktemp("dask"))}):
        yield


@pytest.fixture(scope="module")
def client(scratch_directory: None) -> Iterator[Client]:
    # Ports chosen by the system (the dashboard's too): no test needs a fixed port free.
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            scheduler_port=0,
            dashboard_address=":0",
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def run_example(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *arguments],
        capture_output=True,
        text=True,
        timeout=110,
        env=os.environ | {"DASK_TEMPORARY_DIRECTORY": dask.config.get("temporary-directory")},
    )


def summary_rows(output: str) -> dict[float, list[float]]:
    """The example's table: t -> (mean, exact mean, variance, exact variance)."""
    rows = {}
    for line in output.splitlines():
        parts = line.replace("|", " ").split()
        if "|" in line and parts[0] != "t":
            rows[float(parts[0])] = [float(value) for value in parts[1:]]
    return rows


def test_ensemble_on_two_workers_matches_the_exact_moments(client: Client, tmp_path: Path) -> None:
    assert len(client.nthreads()) == 2
    with get_task_stream(client) as stream:
        result = run_example(
            client.scheduler.address,
            "--cache-dir",
            str(tmp_path / "cache"),
            "--trajectories",
            "400",
            "--tasks",
            "8",
            "--keep",
            "3",
        )
    assert result.returncode == 0, result.stdout + result.stderr
    # Eight tasks ran, none merged into another for equal arguments, on both workers.
    assert len(stream.data) == 8
    assert len({task["worker"] for task in stream.data}) == 2
    assert "400 trajectories of linear birth-death in 8 tasks on 2 workers, 3 sent back whole" in (
        result.stdout
    )
    rows = summary_rows(result.stdout)
    times = np.array(REPORT_TIMES)
    mean, variance = birth_death_moments(0.2, 0.1, 50.0, times)
    simulated = np.array([rows[t] for t in REPORT_TIMES])
    np.testing.assert_allclose(simulated[:, 1], mean, atol=0.01)
    z = (simulated[:, 0] - mean) / np.sqrt(simulated[:, 2] / 400)
    assert np.abs(z).max() < Z_LIMIT
    # Linear birth-death is close to normal here, so the sample variance has a
    # relative standard error near sqrt(2 / n); twice that covers its skew.
    relative = simulated[:, 2] / variance - 1.0
    assert np.abs(relative).max() < 2 * Z_LIMIT * math.sqrt(2 / 400)


def test_default_local_cluster() -> None:
    result = run_example("--trajectories", "40", "--tasks", "4", "--workers", "2")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "40 trajectories of linear birth-death in 4 tasks on 2 workers, 0 sent back" in (
        result.stdout
    )


def test_scheduler_address_needs_a_cache_directory() -> None:
    result = run_example("tcp://127.0.0.1:1")
    assert result.returncode == 2
    assert "a scheduler address needs --cache-dir" in result.stderr
