"""The cost of running an ensemble on a Dask LocalCluster against the same run on this machine.

    python benchmarks/dask_overhead.py [--cores N] [--trajectories N ...]

For each ensemble size: two-state gene expression (t = 0 .. 200, 201 samples, adaptive steps)
on N threads here, then on a LocalCluster of N worker processes of one thread each. The first
cluster call includes each worker's compile (or cache lookup); the figures are medians of three
calls. Both results are checked to be bit for bit equal.
"""

from __future__ import annotations

import argparse
import functools
import statistics
import time
from collections.abc import Callable

import numpy as np
from distributed import Client, LocalCluster

import kavrel
from kavrel._dask import task_ranges
from kavrel.models import gene_expression

TIMES = np.linspace(0.0, 200.0, 201)


def seconds(call: Callable[[], kavrel.Ensemble], repeats: int = 3) -> tuple[float, kavrel.Ensemble]:
    timings, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        timings.append(time.perf_counter() - start)
    assert result is not None
    return statistics.median(timings), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--trajectories", type=int, nargs="+", default=[160, 4000, 16000])
    options = parser.parse_args()
    model = gene_expression()
    kavrel.simulate(model, TIMES, trajectories=16, seed=1)  # compiled here before timing
    with (
        LocalCluster(
            n_workers=options.cores, threads_per_worker=1, dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        print(
            f"{'trajectories':>12} {'tasks':>5} {'here (s)':>9} {'first (s)':>10} "
            f"{'cluster (s)':>11} {'overhead (s)':>12} {'ratio':>6}"
        )
        for trajectories in options.trajectories:
            common = {"trajectories": trajectories, "seed": 1}
            local, expected = seconds(
                functools.partial(kavrel.simulate, model, TIMES, threads=options.cores, **common)
            )
            there = functools.partial(kavrel.simulate, model, TIMES, client=client, **common)
            first, _ = seconds(there, repeats=1)
            remote, result = seconds(there)
            assert (result.mean == expected.mean).all()
            assert (result.var == expected.var).all()
            tasks = len(task_ranges(trajectories, options.cores))
            print(
                f"{trajectories:>12} {tasks:>5} {local:>9.3f} {first:>10.3f} {remote:>11.3f} "
                f"{remote - local:>+12.3f} {remote / local:>6.2f}"
            )


if __name__ == "__main__":
    main()
