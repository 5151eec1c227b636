"""Accuracy against cost: what one trajectory costs each simulator at the error it makes.

Tau-leaping trades accuracy for speed through its step; an exact simulator (SSA) makes no
error of its own but pays for every reaction event, so its cost grows with the population.
For each model and population scale, every method runs an ensemble, and the mean and the
standard deviation of the first species at the last sample are compared with the exact
values. The error of an ensemble is its method's bias plus sampling noise; the noise (one
standard error) is given beside each error, and an error within twice its noise is no
evidence of bias. Cost is CPU time per trajectory, so that one-thread peers and kavrel's
threads compare fairly on a shared machine.
"""

from __future__ import annotations

import itertools
import math
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import kavrel
from bench_models import Workload, accuracy_models
from bench_tools import check_amounts, fmt, markdown_table, require
from moments import reference_moments
from peers import EXACT_PEERS, run_peer

# Steps that divide the run's 50 time units exactly.
KAVREL_STEPS = (0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0)
QUICK_KAVREL_STEPS = (0.1, 1.0)
# Bounds of the adaptive steps of kavrel.simulate on the relative change of any propensity.
KAVREL_TOLERANCES = (0.001, 0.003, 0.01, 0.03, 0.1)
QUICK_KAVREL_TOLERANCES = (0.01,)
# The peers' tau-leapers: (peer, constant step or None for its adaptive step).
TAU_PEERS = (("GillesPy2 C++ tau-leaping", None), ("cayenne tau_leaping", 0.1))
# The target of the summary: both errors within 1% of the exact value.
TARGET = 0.01


@dataclass(frozen=True)
class AccuracySettings:
    steps: tuple[float, ...]
    tolerances: tuple[float, ...]
    kavrel_budget: float  # CPU seconds at most for each kavrel step
    kavrel_max: int  # trajectories of each kavrel ensemble, if they fit into the budget
    peer_budget: float  # wall seconds for each peer run
    peer_max: int
    cases: int | None  # None: every model and scale


FULL_ACCURACY = AccuracySettings(
    steps=KAVREL_STEPS,
    tolerances=KAVREL_TOLERANCES,
    kavrel_budget=6.0,
    kavrel_max=40_000,
    peer_budget=8.0,
    peer_max=40_000,
    cases=None,
)
QUICK_ACCURACY = AccuracySettings(
    steps=QUICK_KAVREL_STEPS,
    tolerances=QUICK_KAVREL_TOLERANCES,
    kavrel_budget=0.2,
    kavrel_max=1_000,
    peer_budget=0.5,
    peer_max=200,
    cases=2,
)


@dataclass
class AccuracyPoint:
    method: str
    setting: str
    exact: bool
    trajectories: int = 0
    cpu_per_trajectory: float | None = None  # seconds
    mean_error: float = math.nan  # relative to the exact mean
    mean_noise: float = math.nan  # one standard error, relative
    std_error: float = math.nan
    std_noise: float = math.nan
    failure: str | None = None


@dataclass
class AccuracyCase:
    network: Workload
    mean: float
    std: float
    source: str
    points: list[AccuracyPoint]


def fill_errors(point: AccuracyPoint, finals: np.ndarray, mean: float, std: float) -> None:
    """Relative errors of the ensemble's mean and standard deviation, with their noise."""
    n = finals.size
    point.trajectories = n
    sample_mean = float(finals.mean())
    sample_std = float(finals.std(ddof=1)) if n > 1 else math.nan
    point.mean_error = sample_mean / mean - 1.0
    point.std_error = sample_std / std - 1.0
    point.mean_noise = sample_std / math.sqrt(n) / mean
    # Standard error of a standard deviation, without assuming normality:
    # sqrt((kurtosis - 1) / (4 n)) relative.
    centred = finals - sample_mean
    m2 = float(np.mean(centred**2))
    kurtosis = float(np.mean(centred**4)) / (m2 * m2) if m2 > 0.0 else math.nan
    point.std_noise = math.sqrt(max(kurtosis - 1.0, 0.0) / (4.0 * n))


def kavrel_point(
    network: Workload,
    simulator: Any,
    step: float,
    settings: AccuracySettings,
    mean: float,
    std: float,
) -> AccuracyPoint:
    stop = network.stop + 0.5 * step  # the last sample lands on the stop
    last = round((network.stop - network.start) / step)

    def ensemble(n: int) -> tuple[np.ndarray, float]:
        # One thread: trajectories this short would spend their time handing the
        # interpreter lock between threads, and the peers run on one thread too.
        run = simulator.run
        finals = np.empty(n)
        started = time.process_time()
        for trajectory in range(n):
            finals[trajectory] = run(network.start, stop, step)[last, 0]
        return finals, time.process_time() - started

    require(
        simulator.run(network.start, stop, step).shape == (last + 1, network.n_species),
        f"kavrel grid at step {step}",
    )
    point = AccuracyPoint("kavrel", f"step {step:g}", exact=False)
    return budgeted_point(
        ensemble, 20, settings, point, f"kavrel, {network.name}, step {step}", mean, std
    )


def budgeted_point(
    ensemble: Callable[[int], tuple[np.ndarray, float]],
    first: int,
    settings: AccuracySettings,
    point: AccuracyPoint,
    what: str,
    mean: float,
    std: float,
) -> AccuracyPoint:
    """Runs ``first`` trajectories, then as many more as kavrel's CPU budget allows (at most
    ``settings.kavrel_max`` in all), checks the final amounts and fills in the point's cost
    per trajectory and its errors. ``ensemble(n)`` gives n final amounts and their CPU time."""
    finals, cpu = ensemble(first)
    more = min(settings.kavrel_max, int(settings.kavrel_budget / (cpu / finals.size))) - finals.size
    if more > 0:
        more_finals, more_cpu = ensemble(more)
        finals = np.concatenate([finals, more_finals])
        cpu += more_cpu
    check_amounts(finals, what)
    point.cpu_per_trajectory = cpu / finals.size
    fill_errors(point, finals, mean, std)
    return point


def adaptive_point(
    network: Workload, tolerance: float, settings: AccuracySettings, mean: float, std: float
) -> AccuracyPoint:
    """kavrel.simulate on one thread with adaptive steps, the trajectories kept for the
    errors' noise."""
    compiled = network.model.compile()
    times = network.start + network.step * np.arange(network.n_steps + 1)
    seeds = itertools.count(1)

    def ensemble(n: int) -> tuple[np.ndarray, float]:
        started = time.process_time()
        result = kavrel.simulate(
            compiled,
            times,
            trajectories=n,
            tolerance=tolerance,
            seed=next(seeds),
            threads=1,
            keep_trajectories=True,
        )
        cpu = time.process_time() - started
        require(result.trajectories is not None, "kavrel.simulate kept no trajectories")
        assert result.trajectories is not None
        return np.array(result.trajectories[:, -1, 0]), cpu

    point = AccuracyPoint("kavrel adaptive", f"tolerance {tolerance:g}", exact=False)
    what = f"kavrel.simulate, {network.name}, tolerance {tolerance}"
    return budgeted_point(ensemble, 64, settings, point, what, mean, std)


def peer_point(
    peer: str,
    step: float | None,
    network: Workload,
    settings: AccuracySettings,
    mean: float,
    std: float,
) -> AccuracyPoint:
    exact = peer in EXACT_PEERS
    setting = "exact" if exact else ("adaptive" if step is None else f"step {step:g}")
    point = AccuracyPoint(peer, setting, exact=exact)
    outcome = run_peer(
        peer,
        network,
        settings.peer_max,
        timeout=20 * settings.peer_budget + 120.0,
        budget=settings.peer_budget,
        step=step,
    )
    if outcome.failure is not None or outcome.finals is None:
        point.failure = outcome.failure or "no result"
        return point
    finals = outcome.finals[:, 0]
    point.cpu_per_trajectory = (outcome.cpu_seconds or 0.0) / finals.size
    fill_errors(point, finals, mean, std)
    return point


def accuracy_comparison(
    settings: AccuracySettings, cache: Path, with_peers: bool
) -> list[AccuracyCase]:
    cases = []
    networks = accuracy_models()
    if settings.cases is not None:
        networks = networks[: settings.cases]
    for network in networks:
        means, variances, source = reference_moments(network)
        mean, std = float(means[0]), math.sqrt(float(variances[0]))
        print(f"  {network.name} ({source}: mean {mean:.6g}, std {std:.6g})", flush=True)
        points = []
        (simulator,) = network.build(cache / f"accuracy-{network.kind}")
        for step in settings.steps:
            points.append(kavrel_point(network, simulator, step, settings, mean, std))
            print(f"    {describe(points[-1])}", flush=True)
        for tolerance in settings.tolerances:
            points.append(adaptive_point(network, tolerance, settings, mean, std))
            print(f"    {describe(points[-1])}", flush=True)
        if with_peers:
            runs: list[tuple[str, float | None]] = [(peer, None) for peer in EXACT_PEERS]
            for peer, step in [*runs, *TAU_PEERS]:
                points.append(peer_point(peer, step, network, settings, mean, std))
                print(f"    {describe(points[-1])}", flush=True)
        # An exact method's errors are noise alone: a large one is a wrong result.
        for point in points:
            if point.exact and point.failure is None and point.trajectories >= 100:
                require(
                    abs(point.mean_error) < 6 * point.mean_noise + 1e-12,
                    f"{point.method} on {network.name}: mean off by {point.mean_error:+.2%}",
                )
        cases.append(AccuracyCase(network, mean, std, source, points))
    return cases


def describe(point: AccuracyPoint) -> str:
    if point.failure is not None:
        return f"{point.method} {point.setting}: {point.failure}"
    return (
        f"{point.method} {point.setting}: {point.trajectories} trajectories, "
        f"{(point.cpu_per_trajectory or 0.0) * 1e6:.1f} us each, mean {point.mean_error:+.3%}, "
        f"std {point.std_error:+.3%}"
    )


def percent(error: float, noise: float) -> str:
    if math.isnan(error):
        return "-"
    return f"{error * 100:+.3f} ± {noise * 100:.3f}"


def within(point: AccuracyPoint, target: float) -> bool:
    """Both errors (the ensemble's estimates) within the target."""
    return point.failure is None and max(abs(point.mean_error), abs(point.std_error)) <= target


def cost(point: AccuracyPoint) -> float:
    return point.cpu_per_trajectory if point.cpu_per_trajectory is not None else math.inf


def summary_row(case: AccuracyCase) -> list[str]:
    """The cheapest exact simulator, kavrel's cheapest setting within the target, and the
    most accurate kavrel setting that still costs less than the exact simulator (the
    crossover)."""
    ran = [p for p in case.points if p.failure is None and p.cpu_per_trajectory is not None]
    kavrel = sorted((p for p in ran if p.method.startswith("kavrel")), key=cost)
    ssa = min((p for p in ran if p.exact), key=cost, default=None)
    good = next((p for p in kavrel if within(p, TARGET)), None)

    def us(point: AccuracyPoint) -> str:
        return f"{cost(point) * 1e6:.1f} us"

    row = [
        case.network.name,
        f"{ssa.method}, {us(ssa)}" if ssa else "none ran",
        f"{good.method}, {good.setting}, {us(good)}" if good else "none",
        fmt(cost(ssa) / cost(good), 1) if ssa and good else "-",
    ]
    if ssa is None:
        return [*row, "-"]
    cheaper = [p for p in kavrel if cost(p) < cost(ssa)]
    if not cheaper:
        return [*row, "none: every step costs more"]
    finest = cheaper[-1]
    finer = "" if finest is kavrel[-1] else "; finer settings cost more"
    errors = (
        f"mean {percent(finest.mean_error, finest.mean_noise)}, "
        f"std {percent(finest.std_error, finest.std_noise)}"
    )
    return [*row, f"{finest.method}, {finest.setting} ({us(finest)}): {errors}{finer}"]


def report_lines(cases: list[AccuracyCase], plot_name: str) -> list[str]:
    lines = [
        "## Accuracy against cost",
        "",
        "Each method's ensemble of the model, sampled once a time unit from t = 0 to 50: the "
        "relative error (%) of the mean and of the standard deviation of the first species at "
        "t = 50 against the exact values, ± one standard error of the ensemble (an error "
        "within twice that is no evidence of bias), against the CPU time per trajectory. "
        "kavrel runs each of its fixed steps (`StochasticModule.run`, one call a trajectory) "
        "and tolerances (`kavrel.simulate`, adaptive steps) on one thread, the same number "
        "of trajectories unless a CPU-time budget cuts it short; the peers run in a child "
        "process each, as many trajectories as fit into a wall-time budget (at least two), "
        "setup apart. The exact simulators' errors are sampling noise alone.",
        "",
        f"![Error against cost per trajectory]({plot_name})",
        "",
        f"### Where tau-leaping wins: cost per trajectory at {TARGET:.0%} and at the crossover",
        "",
        "An ensemble that is to reach a given accuracy needs the same number of trajectories "
        "from any method whose bias is below it, so the ratio of costs per trajectory is the "
        "ratio of the whole ensembles' costs. The exact simulators have no bias: the cheapest "
        f"one is the yardstick. 'Within {TARGET:.0%}': kavrel's cheapest setting (a fixed step "
        "of `run`, or a tolerance of the adaptive steps of `kavrel.simulate`) whose errors of "
        f"the mean and of the standard deviation are within {TARGET:.0%} (as estimated, "
        "with the noise of the tables below). The crossover: the costliest kavrel setting "
        "that still costs less than the exact simulator, with its errors (%); tau-leaping "
        "wins wherever a larger error than that is acceptable.",
        "",
    ]
    lines += markdown_table(
        [
            "model",
            "cheapest exact simulator",
            f"kavrel within {TARGET:.0%}",
            "exact cost / kavrel cost",
            "crossover: costliest kavrel setting cheaper than the exact simulator",
        ],
        [summary_row(case) for case in cases],
    )
    for case in cases:
        lines += [
            f"### {case.network.name}",
            "",
            f"Exact values ({case.source}) at t = {case.network.stop:g}: mean {case.mean:.6g}, "
            f"standard deviation {case.std:.6g}.",
            "",
        ]
        rows = []
        for point in case.points:
            if point.failure is not None:
                rows.append([point.method, point.setting, "-", "-", "-", "-", point.failure])
                continue
            rows.append(
                [
                    point.method,
                    point.setting,
                    str(point.trajectories),
                    fmt((point.cpu_per_trajectory or 0.0) * 1e6, 1),
                    percent(point.mean_error, point.mean_noise),
                    percent(point.std_error, point.std_noise),
                    "",
                ]
            )
        lines += markdown_table(
            [
                "method",
                "setting",
                "trajectories",
                "CPU us per trajectory",
                "mean error %",
                "std error %",
                "notes",
            ],
            rows,
        )
    return lines


def plot_accuracy(path: Path, cases: list[AccuracyCase]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    columns = min(4, len(cases))
    rows = math.ceil(len(cases) / columns)
    figure, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.8 * rows), squeeze=False)
    methods = sorted({p.method for case in cases for p in case.points})
    colours = {method: f"C{index}" for index, method in enumerate(methods)}
    for axis, case in zip(axes.flat, cases, strict=False):
        for method in methods:
            points = sorted(
                (p for p in case.points if p.method == method and p.cpu_per_trajectory),
                key=lambda p: p.cpu_per_trajectory or 0.0,
            )
            cost = [(p.cpu_per_trajectory or 0.0) * 1e6 for p in points]
            # The larger of the two errors, floored at twice the noise so that a log axis
            # can show an error that the ensemble cannot tell from zero.
            error = [
                max(abs(p.mean_error), abs(p.std_error), 2 * max(p.mean_noise, p.std_noise))
                for p in points
            ]
            if method.startswith("kavrel"):
                axis.plot(cost, error, "-", color=colours[method], linewidth=1)
            for x, y, p in zip(cost, error, points, strict=True):
                noise_only = (
                    abs(p.mean_error) <= 2 * p.mean_noise and abs(p.std_error) <= 2 * p.std_noise
                )
                axis.plot(
                    x,
                    y,
                    "o",
                    markerfacecolor="none" if noise_only else colours[method],
                    markeredgecolor=colours[method],
                )
        axis.axhline(TARGET, color="0.6", linestyle=":", linewidth=1)
        axis.set(
            xscale="log",
            yscale="log",
            xlabel="CPU us per trajectory",
            ylabel="larger relative error (mean, std)",
            title=case.network.name,
        )
        axis.title.set_fontsize(9)
    spare = list(axes.flat)[len(cases) :]
    for axis in spare:
        axis.axis("off")
    handles = [
        Line2D(
            [],
            [],
            color=colours[method],
            marker="o",
            linestyle="-" if method.startswith("kavrel") else "none",
            label=method,
        )
        for method in methods
    ]
    if spare:
        spare[0].legend(handles=handles, loc="center", fontsize=9)
    else:
        axes.flat[-1].legend(handles=handles, fontsize=7)
    figure.suptitle(
        "Error against cost per trajectory (hollow: within twice the ensemble's noise; "
        f"dotted: {TARGET:.0%})",
        fontsize=10,
    )
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
