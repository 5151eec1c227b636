"""Beyond one machine: an ensemble on a Dask cluster, summarised where it runs.

    python examples/ensemble_dask.py                        # a LocalCluster on this machine
    python examples/ensemble_dask.py tcp://scheduler:8786 --cache-dir /shared/kavrel-cache

The ensemble of linear birth-death trajectories (kavrel.models.birth_death) is cut
into tasks. A StochasticModule cannot be pickled, so each task receives the
constructor arguments as plain data, builds its own simulator on the worker,
runs its share and sends back only the mean and variance at each sample time;
no trajectory crosses the network unless ``--keep`` asks for some. The client
merges the summaries and prints them beside the exact moments.

Every worker needs kavrel (the ``_kavrel_core`` module) and numpy installed,
and must reach the model library at the same path as the client: on a cluster,
``--cache-dir`` must name a cache root on a file system that every worker mounts
at that path (a directory only you can write). The script compiles the library
there before it submits the tasks. The code of the tasks, examples/ensemble.py, is uploaded to the
scheduler and the workers, so they do not need the examples directory.
"""

from __future__ import annotations

import argparse
from collections.abc import Mapping
from contextlib import ExitStack
from pathlib import Path
from typing import Any

from distributed import Client, LocalCluster

import ensemble
from ensemble import EnsembleResult, TimeGrid, simulate, split, summary_shape
from kavrel.models import birth_death
from kavrel.testing import birth_death_moments

GRID = TimeGrid(start=0.0, stop=20.0, step=0.01)
REPORT_TIMES = [0.0, 5.0, 10.0, 15.0, 20.0]
MODEL = birth_death()


def simulate_on_dask(
    client: Client,
    arguments: Mapping[str, Any],
    trajectories: int,
    tasks: int,
    keep: int = 0,
    *,
    grid: TimeGrid,
) -> EnsembleResult:
    """``simulate`` split into ``tasks`` tasks on the cluster of ``client``, merged here."""
    # The scheduler and the workers unpickle tasks that name ensemble.simulate:
    # sending the module's file lets them import it wherever they run.
    client.upload_file(ensemble.__file__, load=False)
    shares = split(trajectories, tasks, keep)
    # Every task draws its own random numbers: pure=False keeps Dask from merging
    # tasks whose arguments are equal into one.
    futures = client.map(
        simulate,
        [dict(arguments)] * len(shares),
        [share for share, _ in shares],
        [kept for _, kept in shares],
        grid=grid,
        pure=False,
    )
    results = client.gather(futures)
    return EnsembleResult.combine(results, summary_shape(arguments, grid))


def print_summary(result: EnsembleResult, grid: TimeGrid) -> None:
    moments = result.moments
    b, d = (p.value for p in MODEL.parameters)
    exact_mean, exact_variance = birth_death_moments(b, d, MODEL.species[0].amount, grid.times)
    print(f"{'t':>5} | {'mean':>8} {'exact':>8} | {'variance':>9} {'exact':>9}")
    for t in REPORT_TIMES:
        row = grid.row(t)
        print(
            f"{t:5g} | {moments.mean[row, 0]:8.2f} {exact_mean[row]:8.2f} | "
            f"{moments.variance[row, 0]:9.1f} {exact_variance[row]:9.1f}"
        )


def main(argv: list[str] | None = None) -> EnsembleResult:
    """Run the ensemble on the cluster the command line names; returns the merged result."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "scheduler", nargs="?", help="address of a Dask scheduler (default: start a LocalCluster)"
    )
    parser.add_argument("--trajectories", type=int, default=2000, help="ensemble size")
    parser.add_argument("--tasks", type=int, default=20, help="number of tasks")
    parser.add_argument(
        "--workers", type=int, default=2, help="worker processes of the LocalCluster"
    )
    parser.add_argument(
        "--keep", type=int, default=0, help="whole trajectories to send back besides the moments"
    )
    parser.add_argument(
        "--cache-dir",
        type=Path,
        help="cache root for the model library, at the same path on every worker "
        "(default: kavrel's own cache, for a LocalCluster only)",
    )
    options = parser.parse_args(argv)
    if options.trajectories < 2 or options.tasks < 1 or options.workers < 1 or options.keep < 0:
        parser.error(
            "--trajectories must be at least 2, --tasks and --workers at least 1, "
            "and --keep not negative"
        )
    if options.scheduler and options.cache_dir is None:
        parser.error(
            "a scheduler address needs --cache-dir: a directory that every worker "
            "reaches at the same path"
        )

    with ExitStack() as stack:
        compiled = MODEL.compile(options.cache_dir)
        if options.scheduler:
            client = stack.enter_context(Client(options.scheduler))
        else:
            cluster = stack.enter_context(
                LocalCluster(
                    n_workers=options.workers,
                    threads_per_worker=1,
                    dashboard_address=":0",
                    scheduler_port=0,
                )
            )
            client = stack.enter_context(Client(cluster))
        result = simulate_on_dask(
            client,
            compiled.constructor_arguments(),
            options.trajectories,
            options.tasks,
            options.keep,
            grid=GRID,
        )
        workers = len(client.nthreads())

    print(
        f"{result.moments.count} trajectories of linear birth-death in {options.tasks} tasks "
        f"on {workers} workers, {len(result.samples)} sent back whole"
    )
    print_summary(result, GRID)
    return result


if __name__ == "__main__":
    main()
