"""Quick start: an ensemble of linear birth-death trajectories against the exact moments.

Each individual of a population X gives birth at rate b and dies at rate d: the model of the
README's quick start, with its sample times and seed. The script simulates 1,000 trajectories
from X = 50 with
``kavrel.simulate`` (adaptive tau-leap steps, on every core, with a progress bar), prints the
ensemble mean and standard deviation at a few times beside the exact values, and plots some
trajectories with the ensemble mean, a band of one standard deviation and the exact mean.

The plot and the progress bar need the optional ``plot`` extra (matplotlib and tqdm); without
it the script still prints the table. It exits with an error if an ensemble mean lies more than
6 standard errors from the exact mean, so it doubles as a smoke check of the build.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

import kavrel
from kavrel.testing import birth_death_moments

# The README's quick start runs this model on these sample times with this seed and number of
# trajectories, and shows this script's plot (tests/test_examples.py checks that they agree).
MODEL = kavrel.Model(
    species={"X": 50},
    parameters={"b": 0.2, "d": 0.1},
    reactions=[("X -> 2 X", "b * X"), ("X ->", "d * X")],
)
TIMES = np.linspace(0.0, 20.0, 201)
SEED = 20261218
TRAJECTORIES = 1000
REPORT_TIMES = [0.0, 2.5, 5.0, 10.0, 15.0, 20.0]
PLOTTED_TRAJECTORIES = 20
TOLERANCE_IN_STANDARD_ERRORS = 6.0

B, D = (p.value for p in MODEL.parameters)
X0 = MODEL.species[0].amount


def has_tqdm() -> bool:
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True


def run_ensemble(trajectories: int) -> kavrel.Ensemble:
    """Simulate, with a progress bar when tqdm is there."""
    return kavrel.simulate(
        MODEL,
        TIMES,
        trajectories=trajectories,
        seed=SEED,
        keep_trajectories=True,
        progress=has_tqdm(),
    )


def print_table(ensemble: kavrel.Ensemble) -> float:
    """Print the table and return the largest distance of a mean, in standard errors."""
    exact_mean, exact_variance = birth_death_moments(B, D, X0, TIMES)
    print(
        f"{ensemble.n} trajectories of linear birth-death (b = {B:g}, d = {D:g}, X(0) = {X0:g}), "
        f"adaptive steps (tolerance {ensemble.tolerance:g}), seed {ensemble.seed}"
    )
    print(f"{'t':>5} | {'mean':>8} {'exact':>8} {'z':>6} | {'std':>8} {'exact':>8}")
    worst = 0.0
    for t in REPORT_TIMES:
        row = int(np.searchsorted(TIMES, t))
        mean, std = ensemble.mean[row, 0], ensemble.std[row, 0]
        error = std / np.sqrt(ensemble.n)
        # z: how many standard errors the ensemble mean lies from the exact mean.
        z = (mean - exact_mean[row]) / error if error > 0 else 0.0
        worst = max(worst, abs(z))
        print(
            f"{t:5g} | {mean:8.2f} {exact_mean[row]:8.2f} {z:+6.2f} | "
            f"{std:8.2f} {np.sqrt(exact_variance[row]):8.2f}"
        )
    return worst


def plot(ensemble: kavrel.Ensemble, path: Path) -> bool:
    """Write the PNG to ``path``; False if matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(8, 4.5), layout="constrained")
    ensemble.plot("X", ax=axes, trajectories=PLOTTED_TRAJECTORIES)
    axes.plot(TIMES, birth_death_moments(B, D, X0, TIMES)[0], "k--", label="exact mean")
    axes.set(ylabel="X", title=f"Linear birth-death, {ensemble.n} trajectories")
    axes.set_xlim(TIMES[0], TIMES[-1])
    axes.legend(loc="upper left")
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    return True


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trajectories", type=int, default=TRAJECTORIES, help="ensemble size")
    parser.add_argument(
        "--plot", type=Path, default=Path("quickstart.png"), help="where to write the PNG"
    )
    options = parser.parse_args(argv)
    if options.trajectories < 2:
        parser.error("--trajectories must be at least 2")

    ensemble = run_ensemble(options.trajectories)
    worst = print_table(ensemble)
    if plot(ensemble, options.plot):
        print(f"plot written to {options.plot}")
    else:
        print("matplotlib is not installed, so no plot was written (pip install matplotlib)")
    if worst > TOLERANCE_IN_STANDARD_ERRORS:
        sys.exit(
            f"an ensemble mean lies {worst:.1f} standard errors from the exact mean, "
            f"beyond the tolerance of {TOLERANCE_IN_STANDARD_ERRORS:g}"
        )


if __name__ == "__main__":
    main()
