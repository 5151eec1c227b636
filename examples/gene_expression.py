"""Constitutive gene expression: an ensemble of stochastic trajectories against the mean.

A gene in a cell of volume V is transcribed into mRNA M, which decays and is
translated into protein P, which decays too:

    transcription   nothing -> M       propensity k_m * V
    mRNA decay      M -> nothing       propensity g_m * M
    translation     M -> M + P         propensity k_p * M
    protein decay   P -> nothing       propensity g_p * P

The script writes the propensity function in C, compiles it into a model library,
and simulates an ensemble from M = P = 0 on worker threads, each with its own
simulator: run releases the interpreter lock, so the threads simulate in parallel.
The network is linear, so its mean obeys the rate equations exactly; the table
sets the ensemble mean beside their solution. Tau-leaping with a fixed step is an
approximation, and the sample mean has statistical error, so the two agree to a
few percent rather than exactly; the gap is widest at early times, where P rises
fastest and the fixed step lags behind it. In the stationary state M is Poisson
distributed, so its Fano factor (variance over mean) is close to 1.

The script exits with an error if the mean of M at the last time is more than 10%
away from the rate equations, so it doubles as a smoke check of the build; at the
default 500 trajectories that is about seven standard errors.
"""

from __future__ import annotations

import argparse
import os
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

from _kavrel_core import StochasticModule
from model_build import compile_model_library

PROPENSITIES_C = """
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    const double m = amounts[0], p = amounts[1];
    const double k_m = parameters[0], g_m = parameters[1];
    const double k_p = parameters[2], g_p = parameters[3];
    const double volume = compartments[0];
    propensities[0] = k_m * volume;  /* transcription, rate per unit volume */
    propensities[1] = g_m * m;       /* mRNA decay */
    propensities[2] = k_p * m;       /* translation */
    propensities[3] = g_p * p;       /* protein decay */
}
"""

SPECIES = ["M", "P"]
PARAMETERS = {"k_m": 2.0, "g_m": 0.2, "k_p": 5.0, "g_p": 0.05}
CELL_VOLUME = 1.0
# Stoichiometry by reaction, {species index: change per firing}, in the order of the C code.
REACTIONS = [{0: 1.0}, {0: -1.0}, {1: 1.0}, {1: -1.0}]

STOP, STEP = 100.0, 0.1
REPORT_TIMES = [1.0, 5.0, 10.0, 25.0, 50.0, 100.0]
STATIONARY_FROM = 50.0  # M relaxes at rate g_m = 0.2: stationary well before t = 50
TOLERANCE = 0.10


def build_simulator(cache_dir: Path) -> StochasticModule:
    indptr = np.cumsum([0] + [len(reaction) for reaction in REACTIONS]).astype(np.int32)
    return StochasticModule(
        str(cache_dir),
        SPECIES,
        list(PARAMETERS),
        ["cell"],
        np.zeros(len(SPECIES)),
        np.array(list(PARAMETERS.values())),
        np.array([CELL_VOLUME]),
        np.array([change for reaction in REACTIONS for change in reaction.values()]),
        np.array([species for reaction in REACTIONS for species in reaction], dtype=np.int32),
        indptr,
        len(SPECIES),
        len(REACTIONS),
    )


def simulate(cache_dir: Path, trajectories: int) -> np.ndarray:
    """Trajectories of one worker, (trajectories, times, species), from one simulator."""
    simulator = build_simulator(cache_dir)
    return np.stack([simulator.run(0.0, STOP, STEP) for _ in range(trajectories)])


def mean_of_rate_equations(t: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Closed-form E[M](t), E[P](t) from M = P = 0 (needs g_m != g_p)."""
    k_m, g_m, k_p, g_p = PARAMETERS.values()
    m_stationary = k_m * CELL_VOLUME / g_m
    decay_m, decay_p = np.exp(-g_m * t), np.exp(-g_p * t)
    mean_m = m_stationary * (1.0 - decay_m)
    mean_p = k_p * m_stationary * ((1.0 - decay_p) / g_p - (decay_m - decay_p) / (g_p - g_m))
    return mean_m, mean_p


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trajectories", type=int, default=500, help="ensemble size")
    parser.add_argument(
        "--workers", type=int, default=min(8, os.cpu_count() or 1), help="simulation threads"
    )
    options = parser.parse_args()
    if options.trajectories < 2 or options.workers < 1:
        parser.error("--trajectories must be at least 2 and --workers at least 1")

    with tempfile.TemporaryDirectory(prefix="kavrel-gene-expression-") as cache:
        cache_dir = Path(cache)
        compile_model_library(PROPENSITIES_C, cache_dir)
        workers = min(options.workers, options.trajectories)
        shares = [len(part) for part in np.array_split(range(options.trajectories), workers)]
        with ThreadPoolExecutor(max_workers=workers) as pool:
            parts = list(pool.map(simulate, [cache_dir] * workers, shares))
    ensemble = np.concatenate(parts)  # (trajectories, times, species)

    times = np.arange(ensemble.shape[1]) * STEP
    mean_m, mean_p = mean_of_rate_equations(times)
    print(
        f"{options.trajectories} trajectories on {workers} threads, "
        f"tau-leap step {STEP}, from M = P = 0"
    )
    print("rate eq: mean from the rate equations; diff: ensemble mean relative to it")
    columns = "".join(
        f" | {'mean ' + name:>8} {'var ' + name:>8} {'rate eq':>8} {'diff':>6}" for name in SPECIES
    )
    print(f"{'t':>6}{columns}")
    for t in REPORT_TIMES:
        row = round(t / STEP)
        cells = [f"{t:6g}"]
        for species, rate_equation_mean in enumerate((mean_m[row], mean_p[row])):
            values = ensemble[:, row, species]
            cells.append(
                f"{values.mean():8.2f} {values.var(ddof=1):8.2f} {rate_equation_mean:8.2f} "
                f"{values.mean() / rate_equation_mean - 1.0:+6.1%}"
            )
        print(" | ".join(cells))

    stationary_m = ensemble[:, times >= STATIONARY_FROM - STEP / 2, 0]
    fano = stationary_m.var(ddof=1) / stationary_m.mean()
    print(f"Fano factor of M for t >= {STATIONARY_FROM:g}: {fano:.3f} (Poisson: 1)")

    final_difference = ensemble[:, -1, 0].mean() / mean_m[-1] - 1.0
    if abs(final_difference) > TOLERANCE:
        raise SystemExit(
            f"mean of M at t = {times[-1]:g} is {final_difference:+.1%} away from the rate "
            f"equations, beyond the {TOLERANCE:.0%} tolerance"
        )


if __name__ == "__main__":
    main()
