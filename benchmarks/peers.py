"""Tau-leaping simulators a user might pick instead of kavrel, on the same models.

Each peer runs in a child process of its own (``python peers.py PEER MODEL N``), so
a peer that is missing, fails or hangs costs one row of the table and nothing else.
The child prints one JSON object: the last sample of every trajectory, the seconds
spent preparing (compiling a model, building objects) and the seconds of the warm
run, or the reason it could not run.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from bench_models import Network, Reaction, peer_models


@dataclass
class PeerOutcome:
    peer: str
    model: str
    trajectories: int
    setup_seconds: float | None = None
    run_seconds: float | None = None
    finals: np.ndarray | None = None  # (trajectories, n_species) at the last sample
    note: str = ""
    failure: str | None = None


def network_by_name(name: str) -> Network:
    for network in peer_models():
        if network.name == name:
            return network
    raise SystemExit(f"unknown model {name!r}")


def time_grid(network: Network) -> np.ndarray:
    return network.start + network.step * np.arange(network.n_steps + 1)


def combinatorial_rate(reaction: Reaction) -> float:
    """The constant to give a peer whose propensity of 2 X is k * X * (X - 1), as
    GillesPy2, COPASI and cayenne have it: half of c gives c * X * (X - 1) / 2."""
    homodimer = any(order == 2 for order in reaction.reactants.values())
    return reaction.rate / 2.0 if homodimer else reaction.rate


# --- GillesPy2 -----------------------------------------------------------------


def gillespy2_model(network: Network) -> Any:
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


def gillespy2_finals(network: Network, results: Any) -> np.ndarray:
    return np.array(
        [[trajectory[name][-1] for name in network.species] for trajectory in results], dtype=float
    )


def run_gillespy2_cpp(network: Network, trajectories: int) -> dict[str, Any]:
    import gillespy2

    model = gillespy2_model(network)
    started = time.perf_counter()
    solver = gillespy2.TauLeapingCSolver(model=model)  # compiles the model
    setup = time.perf_counter() - started
    started = time.perf_counter()
    results = solver.run(number_of_trajectories=trajectories, constant_tau_stepsize=network.step)
    run = time.perf_counter() - started
    return {
        "setup_seconds": setup,
        "run_seconds": run,
        "finals": gillespy2_finals(network, results).tolist(),
        "note": f"constant step {network.step}; setup is the C++ compile",
    }


def run_gillespy2_numpy(network: Network, trajectories: int) -> dict[str, Any]:
    import gillespy2

    model = gillespy2_model(network)
    started = time.perf_counter()
    solver = gillespy2.TauLeapingSolver(model=model)
    setup = time.perf_counter() - started
    started = time.perf_counter()
    results = solver.run(number_of_trajectories=trajectories)
    run = time.perf_counter() - started
    return {
        "setup_seconds": setup,
        "run_seconds": run,
        "finals": gillespy2_finals(network, results).tolist(),
        "note": "adaptive step (this solver takes no constant step)",
    }


# --- COPASI (python-copasi through basico) ------------------------------------------


def run_copasi(network: Network, trajectories: int) -> dict[str, Any]:
    import basico

    started = time.perf_counter()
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
    setup = time.perf_counter() - started
    finals = []
    started = time.perf_counter()
    for _ in range(trajectories):
        frame = basico.run_time_course(
            start_time=network.start,
            duration=network.n_steps * network.step,
            intervals=network.n_steps,
            method="tauleap",
            use_numbers=True,
        )
        finals.append([float(frame[name].iloc[-1]) for name in network.species])
    run = time.perf_counter() - started
    settings = basico.get_task_settings("Time-Course", basic_only=False)["method"]
    return {
        "setup_seconds": setup,
        "run_seconds": run,
        "finals": finals,
        "note": f"adaptive step (epsilon {settings.get('Epsilon')}); one task run per trajectory",
    }


# --- cayenne --------------------------------------------------------------------


def run_cayenne(network: Network, trajectories: int) -> dict[str, Any]:
    # cayenne's tau-leaping still names np.int, which numpy removed in 1.24; every numpy
    # that supports Python 3.12 is newer, so the alias is put back for it.
    setattr(np, "int", int)  # noqa: B010
    from cayenne.simulation import Simulation

    reactants = np.zeros((network.n_species, network.n_reactions), dtype=int)
    products = np.zeros_like(reactants)
    for index, reaction in enumerate(network.reactions):
        for species, count in reaction.reactants.items():
            reactants[species, index] = count
        for species, count in reaction.products.items():
            products[species, index] = count
    started = time.perf_counter()
    simulation = Simulation(
        list(network.species),
        [f"r{j}" for j in range(network.n_reactions)],
        reactants,
        products,
        network.initial.astype(int),
        np.array([combinatorial_rate(reaction) for reaction in network.reactions]),
    )
    setup = time.perf_counter() - started
    stop = network.n_steps * network.step
    started = time.perf_counter()
    simulation.simulate(
        max_t=stop,
        max_iter=10 * network.n_steps + 10,
        n_rep=trajectories,
        algorithm="tau_leaping",
        tau=network.step,
    )
    run = time.perf_counter() - started
    finals = np.asarray(simulation.results.get_state(stop), dtype=float)
    return {
        "setup_seconds": setup,
        "run_seconds": run,
        "finals": finals.reshape(trajectories, network.n_species).tolist(),
        "note": f"constant step {network.step}; np.int alias restored for it",
    }


PEERS: dict[str, Callable[[Network, int], dict[str, Any]]] = {
    "GillesPy2 C++ tau-leaping": run_gillespy2_cpp,
    "GillesPy2 NumPy tau-leaping": run_gillespy2_numpy,
    "COPASI tau-leap (basico)": run_copasi,
    "cayenne tau_leaping": run_cayenne,
}

# Peers that cannot be installed here at all, with the reason.
NOT_INSTALLABLE = {
    "StochPy tau-leaping": (
        "does not install on Python 3.12: its setup.py imports numpy.distutils, "
        "which no numpy for Python 3.12 has"
    ),
}


def run_peer(peer: str, network: Network, trajectories: int, timeout: float) -> PeerOutcome:
    """Runs one peer in a child process; never raises for the peer's own failures."""
    outcome = PeerOutcome(peer=peer, model=network.name, trajectories=trajectories)
    command = [sys.executable, str(Path(__file__)), peer, network.name, str(trajectories)]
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
    outcome.finals = np.array(answer["finals"], dtype=float)
    outcome.note = answer.get("note", "")
    return outcome


def main() -> None:
    peer, model, trajectories = sys.argv[1], sys.argv[2], int(sys.argv[3])
    network = network_by_name(model)
    try:
        answer = PEERS[peer](network, trajectories)
    except ImportError as error:
        answer = {"failure": f"not installed: {error}"}
    except Exception as error:  # a peer's failure becomes its row in the table
        traceback.print_exc()
        answer = {"failure": f"{type(error).__name__}: {str(error).splitlines()[0][:200]}"}
    print(json.dumps(answer))


if __name__ == "__main__":
    main()
