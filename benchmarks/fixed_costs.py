"""Fixed costs of one call: ``kavrel.simulate`` of one short trajectory, beside libRoadRunner's
whole ``simulate`` of the same model, and where kavrel's time goes.

    python benchmarks/fixed_costs.py [--quick]

The model is immigration and death of X (``-> X`` at 10, ``X ->`` at 0.1 X, from X = 100), 51
sample times from 0 to 5: about 100 firings, run in exact steps. Each figure is the median of
repeats of a timed loop of many calls, on one thread (``threads=1``):

- ``kavrel.simulate(compiled, times, seed=1)``, and the same given the ``kavrel.Model``
  (its compiled library found again in the process's memo);
- the same with every processor this process may use kept busy by spinning processes (the
  load a call meets on a shared machine; not with ``--quick``);
- the parts: checking the arguments (``plan_run``), the runner's start, its wait and its
  result with no step to take (a single sample time), one trajectory's simulation (from
  runs of 16), seeding a trajectory's generator and its first regeneration (624 words), and
  building the ``Ensemble``;
- libRoadRunner (if it is installed): ``reset()`` and ``simulate(0, 5, 51)`` with its
  gillespie integrator, on the model's SBML.

Every run is checked: the trajectory's amounts are whole and non-negative.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np

import kavrel
from kavrel import _run, _runner

TIMES = np.linspace(0.0, 5.0, 51)


def model() -> kavrel.Model:
    return kavrel.Model(
        species={"X": 100.0},
        parameters={"k": 10.0, "g": 0.1},
        reactions=[("-> X", "k"), ("X ->", "g * X")],
    )


def per_call(function: Callable[[], object], calls: int, repeats: int) -> float:
    """Microseconds per call: the median over ``repeats`` loops of ``calls`` calls."""
    return side_by_side([function], calls, repeats)[0]


def side_by_side(functions: list[Callable[[], object]], calls: int, repeats: int) -> list[float]:
    """Microseconds per call of each function, their loops taken in turn (so that a change of
    the machine's load meets them alike): the median over ``repeats`` loops of each."""
    for function in functions:
        for _ in range(max(10, calls // 20)):
            function()
    loops: list[list[float]] = [[] for _ in functions]
    for _ in range(repeats):
        for function, times in zip(functions, loops, strict=True):
            started = time.perf_counter()
            for _ in range(calls):
                function()
            times.append((time.perf_counter() - started) / calls)
    return [statistics.median(times) * 1e6 for times in loops]


@contextmanager
def busy_processors() -> Iterator[int]:
    """Keeps every processor this process may use busy with a spinning process each."""
    count = len(os.sched_getaffinity(0))
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(0.2)  # under way
        yield count
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


def check(ensemble: kavrel.Ensemble) -> None:
    values = ensemble.mean
    if not (np.isfinite(values).all() and (values >= 0).all() and (values % 1 == 0).all()):
        raise SystemExit(f"a trajectory's amounts are not whole and non-negative: {values}")


def roadrunner_call(sbml: str) -> Callable[[], object] | str:
    """libRoadRunner's call, or why there is none."""
    try:
        import roadrunner
    except ImportError:
        return "not installed (./scripts/bench installs it)"
    runner = roadrunner.RoadRunner(sbml)
    runner.setIntegrator("gillespie")
    runner.getIntegrator().setValue("seed", 1)
    points = len(TIMES)

    def call() -> Any:
        runner.reset()
        return runner.simulate(0.0, float(TIMES[-1]), points)

    result = np.asarray(call())
    if result.shape[0] != points or not (result[:, 1:] >= 0).all():
        raise SystemExit(f"libRoadRunner's result is not one of {points} sample times")
    return call


def measure(quick: bool) -> dict[str, float | str]:
    calls = 500 if quick else 5000
    repeats = 3 if quick else 7
    source = model()
    compiled = source.compile()
    check(kavrel.simulate(compiled, TIMES, seed=1, threads=1))
    results: dict[str, float | str] = {}
    results["simulate(compiled)"] = per_call(
        lambda: kavrel.simulate(compiled, TIMES, seed=1, threads=1), calls, repeats
    )
    results["simulate(model)"] = per_call(
        lambda: kavrel.simulate(source, TIMES, seed=1, threads=1), calls, repeats
    )
    results["model.compile() again"] = per_call(source.compile, calls, repeats)

    plan = _run.plan_run(TIMES, seed=1)
    alone = _run.plan_run(TIMES[:1], seed=1)
    sixteen = _run.plan_run(TIMES, seed=1, trajectories=16)
    native = _run.native_model(compiled)

    def runner(settings: _run.RunPlan) -> _run.BlockResult:
        started = _run._start(native, settings, 0, 1, 1)
        while not started.wait(0.05):
            pass
        return _run._result(started)

    results["plan_run"] = per_call(lambda: _run.plan_run(TIMES, seed=1), calls, repeats)
    results["native model (kept)"] = per_call(lambda: _run.native_model(compiled), calls, repeats)
    results["runner start"] = per_call(lambda: _run._start(native, plan, 0, 1, 1), calls, repeats)
    results["runner start, wait, result, no step"] = per_call(lambda: runner(alone), calls, repeats)
    one = per_call(lambda: runner(plan), calls, repeats)
    results["runner, one trajectory"] = one
    results["one trajectory (of 16)"] = per_call(lambda: runner(sixteen), calls // 4, repeats) / 16
    seeded = per_call(lambda: _runner.engine_outputs(1, 7, 0), calls, repeats)
    regenerated = per_call(lambda: _runner.engine_outputs(1, 7, 1), calls, repeats)
    results["seeding (with a call's cost)"] = seeded
    results["first regeneration"] = regenerated - seeded
    part = runner(plan)
    results["Ensemble of the result"] = per_call(
        lambda: _run.ensemble_of(compiled.output_ids, plan, [part]), calls, repeats
    )
    peer = roadrunner_call(source.to_sbml())

    def ours() -> kavrel.Ensemble:
        return kavrel.simulate(compiled, TIMES, seed=1, threads=1)

    if isinstance(peer, str):
        results["libRoadRunner simulate"] = peer
    else:  # measured again, side by side with the peer
        results["simulate(compiled)"], results["libRoadRunner simulate"] = side_by_side(
            [ours, peer], calls, repeats
        )
    if quick:  # a smoke run loads no processor of the machine
        for key in ("simulate(compiled), busy", "libRoadRunner simulate, busy"):
            results[key] = "not measured (--quick)"
        results["busy processors"] = 0.0
    else:
        with busy_processors() as count:
            results["busy processors"] = float(count)
            if isinstance(peer, str):
                results["simulate(compiled), busy"] = per_call(ours, calls, repeats)
                results["libRoadRunner simulate, busy"] = peer
            else:
                kavrel_busy, peer_busy = side_by_side([ours, peer], calls, repeats)
                results["simulate(compiled), busy"] = kavrel_busy
                results["libRoadRunner simulate, busy"] = peer_busy
    return results


def report_lines(results: dict[str, float | str]) -> list[str]:
    """The section of RESULTS.md."""

    def cell(key: str) -> str:
        value = results[key]
        return value if isinstance(value, str) else f"{value:.1f}"

    processors = int(float(cell("busy processors")))
    busy = (
        f"'busy' with every processor this process may use ({processors}) kept busy by "
        "spinning processes"
        if processors
        else "'busy' is not measured in a quick run"
    )

    def ratio(ours: str, peer: str) -> str:
        kavrel_us, peer_us = results[ours], results[peer]
        if isinstance(kavrel_us, str) or isinstance(peer_us, str):
            return "-"
        return f"{kavrel_us / peer_us:.2f}"

    lines = [
        "## Fixed costs of a call",
        "",
        "`benchmarks/fixed_costs.py`: one short trajectory (immigration-death from 100, 51 "
        "sample times to t = 5, about 100 exact steps) per call on one thread, the median "
        f"of repeated loops, kavrel's and libRoadRunner's taken in turn; {busy}.",
        "",
        "| call | us per call | busy, us per call |",
        "|---|---|---|",
        f"| `kavrel.simulate(compiled, times, seed=1, threads=1)` | "
        f"{cell('simulate(compiled)')} | {cell('simulate(compiled), busy')} |",
        f"| the same given the `Model` | {cell('simulate(model)')} | |",
        f"| libRoadRunner `reset()` and `simulate(0, 5, 51)`, gillespie | "
        f"{cell('libRoadRunner simulate')} | {cell('libRoadRunner simulate, busy')} |",
        "| kavrel / libRoadRunner | "
        f"{ratio('simulate(compiled)', 'libRoadRunner simulate')} | "
        f"{ratio('simulate(compiled), busy', 'libRoadRunner simulate, busy')} |",
        "",
        "Where kavrel's call goes:",
        "",
        "| part | us |",
        "|---|---|",
    ]
    for key in (
        "model.compile() again",
        "plan_run",
        "native model (kept)",
        "runner start",
        "runner start, wait, result, no step",
        "runner, one trajectory",
        "one trajectory (of 16)",
        "seeding (with a call's cost)",
        "first regeneration",
        "Ensemble of the result",
    ):
        lines.append(f"| {key} | {cell(key)} |")
    return [*lines, ""]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls and repeats")
    options = parser.parse_args()
    results = measure(options.quick)
    print("\n".join(report_lines(results)))


if __name__ == "__main__":
    main()
