"""Time StochasticModule.run per reaction and step, on rings of conversions.

The network of size N has species S_0 .. S_{N-1} and the reactions
S_j -> S_{(j+1) mod N} with propensity k * S_j. From 1000 molecules each, with
k * step = 0.005, every reaction fires about 5 times a step: the sampler does real
work and no amount comes near zero, so the constraint passes stay idle. The figure
reported is the best elapsed time of run over the repeats, divided by
(steps * reactions), in nanoseconds; it includes the propensity call, the sampler,
applying the stoichiometry and storing the trajectory.

Each result is checked before it counts: the ring conserves the total number of
molecules exactly, no amount is negative or fractional, and the squared change of
an amount per step averages 2 * 5, the variance of the difference of two Poisson
counts of mean 5.

--profile-sampler also times the Poisson sampler of the test module alone, once
per regime, and checks the mean and variance of its draws.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from _kavrel_core import StochasticModule
from model_build import compile_model_library

RING_PROPENSITIES_C = """
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    (void)compartments;
    const double k = parameters[0];
    for (int j = 0; j < %(n_reactions)d; ++j) propensities[j] = k * amounts[j];
}
"""

INITIAL_AMOUNT = 1000.0
STEP = 1.0
RATE = 0.005  # firings per step: RATE * STEP * INITIAL_AMOUNT = 5
MEAN_FIRINGS = RATE * STEP * INITIAL_AMOUNT

# One mean per sampler regime: product of uniforms below 12, rejection from 12, normal from 50.
SAMPLER_MEANS = [5.0, 25.0, 100.0]
SAMPLER_DRAWS = 2_000_000
SAMPLER_SEED = 20240611


def build_ring(cache_dir: Path, n_reactions: int) -> StochasticModule:
    compile_model_library(RING_PROPENSITIES_C % {"n_reactions": n_reactions}, cache_dir)
    reactions = np.arange(n_reactions, dtype=np.int32)
    # Column j: -1 on S_j, +1 on S_{j+1}; a ring needs two species for these to differ.
    indices = np.stack([reactions, (reactions + 1) % n_reactions], axis=1).ravel()
    return StochasticModule(
        str(cache_dir),
        [f"S{j}" for j in range(n_reactions)],
        ["k"],
        [],
        np.full(n_reactions, INITIAL_AMOUNT),
        np.array([RATE]),
        np.array([]),
        np.tile([-1.0, 1.0], n_reactions),
        indices.astype(np.int32),
        np.arange(0, 2 * n_reactions + 1, 2, dtype=np.int32),
        n_reactions,
        n_reactions,
    )


def require(condition: bool, message: str) -> None:
    """Stops the benchmark on a wrong result; unlike assert, it survives python -O."""
    if not condition:
        raise SystemExit(f"wrong result: {message}")


def check_ring_trajectory(trajectory: np.ndarray, steps: int) -> None:
    n_species = trajectory.shape[1]
    require(trajectory.shape == (steps + 1, n_species), f"trajectory shape {trajectory.shape}")
    require(bool(np.all(trajectory >= 0.0)), "an amount went negative")
    require(np.array_equal(trajectory, np.round(trajectory)), "an amount is not a whole number")
    totals = trajectory.sum(axis=1)
    require(
        bool(np.all(totals == INITIAL_AMOUNT * n_species)),
        f"the ring lost or gained molecules: totals from {totals.min()} to {totals.max()}",
    )
    # The variances average exactly 2 * MEAN_FIRINGS because the total is conserved; the
    # squared mean change adds well under 1%. The rest is six standard errors of the average.
    changes = np.diff(trajectory, axis=0)
    mean_squared_change = float(np.mean(changes**2))
    expected = 2.0 * MEAN_FIRINGS
    tolerance = 0.01 + 6.0 * np.sqrt(2.0 / changes.size)
    require(
        abs(mean_squared_change / expected - 1.0) < tolerance,
        f"mean squared change per step {mean_squared_change:.3f}, expected about {expected}",
    )


def best_of[Result](
    repeats: int, action: Callable[[], Result], check: Callable[[Result], None]
) -> float:
    """Shortest wall time of `action()` over the repeats; every result is checked, untimed."""
    check(action())  # warms caches and the allocator
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - started)
        check(result)
    return best


def time_ring(cache_dir: Path, n_reactions: int, work: int, repeats: int) -> tuple[int, float]:
    """Steps per run and best seconds of run, for the ring of n_reactions reactions."""
    simulator = build_ring(cache_dir, n_reactions)
    steps = max(1, work // n_reactions)
    run = partial(simulator.run, 0.0, steps * STEP, STEP)
    return steps, best_of(repeats, run, partial(check_ring_trajectory, steps=steps))


def bench_run(sizes: list[int], work: int, repeats: int) -> None:
    print(f"{'reactions':>9} {'steps':>9} {'best s':>9} {'ns/(reaction*step)':>19}")
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-run-") as cache:
        for n_reactions in sizes:
            # The loader keeps one library per path, so every size has its own directory.
            ring_dir = Path(cache) / f"ring-{n_reactions}"
            steps, best = time_ring(ring_dir, n_reactions, work, repeats)
            per_reaction_step = best / (steps * n_reactions) * 1e9
            print(f"{n_reactions:>9} {steps:>9} {best:>9.4f} {per_reaction_step:>19.2f}")


def check_poisson_draws(draws: np.ndarray, mean: float) -> None:
    require(draws.shape == (SAMPLER_DRAWS,), f"draws shape {draws.shape}")
    # Both moments of a Poisson count equal its mean; 1% is over ten standard errors here.
    require(abs(draws.mean() / mean - 1.0) < 0.01, f"sample mean {draws.mean()} for {mean}")
    require(abs(draws.var() / mean - 1.0) < 0.01, f"sample variance {draws.var()} for {mean}")


def profile_sampler(repeats: int) -> None:
    # Imported here: the test module is only needed for this profile.
    import _kavrel_testing

    print(f"\n{'mean':>9} {'draws':>9} {'best s':>9} {'ns/draw':>9}")
    for mean in SAMPLER_MEANS:
        sample = partial(_kavrel_testing.poisson_sample, mean, SAMPLER_SEED, SAMPLER_DRAWS)
        best = best_of(repeats, sample, partial(check_poisson_draws, mean=mean))
        print(f"{mean:>9g} {SAMPLER_DRAWS:>9} {best:>9.4f} {best / SAMPLER_DRAWS * 1e9:>9.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per size")
    parser.add_argument("--work", type=int, default=5_000_000, help="reaction-steps per timed run")
    parser.add_argument(
        "--profile-sampler", action="store_true", help="also time the Poisson sampler alone"
    )
    options = parser.parse_args()
    if options.repeats < 1 or options.work < 1 or min(options.sizes) < 2:
        parser.error("--repeats and --work must be positive and every size at least 2")

    bench_run(options.sizes, options.work, options.repeats)
    if options.profile_sampler:
        profile_sampler(options.repeats)


if __name__ == "__main__":
    main()
