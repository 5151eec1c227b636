"""Quick start: an ensemble of linear birth-death trajectories against the exact moments.

Each individual of a population X gives birth at rate b and dies at rate d
(kavrel.models.birth_death). The script compiles the model, simulates
1,000 trajectories from X = 50 with a tau-leap step of 0.01, prints the ensemble
mean and standard deviation at a few times beside the exact values, and plots
some trajectories with the ensemble mean, a band of one standard deviation and
the exact mean.

The plot and the progress bar need the optional ``plot`` extra (matplotlib and
tqdm); without it the script still prints the table. It exits with an error if
an ensemble mean lies more than 6 standard errors from the exact mean, so it
doubles as a smoke check of the build. Tau-leaping with a fixed step is an
approximation: at this step its bias in the mean is about 0.1%, well inside the
statistical error of 1,000 trajectories.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

import kavrel
from ensemble import EnsembleResult, TimeGrid, simulate
from kavrel.models import birth_death
from kavrel.testing import birth_death_moments

GRID = TimeGrid(start=0.0, stop=20.0, step=0.01)
REPORT_TIMES = [0.0, 2.5, 5.0, 10.0, 15.0, 20.0]
PLOTTED_TRAJECTORIES = 20
TOLERANCE_IN_STANDARD_ERRORS = 6.0


MODEL = birth_death()
B, D = (p.value for p in MODEL.parameters)
X0 = MODEL.species[0].amount


def run_ensemble(trajectories: int, model: kavrel.Model = MODEL) -> EnsembleResult:
    """Compile the model (or find it in the cache) and simulate, with a progress bar if tqdm is
    there."""
    arguments = model.compile().constructor_arguments()
    keep = min(trajectories, PLOTTED_TRAJECTORIES)
    try:
        from tqdm import tqdm
    except ImportError:
        return simulate(arguments, trajectories, keep, grid=GRID)
    with tqdm(total=trajectories, unit="trajectory", desc="simulating") as bar:
        return simulate(arguments, trajectories, keep, grid=GRID, progress=bar.update)


def print_table(result: EnsembleResult) -> float:
    """Print the table and return the largest distance of a mean, in standard errors."""
    moments = result.moments
    exact_mean, exact_variance = birth_death_moments(B, D, X0, GRID.times)
    print(
        f"{moments.count} trajectories of linear birth-death "
        f"(b = {B:g}, d = {D:g}, X(0) = {X0:g}), tau-leap step {GRID.step:g}"
    )
    print(f"{'t':>5} | {'mean':>8} {'exact':>8} {'z':>6} | {'std':>8} {'exact':>8}")
    worst = 0.0
    for t in REPORT_TIMES:
        row = GRID.row(t)
        mean, std, error = (
            moments.mean[row, 0],
            moments.std[row, 0],
            moments.standard_error[row, 0],
        )
        # z: how many standard errors the ensemble mean lies from the exact mean.
        z = (mean - exact_mean[row]) / error if error > 0 else 0.0
        worst = max(worst, abs(z))
        print(
            f"{t:5g} | {mean:8.2f} {exact_mean[row]:8.2f} {z:+6.2f} | "
            f"{std:8.2f} {np.sqrt(exact_variance[row]):8.2f}"
        )
    return worst


def plot(result: EnsembleResult, path: Path) -> bool:
    """Write the PNG to ``path``; False if matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    from matplotlib import pyplot

    times = GRID.times
    mean, std = result.moments.mean[:, 0], result.moments.std[:, 0]
    figure, axes = pyplot.subplots(figsize=(8, 4.5), layout="constrained")
    for index, trajectory in enumerate(result.samples):
        label = f"{len(result.samples)} trajectories" if index == 0 else None
        axes.plot(times, trajectory[:, 0], color="0.6", linewidth=0.6, label=label)
    axes.fill_between(
        times, mean - std, mean + std, color="tab:blue", alpha=0.25, label="mean ± 1 std"
    )
    axes.plot(times, mean, color="tab:blue", linewidth=2, label="ensemble mean")
    exact_mean = birth_death_moments(B, D, X0, times)[0]
    axes.plot(times, exact_mean, "k--", linewidth=1.5, label="exact mean")
    axes.set(
        xlabel="time",
        ylabel="X",
        title=f"Linear birth-death, {result.moments.count} trajectories",
        xlim=(times[0], times[-1]),
    )
    axes.legend(loc="upper left")
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    return True


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trajectories", type=int, default=1000, help="ensemble size")
    parser.add_argument(
        "--plot", type=Path, default=Path("quickstart.png"), help="where to write the PNG"
    )
    options = parser.parse_args(argv)
    if options.trajectories < 2:
        parser.error("--trajectories must be at least 2")

    result = run_ensemble(options.trajectories)
    worst = print_table(result)
    if plot(result, options.plot):
        print(f"plot written to {options.plot}")
    else:
        print("matplotlib is not installed, so no plot was written (install the 'plot' extra)")
    if worst > TOLERANCE_IN_STANDARD_ERRORS:
        sys.exit(
            f"an ensemble mean lies {worst:.1f} standard errors from the exact mean, "
            f"beyond the tolerance of {TOLERANCE_IN_STANDARD_ERRORS:g}"
        )


if __name__ == "__main__":
    main()
