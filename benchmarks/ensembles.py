"""Whole ensembles: kavrel's native runner against the numpy ensemble and the peers' own
ensemble modes, time and peak memory against the number of trajectories.

Each measurement runs in a fresh interpreter (``python ensembles.py METHOD N``), so that its
peak resident memory is its own: the child prints its wall seconds, its resident memory
before the run (after imports and a warm-up) and its peak. GillesPy2 runs its solver in a
process of its own, which is not counted; the trajectories it sends back are.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from bench_models import Workload, birth_death

HERE = Path(__file__).resolve().parent
STEP = 0.1
# The methods, and the most trajectories each is given (beyond, it would run for minutes).
METHODS = {
    "kavrel.simulate, 1 thread": 10**6,
    "kavrel.simulate, all threads": 10**6,
    "numpy ensemble reference": 10**5,
    "GillesPy2 C++ tau-leaping": 10**4,
    "cayenne tau_leaping": 10**4,
}


def workload() -> Workload:
    """Linear birth-death from 100, sampled once a time unit from 0 to 50, step 0.1."""
    return birth_death(100.0, stop=50.0, step=1.0)


def status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise SystemExit(f"{field} is missing from /proc/self/status")


def child(method: str, trajectories: int) -> dict[str, float]:
    network = workload()
    times = network.start + network.step * np.arange(network.n_steps + 1)
    if method.startswith("kavrel.simulate"):
        import kavrel

        threads = 1 if method.endswith("1 thread") else None
        compiled = network.model.compile()
        kavrel.simulate(compiled, times, trajectories=16, step=STEP, seed=1, threads=threads)

        def run() -> float:
            ensemble = kavrel.simulate(
                compiled, times, trajectories=trajectories, step=STEP, seed=2, threads=threads
            )
            return float(ensemble.mean[-1, 0])

    elif method == "numpy ensemble reference":
        from numpy_reference import TauLeapArrays, run_ensemble

        arrays = TauLeapArrays(network)
        rng = np.random.default_rng(3)
        steps = round((network.stop - network.start) / STEP)

        def run() -> float:
            result = run_ensemble(arrays, network.initial, trajectories, steps, STEP, rng)
            return float(result[:, -1, 0].mean())

    else:
        from peers import PEERS

        prepared = PEERS[method](network, STEP)
        prepared.run(2)

        def run() -> float:
            return float(prepared.run(trajectories)[:, 0].mean())

    before = status_kib("VmRSS")
    started = time.perf_counter()
    mean = run()
    seconds = time.perf_counter() - started
    return {
        "seconds": seconds,
        "baseline": before * 1024,
        "peak": status_kib("VmHWM") * 1024,
        "mean": mean,
    }


@dataclass
class EnsemblePoint:
    method: str
    trajectories: int
    seconds: float | None = None
    baseline: float | None = None  # bytes
    peak: float | None = None  # bytes
    failure: str | None = None


def measure(method: str, trajectories: int, timeout: float) -> EnsemblePoint:
    point = EnsemblePoint(method, trajectories)
    try:
        done = subprocess.run(
            [sys.executable, str(HERE / "ensembles.py"), method, str(trajectories)],
            capture_output=True,
            text=True,
            timeout=timeout,
            check=False,
        )
    except subprocess.TimeoutExpired:
        point.failure = f"did not finish within {timeout:.0f} s"
        return point
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        point.failure = (done.stderr.strip().splitlines() or ["no output"])[-1][:200]
        return point
    answer = json.loads(lines[-1])
    point.seconds, point.baseline, point.peak = (
        answer["seconds"],
        answer["baseline"],
        answer["peak"],
    )
    # Every method must land near the exact mean (60.65, standard deviation 22.4).
    if abs(answer["mean"] - 60.65) > 6 * 22.4 / np.sqrt(trajectories) + 1.0:
        point.failure = f"wrong mean {answer['mean']:.3f}"
    return point


def ensemble_comparison(
    counts: tuple[int, ...], with_peers: bool, timeout: float
) -> list[EnsemblePoint]:
    points = []
    for method, most in METHODS.items():
        if not with_peers and not method.startswith(("kavrel", "numpy")):
            continue
        for count in counts:
            if count > most:
                continue
            points.append(measure(method, count, timeout))
            point = points[-1]
            above = ((point.peak or 0.0) - (point.baseline or 0.0)) / 2**20
            shown = point.failure or f"{point.seconds:.3f} s, {above:.1f} MiB above the baseline"
            print(f"  {method}, {count} trajectories: {shown}", flush=True)
    return points


def main() -> None:
    print(json.dumps(child(sys.argv[1], int(sys.argv[2]))))


if __name__ == "__main__":
    main()


def report_lines(points: list[EnsemblePoint], plot_name: str) -> list[str]:
    if not points:
        return []
    lines = [
        "## Whole ensembles: time and memory against the number of trajectories",
        "",
        "Linear birth-death from 100, t = 0 .. 50 sampled once a time unit, constant step "
        f"{STEP:g}, each run in a fresh interpreter: wall seconds of the run, and its peak "
        "resident memory above the interpreter's before the run (after imports and a "
        "warm-up; GillesPy2's solver process is not counted, the trajectories it returns "
        "are). `kavrel.simulate` keeps streaming "
        "statistics, so its memory stays flat; the numpy ensemble reference holds every "
        "trajectory at every step, GillesPy2 and cayenne every trajectory at every sample.",
        "",
        f"![Time and memory against the number of trajectories]({plot_name})",
        "",
    ]
    rows = []
    for point in points:
        if point.failure is not None:
            rows.append([point.method, str(point.trajectories), "-", "-", "-", point.failure])
            continue
        above = ((point.peak or 0.0) - (point.baseline or 0.0)) / 2**20
        rows.append(
            [
                point.method,
                str(point.trajectories),
                f"{point.seconds:.3f}",
                f"{(point.seconds or 0.0) / point.trajectories * 1e6:.1f}",
                f"{above:.1f}",
                "",
            ]
        )
    header = ["method", "trajectories", "seconds", "us per trajectory", "peak MiB", "notes"]
    lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return [*lines, ""]


def plot_ensembles(path: Path, points: list[EnsemblePoint]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (timing, memory) = plt.subplots(1, 2, figsize=(12, 4.5))
    for index, method in enumerate(dict.fromkeys(p.method for p in points)):
        ran = [p for p in points if p.method == method and p.failure is None]
        if not ran:
            continue
        counts = [p.trajectories for p in ran]
        style = {"marker": "o", "color": f"C{index}", "label": method}
        timing.plot(counts, [p.seconds for p in ran], **style)
        above = [max(((p.peak or 0.0) - (p.baseline or 0.0)) / 2**20, 0.01) for p in ran]
        memory.plot(counts, above, **style)
    timing.set(xscale="log", yscale="log", xlabel="trajectories", ylabel="wall seconds")
    memory.set(xscale="log", yscale="log", xlabel="trajectories", ylabel="peak MiB above baseline")
    timing.set_title("Time of the whole ensemble", fontsize=10)
    memory.set_title("Memory of the whole ensemble", fontsize=10)
    memory.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
