"""Stiff networks: the cost and the answer of kavrel's methods and of the peers on a fast
reversible pair beside a slow reaction, as the fast rates grow.

The model: A <-> B at kf = kr = K beside A -> C at 1, from 1,000 molecules of A to t = 1.
Every molecule moves on its own, so C(1) is exactly Binomial(1000, p_K), p_K the chance
that one molecule starting as A is C at t = 1 (from its three-state chain); in the fast
limit p = 1 - exp(-1/2): mean 393.47, sd 15.45.

Run alone (``python benchmarks/stiff.py [--quick] [--kavrel-only]``, in .venv-bench where
``scripts/bench`` installs the peers) or as the suite's ``stiff`` section; it writes
``RESULTS_STIFF.md``. Every run is one thread; the kavrel rows run in this process, each
peer in a child process of its own (``peers.py``). A method whose one trajectory does not end
within the cap is shown as "> cap".
"""

from __future__ import annotations

import argparse
import math
import os
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy import linalg

import kavrel
from bench_models import Workload, mass_action_model
from bench_tools import markdown_table, require

HERE = Path(__file__).resolve().parent
RATES = (1e2, 1e4, 1e6)
MOLECULES = 1000
PEERS = (
    "COPASI adaptive SSA/tau-leap (basico)",
    "COPASI hybrid LSODA (basico)",
    "GillesPy2 TauHybrid",
)


@dataclass(frozen=True)
class Settings:
    trajectories: int  # at most, per cell
    budget: float  # seconds per cell: fewer trajectories where they cost more
    cap: float  # seconds one trajectory may take before a cell gives up


FULL = Settings(trajectories=10_000, budget=30.0, cap=60.0)
QUICK = Settings(trajectories=200, budget=2.0, cap=3.0)


def stiff_workload(k: float) -> Workload:
    """The model at fast rate k, as the peers' child processes find it by name."""
    exponent = round(math.log10(k))
    model = mass_action_model(
        {"A": float(MOLECULES), "B": 0.0, "C": 0.0},
        [({"A": 1}, {"B": 1}, k), ({"B": 1}, {"A": 1}, k), ({"A": 1}, {"C": 1}, 1.0)],
    )
    return Workload(f"stiff isomerisation, K = 10^{exponent}", model, stop=1.0, step=1.0)


def stiff_workloads() -> list[Workload]:
    return [stiff_workload(k) for k in RATES]


def exact_c(k: float) -> tuple[float, float]:
    """Mean and sd of C(1): Binomial(MOLECULES, p_K) from one molecule's chain A, B, C."""
    # Rows: from A, B, C; columns: to A, B, C.
    generator = np.array([[-k - 1.0, k, 1.0], [k, -k, 0.0], [0.0, 0.0, 0.0]])
    p = float(linalg.expm(generator)[0, 2])
    return MOLECULES * p, math.sqrt(MOLECULES * p * (1.0 - p))


@dataclass
class Cell:
    """One method at one rate: seconds per trajectory and C(1)'s mean and sd, or why not."""

    seconds: float | None = None
    mean: float | None = None
    sd: float | None = None
    trajectories: int = 0
    failure: str = ""


def one_trajectory(model: kavrel.Model, cap: float, **settings: str) -> float | None:
    """Seconds of one trajectory to t = 1 (through the stepper, which can be stopped between
    advances), or None when it would take more than ``cap``."""
    stepper = kavrel.Stepper(model, seed=1, **settings)
    started = time.perf_counter()
    for end in np.linspace(0.01, 1.0, 100):
        stepper.advance_to(float(end))
        if time.perf_counter() - started > cap:
            return None
    return time.perf_counter() - started


def kavrel_cell(model: kavrel.Model, settings: Settings, **options: str) -> Cell:
    kavrel.simulate(model, [0.0, 0.01], trajectories=1, seed=0, threads=1, **options)  # compile
    first = one_trajectory(model, settings.cap, **options)
    if first is None:
        return Cell(failure=f"> {settings.cap:g} s")
    count = int(min(settings.trajectories, max(2, settings.budget / max(first, 1e-6))))
    started = time.perf_counter()
    ensemble = kavrel.simulate(model, [0.0, 1.0], trajectories=count, seed=7, threads=1, **options)
    seconds = (time.perf_counter() - started) / count
    c = ensemble["C"]
    return Cell(seconds, float(c.mean[-1]), float(c.std[-1]), count)


def peer_cell(peer: str, workload: Workload, settings: Settings) -> Cell:
    from peers import run_peer

    outcome = run_peer(
        peer,
        workload,
        settings.trajectories,
        timeout=settings.budget + 2.0 * settings.cap + 60.0,
        budget=settings.budget,
    )
    if outcome.failure is not None or outcome.finals is None or not outcome.run_seconds:
        return Cell(failure=outcome.failure or "no result")
    finals = outcome.finals[:, 2]
    return Cell(
        outcome.run_seconds / outcome.trajectories,
        float(finals.mean()),
        float(finals.std(ddof=1)),
        outcome.trajectories,
    )


def stiff_comparison(settings: Settings, with_peers: bool) -> dict[str, list[Cell]]:
    """Per method, a cell per rate of RATES; the kavrel rows are checked against the exact
    distribution (or, where a pair is reduced, the fast limit)."""
    methods: dict[str, dict[str, str]] = {
        "kavrel auto (slow-scale steps)": {},
        "kavrel auto, slow_scale='off' (exact steps here)": {"slow_scale": "off"},
        "kavrel tau-leap": {"method": "tau-leap"},
    }
    rows: dict[str, list[Cell]] = {}
    for name, options in methods.items():
        rows[name] = []
        for k in RATES:
            print(f"stiff: {name} at K = {k:g}", flush=True)
            rows[name].append(kavrel_cell(stiff_workload(k).model, settings, **options))
    if with_peers:
        for peer in PEERS:
            rows[peer] = []
            for workload in stiff_workloads():
                print(f"stiff: {peer} on {workload.name}", flush=True)
                rows[peer].append(peer_cell(peer, workload, settings))
    check(rows["kavrel auto (slow-scale steps)"], settings)
    return rows


def check(cells: list[Cell], settings: Settings) -> None:
    """kavrel auto: at K = 10^2 the exact answer (nothing reduced), beyond it the fast limit
    within the sampling error (5 standard errors, and the issue's 1% where 10^4 ran)."""
    p = 1.0 - math.exp(-0.5)
    limit_mean, limit_sd = MOLECULES * p, math.sqrt(MOLECULES * p * (1.0 - p))
    for k, cell in zip(RATES, cells, strict=True):
        if cell.mean is None or cell.sd is None:
            raise SystemExit(f"wrong result: auto at K = {k:g} did not run: {cell.failure}")
        mean, sd = exact_c(k) if k < 1e3 else (limit_mean, limit_sd)
        error = 5.0 * sd / math.sqrt(cell.trajectories)
        require(abs(cell.mean - mean) < error, f"auto at K = {k:g}: C(1) mean {cell.mean}")
        if cell.trajectories >= settings.trajectories and settings.trajectories >= 10_000:
            require(abs(cell.mean / mean - 1.0) < 0.01, f"auto at K = {k:g}: mean off by 1%")
            require(abs(cell.sd / sd - 1.0) < 0.05, f"auto at K = {k:g}: sd off by 5%")


def report_lines(rows: dict[str, list[Cell]], settings: Settings) -> list[str]:
    lines = [
        "## Stiff networks: the slow-scale steps",
        "",
        f"A <-> B at kf = kr = K beside A -> C at 1, from {MOLECULES:,} molecules of A to "
        "t = 1, one thread. C(1) is Binomial: exact mean "
        + ", ".join(f"{exact_c(k)[0]:.2f} (sd {exact_c(k)[1]:.2f}) at K = {k:g}" for k in RATES)
        + f"; {MOLECULES * (1 - math.exp(-0.5)):.2f} (sd "
        f"{math.sqrt(MOLECULES * (1 - math.exp(-0.5)) * math.exp(-0.5)):.2f}) in the fast limit. "
        f"Each cell: ms per trajectory, and C(1)'s mean and sd over the trajectories run (at "
        f"most {settings.trajectories:,}, fewer where {settings.budget:g} s did not hold them; "
        f"'> {settings.cap:g} s' where one trajectory took longer).",
        "",
    ]
    header = ["method", *(f"K = {k:g}" for k in RATES)]
    table = []
    for name, cells in rows.items():
        shown = []
        for cell in cells:
            if cell.seconds is None:
                shown.append(cell.failure)
            else:
                shown.append(
                    f"{cell.seconds * 1e3:.3g} ms; {cell.mean:.2f} (sd {cell.sd:.2f}, "
                    f"n {cell.trajectories:,})"
                )
        table.append([name, *shown])
    lines += markdown_table(header, table)
    return lines


def run_section(quick: bool, with_peers: bool, output: Path) -> list[str]:
    """The section for the suite: runs the comparison and writes RESULTS_STIFF.md."""
    settings = QUICK if quick else FULL
    rows = stiff_comparison(settings, with_peers)
    lines = report_lines(rows, settings)
    head = ["# kavrel on stiff networks", ""]
    if quick:
        head += ["**Quick mode: smoke-run sizes, not for comparison.**", ""]
    head += [f"Machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at the end.", ""]
    (output / "RESULTS_STIFF.md").write_text("\n".join(head + lines))
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: small sizes, seconds")
    parser.add_argument("--kavrel-only", action="store_true", help="no peers")
    parser.add_argument("--output", type=Path, default=HERE, help="directory for the results")
    options = parser.parse_args()
    options.output.mkdir(parents=True, exist_ok=True)
    print("\n".join(run_section(options.quick, not options.kavrel_only, options.output)))


if __name__ == "__main__":
    main()
