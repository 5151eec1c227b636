"""The Dask example on a LocalCluster of two worker processes."""

from __future__ import annotations

import math
from collections.abc import Iterator
from pathlib import Path

import dask
import numpy as np
import pytest
from distributed import Client, LocalCluster, get_task_stream

import ensemble_dask
from networks import BIRTH_DEATH, birth_death_moments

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


def test_ensemble_on_two_workers_matches_the_exact_moments(client: Client, tmp_path: Path) -> None:
    assert len(client.nthreads()) == 2
    with get_task_stream(client) as stream:
        result = ensemble_dask.main(
            [
                client.scheduler.address,
                "--cache-dir",
                str(tmp_path / "cache"),
                "--trajectories",
                "400",
                "--tasks",
                "8",
                "--keep",
                "3",
            ]
        )
    # Eight tasks ran, none merged into another for equal arguments, on both workers.
    assert len(stream.data) == 8
    assert len({task["worker"] for task in stream.data}) == 2
    grid = ensemble_dask.GRID
    moments = result.moments
    assert moments.count == 400
    assert len(result.samples) == 3
    assert all(sample.shape == (len(grid.times), 1) for sample in result.samples)

    mean, variance = birth_death_moments(BIRTH_DEATH, grid.times)
    rows = [grid.row(t) for t in ensemble_dask.REPORT_TIMES[1:]]
    z = (moments.mean[rows, 0] - mean[rows]) / moments.standard_error[rows, 0]
    assert np.abs(z).max() < Z_LIMIT
    # Linear birth-death is close to normal here, so the sample variance has a
    # relative standard error near sqrt(2 / n); twice that covers its skew.
    relative = moments.variance[rows, 0] / variance[rows] - 1.0
    assert np.abs(relative).max() < 2 * Z_LIMIT * math.sqrt(2 / 400)


def test_default_local_cluster(capsys: pytest.CaptureFixture[str]) -> None:
    result = ensemble_dask.main(["--trajectories", "40", "--tasks", "4", "--workers", "2"])
    assert result.moments.count == 40
    assert result.samples == []
    assert "on 2 workers" in capsys.readouterr().out


def test_scheduler_address_needs_a_cache_directory(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exited:
        ensemble_dask.main(["tcp://127.0.0.1:1"])
    assert exited.value.code == 2
    assert "a scheduler address needs --cache-dir" in capsys.readouterr().err
