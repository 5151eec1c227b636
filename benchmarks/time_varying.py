"""The cost of a rate law that reads ``time`` and of one that reads a rate rule's variable: the
same immigration-death model with a forced immigration rate ``k * (1 + a * sin(time))``, with
``k * v`` where the rate rule ``v' = a * cos(time)`` (v(0) = 1) gives v the same course, and
with a constant rate ``k``, in one run.

    python benchmarks/time_varying.py [--quick] [--threads N]

Exact steps (``"ssa"``, k = 50, about 500 molecules) and leaps (``"auto"`` and ``"tau-leap"``,
k = 10^5, about 10^6 molecules), to t = 50 from X = 0, death at 0.1 X, a = 0.5. Each figure is
the best of three runs; the ratios are forced (and rule) over constant. The forced models fire
about as often as the constant one (their mean rate is k), so the ratio is the cost of following
the rate between firings (exact steps) and of bounding the leap by its change (leaps); for the
rule, also that of integrating v alongside (the Dormand-Prince pair of the continuous step).

Every run is checked: the mean at t = 50 is the exact mean (X(t) is Poisson, with mean the
solution of m' = rate(t) - d m) within 5 standard errors.
"""

from __future__ import annotations

import argparse
import math
import time

import kavrel

DEATH = 0.1
FORCING = 0.5
END = 50.0


VARIANTS = ("constant", "forced", "rule")


def model(k: float, variant: str) -> kavrel.Model:
    immigration = {"constant": "k", "forced": "k * (1 + a * sin(time))", "rule": "k * v"}
    built = kavrel.Model(
        species={"X": 0},
        parameters={"k": k, "a": FORCING, "d": DEATH, "v": 1.0},
        reactions=[("-> X", immigration[variant]), ("X ->", "d * X")],
    )
    if variant == "rule":
        built.add_rate_rule("v", "a * cos(time)")  # v = 1 + a sin(t)
    return built


def exact_mean(k: float, forced: bool, t: float) -> float:
    """m(t) for m' = k (1 + a sin t) - d m (a = 0 unless forced), m(0) = 0."""
    d = DEATH
    mean = k / d * (1.0 - math.exp(-d * t))
    if forced:
        mean += k * FORCING / (1.0 + d * d) * (d * math.sin(t) - math.cos(t) + math.exp(-d * t))
    return mean


def best_of_three(
    compiled: kavrel.CompiledModel, method: str, trajectories: int, threads: int
) -> tuple[float, kavrel.Ensemble]:
    best = math.inf
    ensemble = None
    for repeat in range(3):
        start = time.perf_counter()
        ensemble = kavrel.simulate(
            compiled,
            [0.0, END / 2, END],
            trajectories=trajectories,
            method=method,
            seed=repeat + 1,
            threads=threads,
        )
        best = min(best, time.perf_counter() - start)
    assert ensemble is not None
    return best, ensemble


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer trajectories: seconds")
    parser.add_argument("--threads", type=int, default=4)
    arguments = parser.parse_args()
    scale = 1 if arguments.quick else 10
    cases = [("ssa", 50.0, 40 * scale), ("auto", 1e5, 40 * scale), ("tau-leap", 1e5, 40 * scale)]
    print(
        "| method | k | trajectories | constant (s) | forced (s) | rule (s) "
        "| forced / constant | rule / constant |"
    )
    print("|---|---|---|---|---|---|---|---|")
    for method, k, trajectories in cases:
        seconds = []
        for variant in VARIANTS:
            compiled = model(k, variant).compile()
            elapsed, ensemble = best_of_three(compiled, method, trajectories, arguments.threads)
            forced = variant != "constant"
            exact = exact_mean(k, forced, END)
            error = math.sqrt(exact / trajectories)
            mean = float(ensemble.mean[-1, 0])
            assert abs(mean - exact) <= 5.0 * error, (method, variant, mean, exact, error)
            seconds.append(elapsed)
        print(
            f"| {method} | {k:g} | {trajectories} | {seconds[0]:.3f} | {seconds[1]:.3f} "
            f"| {seconds[2]:.3f} | {seconds[1] / seconds[0]:.2f} | {seconds[2] / seconds[0]:.2f} |"
        )


if __name__ == "__main__":
    main()
