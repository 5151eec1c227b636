"""The cost of distributions and of scans, their memory, and the exactness of quantiles.

    python benchmarks/distributions.py [--threads N] [--trajectories N] [--repeats N]

Birth-death (X(0) = 50, b = 0.2, d = 0.1, t = 0 .. 20, 51 sample times, the default method):

- the run with ``distributions=True`` against the same run without (medians of ``--repeats``);
- the peak memory (maximum resident set) of a child process that runs the ensemble with
  distributions, at the trajectory count and at ten times it: flat in the trajectory count;
- a scan of 100 points x (trajectories / 100) against one ensemble of the trajectories (each
  scan timed right after a run of the ensemble, and the median of their ratios reported, so
  that a change of the machine's load between the two weighs little);
- the run with a first-passage condition (``X >= 100``) against the same run without;
- quantiles from the histograms against numpy's quantiles of the kept trajectories (where bins
  are unit width they are equal; beyond, within one bin width).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

import numpy as np

import kavrel
from kavrel import models

TIMES = np.linspace(0.0, 20.0, 51)
QUANTILES = [0.01, 0.05, 0.25, 0.5, 0.75, 0.95, 0.99]


def median_seconds(call: Callable[[], object], repeats: int) -> float:
    timings = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        timings.append(time.perf_counter() - start)
    return statistics.median(timings)


def peak_megabytes(trajectories: int, threads: int) -> float:
    """The maximum resident set of a child that runs the ensemble with distributions."""
    code = (
        "import numpy as np, kavrel, resource\n"
        "from kavrel import models\n"
        f"kavrel.simulate(models.birth_death(), np.linspace(0.0, 20.0, 51), "
        f"trajectories={trajectories}, seed=1, threads={threads}, distributions=True)\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ
    )
    return int(done.stdout.split()[-1]) / 1024.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--trajectories", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    options = parser.parse_args()
    threads, n = options.threads, options.trajectories
    compiled = models.birth_death().compile()
    run = kavrel.simulate  # the compile is done: the timings are the runs alone

    def plain() -> object:
        return run(compiled, TIMES, trajectories=n, seed=1, threads=threads)

    def kept() -> object:
        return run(compiled, TIMES, trajectories=n, seed=1, threads=threads, distributions=True)

    plain()  # warm
    without = median_seconds(plain, options.repeats)
    with_distributions = median_seconds(kept, options.repeats)
    points = 100

    def scanned() -> object:
        return kavrel.scan(
            compiled, {"b": [0.2] * points}, TIMES, trajectories=n // points, seed=1,
            threads=threads,
        )  # fmt: skip

    ratios = []
    for _ in range(options.repeats):
        ratios.append(median_seconds(scanned, 1) / median_seconds(plain, 1))
    scan_ratio = statistics.median(ratios)

    # Conditions compile with the model: a Model, its library compiled by the first call.
    model = models.birth_death()

    def watched() -> object:
        return run(
            model, TIMES, trajectories=n, seed=1, threads=threads,
            first_passage={"high": "X >= 100"},
        )  # fmt: skip

    watched()
    with_passage = median_seconds(watched, options.repeats)
    small, large = peak_megabytes(n, threads), peak_megabytes(10 * n, threads)

    ensemble = kavrel.simulate(
        compiled, TIMES, trajectories=n, seed=2, threads=threads, keep_trajectories=True,
        distributions=True,
    )  # fmt: skip
    assert ensemble.trajectories is not None
    assert ensemble.distributions is not None
    reference = np.quantile(ensemble.trajectories, QUANTILES, axis=0)
    error = np.abs(ensemble.quantile(QUANTILES) - reference)
    width = np.ldexp(1.0, ensemble.distributions.exponent)
    unit = np.broadcast_to(width == 1.0, error.shape)

    load = os.getloadavg()[0]
    print(f"birth-death, {len(TIMES)} sample times, {threads} threads, load {load:.1f}")
    print()
    print("| measure | value |")
    print("|---|---|")
    print(f"| {n:,} trajectories without distributions | {without:.3f} s |")
    print(
        f"| with distributions | {with_distributions:.3f} s "
        f"({100 * (with_distributions / without - 1):+.1f}%) |"
    )
    print(f"| scan of {points} points x {n // points:,} | {scan_ratio:.2f}x the ensemble's time |")
    print(
        f"| with a first-passage condition | {with_passage:.3f} s "
        f"({100 * (with_passage / without - 1):+.1f}%) |"
    )
    print(f"| peak memory, {n:,} trajectories | {small:.0f} MB |")
    print(f"| peak memory, {10 * n:,} trajectories | {large:.0f} MB |")
    print(
        f"| quantiles equal to numpy's where bins are unit width | "
        f"{int((error[unit] == 0).sum())} of {int(unit.sum())} |"
    )
    beyond = ~unit
    within = int((error[beyond] <= np.broadcast_to(width, error.shape)[beyond]).sum())
    print(f"| within one bin width elsewhere | {within} of {int(beyond.sum())} |")
    print(f"| largest bin width | {width.max():g} |")


if __name__ == "__main__":
    main()
