"""Parallel ensembles on one machine: the same seeded ensemble on one thread and on several.

The model is two-state gene expression (kavrel.models.gene_expression): one gene copy
switches on and off, is transcribed into mRNA M while on, and M is translated into protein P.
``kavrel.simulate`` runs the trajectories on the native runner's own threads; the statistics
do not depend on the thread count, so both runs give the same numbers, bit for bit.

The script prints the wall time on one thread and on ``--workers`` threads, the speed-up,
and for each species the stationary mean of the ensemble beside the exact stationary mean.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import kavrel
from kavrel.models import gene_expression
from kavrel.testing import gene_expression_stationary_means

TIMES = np.linspace(0.0, 200.0, 201)
STATIONARY_FROM = 100.0  # P relaxes at rate g_p = 0.05: stationary well before t = 100


def timed_ensemble(
    model: kavrel.Model, trajectories: int, threads: int
) -> tuple[kavrel.Ensemble, float]:
    started = time.perf_counter()
    ensemble = kavrel.simulate(model, TIMES, trajectories=trajectories, seed=2026, threads=threads)
    return ensemble, time.perf_counter() - started


def main(argv: list[str] | None = None) -> dict[int, float]:
    """Run the comparison; returns the wall time in seconds by number of threads."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trajectories", type=int, default=4000, help="ensemble size")
    parser.add_argument(
        "--workers", type=int, default=os.cpu_count() or 1, help="threads to compare"
    )
    options = parser.parse_args(argv)
    if options.trajectories < 2 or options.workers < 1:
        parser.error("--trajectories must be at least 2 and --workers at least 1")

    model = gene_expression()
    model.compile()  # compile once, outside the timed runs
    serial, serial_seconds = timed_ensemble(model, options.trajectories, 1)
    parallel, parallel_seconds = timed_ensemble(model, options.trajectories, options.workers)
    if not np.array_equal(serial.mean, parallel.mean, equal_nan=True):
        raise SystemExit("error: the statistics depend on the thread count")

    print(
        f"{options.trajectories} trajectories of two-state gene expression, "
        f"t = {TIMES[0]:g} .. {TIMES[-1]:g}, adaptive steps (tolerance {serial.tolerance:g})"
    )
    print(f"{'threads':>8} {'seconds':>8} {'speed-up':>9}")
    print(f"{1:8d} {serial_seconds:8.3f} {1.0:9.2f}")
    print(f"{options.workers:8d} {parallel_seconds:8.3f} {serial_seconds / parallel_seconds:9.2f}")

    exact = gene_expression_stationary_means(*(p.value for p in model.parameters))
    stationary = serial.mean[TIMES >= STATIONARY_FROM].mean(axis=0)
    print(f"stationary means for t >= {STATIONARY_FROM:g} (the same on any number of threads)")
    print(f"{'species':>8} {'ensemble':>9} {'exact':>8}")
    for name, value in zip(serial.species, stationary, strict=True):
        print(f"{name:>8} {value:9.3f} {exact[name]:8.3f}")
    return {1: serial_seconds, options.workers: parallel_seconds}


if __name__ == "__main__":
    main()
