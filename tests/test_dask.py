"""Ensembles on a Dask LocalCluster of worker processes that share no file with the client."""

from __future__ import annotations

import json
import math
import os
import re
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import dask
import numpy as np
import pytest
from distributed import Client, LocalCluster

import kavrel
from kavrel._dask import TASKS_PER_THREAD, task_ranges
from kavrel._run import BLOCK_SIZE, METHODS

# A cluster that hangs fails its test instead of the whole run.
pytestmark = pytest.mark.timeout(240)

BIRTH_DEATH = kavrel.Model(
    species={"X": 20},
    parameters={"b": 0.1, "d": 0.12},
    reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
)
TIMES = np.linspace(0.0, 10.0, 21)
STATISTICS = ("times", "mean", "std", "var", "min", "max", "count")
KAVREL = (sys.executable, "-m", "kavrel")

# Run by every worker process as it starts (a restarted one too): a compile cache of its own.
PRELOAD = """
import os

def dask_setup(worker):
    os.environ["KAVREL_CACHE_DIR"] = os.path.join({root!r}, f"worker-{{os.getpid()}}")
"""


def assert_same_ensemble(result: kavrel.Ensemble, expected: kavrel.Ensemble) -> None:
    for field in STATISTICS:
        np.testing.assert_array_equal(
            getattr(result, field), getattr(expected, field), err_msg=field, strict=True
        )
    fields = ("n", "seed", "species", "step", "tolerance", "method")
    assert [getattr(result, f) for f in fields] == [getattr(expected, f) for f in fields]
    if expected.trajectories is None:
        assert result.trajectories is None
    else:
        np.testing.assert_array_equal(result.trajectories, expected.trajectories, strict=True)
    if expected.first_passage is None:
        assert result.first_passage is None
    else:
        assert result.first_passage is not None
        np.testing.assert_array_equal(
            result.first_passage.times, expected.first_passage.times, strict=True
        )
        assert result.first_passage.stop_when == expected.first_passage.stop_when
    if expected.distributions is None:
        assert result.distributions is None
    else:
        assert result.distributions is not None
        for a, b in zip(
            result.distributions.arrays(), expected.distributions.arrays(), strict=True
        ):
            np.testing.assert_array_equal(a, b, strict=True)


@pytest.fixture(scope="module")
def scratch(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    """Every cluster of these tests keeps its files in a temporary directory of the tests."""
    directory = tmp_path_factory.mktemp("dask")
    with dask.config.set({"temporary-directory": str(directory / "dask")}):
        yield directory


@pytest.fixture(scope="module")
def worker_caches(scratch: Path) -> Path:
    root = scratch / "worker-caches"
    root.mkdir()
    return root


@pytest.fixture(scope="module")
def cluster(scratch: Path, worker_caches: Path) -> Iterator[LocalCluster]:
    preload = scratch / "worker_cache.py"
    preload.write_text(PRELOAD.format(root=str(worker_caches)))
    # Ports chosen by the system (the dashboard's too): no test needs a fixed port free.
    with LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        scheduler_port=0,
        dashboard_address=":0",
        preload=[str(preload)],
    ) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster: LocalCluster) -> Iterator[Client]:
    with Client(cluster) as client:
        client.wait_for_workers(2, timeout=60)
        yield client


@pytest.mark.parametrize(
    ("trajectories", "per_task", "keep"),
    [(213, None, True), (213, 32, False), (64, 100, True), (1, None, False)],
)
def test_equal_to_a_local_run(
    client: Client, worker_caches: Path, trajectories: int, per_task: int | None, keep: bool
) -> None:
    arguments = {
        "trajectories": trajectories,
        "seed": 2024,
        "step": 0.05,
        "keep_trajectories": keep,
    }
    expected = kavrel.simulate(BIRTH_DEATH, TIMES, threads=3, **arguments)
    result = kavrel.simulate(
        BIRTH_DEATH,
        TIMES,
        client=client,
        trajectories_per_task=per_task,
        **arguments,
    )
    assert_same_ensemble(result, expected)
    # Each worker compiled the model into its own cache: nothing on disk was shared.
    libraries = {
        path.relative_to(worker_caches).parts[0] for path in worker_caches.glob("*/**/libmodel.dll")
    }
    assert len(libraries) >= 1
    assert all(name.startswith("worker-") for name in libraries)


def test_first_passages_travel_with_their_trajectories(client: Client) -> None:
    arguments = {
        "trajectories": 213,
        "seed": 31,
        "first_passage": {"low": "X <= 15", "gone": "X == 0"},
        "stop_when": "gone",
    }
    expected = kavrel.simulate(BIRTH_DEATH, TIMES, threads=3, **arguments)  # type: ignore[arg-type]
    result = kavrel.simulate(
        BIRTH_DEATH,
        TIMES,
        client=client,
        trajectories_per_task=32,
        **arguments,  # type: ignore[arg-type]
    )
    assert_same_ensemble(result, expected)


def test_fractional_amounts_start_whole_on_the_cluster_as_here(client: Client) -> None:
    """The client warns of the rounding; the workers start from the same whole amounts."""
    model = kavrel.Model(
        species={"A": 3, "B": 1.5}, parameters={"k": 1.0}, reactions=[("A -> B", "k * A")]
    )
    arguments = {"trajectories": 40, "seed": 9, "keep_trajectories": True}
    with pytest.warns(kavrel.ModelWarning, match=r"species 'B' \(1.5 -> 2\)"):
        result = kavrel.simulate(model, TIMES, client=client, **arguments)
    with pytest.warns(kavrel.ModelWarning):
        expected = kavrel.simulate(model, TIMES, **arguments)
    assert_same_ensemble(result, expected)
    assert result.trajectories is not None
    np.testing.assert_array_equal(result.trajectories.sum(axis=2), 5.0)


@pytest.mark.parametrize("method", METHODS)
def test_both_workers_take_part_and_adaptive_steps_match(
    client: Client, worker_caches: Path, method: str
) -> None:
    # An adaptive run of each method, cut into blocks of 16: both workers get tasks.
    expected = kavrel.simulate(
        BIRTH_DEATH, TIMES, trajectories=400, seed=7, method=method, distributions=True
    )
    assert expected.method == method
    result = kavrel.simulate(
        BIRTH_DEATH, TIMES, trajectories=400, seed=7, client=client, trajectories_per_task=16,
        method=method, distributions=True,
    )  # fmt: skip
    assert_same_ensemble(result, expected)
    libraries = {
        path.relative_to(worker_caches).parts[0] for path in worker_caches.glob("*/**/libmodel.dll")
    }
    assert len(libraries) >= 2


def test_progress_counts_trajectories(
    client: Client, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    tqdm = pytest.importorskip("tqdm")
    # No monitor thread of tqdm's: nothing of this test outlives it.
    monkeypatch.setattr(tqdm.tqdm, "monitor_interval", 0)
    kavrel.simulate(
        BIRTH_DEATH,
        TIMES,
        trajectories=100,
        seed=1,
        step=0.05,
        client=client,
        trajectories_per_task=32,
        progress=True,
    )
    assert "100/100" in capsys.readouterr().err


def assert_aligned_cover(ranges: list[tuple[int, int]], trajectories: int) -> int:
    """Checks that the ranges are whole subtrees of one size covering every block in order;
    returns their size in blocks."""
    size = ranges[0][1]
    assert size.bit_count() == 1
    assert ranges == [(first, size) for first in range(0, ranges[-1][0] + 1, size)]
    assert ranges[-1][0] < math.ceil(trajectories / BLOCK_SIZE) <= ranges[-1][0] + size
    return size


@pytest.mark.parametrize(
    ("trajectories", "threads"),
    [(1, 1), (100, 2), (1000, 2), (10**6, 2), (10**6, 16), (12345, 7), (2**20, 64)],
)
def test_default_task_size_gives_every_thread_several_tasks(
    trajectories: int, threads: int
) -> None:
    ranges = task_ranges(trajectories, threads)
    size = assert_aligned_cover(ranges, trajectories)
    blocks = math.ceil(trajectories / BLOCK_SIZE)
    wanted = TASKS_PER_THREAD * threads
    assert len(ranges) >= min(blocks, wanted)
    if size > 1:  # the largest size that still gives that many tasks
        assert math.ceil(blocks / (2 * size)) < wanted


@pytest.mark.parametrize(
    ("trajectories", "requested", "size"),
    [
        (10**6, 1, 16),
        (10**6, 16, 16),
        (10**6, 17, 32),
        (10**6, 100, 128),
        (10**6, 4096, 4096),
        (100, 4096, 128),  # never more than the whole ensemble's tree: 7 blocks, 8 leaves
    ],
)
def test_requested_task_size_rounds_up_to_a_subtree(
    trajectories: int, requested: int, size: int
) -> None:
    ranges = task_ranges(trajectories, 4, requested)
    assert assert_aligned_cover(ranges, trajectories) * BLOCK_SIZE == size


@pytest.mark.parametrize("requested", [0, -16, 2.5, True])
def test_bad_task_size(client: Client, requested: object) -> None:
    with pytest.raises(ValueError, match="trajectories_per_task"):
        kavrel.simulate(
            BIRTH_DEATH, TIMES, trajectories=10, client=client, trajectories_per_task=requested
        )


def test_command_line_on_the_cluster(cluster: LocalCluster, tmp_path: Path) -> None:
    model, output = tmp_path / "birth_death.json", tmp_path / "run.npz"
    model.write_text(json.dumps(BIRTH_DEATH.to_dict()))
    result = subprocess.run(
        [
            *KAVREL,
            "simulate",
            str(model),
            "--until",
            "10",
            "--points",
            "21",
            "--trajectories",
            "300",
            "--seed",
            "5",
            "--step",
            "0.05",
            "--scheduler",
            cluster.scheduler_address,
            "--output",
            str(output),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    expected = kavrel.simulate(BIRTH_DEATH, TIMES, trajectories=300, seed=5, step=0.05)
    assert_same_ensemble(kavrel.load(output), expected)


def test_unreachable_scheduler(tmp_path: Path) -> None:
    model = tmp_path / "birth_death.json"
    model.write_text(json.dumps(BIRTH_DEATH.to_dict()))
    result = subprocess.run(
        [
            *KAVREL,
            "simulate",
            str(model),
            "--until",
            "1",
            "--scheduler",
            "tcp://127.0.0.1:1",
        ],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env={**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"},
    )
    assert result.returncode == 1
    assert result.stderr.startswith(
        "kavrel: error: cannot reach the Dask scheduler at 'tcp://127.0.0.1:1'"
    )
    assert len(result.stderr.splitlines()) == 1


@pytest.fixture
def compilerless_cluster(scratch: Path) -> Iterator[LocalCluster]:
    """One worker process whose C compiler does not exist."""
    with LocalCluster(
        n_workers=1,
        threads_per_worker=1,
        processes=True,
        scheduler_port=0,
        dashboard_address=":0",
        env={
            "CC": "/nonexistent/kavrel-test-cc",
            "KAVREL_CACHE_DIR": str(scratch / "compilerless-cache"),
        },
    ) as cluster:
        yield cluster


def test_a_model_failing_on_the_worker_raises_its_message(
    compilerless_cluster: LocalCluster, tmp_path: Path
) -> None:
    with Client(compilerless_cluster) as client:
        with pytest.raises(kavrel.CompileError, match="/nonexistent/kavrel-test-cc") as raised:
            kavrel.simulate(BIRTH_DEATH, TIMES, trajectories=100, seed=1, step=0.05, client=client)
        worker = next(iter(client.nthreads()))
        assert any(worker in note for note in getattr(raised.value, "__notes__", []))
    # The command line reports it as one line.
    model = tmp_path / "birth_death.json"
    model.write_text(json.dumps(BIRTH_DEATH.to_dict()))
    result = subprocess.run(
        [
            *KAVREL,
            "simulate",
            str(model),
            "--until",
            "1",
            "--scheduler",
            compilerless_cluster.scheduler_address,
        ],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr.startswith("kavrel: error: ")
    assert "/nonexistent/kavrel-test-cc" in result.stderr
    assert len(result.stderr.splitlines()) == 1


def test_a_worker_killed_during_a_run_changes_nothing(client: Client) -> None:
    # About a second per task, two tasks at a time: the run outlasts the kill by far.
    slow = BIRTH_DEATH.to_dict()
    arguments = {"trajectories": 16 * 24, "seed": 99, "step": 1e-4}
    expected = kavrel.simulate(kavrel.Model.from_dict(slow), TIMES, **arguments)
    processes = client.run(os.getpid)
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(
            kavrel.simulate,
            kavrel.Model.from_dict(slow),
            TIMES,
            client=client,
            trajectories_per_task=16,
            **arguments,
        )
        deadline = time.monotonic() + 120
        victim = None
        while victim is None and time.monotonic() < deadline:
            busy = [
                worker
                for worker, tasks in client.processing().items()
                if any(str(task).startswith("kavrel-ensemble-") for task in tasks)
            ]
            victim = busy[0] if busy else None
            time.sleep(0.05)
        assert victim is not None, "no task started"
        assert not running.done()
        os.kill(processes[victim], signal.SIGKILL)
        result = running.result(timeout=200)
    assert_same_ensemble(result, expected)
    # The nanny starts the worker again; the cluster is whole for what follows.
    client.wait_for_workers(2, timeout=60)
    assert victim not in client.nthreads()


def ensemble_tasks_running(client: Client) -> bool:
    return any(
        str(task).startswith("kavrel-ensemble-")
        for tasks in client.processing().values()
        for task in tasks
    )


def test_an_interrupted_command_stops_its_tasks(
    cluster: LocalCluster, client: Client, tmp_path: Path
) -> None:
    model, output = tmp_path / "birth_death.json", tmp_path / "run.csv"
    model.write_text(json.dumps(BIRTH_DEATH.to_dict()))
    # Minutes of work per task: only a cancelled task ends within the test's bounds.
    child = subprocess.Popen(
        [
            *KAVREL,
            "simulate",
            str(model),
            "--until",
            "100",
            "--step",
            "1e-4",
            "--trajectories",
            "100000",
            "--scheduler",
            cluster.scheduler_address,
            "--output",
            str(output),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 120
        while not ensemble_tasks_running(client):
            assert time.monotonic() < deadline, "no task started"
            assert child.poll() is None, child.communicate()
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 130, stderr
    assert re.fullmatch(r"kavrel: interrupted after \d+ trajectories\n", stderr), stderr
    assert not output.exists()
    # The scheduler forgets cancelled tasks at once; the workers' threads must end them too.
    deadline = time.monotonic() + 30
    while any(client.run(lambda dask_worker: dask_worker.state.executing_count).values()):
        assert time.monotonic() < deadline, "the tasks of the interrupted run go on"
        time.sleep(0.1)


def test_a_scan_on_the_cluster_equals_a_local_scan(client: Client, worker_caches: Path) -> None:
    points = {"b": [0.1, 0.3]}
    expected = kavrel.scan(BIRTH_DEATH, points, TIMES, trajectories=100, seed=5, method="ssa")
    result = kavrel.scan(
        BIRTH_DEATH, points, TIMES, trajectories=100, seed=5, method="ssa", client=client
    )
    for left, right in zip(result.ensembles, expected.ensembles, strict=True):
        assert_same_ensemble(left, right)


def test_a_worker_of_another_kavrel_version_is_refused(
    cluster: LocalCluster, client: Client
) -> None:
    def set_version(version: str) -> str:
        import kavrel
        import kavrel._version

        # What a worker of that version reports when asked, and what its tasks read.
        kavrel.__version__, old = version, kavrel.__version__
        kavrel._version.__version__ = version
        return old

    ours = kavrel.__version__
    kavrel.simulate(BIRTH_DEATH, TIMES, trajectories=16, seed=1, client=client)  # both asked
    worker = sorted(client.nthreads())[0]
    refused = r"^the Dask worker {} runs kavrel 0\.0\.1, but this client runs kavrel " + re.escape(
        f"{ours}: install kavrel {ours} on every worker"
    )
    try:
        # A client asks each worker once, before its first run on it.
        client.run(set_version, "0.0.1", workers=[worker])
        with (
            Client(cluster) as fresh,
            pytest.raises(kavrel.SimulationError, match=refused.format(re.escape(worker))),
        ):
            kavrel.simulate(BIRTH_DEATH, TIMES, trajectories=16, seed=1, client=fresh)
        # Each task asks its worker again: one that was asked before it changed (as one that
        # joins later) is refused there.
        client.run(set_version, "0.0.1")
        with pytest.raises(kavrel.SimulationError, match=refused.format(r"tcp://\S+")):
            kavrel.simulate(BIRTH_DEATH, TIMES, trajectories=64, seed=1, client=client)
    finally:
        client.run(set_version, ours)
    kavrel.simulate(BIRTH_DEATH, TIMES, trajectories=16, seed=1, client=client)


def test_draws_on_the_cluster_are_those_of_a_local_run(client: Client) -> None:
    """Each trajectory draws from its own stream, wherever it runs."""
    model = kavrel.Model(
        species={"X": 0},
        parameters={"k": 1.0, "P": 0.0},
        reactions=[("-> X", "k")],
        rules={"R": "P"},
        events=[("time >= 1", {"P": "gamma(2, 1)"})],
    )
    model.set_initial_draw("k", "exponential(0.5)")
    arguments = {"trajectories": 97, "seed": 12, "keep_trajectories": True}
    result = kavrel.simulate(model, TIMES, client=client, trajectories_per_task=16, **arguments)
    expected = kavrel.simulate(model, TIMES, threads=2, **arguments)
    assert_same_ensemble(result, expected)
    assert expected.trajectories is not None
    assert len(np.unique(expected.trajectories[:, -1, 1])) == 97  # R: a draw per trajectory
