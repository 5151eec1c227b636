"""Parallel ensembles on one machine: the same ensemble on one thread and on several.

The model is two-state gene expression (kavrel.models.gene_expression): one gene
copy switches on and off, is transcribed into mRNA M while on, and M is
translated into protein P. Each thread builds its own simulator; ``run``
releases the interpreter lock, so the threads simulate in parallel and the
speed-up grows with the cores until the per-trajectory Python work (folding
each trajectory into the running mean and variance) takes over.

The script prints the wall time on one thread and on ``--workers`` threads,
the speed-up, and for each species the stationary mean of the ensemble beside
the exact stationary mean.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from ensemble import EnsembleResult, TimeGrid, simulate_in_threads
from kavrel.models import gene_expression
from kavrel.testing import gene_expression_stationary_means

GRID = TimeGrid(start=0.0, stop=200.0, step=0.05)
STATIONARY_FROM = 100.0  # P relaxes at rate g_p = 0.05: stationary well before t = 100


def timed_ensemble(
    arguments: dict[str, object], trajectories: int, workers: int
) -> tuple[EnsembleResult, float]:
    started = time.perf_counter()
    result = simulate_in_threads(arguments, trajectories, workers, grid=GRID)
    return result, time.perf_counter() - started


def stationary_means(result: EnsembleResult) -> np.ndarray:
    """Ensemble mean of each species averaged over the sample times from STATIONARY_FROM."""
    stationary = GRID.times >= STATIONARY_FROM - GRID.step / 2
    return np.asarray(result.moments.mean[stationary].mean(axis=0))


def main(argv: list[str] | None = None) -> dict[int, float]:
    """Run the comparison; returns the wall time in seconds by number of threads."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trajectories", type=int, default=800, help="ensemble size")
    parser.add_argument(
        "--workers", type=int, default=min(8, os.cpu_count() or 1), help="threads to compare"
    )
    options = parser.parse_args(argv)
    if options.trajectories < 2 or options.workers < 1:
        parser.error("--trajectories must be at least 2 and --workers at least 1")

    model = gene_expression()
    arguments = model.compile().constructor_arguments()
    serial, serial_seconds = timed_ensemble(arguments, options.trajectories, 1)
    parallel, parallel_seconds = timed_ensemble(arguments, options.trajectories, options.workers)

    print(
        f"{options.trajectories} trajectories of two-state gene expression, "
        f"t = {GRID.start:g} .. {GRID.stop:g}, tau-leap step {GRID.step:g}"
    )
    print(f"{'threads':>8} {'seconds':>8} {'speed-up':>9}")
    print(f"{1:8d} {serial_seconds:8.3f} {1.0:9.2f}")
    print(f"{options.workers:8d} {parallel_seconds:8.3f} {serial_seconds / parallel_seconds:9.2f}")

    exact = gene_expression_stationary_means(*(p.value for p in model.parameters))
    print(f"stationary means for t >= {STATIONARY_FROM:g}")
    print(f"{'species':>8} {'1 thread':>9} {f'{options.workers} threads':>10} {'exact':>8}")
    for name, one, many in zip(
        exact, stationary_means(serial), stationary_means(parallel), strict=True
    ):
        print(f"{name:>8} {one:9.3f} {many:10.3f} {exact[name]:8.3f}")
    return {1: serial_seconds, options.workers: parallel_seconds}


if __name__ == "__main__":
    main()
