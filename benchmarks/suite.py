"""kavrel's benchmark suite: engine cost against the sampler floor, numpy references,
peer simulators, accuracy against cost, parallel ensembles, per-call overhead and memory,
and stiff networks (``benchmarks/RESULTS_STIFF.md``, from ``stiff.py``).

Run it through ``scripts/bench`` (which prepares ``.venv-bench``); ``--quick`` is a
smoke run of a few seconds a section, and ``--kavrel-only`` leaves the peers out. A full
run writes ``benchmarks/RESULTS.md``, ``benchmarks/cost_vs_size.png`` and
``benchmarks/accuracy_vs_cost.png``; a quick run writes them to a temporary directory
unless ``--output`` is given. Every result is checked before its time counts.
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Any

import fixed_costs
import numpy as np
import stiff

import _kavrel_testing
import bench_compile
from accuracy import (
    FULL_ACCURACY,
    QUICK_ACCURACY,
    AccuracyCase,
    AccuracySettings,
    accuracy_comparison,
    plot_accuracy,
)
from accuracy import report_lines as accuracy_lines
from bench_models import (
    Workload,
    compile_models,
    engine_network,
    mass_action_model,
    peer_models,
)
from bench_tools import (
    best_time,
    check_amounts,
    fmt,
    in_threads,
    markdown_table,
    relative,
    require,
)
from ensembles import EnsemblePoint, ensemble_comparison, plot_ensembles
from ensembles import report_lines as ensemble_lines
from exact_speed import PLOT as EXACT_PLOT
from exact_speed import ExactRow, exact_comparison, plot_exact
from exact_speed import report_lines as exact_lines
from moments import reference_moments
from numpy_reference import TauLeapArrays, run_ensemble, run_one
from peers import NOT_INSTALLABLE, PEERS, PeerOutcome, run_peer

HERE = Path(__file__).resolve().parent
FLOOR_SEED = 20240611


@dataclass(frozen=True)
class Settings:
    quick: bool
    sizes: tuple[int, ...]
    means: tuple[float, ...]
    work: int  # reaction-steps of one timed kavrel run
    numpy_work: int  # reaction-steps of one timed one-trajectory numpy run
    ensemble_trajectories: int
    repeats: int
    threads: int
    peer_trajectories: int | None  # None: each model's own ensemble size
    peer_budget: float  # wall seconds: a slower peer runs as many trajectories as fit
    peer_timeout: float
    accuracy: AccuracySettings
    ensemble_counts: tuple[int, ...]


FULL = Settings(
    quick=False,
    sizes=(1, 10, 100, 1000),
    means=(1.0, 20.0, 100.0),
    work=4_000_000,
    numpy_work=50_000,
    ensemble_trajectories=1000,
    repeats=3,
    threads=os.cpu_count() or 1,
    peer_trajectories=None,
    peer_budget=10.0,
    peer_timeout=600.0,
    accuracy=FULL_ACCURACY,
    ensemble_counts=(10**3, 10**4, 10**5, 10**6),
)
QUICK = Settings(
    quick=True,
    sizes=(1, 100),
    means=(1.0, 20.0, 100.0),
    work=100_000,
    numpy_work=5_000,
    ensemble_trajectories=100,
    repeats=1,
    threads=min(4, os.cpu_count() or 1),
    peer_trajectories=50,
    peer_budget=2.0,
    peer_timeout=120.0,
    accuracy=QUICK_ACCURACY,
    ensemble_counts=(100, 1000),
)
SECTIONS = [
    "cost",
    "compile",
    "peers",
    "exact",
    "accuracy",
    "ensemble",
    "parallel",
    "overhead",
    "memory",
    "stiff",
]
ACCURACY_PLOT = "accuracy_vs_cost.png"
ENSEMBLE_PLOT = "ensembles.png"


# --- engine cost ------------------------------------------------------------------------


@dataclass
class CostRow:
    n_reactions: int
    mean: float
    kavrel: float  # ns per reaction-step, one thread
    kavrel_threads: float  # ns per reaction-step of the whole machine, all threads busy
    floor: float
    numpy_one: float
    numpy_ensemble: float


def engine_cost(settings: Settings, cache: Path) -> list[CostRow]:
    rows = []
    for n_reactions in settings.sizes:
        for mean in settings.means:
            row = cost_cell(settings, engine_network(n_reactions, mean, 1.0), mean, cache)
            print(
                f"  {n_reactions:>5} reactions, mean {mean:>5g}: kavrel {row.kavrel:7.2f} ns, "
                f"floor {row.floor:7.2f} ns, numpy {row.numpy_one:8.1f} ns, "
                f"numpy ensemble {row.numpy_ensemble:7.1f} ns",
                flush=True,
            )
            rows.append(row)
    return rows


def cost_cell(settings: Settings, network: Workload, mean: float, cache: Path) -> CostRow:
    """Nanoseconds per reaction-step of each contender on one network and mean."""
    n_reactions, step = network.n_reactions, network.step
    steps = max(1, settings.work // n_reactions)
    directory = cache / f"engine-{n_reactions}-{mean:g}"
    simulators = network.build(directory, settings.threads)

    def kavrel_run(index: int = 0) -> np.ndarray:
        return simulators[index].run(0.0, steps * step, step)

    trajectory = kavrel_run()
    require(trajectory.shape == (steps + 1, n_reactions), "kavrel trajectory shape")
    check_amounts(trajectory, f"kavrel, {network.name}")
    require(bool(np.any(np.diff(trajectory[:, 0]) != 0.0)), f"{network.name}: nothing fired")
    kavrel = best_time(settings.repeats, kavrel_run) / (steps * n_reactions) * 1e9
    threaded = in_threads(settings.threads, kavrel_run)
    kavrel_threads = threaded / (settings.threads * steps * n_reactions) * 1e9

    draws = steps * n_reactions

    def floor_sample() -> np.ndarray:
        return _kavrel_testing.poisson_sample(mean, FLOOR_SEED, draws)

    counts = floor_sample()
    require(abs(counts.mean() / mean - 1.0) < 0.05, f"floor sample mean {counts.mean()}")
    floor = best_time(settings.repeats, floor_sample) / draws * 1e9

    arrays = TauLeapArrays(network)
    rng = np.random.default_rng(1)
    numpy_steps = max(200, settings.numpy_work // n_reactions)
    check_amounts(run_one(arrays, network.initial, 2, step, rng), "numpy one-trajectory")
    numpy_one = best_time(
        settings.repeats, lambda: run_one(arrays, network.initial, numpy_steps, step, rng)
    ) / (numpy_steps * n_reactions)

    trajectories = settings.ensemble_trajectories
    ensemble_steps = max(5, 100 * settings.numpy_work // (n_reactions * trajectories))
    check_amounts(
        run_ensemble(arrays, network.initial, trajectories, 2, step, rng), "numpy ensemble"
    )
    numpy_ensemble = best_time(
        settings.repeats,
        lambda: run_ensemble(arrays, network.initial, trajectories, ensemble_steps, step, rng),
    ) / (ensemble_steps * n_reactions * trajectories)
    return CostRow(
        n_reactions, mean, kavrel, kavrel_threads, floor, numpy_one * 1e9, numpy_ensemble * 1e9
    )


# --- peers ----------------------------------------------------------------------------


@dataclass
class EnsembleResult:
    simulator: str
    trajectories: int
    setup_seconds: float | None
    run_seconds: float | None
    cpu_seconds: float | None = None
    mean: np.ndarray | None = None
    variance: np.ndarray | None = None
    note: str = ""
    failure: str | None = None


def summarise(
    name: str, finals: np.ndarray, run: float, setup: float | None, note: str = ""
) -> EnsembleResult:
    return EnsembleResult(
        simulator=name,
        trajectories=finals.shape[0],
        setup_seconds=setup,
        run_seconds=run,
        mean=finals.mean(axis=0),
        variance=finals.var(axis=0, ddof=1),
        note=note,
    )


def kavrel_ensemble(
    network: Workload, trajectories: int, threads: int, cache: Path
) -> EnsembleResult:
    started = time.perf_counter()
    simulators = network.build(cache / f"peer-{network.name}", threads)
    setup = time.perf_counter() - started
    finals = np.empty((trajectories, network.n_species))
    share = [range(t, trajectories, threads) for t in range(threads)]

    def work(index: int) -> None:
        simulator = simulators[index]
        for trajectory in share[index]:
            finals[trajectory] = simulator.run(network.start, network.stop, network.step)[-1]

    cpu_started = time.process_time()
    run = in_threads(threads, work)
    cpu = time.process_time() - cpu_started
    check_amounts(finals, f"kavrel, {network.name}")
    label = "kavrel" if threads == 1 else f"kavrel, {threads} threads"
    result = summarise(label, finals, run, setup, "constant step; setup includes the C compile")
    result.cpu_seconds = cpu
    return result


def numpy_ensemble_result(network: Workload, trajectories: int) -> EnsembleResult:
    arrays = TauLeapArrays(network)
    rng = np.random.default_rng(3)
    started = time.perf_counter()
    result = run_ensemble(arrays, network.initial, trajectories, network.n_steps, network.step, rng)
    run = time.perf_counter() - started
    check_amounts(result, f"numpy ensemble, {network.name}")
    return summarise("numpy ensemble reference", result[:, -1], run, None, "constant step")


def peer_comparison(
    settings: Settings, cache: Path, with_peers: bool
) -> list[tuple[Workload, list[EnsembleResult]]]:
    tables = []
    models = peer_models()
    if settings.quick:
        models = models[:1]
    for network in models:
        trajectories = settings.peer_trajectories or network.trajectories
        print(f"  {network.name}: {trajectories} trajectories", flush=True)
        results = [
            kavrel_ensemble(network, trajectories, 1, cache),
            kavrel_ensemble(network, trajectories, settings.threads, cache),
            numpy_ensemble_result(network, trajectories),
        ]
        for peer in PEERS if with_peers else []:
            outcome: PeerOutcome = run_peer(
                peer, network, trajectories, settings.peer_timeout, budget=settings.peer_budget
            )
            if outcome.failure is not None or outcome.finals is None:
                results.append(
                    EnsembleResult(
                        peer, trajectories, None, None, failure=outcome.failure or "no result"
                    )
                )
            else:
                results.append(
                    summarise(
                        peer,
                        outcome.finals,
                        outcome.run_seconds or 0.0,
                        outcome.setup_seconds,
                        outcome.note,
                    )
                )
            print(
                f"    {peer}: {results[-1].failure or f'{results[-1].run_seconds:.2f} s'}",
                flush=True,
            )
        for peer, reason in NOT_INSTALLABLE.items() if with_peers else []:
            results.append(EnsembleResult(peer, 0, None, None, failure=reason))
        tables.append((network, results))
    return tables


# --- compiling ------------------------------------------------------------------------


@dataclass
class CompileRow:
    model: str
    n_reactions: int
    cold: float  # seconds: generate, compile and load into a simulator, empty cache
    hit: float  # seconds: the same from the cache, in the same process
    peers: dict[str, float | str]  # peer -> seconds of its setup, or why it could not


# What each peer does before it can simulate: GillesPy2 generates and compiles C++ for the
# model, libRoadRunner parses the SBML and compiles the model in memory.
COMPILING_PEERS = ("GillesPy2 C++ SSA", "GillesPy2 C++ tau-leaping", "libRoadRunner gillespie")


def compile_times(settings: Settings, cache: Path, with_peers: bool) -> list[CompileRow]:
    workloads = compile_models()
    if settings.quick:
        workloads = workloads[:1]
    rows = []
    for index, network in enumerate(workloads):
        directory = cache / f"compile-{index}"
        started = time.perf_counter()
        (simulator,) = network.build(directory)
        cold = time.perf_counter() - started
        hit = best_time(settings.repeats, partial(network.build, directory))
        require(simulator.species_names == network.species, f"compiled {network.name}")
        peers: dict[str, float | str] = {}
        for peer in COMPILING_PEERS if with_peers else []:
            outcome = run_peer(peer, network, 1, settings.peer_timeout)
            peers[peer] = (
                outcome.setup_seconds
                if outcome.setup_seconds is not None
                else outcome.failure or "no result"
            )
        shown = [f"{p} {v if isinstance(v, str) else f'{v:.3f} s'}" for p, v in peers.items()]
        print(
            f"  {network.name}: cold {cold:.3f} s, hit {hit * 1e3:.2f} ms; " + ", ".join(shown),
            flush=True,
        )
        rows.append(CompileRow(network.name, network.n_reactions, cold, hit, peers))
    return rows


def compile_cache(settings: Settings) -> list[tuple[int, float, dict[str, float]]]:
    """(reactions, cold compile, cache hit figures) of benchmarks/bench_compile.py's models."""
    repeats = 1 if settings.quick else 5
    rows = []
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-cache-") as root:
        for reactions in (10,) if settings.quick else (10, 1000):
            cold, _ = bench_compile.cold_compile(reactions, repeats)
            hit = bench_compile.cache_hit(reactions, repeats, root)
            print(
                f"  {reactions} reactions: cold compile {cold * 1e3:.1f} ms, cache hit "
                f"{(hit['hit'] - hit['construct']) * 1e3:.2f} ms",
                flush=True,
            )
            rows.append((reactions, cold, hit))
    return rows


def compile_lines(
    cache_rows: list[tuple[int, float, dict[str, float]]], rows: list[CompileRow]
) -> list[str]:
    lines: list[str] = []
    if cache_rows or rows:
        lines += ["## Compiling a model", ""]
    if cache_rows:
        lines += [
            "kavrel's compile cache (`benchmarks/bench_compile.py`, the median of the "
            "repeats): a cold compile is `model.compile(root)` on an empty cache root "
            "(generating the C, the C compiler, publishing the entry), the compiler's "
            "identity already known; a cache hit is `model.simulator()` on a filled root in "
            "a fresh process, less the construction of the same simulator from its "
            "arguments, which is shown apart, as is the compiler's identity (one "
            "`cc --version` a process, part of the first hit).",
            "",
        ]
        lines += markdown_table(
            ["reactions", "cold compile ms", "cache hit ms", "construction ms", "cc identity ms"],
            [
                [
                    str(reactions),
                    fmt(cold * 1e3, 1),
                    fmt((hit["hit"] - hit["construct"]) * 1e3, 2),
                    fmt(hit["construct"] * 1e3, 2),
                    fmt(hit["identity"] * 1e3, 2),
                ]
                for reactions, cold, hit in cache_rows
            ],
        )
    if not rows:
        return lines
    peers = sorted({peer for row in rows for peer in row.peers})
    lines += [
        "From a model to a simulator that can run it, beside the peers, on the models of "
        "the peer comparison and the 1,000-reaction network of the engine cost. kavrel: "
        "compiled into an empty cache and loaded ('cold'), then the same from the cache in "
        "the same process ('cache hit', the best of the repeats). The peers' setup, timed in "
        "a fresh process each: GillesPy2 generates and compiles C++ for its solvers; "
        "libRoadRunner parses the SBML and compiles the model in memory.",
        "",
    ]
    header = ["model", "reactions", "kavrel cold s", "kavrel cache hit ms"]
    header += [f"{peer} s" for peer in peers]
    table = []
    for row in rows:
        cells = [row.model, str(row.n_reactions), fmt(row.cold, 3), fmt(row.hit * 1e3, 2)]
        for peer in peers:
            value = row.peers.get(peer, "-")
            cells.append(value if isinstance(value, str) else fmt(value, 3))
        table.append(cells)
    return lines + markdown_table(header, table)


# --- parallel ensembles, overhead, memory --------------------------------------------------


def parallel_scaling(settings: Settings, cache: Path) -> list[tuple[int, float, float]]:
    """(threads, seconds, efficiency): every thread runs the same runs on its own simulator."""
    network = engine_network(100, 20.0, 1.0)
    steps = 2_000 if settings.quick else 20_000
    runs = 2 if settings.quick else 5
    simulators = network.build(cache / "parallel", settings.threads)

    def work(index: int) -> None:
        for _ in range(runs):
            simulators[index].run(0.0, float(steps), 1.0)

    counts = sorted({1, 2, *range(4, settings.threads + 1, 2), settings.threads})
    rows = []
    single = None
    for count in counts:
        in_threads(count, work)  # warm-up
        elapsed = min(in_threads(count, work) for _ in range(settings.repeats))
        single = single or elapsed
        rows.append((count, elapsed, single / elapsed))
        print(
            f"  {count:>3} threads: {elapsed:.3f} s, efficiency {single / elapsed:.3f}", flush=True
        )
    return rows


def call_overhead(settings: Settings, cache: Path) -> dict[str, float]:
    """Microseconds per advance and per one-step run on A <-> B (the core's calls; the fixed
    costs of ``kavrel.simulate`` are ``fixed_costs.measure``'s)."""
    model = mass_action_model(
        {"A": 100.0, "B": 100.0}, [({"A": 1}, {"B": 1}, 0.01), ({"B": 1}, {"A": 1}, 0.01)]
    )
    (simulator,) = Workload("two species", model, stop=0.1, step=0.1).build(cache / "overhead")
    calls = 20_000 if settings.quick else 500_000
    advance = simulator.advance

    def advance_loop() -> None:
        for _ in range(calls):
            advance(0.1)

    run = simulator.run

    def run_loop() -> None:
        for _ in range(calls):
            run(0.0, 0.1, 0.1)

    require(run(0.0, 0.1, 0.1).shape == (2, 2), "one-step run shape")
    return {
        "advance": best_time(settings.repeats, advance_loop) / calls * 1e6,
        "run": best_time(settings.repeats, run_loop) / calls * 1e6,
    }


# The child's own high-water mark: VmHWM belongs to the process image that exec made,
# while ru_maxrss would carry the parent's resident size over from the fork.
MEMORY_CHILD = """
import sys
from pathlib import Path
sys.path.insert(0, {here!r})
from bench_models import engine_network

def status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise SystemExit(field + " is missing from /proc/self/status")

network = engine_network({species}, 1.0, 1.0)
(simulator,) = network.build(Path({cache!r}))
simulator.run(0.0, 1.0, 1.0)
before = status_kib("VmRSS")
trajectory = simulator.run(0.0, {steps}.0, 1.0)
after = status_kib("VmHWM")
assert trajectory.shape == ({steps} + 1, {species})
print(before * 1024, after * 1024, trajectory.nbytes)
"""


def memory_peak(settings: Settings, cache: Path) -> dict[str, float]:
    """Peak resident memory of a long run, in a fresh interpreter, against its two buffers."""
    species = 4
    steps = 200_000 if settings.quick else 5_000_000
    code = MEMORY_CHILD.format(
        here=str(HERE), species=species, cache=str(cache / "memory"), steps=steps
    )
    output = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    before, after, buffer = (int(value) for value in output.split())
    return {
        "baseline": before,
        "peak": after,
        "buffer": buffer,
        "ratio": (after - before) / (2 * buffer),
    }


# --- report ---------------------------------------------------------------------------


def load_line(starting_load: tuple[float, float, float]) -> str:
    def shown(load: tuple[float, float, float]) -> str:
        return " / ".join(f"{value:.1f}" for value in load)

    return (
        f"- load average (1 / 5 / 15 minutes): {shown(starting_load)} at the start, "
        f"{shown(os.getloadavg())} at the end; other work on the machine slows the timings"
    )


def machine_lines(starting_load: tuple[float, float, float]) -> list[str]:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    compiler = subprocess.run(
        [os.environ.get("CXX", "c++"), "--version"], capture_output=True, text=True, check=False
    ).stdout.splitlines()
    return [
        f"- date: {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC",
        f"- machine: {cpu}, {os.cpu_count()} logical CPUs, {platform.system()}",
        f"- Python {platform.python_version()}, numpy {np.__version__}",
        f"- compiler: {compiler[0] if compiler else 'unknown'}",
        load_line(starting_load),
    ]


def write_report(
    settings: Settings,
    output: Path,
    cost: list[CostRow],
    cache_rows: list[tuple[int, float, dict[str, float]]],
    compiling: list[CompileRow],
    tables: list[tuple[Workload, list[EnsembleResult]]],
    exact: list[ExactRow],
    accuracy: list[AccuracyCase],
    ensembles: list[EnsemblePoint],
    scaling: list[tuple[int, float, float]],
    overhead: dict[str, float],
    memory: dict[str, float],
    starting_load: tuple[float, float, float],
    fixed: dict[str, float | str] | None = None,
) -> None:
    lines = ["# kavrel benchmark results", ""]
    if settings.quick:
        lines += ["**Quick mode: smoke-run sizes, not for comparison.**", ""]
    lines += machine_lines(starting_load)
    lines += ["", "Reproduce with `./scripts/bench` (see the README).", ""]

    lines += [
        "## Engine cost",
        "",
        "Nanoseconds per reaction per step of `run` on random sparse networks (1 to 3 "
        "stoichiometry entries per reaction), at the mean firings per reaction and step "
        "shown, against the floor: the same number of Poisson draws at the same mean from "
        "the engine's own sampler alone. The numpy columns are the same constrained "
        f"tau-leap step in numpy, one trajectory at a time and {settings.ensemble_trajectories} "
        f"trajectories at once; 'threads' is kavrel's cost per reaction-step with "
        f"{settings.threads} simulators running in {settings.threads} threads.",
        "",
    ]
    header = [
        "reactions",
        "mean",
        "kavrel ns",
        "floor ns",
        "kavrel / floor",
        "numpy ns",
        "speed-up",
        "threads speed-up",
        "numpy ensemble ns",
        "speed-up",
        "threads speed-up",
    ]
    rows = [
        [
            str(r.n_reactions),
            f"{r.mean:g}",
            fmt(r.kavrel),
            fmt(r.floor),
            fmt(r.kavrel / r.floor),
            fmt(r.numpy_one, 1),
            fmt(r.numpy_one / r.kavrel, 1),
            fmt(r.numpy_one / r.kavrel_threads, 1),
            fmt(r.numpy_ensemble, 1),
            fmt(r.numpy_ensemble / r.kavrel, 1),
            fmt(r.numpy_ensemble / r.kavrel_threads, 1),
        ]
        for r in cost
    ]
    lines += markdown_table(header, rows)

    lines += compile_lines(cache_rows, compiling)

    lines += [
        "## Peers",
        "",
        "Ensembles of each model on its time grid: wall time of the warm run (setup, such "
        "as compiling the model, apart), and the mean and variance over the trajectories "
        "of the first species at the last sample, beside the reference value. kavrel runs "
        "one simulator per thread; its CPU time per step is given for one thread. Slow "
        "peers run fewer trajectories; 'us per trajectory' compares them fairly.",
        "",
    ]
    for network, results in tables:
        mean, variance, source = reference_moments(network)
        lines += [
            f"### {network.name}: {network.n_species} species, {network.n_reactions} "
            f"reactions, t = {network.start:g} .. {network.stop:g}, step {network.step:g}",
            "",
            f"Reference ({source}) for {network.species[0]}: mean {mean[0]:.3f}, "
            f"variance {variance[0]:.3f}.",
            "",
        ]
        header = [
            "simulator",
            "trajectories",
            "setup s",
            "run s",
            "us per trajectory",
            "mean (rel. error)",
            "variance (rel. error)",
            "notes",
        ]
        rows = []
        for result in results:
            if result.failure is not None:
                rows.append(
                    [
                        result.simulator,
                        "-",
                        "-",
                        "-",
                        "-",
                        "-",
                        "-",
                        f"could not run: {result.failure}",
                    ]
                )
                continue
            if result.mean is None or result.variance is None:
                continue
            run = result.run_seconds or 0.0
            note = result.note
            if result.cpu_seconds is not None and result.simulator == "kavrel":
                per_step = result.cpu_seconds / (result.trajectories * network.n_steps) * 1e6
                note += f"; {per_step:.3f} us of CPU per step"
            rows.append(
                [
                    result.simulator,
                    str(result.trajectories),
                    fmt(result.setup_seconds),
                    fmt(run, 3),
                    fmt(run / result.trajectories * 1e6, 1),
                    relative(result.mean[0], mean[0], 2),
                    relative(result.variance[0], variance[0], 1),
                    note,
                ]
            )
        lines += markdown_table(header, rows)

    if exact:
        lines += exact_lines(exact, EXACT_PLOT)
    if accuracy:
        lines += accuracy_lines(accuracy, ACCURACY_PLOT)
    lines += ensemble_lines(ensembles, ENSEMBLE_PLOT)

    lines += [
        "## Parallel ensembles",
        "",
        "Every thread runs the same runs on its own simulator (100 reactions, mean 20); "
        "efficiency is the one-thread time over the n-thread time.",
        "",
    ]
    lines += markdown_table(
        ["threads", "seconds", "efficiency"],
        [[str(n), fmt(seconds, 3), fmt(efficiency, 3)] for n, seconds, efficiency in scaling],
    )

    lines += ["## Per-call overhead", "", "Two species, A <-> B.", ""]
    lines += markdown_table(
        ["call", "us per call"],
        [
            ["advance(0.1)", fmt(overhead["advance"], 3)],
            ["run of one step", fmt(overhead["run"], 3)],
        ],
    )
    if fixed:
        lines += fixed_costs.report_lines(fixed)

    mib = 1024 * 1024
    lines += [
        "## Memory",
        "",
        "Peak resident memory of one long run in a fresh interpreter (4 species); a run "
        "must hold two buffers of the trajectory's size, the member and the result.",
        "",
    ]
    lines += markdown_table(
        ["baseline MiB", "peak MiB", "one buffer MiB", "(peak - baseline) / two buffers"],
        [
            [
                fmt(memory["baseline"] / mib, 1),
                fmt(memory["peak"] / mib, 1),
                fmt(memory["buffer"] / mib, 1),
                fmt(memory["ratio"], 3),
            ]
        ],
    )
    (output / "RESULTS.md").write_text("\n".join(lines))
    plot(output / "cost_vs_size.png", cost, tables)
    if exact:
        plot_exact(output / EXACT_PLOT, exact)
    if accuracy:
        plot_accuracy(output / ACCURACY_PLOT, accuracy)
    if ensembles:
        plot_ensembles(output / ENSEMBLE_PLOT, ensembles)


def log_axes(axis: Any, ylabel: str, title: str) -> None:
    axis.set(xscale="log", yscale="log", xlabel="reactions", ylabel=ylabel, title=title)


def plot(
    path: Path, cost: list[CostRow], tables: list[tuple[Workload, list[EnsembleResult]]]
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(13, 5))
    means = sorted({row.mean for row in cost})
    markers = dict(zip(means, "os^", strict=False))
    for mean in means:
        selected = [row for row in cost if row.mean == mean]
        sizes = [row.n_reactions for row in selected]
        for attribute, colour, label in [
            ("kavrel", "C0", "kavrel"),
            ("floor", "k", "sampler floor"),
            ("numpy_one", "C1", "numpy, one trajectory"),
            ("numpy_ensemble", "C2", "numpy, ensemble"),
        ]:
            axes[0].plot(
                sizes,
                [getattr(row, attribute) for row in selected],
                color=colour,
                marker=markers[mean],
                linestyle="-" if attribute == "kavrel" else "--",
                label=f"{label}, mean {mean:g}",
            )
    log_axes(axes[0], "ns per reaction-step", "Engine cost (random sparse networks)")
    if cost:
        axes[0].legend(fontsize=6, ncol=2)

    simulators: dict[str, list[tuple[int, float]]] = {}
    for network, results in tables:
        steps = network.n_steps * network.n_reactions
        for result in results:
            if result.failure is None and result.run_seconds:
                per = result.run_seconds / (result.trajectories * steps) * 1e9
                simulators.setdefault(result.simulator, []).append((network.n_reactions, per))
    for index, (name, points) in enumerate(sorted(simulators.items())):
        points.sort()
        axes[1].plot(
            [p[0] for p in points],
            [p[1] for p in points],
            marker="o",
            color=f"C{index}",
            label=name,
        )
    log_axes(axes[1], "wall ns per reaction-step of the ensemble", "Peer models")
    if simulators:
        axes[1].legend(fontsize=7)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: small sizes, seconds")
    parser.add_argument(
        "--kavrel-only", action="store_true", help="kavrel and its numpy references, no peers"
    )
    parser.add_argument("--output", type=Path, help="directory for RESULTS.md and the plots")
    parser.add_argument("--sections", nargs="+", default=SECTIONS, choices=SECTIONS)
    options = parser.parse_args()
    starting_load = os.getloadavg()
    settings = QUICK if options.quick else FULL
    output = options.output
    if output is None:
        output = Path(tempfile.mkdtemp(prefix="kavrel-bench-")) if settings.quick else HERE
    output.mkdir(parents=True, exist_ok=True)
    with_peers = not options.kavrel_only

    with tempfile.TemporaryDirectory(prefix="kavrel-bench-models-") as directory:
        cache = Path(directory)
        sections = set(options.sections)
        print("engine cost", flush=True)
        cost = engine_cost(settings, cache) if "cost" in sections else []
        print("compiling", flush=True)
        cache_rows = compile_cache(settings) if "compile" in sections else []
        compiling = compile_times(settings, cache, with_peers) if "compile" in sections else []
        print("peers", flush=True)
        tables = peer_comparison(settings, cache, with_peers) if "peers" in sections else []
        print("exact steps", flush=True)
        exact = exact_comparison(settings.quick, cache, with_peers) if "exact" in sections else []
        print("accuracy against cost", flush=True)
        accuracy = (
            accuracy_comparison(settings.accuracy, cache, with_peers)
            if "accuracy" in sections
            else []
        )
        print("whole ensembles", flush=True)
        ensembles = (
            ensemble_comparison(settings.ensemble_counts, with_peers, settings.peer_timeout)
            if "ensemble" in sections
            else []
        )
        print("parallel ensembles", flush=True)
        scaling = parallel_scaling(settings, cache) if "parallel" in sections else []
        overhead = (
            call_overhead(settings, cache)
            if "overhead" in sections
            else {"advance": math.nan, "run": math.nan}
        )
        print(f"overhead: {overhead}", flush=True)
        fixed: dict[str, float | str] = (
            fixed_costs.measure(settings.quick) if "overhead" in sections else {}
        )
        print(f"fixed costs: {fixed}", flush=True)
        memory = (
            memory_peak(settings, cache)
            if "memory" in sections
            else {"baseline": 0, "peak": 0, "buffer": 1, "ratio": math.nan}
        )
        print(f"memory: {memory}", flush=True)
        if "stiff" in sections:
            print("stiff networks", flush=True)
            stiff.run_section(settings.quick, with_peers, output)  # writes RESULTS_STIFF.md
        write_report(
            settings,
            output,
            cost,
            cache_rows,
            compiling,
            tables,
            exact,
            accuracy,
            ensembles,
            scaling,
            overhead,
            memory,
            starting_load,
            fixed,
        )
    print(f"wrote {output / 'RESULTS.md'} and its plots")


if __name__ == "__main__":
    main()
