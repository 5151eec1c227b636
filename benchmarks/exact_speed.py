"""Exact steps' speed: nanoseconds per firing and time per trajectory on one thread, kavrel's
``"ssa"`` and ``"auto"`` against the exact simulators that install here, on the networks of
`bench_networks` (multistate, multisite phosphorylation, receptor networks, chain, dense), and
on the published rule-generated networks of the shared folder ``../shared/networks`` (or
``$KAVREL_NETWORKS``, as `read_networks` finds it): ``multistate.xml``, ``multisite2.xml`` and
``egfr_net.xml`` as SBML, ``fceri_gamma2.net`` as a BioNetGen network, each read in place, by
kavrel alone for now (the peers read the models that `bench_models.mass_action_model` builds),
and left out with a note where the folder does not hold it.

How firings are counted: the number of firings of a trajectory is a property of the model,
not of the simulator, so its mean is measured once per network, by kavrel's exact steps on a
copy of the model in which every reaction also makes one molecule of a counter species that no
rate law reads (the dynamics are unchanged); the mean of the counter at the end over the
counting trajectories is the mean firings per trajectory, given with its standard error. Every
simulator's ns per firing is its wall time per trajectory over that mean. For BioNetGen the
count it prints (TOTAL STEPS) is a check of the estimate.

Run through the suite (``scripts/bench --sections exact``) or alone:
``python benchmarks/exact_speed.py [--quick] [--kavrel-only] [--output DIR]``.
"""

from __future__ import annotations

import argparse
import inspect
import os
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import kavrel
from bench_models import Workload
from bench_networks import (
    chain,
    dense_random,
    multisite_phosphorylation,
    multistate,
    receptor_network,
)
from bench_tools import fmt, markdown_table, require
from peers import run_peer
from read_networks import SHARED

HERE = Path(__file__).resolve().parent
PLOT = "exact_speed.png"
COUNTER = "fired__"
SEED = 20241219
EXACT_PEERS = (
    "libRoadRunner gillespie",
    "GillesPy2 C++ SSA",
    "COPASI direct (basico)",
    "COPASI next reaction (basico)",
    "BioNetGen run_network",
)


@dataclass(frozen=True)
class ExactCase:
    label: str
    build: Callable[[], kavrel.Model]
    stop: float
    quick_stop: float
    shared: bool = False  # a network of the shared folder, read in place


CASES = (
    ExactCase("multistate", multistate, stop=1000.0, quick_stop=100.0),
    ExactCase("multisite phosphorylation", multisite_phosphorylation, 200.0, 20.0),
    ExactCase("chain", chain, stop=100.0, quick_stop=10.0),
    ExactCase("dense random", dense_random, stop=2.0, quick_stop=0.2),
    ExactCase("receptor network", receptor_network, stop=10.0, quick_stop=1.0),
    ExactCase(
        "receptor network, large", lambda: receptor_network(large=True), 10.0, quick_stop=1.0
    ),
)
SAMPLES = 10  # sample times after the start


def shared_network(file: str) -> Callable[[], kavrel.Model]:
    """A reader of one network of the shared folder, in place."""

    def build() -> kavrel.Model:
        path = SHARED / file
        return kavrel.read_net(path) if file.endswith(".net") else kavrel.read_sbml(path)

    return build


# The published networks: (file, stop, quick stop); about 10^6 to 10^7 firings each in full.
SHARED_FILES = (
    ("multistate.xml", 1000.0, 100.0),
    ("multisite2.xml", 100.0, 10.0),
    ("egfr_net.xml", 20.0, 2.0),
    ("fceri_gamma2.net", 300.0, 30.0),
)
SHARED_REASON = "not run on a network of the shared folder (peers read generated models only)"


def cases() -> list[ExactCase]:
    """The generated networks, and those of the shared folder that it holds (a note for each
    one it does not)."""
    found = list(CASES)
    for file, stop, quick_stop in SHARED_FILES:
        if (SHARED / file).is_file():
            found.append(ExactCase(file, shared_network(file), stop, quick_stop, shared=True))
        else:
            print(f"  {file}: not in {SHARED}; left out", flush=True)
    return found


# Peers left out above a size, with the reason (measured here: the model is built reaction by
# reaction through basico, which took more than 5 minutes at 1,000 reactions).
PEER_LIMITS = {
    "COPASI direct (basico)": 500,
    "COPASI next reaction (basico)": 500,
}
LIMIT_REASON = "not run above 500 reactions: building the model through basico takes minutes"


def workload(case: ExactCase, quick: bool) -> Workload:
    stop = case.quick_stop if quick else case.stop
    model = case.build()
    name = f"{case.label} ({len(model.species)} / {len(model.reactions)}), t = 0 .. {stop:g}"
    return Workload(name, model, stop=stop, step=stop / SAMPLES, trajectories=1)


def exact_workloads() -> list[Workload]:
    """Every workload of this benchmark, full and quick (what a peer's child process looks up)."""
    return [workload(case, quick) for case in cases() for quick in (False, True)]


def counted(model: kavrel.Model) -> kavrel.Model:
    """The model with a counter species that every reaction makes one molecule of."""
    copy = kavrel.Model(
        species={species.id: species.amount for species in model.species} | {COUNTER: 0.0},
        parameters={parameter.id: parameter.value for parameter in model.parameters},
    )
    for reaction in model.reactions:
        products = reaction.products
        products[COUNTER] = products.get(COUNTER, 0) + 1
        copy.add_reaction(
            kavrel.Reaction.from_stoichiometry(
                reaction.reactants, products, reaction.rate_law, id=reaction.id
            )
        )
    return copy


@dataclass
class Moments:
    mean: np.ndarray  # (T, outputs)
    var: np.ndarray
    min: np.ndarray


def run_exact(
    compiled: kavrel.CompiledModel,
    times: np.ndarray,
    trajectories: int,
    seed: int,
    threads: int,
    method: str,
) -> Moments:
    """An ensemble by kavrel's `method`: through simulate once it takes `method`, until then
    through the native runner's own `method` argument."""
    if "method" in inspect.signature(kavrel.simulate).parameters:
        ensemble = kavrel.simulate(
            compiled, times, trajectories=trajectories, seed=seed, threads=threads, method=method
        )
        return Moments(np.asarray(ensemble.mean), np.asarray(ensemble.var), ensemble.min)
    from kavrel import _runner, _simulate

    run = _runner.start(
        _simulate.native_model(compiled),
        [float(t) for t in times],
        trajectories=trajectories,
        step=None,
        tolerance=_simulate.DEFAULT_TOLERANCE,
        seed=seed,
        threads=threads,
        keep_trajectories=False,
        method=method,
    )
    while not run.wait(0.05):
        pass
    statistics, _, finished, _ = run.result()
    require(finished == trajectories, f"{finished} of {trajectories} trajectories finished")
    count = max(trajectories - 1, 1)
    return Moments(
        np.asarray(statistics.mean), np.asarray(statistics.m2) / count, np.asarray(statistics.min)
    )


def times_of(network: Workload) -> np.ndarray:
    return np.linspace(network.start, network.stop, SAMPLES + 1)


@dataclass
class ExactRow:
    network: str
    n_species: int
    n_reactions: int
    firings: float  # mean firings per trajectory
    firings_error: float  # its standard error
    compile_seconds: float
    # simulator -> (trajectories, seconds per trajectory) or the reason it could not run
    results: dict[str, tuple[int, float] | str] = field(default_factory=dict)

    def ns_per_firing(self, simulator: str) -> float | None:
        result = self.results.get(simulator)
        if not isinstance(result, tuple):
            return None
        return result[1] / self.firings * 1e9


def mean_firings(
    compiled: kavrel.CompiledModel, network: Workload, count: int
) -> tuple[float, float]:
    ensemble = run_exact(
        compiled, times_of(network), count, SEED, min(4, os.cpu_count() or 1), "ssa"
    )
    column = compiled.output_ids.index(COUNTER)
    mean = float(ensemble.mean[-1, column])
    spread = float(np.sqrt(ensemble.var[-1, column] / count))
    return mean, spread


def kavrel_seconds(
    compiled: kavrel.CompiledModel, network: Workload, method: str, budget: float
) -> tuple[int, float]:
    """(trajectories, wall seconds per trajectory) of one-thread runs, as many as fit into
    the budget (at least 3), after an untimed warm-up."""
    times = times_of(network)
    run_exact(compiled, times, 1, SEED, 1, method)
    done, spent = 0, 0.0
    size = 1
    while spent < budget or done < 3:
        started = time.perf_counter()
        ensemble = run_exact(compiled, times, size, SEED + done, 1, method)
        spent += time.perf_counter() - started
        require(bool(np.all(ensemble.min >= 0.0)), f"kavrel {method}, {network.name}: negative")
        done += size
        per = spent / done
        size = max(1, min(int((budget - spent) / per), 4 * size)) if spent < budget else 1
    return done, spent / done


def exact_comparison(
    quick: bool, cache: Path, with_peers: bool, budget: float | None = None, timeout: float = 300.0
) -> list[ExactRow]:
    budget = budget if budget is not None else (1.0 if quick else 10.0)
    counting = 20 if quick else 40
    rows = []
    for case in cases():
        network = workload(case, quick)
        started = time.perf_counter()
        compiled = network.model.compile(cache)
        compile_seconds = time.perf_counter() - started
        firings, error = mean_firings(counted(network.model).compile(cache), network, counting)
        row = ExactRow(
            network.name, network.n_species, network.n_reactions, firings, error, compile_seconds
        )
        for method in ("ssa", "auto"):
            row.results[f"kavrel {method}"] = kavrel_seconds(compiled, network, method, budget)
        if with_peers:
            for peer in EXACT_PEERS:
                if case.shared:
                    row.results[peer] = SHARED_REASON
                    continue
                if network.n_reactions > PEER_LIMITS.get(peer, network.n_reactions):
                    row.results[peer] = LIMIT_REASON
                    continue
                outcome = run_peer(peer, network, 10**6, timeout, budget=budget)
                if outcome.failure is not None or not outcome.run_seconds:
                    row.results[peer] = outcome.failure or "no result"
                else:
                    per = outcome.run_seconds / outcome.trajectories
                    row.results[peer] = (outcome.trajectories, per)
        print(
            f"  {network.name}: {firings:.4g} firings; "
            + ", ".join(
                f"{name} {fmt(row.ns_per_firing(name), 0)} ns"
                for name in row.results
                if row.ns_per_firing(name) is not None
            ),
            flush=True,
        )
        rows.append(row)
    return rows


def report_lines(rows: list[ExactRow], plot: str) -> list[str]:
    lines = [
        "## Exact steps",
        "",
        "Wall time of one trajectory and nanoseconds per firing on one thread, kavrel's "
        '`method="ssa"` and `"auto"` against the exact simulators that install here, on the '
        "networks of `benchmarks/bench_networks.py` (species / reactions), 10 samples. The "
        "mean firings per trajectory (its standard error in brackets) are counted by kavrel "
        "with a counter species that every reaction makes (see `benchmarks/exact_speed.py`); "
        "each simulator's ns per firing is its time per trajectory over that mean. Each runs "
        "as many trajectories as fit into its budget; setup (compiling, loading) is apart.",
        "",
        f"![ns per firing against the number of reactions]({plot})",
        "",
        "(Two networks have 1,000 reactions: the chain, cheap per firing, and the dense random "
        "network, whose firings each change propensities that about 86 reactions read.)",
        "",
        "kavrel's exact steps select the next firing by the direct method's search on the "
        "multistate network and by the rejection-based SSA with species brackets on the others, "
        "all above 200 reactions of mass action (see docs/explanation/methods.md).",
        "",
    ]
    simulators = ["kavrel ssa", "kavrel auto", *EXACT_PEERS]
    header = ["network", "firings", "compile s"] + [f"{name} ns/firing" for name in simulators]
    table = []
    for row in rows:
        cells = [
            row.network,
            f"{row.firings:.4g} ({row.firings_error:.2g})",
            fmt(row.compile_seconds),
        ]
        for name in simulators:
            result = row.results.get(name)
            if result is None:
                cells.append("-")
            elif isinstance(result, str):
                cells.append("could not run")
            else:
                cells.append(f"{result[1] / row.firings * 1e9:,.0f}")
        table.append(cells)
    lines += markdown_table(header, table)
    lines += ["Time per trajectory (seconds) and trajectories run:", ""]
    header = ["network", *simulators]
    table = []
    for row in rows:
        cells = [row.network]
        for name in simulators:
            result = row.results.get(name)
            cells.append(f"{result[1]:.3g} ({result[0]})" if isinstance(result, tuple) else "-")
        table.append(cells)
    lines += markdown_table(header, table)
    failures = [
        (name, row.network, result)
        for row in rows
        for name, result in row.results.items()
        if isinstance(result, str)
    ]
    if failures:
        lines += ["Could not run:", ""]
        lines += [f"- {name} on {network}: {reason}" for name, network, reason in failures]
        lines += [""]
    return lines


def plot_exact(path: Path, rows: list[ExactRow]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axis = plt.subplots(figsize=(8, 5.5))
    simulators = ["kavrel ssa", "kavrel auto", *EXACT_PEERS]
    for index, name in enumerate(simulators):
        points = sorted(
            (row.n_reactions, value)
            for row in rows
            if (value := row.ns_per_firing(name)) is not None
        )
        if points:
            axis.plot(
                [p[0] for p in points],
                [p[1] for p in points],
                marker="o",
                color=f"C{index}",
                linestyle="-" if name.startswith("kavrel") else "--",
                label=name,
            )
    axis.set(
        xscale="log",
        yscale="log",
        xlabel="reactions",
        ylabel="ns per firing, one thread",
        title="Exact simulation: cost per firing",
    )
    axis.legend(fontsize=8)
    axis.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short runs, small budgets")
    parser.add_argument("--kavrel-only", action="store_true", help="leave the peers out")
    parser.add_argument("--output", type=Path, help="directory for RESULTS_EXACT.md and the plot")
    options = parser.parse_args()
    output = options.output or (
        Path(tempfile.mkdtemp(prefix="kavrel-exact-")) if options.quick else HERE
    )
    output.mkdir(parents=True, exist_ok=True)
    load = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="kavrel-exact-models-") as directory:
        rows = exact_comparison(options.quick, Path(directory), not options.kavrel_only)
    end = os.getloadavg()
    lines = report_lines(rows, PLOT)
    lines.insert(
        2,
        f"Load average (1 / 5 / 15 minutes): {' / '.join(f'{v:.1f}' for v in load)} at the "
        f"start, {' / '.join(f'{v:.1f}' for v in end)} at the end.\n",
    )
    (output / "RESULTS_EXACT.md").write_text("\n".join(lines))
    plot_exact(output / PLOT, rows)
    print(f"wrote {output / 'RESULTS_EXACT.md'} and {output / PLOT}")


if __name__ == "__main__":
    main()
