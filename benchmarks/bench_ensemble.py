"""Benchmarks of kavrel.simulate against its targets.

python benchmarks/bench_ensemble.py [--quick] [--threads N] [--output FILE.md]

1. Cost per reaction-step (nanoseconds), one thread, fixed step, against
   ``StochasticModule.run`` on the same model and step: with a sample at every step (run's
   own grid, where the runner also updates its statistics at every step) and with 51 sample
   times: target within 1.05x.
2. 50-step trajectories, one thread: ``kavrel.simulate`` against a Python loop over
   ``StochasticModule.run`` that stores every trajectory and summarises with numpy (mean and
   standard deviation per sample): target at least 5x faster.
3. Thread speed-up at N threads against the same work in N independent processes (each runs
   its share of the blocks with one thread; wall time from a common start to the last
   finish): target at least 0.95 of the processes' speed-up.
4. Memory: 200,000 birth-death trajectories at 51 sample times (adaptive steps,
   ``keep_trajectories=False``), peak resident memory above the interpreter's baseline, in a
   child process: target at most 50 MB.

Each figure is the best of a few repeats. The benchmark also checks its results: the thread
counts give bit-identical statistics, and the loop's and the runner's means agree within
sampling error.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

import kavrel
from kavrel import CompiledModel, _run, models


def best_of(repeats: int, function: Callable[[], object]) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


@dataclass
class StepCase:
    name: str
    model: kavrel.Model
    stop: float
    step: float


def step_cost(quick: bool, repeats: int) -> list[str]:
    steps = 20_000 if quick else 200_000
    trajectories = 4 if quick else 10
    cases = [
        StepCase("birth-death (2 reactions)", models.birth_death(), 20.0, 20.0 / steps),
        StepCase("dimerisation (2 reactions)", models.dimerisation(), 5.0, 5.0 / steps),
        StepCase("Lotka-Volterra (3 reactions)", models.lotka_volterra(), 20.0, 20.0 / steps),
        StepCase("gene expression (6 reactions)", models.gene_expression(), 200.0, 200.0 / steps),
    ]
    lines = [
        "| model | run | simulate, a sample every step | ratio | simulate, 51 samples | ratio |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for case in cases:
        compiled = case.model.compile()
        simulator = compiled.simulator()
        grid = np.arange(steps + 1) * case.step

        def loop(simulator: Any = simulator, case: StepCase = case) -> None:
            for _ in range(trajectories):
                simulator.run(0.0, case.stop, case.step)

        def native(
            compiled: CompiledModel = compiled, grid: np.ndarray = grid, case: StepCase = case
        ) -> None:
            kavrel.simulate(
                compiled, grid, trajectories=trajectories, step=case.step, seed=1, threads=1
            )

        def native_sparse(compiled: CompiledModel = compiled, case: StepCase = case) -> None:
            kavrel.simulate(
                compiled,
                np.linspace(0.0, case.stop, 51),
                trajectories=trajectories,
                step=case.step,
                seed=1,
                threads=1,
            )

        reaction_steps = trajectories * steps * compiled.n_reactions
        run_cost = best_of(repeats, loop) / reaction_steps * 1e9
        simulate_cost = best_of(repeats, native) / reaction_steps * 1e9
        sparse_cost = best_of(repeats, native_sparse) / reaction_steps * 1e9
        lines.append(
            f"| {case.name} | {run_cost:.1f} | {simulate_cost:.1f} | "
            f"{simulate_cost / run_cost:.3f} | {sparse_cost:.1f} | {sparse_cost / run_cost:.3f} |"
        )
    return lines


def short_trajectories(quick: bool, repeats: int) -> list[str]:
    trajectories = 5_000 if quick else 50_000
    step, steps = 0.01, 50
    grid = np.arange(steps + 1) * step
    compiled = models.birth_death().compile()
    simulator = compiled.simulator()
    summaries: dict[str, tuple[np.ndarray, np.ndarray]] = {}

    def python_loop() -> None:
        kept = np.empty((trajectories, steps + 1, 1))
        for i in range(trajectories):
            kept[i] = simulator.run(0.0, steps * step, step)
        summaries["loop"] = (kept.mean(axis=0), kept.std(axis=0, ddof=1))

    def native() -> None:
        ensemble = kavrel.simulate(
            compiled, grid, trajectories=trajectories, step=step, seed=2, threads=1
        )
        summaries["native"] = (ensemble.mean, ensemble.std)

    loop_time = best_of(repeats, python_loop)
    native_time = best_of(repeats, native)
    (loop_mean, loop_std), (native_mean, _) = summaries["loop"], summaries["native"]
    z = np.abs(loop_mean - native_mean)[1:] / (loop_std[1:] * np.sqrt(2.0 / trajectories))
    assert z.max() < 6, f"the loop's and the runner's means differ: z = {z.max():.1f}"
    return [
        f"| {trajectories} birth-death trajectories of {steps} steps, one thread | seconds |",
        "|---|---:|",
        f"| Python loop over StochasticModule.run, numpy mean and std | {loop_time:.3f} |",
        f"| kavrel.simulate | {native_time:.3f} |",
        f"| speed-up | {loop_time / native_time:.1f}x |",
    ]


def _process_share(
    compiled: object,
    plan: object,
    ranges: list[tuple[int, int]],
    barrier: object,
    queue: object,
) -> None:
    _run.run_blocks(compiled, plan, *ranges[0], threads=1)  # type: ignore[arg-type]
    barrier.wait()  # type: ignore[attr-defined]
    start = time.monotonic()
    for first, count in ranges:
        _run.run_blocks(compiled, plan, first, count, threads=1)  # type: ignore[arg-type]
    queue.put((start, time.monotonic()))  # type: ignore[attr-defined]


def thread_scaling(quick: bool, repeats: int, threads: int) -> list[str]:
    trajectories = 64 * 16 if quick else 1024 * 16
    times = np.linspace(0.0, 20.0, 51)
    compiled = models.birth_death().compile()
    plan = _run.plan_run(times, trajectories=trajectories, step=0.005, seed=3)
    results: dict[int, kavrel.Ensemble] = {}

    def with_threads(count: int) -> float:
        def once() -> None:
            results[count] = kavrel.simulate(
                compiled, times, trajectories=trajectories, step=0.005, seed=3, threads=count
            )

        return best_of(repeats, once)

    one = with_threads(1)
    many = with_threads(threads)
    np.testing.assert_array_equal(results[1].mean, results[threads].mean)
    np.testing.assert_array_equal(results[1].var, results[threads].var)

    # The same blocks in aligned ranges of one size, dealt out to the processes in turn (one
    # range each when the thread count is a power of two).
    ranges = _run.block_ranges(trajectories, threads)
    shares = [ranges[i::threads] for i in range(threads)]
    context = multiprocessing.get_context("spawn")
    walls = []
    for _ in range(repeats):
        barrier = context.Barrier(threads)
        queue = context.Queue()
        processes = [
            context.Process(target=_process_share, args=(compiled, plan, share, barrier, queue))
            for share in shares
        ]
        for process in processes:
            process.start()
        spans = [queue.get() for _ in processes]
        for process in processes:
            process.join()
        walls.append(max(end for _, end in spans) - min(start for start, _ in spans))
    processes_wall = min(walls)
    thread_speedup, process_speedup = one / many, one / processes_wall
    return [
        f"| {trajectories} birth-death trajectories, {threads} workers | seconds | speed-up |",
        "|---|---:|---:|",
        f"| 1 thread | {one:.3f} | 1 |",
        f"| {threads} threads | {many:.3f} | {thread_speedup:.2f} |",
        f"| {threads} processes | {processes_wall:.3f} | {process_speedup:.2f} |",
        f"| threads / processes | | {thread_speedup / process_speedup:.3f} |",
    ]


MEMORY_CHILD = textwrap.dedent(
    """
    import json
    import numpy as np
    import kavrel
    from kavrel import models

    def status(field):
        with open("/proc/self/status") as lines:
            for line in lines:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise LookupError(field)

    model = models.birth_death()
    times = np.linspace(0.0, 20.0, 51)
    kavrel.simulate(model, times, trajectories=64, threads=THREADS)  # compiles, warms up
    baseline = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the high-water mark starts again from the current size
    ensemble = kavrel.simulate(model, times, trajectories=200_000, threads=THREADS)
    assert ensemble.n == 200_000
    print(json.dumps({"baseline": baseline, "peak": status("VmHWM")}))
    """
)


def memory(threads: int) -> list[str]:
    source = MEMORY_CHILD.replace("THREADS", str(threads))
    output = subprocess.run(
        [sys.executable, "-c", source], check=True, capture_output=True, text=True
    ).stdout
    figures = json.loads(output)
    above = (figures["peak"] - figures["baseline"]) / 1e6
    return [
        "| 200,000 birth-death trajectories, 51 times, adaptive steps | MB |",
        "|---|---:|",
        "| interpreter baseline (after import and a first run) | "
        f"{figures['baseline'] / 1e6:.1f} |",
        f"| peak above the baseline ({threads} threads) | {above:.1f} |",
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller runs, one repeat")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--output", help="also write the tables to this Markdown file")
    arguments = parser.parse_args()
    repeats = 1 if arguments.quick else 3
    sections = [
        ("Cost per reaction-step, one thread, fixed step", step_cost(arguments.quick, repeats)),
        ("Short trajectories against a Python loop", short_trajectories(arguments.quick, repeats)),
        (
            "Threads against independent processes",
            thread_scaling(arguments.quick, repeats, arguments.threads),
        ),
        ("Memory", memory(arguments.threads)),
    ]
    text = "\n\n".join(f"### {title}\n\n" + "\n".join(lines) for title, lines in sections)
    print(text)
    if arguments.output:
        with open(arguments.output, "w") as file:
            file.write(text + "\n")


if __name__ == "__main__":
    main()
