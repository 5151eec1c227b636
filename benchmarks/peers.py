"""Simulators a user might pick instead of kavrel, tau-leaping and exact, on the same models.

Each peer runs in a child process of its own (``python peers.py PEER MODEL N``), so
a peer that is missing, fails or hangs costs one row of the table and nothing else.
The child prints one JSON object: the last sample of every trajectory, the seconds
spent preparing (compiling a model, building objects), the wall and CPU seconds of the
warm run, or the reason it could not run. With ``--budget S`` it runs as many trajectories
as fit into S seconds, at least two.
"""

from __future__ import annotations

import argparse
import itertools
import json
import resource
import subprocess
import sys
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from bench_models import MassAction, Workload, workload_by_name


@dataclass
class PeerOutcome:
    peer: str
    model: str
    trajectories: int
    setup_seconds: float | None = None
    run_seconds: float | None = None
    cpu_seconds: float | None = None
    finals: np.ndarray | None = None  # (trajectories, n_species) at the last sample
    note: str = ""
    failure: str | None = None


def time_grid(network: Workload) -> np.ndarray:
    return network.start + network.step * np.arange(network.n_steps + 1)


def combinatorial_rate(reaction: MassAction) -> float:
    """The constant to give a peer whose propensity of 2 X is k * X * (X - 1), as
    GillesPy2, COPASI and cayenne have it: half of c gives c * X * (X - 1) / 2."""
    homodimer = any(order == 2 for order in reaction.reactants.values())
    return reaction.rate / 2.0 if homodimer else reaction.rate


# --- driving a peer ---------------------------------------------------------------


@dataclass
class Prepared:
    """A peer ready to run: run(n) gives the last sample of n new trajectories."""

    run: Callable[[int], np.ndarray]
    note: str


def cpu_seconds() -> float:
    """CPU time of this process and of the children it has waited for (GillesPy2's solvers
    run in a child process of their own)."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


def drive(prepared: Prepared, trajectories: int, budget: float | None) -> dict[str, Any]:
    """Runs `trajectories`, or as many of them as fit into `budget` seconds (at least two,
    so that a spread can be estimated): one first, then batches sized by the time so far."""
    wall, cpu = time.perf_counter(), cpu_seconds()
    if budget is None:
        finals = prepared.run(trajectories)
    else:
        batches: list[np.ndarray] = []
        done = 0
        for _ in range(6):
            spent = time.perf_counter() - wall
            fits = int((budget - spent) * done / spent) if done else 1
            size = max(min(trajectories - done, fits), 2 - done)
            if size <= 0:
                break
            batches.append(prepared.run(size))
            done += size
            if done >= trajectories:
                break
        finals = np.concatenate(batches)
    return {
        "run_seconds": time.perf_counter() - wall,
        "cpu_seconds": cpu_seconds() - cpu,
        "finals": finals.tolist(),
        "note": prepared.note,
    }


# --- GillesPy2 -----------------------------------------------------------------


def gillespy2_model(network: Workload) -> Any:
    import gillespy2

    model = gillespy2.Model(name="bench")
    species = [
        gillespy2.Species(name=name, initial_value=int(amount), mode="discrete")
        for name, amount in zip(network.species, network.initial, strict=True)
    ]
    model.add_species(species)
    for index, reaction in enumerate(network.reactions):
        rate = gillespy2.Parameter(name=f"c{index}", expression=combinatorial_rate(reaction))
        model.add_parameter(rate)
        model.add_reaction(
            gillespy2.Reaction(
                name=f"r{index}",
                reactants={species[s]: n for s, n in reaction.reactants.items()},
                products={species[s]: n for s, n in reaction.products.items()},
                rate=rate,
            )
        )
    model.timespan(time_grid(network))
    return model


def gillespy2_finals(network: Workload, results: Any) -> np.ndarray:
    return np.array(
        [[trajectory[name][-1] for name in network.species] for trajectory in results], dtype=float
    )


def prepare_gillespy2_cpp(network: Workload, step: float | None) -> Prepared:
    import gillespy2

    solver = gillespy2.TauLeapingCSolver(model=gillespy2_model(network))  # compiles the model
    options: dict[str, Any] = {}
    if step is not None:
        options["constant_tau_stepsize"] = step
        note = f"constant step {step:g}"
    else:
        note = "adaptive step (tau_tol 0.03, its default)"

    def run(n: int) -> np.ndarray:
        return gillespy2_finals(network, solver.run(number_of_trajectories=n, **options))

    return Prepared(run, note + "; setup is the C++ compile")


def prepare_gillespy2_ssa(network: Workload, step: float | None) -> Prepared:
    import gillespy2

    solver = gillespy2.SSACSolver(model=gillespy2_model(network))  # compiles the model

    def run(n: int) -> np.ndarray:
        return gillespy2_finals(network, solver.run(number_of_trajectories=n))

    return Prepared(run, "exact (direct method); setup is the C++ compile")


def prepare_gillespy2_hybrid(network: Workload, step: float | None) -> Prepared:
    import gillespy2

    model = gillespy2_model(network)
    for species in model.listOfSpecies.values():
        species.mode = "dynamic"  # each species continuous or discrete as its amount says
    solver = gillespy2.TauHybridSolver(model=model)

    def run(n: int) -> np.ndarray:
        return gillespy2_finals(network, solver.run(number_of_trajectories=n))

    return Prepared(run, "species in the dynamic mode (its C++ build fails here)")


def prepare_gillespy2_numpy(network: Workload, step: float | None) -> Prepared:
    import gillespy2

    solver = gillespy2.TauLeapingSolver(model=gillespy2_model(network))

    def run(n: int) -> np.ndarray:
        return gillespy2_finals(network, solver.run(number_of_trajectories=n))

    return Prepared(run, "adaptive step (this solver takes no constant step)")


# --- libRoadRunner -------------------------------------------------------------------


def sbml_document(network: Workload) -> str:
    """The network as SBML, species in amounts, each kinetic law its propensity."""
    species = "".join(
        f'<species id="{name}" compartment="cell" initialAmount="{amount:.17g}" '
        'hasOnlySubstanceUnits="true" boundaryCondition="false" constant="false"/>'
        for name, amount in zip(network.species, network.initial, strict=True)
    )
    parameters = "".join(
        f'<parameter id="c{index}" value="{reaction.rate:.17g}" constant="true"/>'
        for index, reaction in enumerate(network.reactions)
    )

    def references(tag: str, counts: dict[int, int]) -> str:
        if not counts:
            return ""
        items = "".join(
            f'<speciesReference species="{network.species[s]}" stoichiometry="{n}" '
            'constant="true"/>'
            for s, n in counts.items()
        )
        return f"<{tag}>{items}</{tag}>"

    def propensity(index: int, reaction: MassAction) -> str:
        factors = [f"<ci>c{index}</ci>"]
        for s, order in reaction.reactants.items():
            x = f"<ci>{network.species[s]}</ci>"
            if order == 1:
                factors.append(x)
            else:  # x (x - 1) / 2
                factors.append(f"<apply><minus/>{x}<cn>1</cn></apply>{x}<cn>0.5</cn>")
        return f"<apply><times/>{''.join(factors)}</apply>" if len(factors) > 1 else factors[0]

    reactions = "".join(
        f'<reaction id="r{index}" reversible="false">'
        + references("listOfReactants", reaction.reactants)
        + references("listOfProducts", reaction.products)
        + '<kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">'
        + propensity(index, reaction)
        + "</math></kineticLaw></reaction>"
        for index, reaction in enumerate(network.reactions)
    )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<sbml xmlns="http://www.sbml.org/sbml/level3/version1/core" level="3" version="1">'
        '<model id="bench"><listOfCompartments><compartment id="cell" size="1" '
        'constant="true" spatialDimensions="3"/></listOfCompartments>'
        f"<listOfSpecies>{species}</listOfSpecies>"
        f"<listOfParameters>{parameters}</listOfParameters>"
        f"<listOfReactions>{reactions}</listOfReactions></model></sbml>"
    )


def prepare_roadrunner(network: Workload, step: float | None) -> Prepared:
    import roadrunner

    runner = roadrunner.RoadRunner(sbml_document(network))  # loads and compiles the model
    runner.setIntegrator("gillespie")
    runner.getIntegrator().setValue("seed", 20240611)
    columns = [f"[{name}]" for name in network.species]
    points = network.n_steps + 1

    def run(n: int) -> np.ndarray:
        finals = np.empty((n, network.n_species))
        for trajectory in range(n):
            runner.reset()  # initial amounts; the random stream goes on
            result = runner.simulate(network.start, network.stop, points)
            finals[trajectory] = [result[column][-1] for column in columns]
        return finals

    return Prepared(run, "exact (gillespie integrator); setup is the model load")


# --- COPASI (python-copasi through basico) ------------------------------------------


def prepare_copasi(network: Workload, step: float | None) -> Prepared:
    import basico

    build_copasi_model(network)
    settings = basico.get_task_settings("Time-Course", basic_only=False)["method"]

    def run(n: int) -> np.ndarray:
        return copasi_finals(network, n, method="tauleap")

    return Prepared(
        run,
        f"adaptive step (epsilon {settings.get('Epsilon')}); one task run per trajectory",
    )


def build_copasi_model(network: Workload) -> None:
    """The network as basico's current model."""
    import basico

    basico.new_model(name="bench", quantity_unit="#", volume_unit="l")
    for index, reaction in enumerate(network.reactions):
        left = " + ".join(f"{n} {network.species[s]}" for s, n in reaction.reactants.items())
        right = " + ".join(f"{n} {network.species[s]}" for s, n in reaction.products.items())
        # COPASI's mass action needs a substrate (without one it crashes in
        # add_reaction); a reaction without one has a constant flux.
        function, parameter = (
            ("Mass action (irreversible)", "k1") if left else ("Constant flux (irreversible)", "v")
        )
        basico.add_reaction(f"r{index}", f"{left} -> {right}", function=function)
        basico.set_reaction_parameters(
            f"(r{index}).{parameter}", value=combinatorial_rate(reaction)
        )
    for name, amount in zip(network.species, network.initial, strict=True):
        basico.set_species(name, initial_particle_number=float(amount))


def copasi_finals(network: Workload, n: int, **options: Any) -> np.ndarray:
    import basico

    finals = []
    for _ in range(n):
        frame = basico.run_time_course(
            start_time=network.start,
            duration=network.n_steps * network.step,
            intervals=network.n_steps,
            use_numbers=True,
            **options,
        )
        finals.append([float(frame[name].iloc[-1]) for name in network.species])
    return np.array(finals, dtype=float)


def prepare_copasi_exact(network: Workload, step: float | None, method: str) -> Prepared:
    build_copasi_model(network)

    def run(n: int) -> np.ndarray:
        # The largest bound on the firings of a run COPASI takes (its default is 10^6).
        return copasi_finals(network, n, method=method, max_steps=2**31 - 1)

    names = {"directMethod": "direct method", "stochastic": "next reaction method"}
    return Prepared(run, f"exact ({names[method]}); one task run per trajectory")


def prepare_copasi_method(
    network: Workload, method: str, note: str, settings: dict[str, float] | None = None
) -> Prepared:
    import basico

    build_copasi_model(network)
    if settings:
        basico.set_task_settings("Time-Course", {"method": settings})

    def run(n: int) -> np.ndarray:
        return copasi_finals(network, n, method=method, max_steps=2**31 - 1)

    return Prepared(run, f"{note}; one task run per trajectory")


# --- BioNetGen's network simulator ------------------------------------------------


def bionetgen_network(network: Workload) -> str:
    """The network in BioNetGen's .net format; a homodimerising reaction's constant is
    halved, as run_network's propensity of 2 X is k * X * (X - 1)."""
    lines = ["begin parameters"]
    lines += [
        f"  {index + 1} c{index} {combinatorial_rate(reaction):.17g}"
        for index, reaction in enumerate(network.reactions)
    ]
    lines += ["end parameters", "begin species"]
    lines += [
        f"  {index + 1} {name} {amount:.17g}"
        for index, (name, amount) in enumerate(zip(network.species, network.initial, strict=True))
    ]
    lines += ["end species", "begin reactions"]

    def side(counts: dict[int, int]) -> str:
        listed = [str(s + 1) for s, n in counts.items() for _ in range(n)]
        return ",".join(listed) if listed else "0"

    lines += [
        f"  {index + 1} {side(reaction.reactants)} {side(reaction.products)} c{index}"
        for index, reaction in enumerate(network.reactions)
    ]
    lines += ["end reactions", ""]
    return "\n".join(lines)


def prepare_bionetgen(network: Workload, step: float | None) -> Prepared:
    import tempfile

    import bionetgen

    program = Path(bionetgen.__file__).parent / "bng-linux" / "bin" / "run_network"
    if not program.is_file():
        raise ImportError(f"the bionetgen package brings no run_network ({program})")
    directory = Path(tempfile.mkdtemp(prefix="kavrel-bench-bng-"))
    netfile = directory / "model.net"
    netfile.write_text(bionetgen_network(network))
    seeds = itertools.count(1)

    def run(n: int) -> np.ndarray:
        finals = []
        for _ in range(n):
            subprocess.run(
                [
                    str(program),
                    "-o",
                    str(directory / "out"),
                    "-p",
                    "ssa",
                    "-h",
                    str(next(seeds)),
                    str(netfile),
                    repr(network.step),
                    str(network.n_steps),
                ],
                check=True,
                capture_output=True,
            )
            last = (directory / "out.cdat").read_text().strip().splitlines()[-1]
            finals.append([float(value) for value in last.split()[1:]])
        return np.array(finals, dtype=float)

    return Prepared(run, "exact (direct method, run_network -p ssa); one process per trajectory")


# --- cayenne --------------------------------------------------------------------


def prepare_cayenne(network: Workload, step: float | None, algorithm: str) -> Prepared:
    # cayenne's tau-leaping still names np.int, which numpy removed in 1.24; every numpy
    # that supports Python 3.12 is newer, so the alias is put back for it.
    setattr(np, "int", int)  # noqa: B010
    # It also hands numpy integers to its compiled algorithms as seeds, which take Python
    # ints only when built with Cython 3 (as numpy 2's headers require).
    randint = np.random.randint
    np.random.randint = lambda *args, **kwargs: randint(*args, **kwargs).tolist()
    from cayenne.simulation import Simulation

    reactants = np.zeros((network.n_species, network.n_reactions), dtype=int)
    products = np.zeros_like(reactants)
    for index, reaction in enumerate(network.reactions):
        for species, count in reaction.reactants.items():
            reactants[species, index] = count
        for species, count in reaction.products.items():
            products[species, index] = count
    simulation = Simulation(
        list(network.species),
        [f"r{j}" for j in range(network.n_reactions)],
        reactants,
        products,
        network.initial.astype(int),
        np.array([combinatorial_rate(reaction) for reaction in network.reactions]),
    )
    stop = network.n_steps * network.step
    tau = step if step is not None else network.step
    # The direct method stops at max_iter events: enough for ten times the first
    # propensities' rate over the whole run.
    events = float(np.sum(network.propensities(network.initial))) * stop
    max_iter = int(10 * network.n_steps + 10 if algorithm == "tau_leaping" else 10 * events + 1e4)

    batches = itertools.count()

    def run(n: int) -> np.ndarray:
        # A seed of its own for every batch (cayenne's default seed is always 0), in this
        # process (debug: no pool of worker processes).
        simulation.simulate(
            max_t=stop,
            max_iter=max_iter,
            n_rep=n,
            algorithm=algorithm,
            tau=tau,
            seed=next(batches),
            debug=True,
        )
        finals = np.asarray(simulation.results.get_state(stop), dtype=float)
        return finals.reshape(n, network.n_species)

    if algorithm == "tau_leaping":
        return Prepared(run, f"constant step {tau:g}; np.int alias restored for it")
    return Prepared(run, "exact (direct method)")


PEERS: dict[str, Callable[[Workload, float | None], Prepared]] = {
    "GillesPy2 C++ tau-leaping": prepare_gillespy2_cpp,
    "GillesPy2 NumPy tau-leaping": prepare_gillespy2_numpy,
    "COPASI tau-leap (basico)": prepare_copasi,
    "cayenne tau_leaping": lambda network, step: prepare_cayenne(network, step, "tau_leaping"),
    "libRoadRunner gillespie": prepare_roadrunner,
    "GillesPy2 C++ SSA": prepare_gillespy2_ssa,
    "cayenne direct": lambda network, step: prepare_cayenne(network, step, "direct"),
    "COPASI direct (basico)": lambda network, step: prepare_copasi_exact(
        network, step, "directMethod"
    ),
    "COPASI next reaction (basico)": lambda network, step: prepare_copasi_exact(
        network, step, "stochastic"
    ),
    "COPASI adaptive SSA/tau-leap (basico)": lambda network, step: prepare_copasi_method(
        network, "adaptivesa", "adaptive SSA/tau-leap"
    ),
    "COPASI hybrid LSODA (basico)": lambda network, step: prepare_copasi_method(
        network,
        "hybridlsoda",
        "hybrid: species above 200 molecules as ODEs (LSODA), below 100 discrete",
        {"name": "Hybrid (LSODA)", "Lower Limit": 100.0, "Upper Limit": 200.0},
    ),
    "GillesPy2 TauHybrid": prepare_gillespy2_hybrid,
    "BioNetGen run_network": prepare_bionetgen,
}
EXACT_PEERS = ("libRoadRunner gillespie", "GillesPy2 C++ SSA", "cayenne direct")

# The package that scripts/bench installs for each peer (its failures name these).
PACKAGES = {
    "GillesPy2 C++ tau-leaping": "gillespy2",
    "GillesPy2 NumPy tau-leaping": "gillespy2",
    "GillesPy2 C++ SSA": "gillespy2",
    "COPASI tau-leap (basico)": "copasi",
    "cayenne tau_leaping": "cayenne",
    "cayenne direct": "cayenne",
    "libRoadRunner gillespie": "libroadrunner",
    "COPASI direct (basico)": "copasi",
    "COPASI next reaction (basico)": "copasi",
    "COPASI adaptive SSA/tau-leap (basico)": "copasi",
    "COPASI hybrid LSODA (basico)": "copasi",
    "GillesPy2 TauHybrid": "gillespy2",
    "BioNetGen run_network": "bionetgen",
}

# Peers that cannot be installed here at all, with the reason.
NOT_INSTALLABLE = {
    "StochPy tau-leaping": (
        "does not install on Python 3.12: its setup.py imports numpy.distutils, "
        "which no numpy for Python 3.12 has"
    ),
}


def install_failure(peer: str) -> str | None:
    """Why scripts/bench could not install the peer's package, if it could not."""
    failures = Path(sys.prefix) / "peer-install-failures.tsv"
    if not failures.is_file():
        return None
    for line in failures.read_text().splitlines():
        package, _, reason = line.partition("\t")
        if package == PACKAGES.get(peer):
            return reason
    return None


def run_peer(
    peer: str,
    network: Workload,
    trajectories: int,
    timeout: float,
    budget: float | None = None,
    step: float | None = None,
) -> PeerOutcome:
    """Runs one peer in a child process; never raises for the peer's own failures."""
    outcome = PeerOutcome(peer=peer, model=network.name, trajectories=trajectories)
    command = [sys.executable, str(Path(__file__)), peer, network.name, str(trajectories)]
    if budget is not None:
        command += ["--budget", str(budget)]
    if step is not None:
        command += ["--step", repr(step)]
    try:
        child = subprocess.run(
            command, capture_output=True, text=True, timeout=timeout, check=False
        )
    except subprocess.TimeoutExpired:
        outcome.failure = f"did not finish within {timeout:.0f} s"
        return outcome
    lines = child.stdout.strip().splitlines()
    try:
        answer = json.loads(lines[-1]) if lines else {}
    except json.JSONDecodeError:
        answer = {}
    if "failure" in answer or "finals" not in answer:
        detail = answer.get("failure") or (child.stderr.strip().splitlines() or ["no output"])[-1]
        outcome.failure = f"{detail} (exit code {child.returncode})"
        return outcome
    outcome.setup_seconds = answer["setup_seconds"]
    outcome.run_seconds = answer["run_seconds"]
    outcome.cpu_seconds = answer["cpu_seconds"]
    outcome.finals = np.array(answer["finals"], dtype=float)
    outcome.trajectories = outcome.finals.shape[0]
    outcome.note = answer.get("note", "")
    return outcome


def main() -> None:
    parser = argparse.ArgumentParser(description="Runs one peer on one model (a child process).")
    parser.add_argument("peer", choices=sorted(PEERS))
    parser.add_argument("model")
    parser.add_argument("trajectories", type=int)
    parser.add_argument("--budget", type=float, help="seconds: run as many as fit, at least 2")
    parser.add_argument("--step", type=float, help="a constant step for the tau-leapers")
    options = parser.parse_args()
    network = workload_by_name(options.model)
    try:
        started = time.perf_counter()
        prepared = PEERS[options.peer](network, options.step)
        setup = time.perf_counter() - started
        answer = drive(prepared, options.trajectories, options.budget) | {"setup_seconds": setup}
    except ImportError as error:
        answer = {"failure": install_failure(options.peer) or f"not installed: {error}"}
    except Exception as error:  # a peer's failure becomes its row in the table
        traceback.print_exc()
        answer = {"failure": f"{type(error).__name__}: {str(error).splitlines()[0][:200]}"}
    print(json.dumps(answer))


if __name__ == "__main__":
    main()
