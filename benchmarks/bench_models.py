"""The benchmarks' models, as kavrel models on a time grid, and what each simulator needs.

Every model is a `kavrel.Model` of mass-action reactions with stochastic rate constants:
reaction R's rate law is its parameter ``R.c`` times h(x), where h is 1 for no reactant,
x_i for one molecule of species i, x_i * x_k for i + k and x_i * (x_i - 1) / 2 for 2 i.
kavrel compiles the rate laws itself; the numpy references and the peer simulators read
the same reactions through `mass_action`, so every simulator runs the same model.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, replace
from functools import cached_property
from pathlib import Path
from typing import NamedTuple

import numpy as np

import kavrel
from _kavrel_core import StochasticModule


class MassAction(NamedTuple):
    """One reaction of a model by species index: what the arrays of the references need."""

    reactants: dict[int, int]  # species index -> molecules consumed (orders up to 2)
    products: dict[int, int]  # species index -> molecules produced
    rate: float  # stochastic rate constant

    def net_change(self) -> dict[int, int]:
        change = {species: -count for species, count in self.reactants.items()}
        for species, count in self.products.items():
            change[species] = change.get(species, 0) + count
        return {species: count for species, count in sorted(change.items()) if count != 0}


def mass_action_model(
    amounts: dict[str, float], reactions: list[tuple[dict[str, int], dict[str, int], float]]
) -> kavrel.Model:
    """A kavrel model of (reactants, products, rate constant) reactions on these species."""
    model = kavrel.Model(species=amounts)
    for index, (reactants, products, rate) in enumerate(reactions, start=1):
        reaction_id = f"R{index}"
        model.add_parameter(f"{reaction_id}.c", rate)
        factors = [f"{reaction_id}.c"]
        for name, order in reactants.items():
            if order == 1:
                factors.append(name)
            elif order == 2:
                factors.append(f"{name} * ({name} - 1) / 2")
            else:
                raise ValueError(f"reactant order {order} is not supported")
        model.add_reaction(
            kavrel.Reaction.from_stoichiometry(
                reactants, products, " * ".join(factors), id=reaction_id
            )
        )
    return model


def mass_action(model: kavrel.Model) -> list[MassAction]:
    """The model's reactions by species index, with the rate constants of their laws."""
    index = {name: position for position, name in enumerate(model.species_ids)}
    values = {parameter.id: parameter.value for parameter in model.parameters}
    return [
        MassAction(
            {index[name]: count for name, count in reaction.reactants.items()},
            {index[name]: count for name, count in reaction.products.items()},
            values[f"{reaction.id}.c"],
        )
        for reaction in model.reactions
    ]


@dataclass(frozen=True)
class Workload:
    """A model and the time grid (and ensemble size) that a benchmark runs it on."""

    name: str
    model: kavrel.Model = field(compare=False)
    stop: float
    step: float
    start: float = 0.0
    trajectories: int = 10_000  # size of the ensemble in the peer comparison
    kind: str = "network"  # "birth-death" and "dimerisation" have exact moments of their own

    @cached_property
    def reactions(self) -> list[MassAction]:
        return mass_action(self.model)

    @property
    def species(self) -> list[str]:
        return self.model.species_ids

    @cached_property
    def initial(self) -> np.ndarray:
        return np.array([species.amount for species in self.model.species])

    @property
    def n_species(self) -> int:
        return len(self.model.species)

    @property
    def n_reactions(self) -> int:
        return len(self.model.reactions)

    @property
    def n_steps(self) -> int:
        return math.floor((self.stop - self.start) / self.step)

    def stoichiometry_csc(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(data, indices, indptr): column j holds the net change of reaction j, by species."""
        data: list[float] = []
        indices: list[int] = []
        indptr = [0]
        for reaction in self.reactions:
            for species, count in reaction.net_change().items():
                indices.append(species)
                data.append(float(count))
            indptr.append(len(data))
        return (
            np.array(data, dtype=np.float64),
            np.array(indices, dtype=np.int32),
            np.array(indptr, dtype=np.int32),
        )

    def stoichiometry_dense(self) -> np.ndarray:
        """Species-by-reaction net change matrix."""
        matrix = np.zeros((self.n_species, self.n_reactions))
        for column, reaction in enumerate(self.reactions):
            for species, count in reaction.net_change().items():
                matrix[species, column] = count
        return matrix

    def rates(self) -> np.ndarray:
        return np.array([reaction.rate for reaction in self.reactions])

    def propensities(self, amounts: np.ndarray) -> np.ndarray:
        values = np.empty(self.n_reactions)
        for index, reaction in enumerate(self.reactions):
            value = reaction.rate
            for species, order in reaction.reactants.items():
                x = amounts[species]
                value *= x if order == 1 else x * (x - 1.0) * 0.5
            values[index] = value
        return values

    def build(self, cache_dir: Path, count: int = 1) -> list[StochasticModule]:
        """`count` kavrel simulators of the model on one library compiled into cache_dir."""
        return [self.model.simulator(cache_dir) for _ in range(count)]


# Models of the peer comparison (the first two after the discrete stochastic models
# test suite, on its grid t = 0 .. 50, step 0.1; the third after Gillespie's tau-leaping
# paper, at a smaller scale).


def birth_death(x0: float = 100.0, stop: float = 50.0, step: float = 0.1) -> Workload:
    model = mass_action_model({"X": x0}, [({"X": 1}, {"X": 2}, 0.1), ({"X": 1}, {}, 0.11)])
    return Workload(
        f"birth-death, {scale_label('X', x0)}", model, stop=stop, step=step, kind="birth-death"
    )


def dimerisation(p0: float = 100.0, stop: float = 50.0, step: float = 0.1) -> Workload:
    """2 P <-> P2; at other scales than 100 the forward rate shrinks with the volume, so the
    fraction of P bound at equilibrium stays the same."""
    model = mass_action_model(
        {"P": p0, "P2": 0.0},
        [({"P": 2}, {"P2": 1}, 0.001 * 100.0 / p0), ({"P2": 1}, {"P": 2}, 0.01)],
    )
    return Workload(
        f"dimerisation, {scale_label('P', p0)}", model, stop=stop, step=step, kind="dimerisation"
    )


def scale_label(species: str, amount: float) -> str:
    exponent = round(math.log10(amount))
    shown = f"10^{exponent}" if amount == 10.0**exponent and exponent > 1 else f"{amount:g}"
    return f"{species}(0) = {shown}"


def decaying_dimerising() -> Workload:
    model = mass_action_model(
        {"S1": 1000.0, "S2": 0.0, "S3": 0.0},
        [
            ({"S1": 1}, {}, 1.0),
            ({"S1": 2}, {"S2": 1}, 0.002),
            ({"S2": 1}, {"S1": 2}, 0.5),
            ({"S2": 1}, {"S3": 1}, 0.04),
        ],
    )
    return Workload("decaying-dimerising", model, stop=5.0, step=0.01)


def large_linear_network(n_species: int = 100, seed: int = 7) -> Workload:
    """First-order network of 4 * n_species reactions: every species is made, decays,
    and converts into two others. With first-order propensities the mean and the
    variance follow closed linear equations, so they are known exactly."""
    rng = np.random.default_rng(seed)
    names = [f"S{j}" for j in range(n_species)]
    reactions: list[tuple[dict[str, int], dict[str, int], float]] = []
    for species in range(n_species):
        name = names[species]
        reactions.append(({}, {name: 1}, float(rng.uniform(5.0, 20.0))))
        reactions.append(({name: 1}, {}, float(rng.uniform(0.05, 0.2))))
        others = rng.choice(np.delete(np.arange(n_species), species), size=2, replace=False)
        for other in others:
            reactions.append(({name: 1}, {names[int(other)]: 1}, float(rng.uniform(0.05, 0.2))))
    return Workload(
        f"linear network ({4 * n_species} reactions)",
        mass_action_model(dict.fromkeys(names, 50.0), reactions),
        stop=10.0,
        step=0.1,
        trajectories=1_000,
    )


def peer_models() -> list[Workload]:
    return [
        replace(birth_death(), name="birth-death"),
        replace(dimerisation(), name="dimerisation"),
        decaying_dimerising(),
        large_linear_network(),
    ]


# The accuracy comparison: the two models with exact moments at several population scales,
# sampled once a time unit from 0 to 50 (each simulator picks its own steps in between).
BIRTH_DEATH_SCALES = (10.0, 100.0, 1e4, 1e6)
DIMERISATION_SCALES = (100.0, 1e4, 1e6)


def accuracy_models() -> list[Workload]:
    return [birth_death(x0, step=1.0) for x0 in BIRTH_DEATH_SCALES] + [
        dimerisation(p0, step=1.0) for p0 in DIMERISATION_SCALES
    ]


def compile_models() -> list[Workload]:
    """The models of the compile comparison: the peer models and a network of 1,000 reactions."""
    return [*peer_models(), engine_network(1000, 20.0, 1.0)]


def workload_by_name(name: str) -> Workload:
    """A model of the peer, accuracy, compile or exact-step comparison (what a peer's child
    process runs)."""
    for workload in [*peer_models(), *accuracy_models()]:
        if workload.name == name:
            return workload
    for workload in compile_models():
        if workload.name == name:
            return workload
    from stiff import stiff_workloads  # it imports this module

    from exact_speed import exact_workloads  # it imports this module

    for workload in [*exact_workloads(), *stiff_workloads()]:
        if workload.name == name:
            return workload
    raise SystemExit(f"unknown model {name!r}")


def engine_network(n_reactions: int, mean_firings: float, step: float, seed: int = 11) -> Workload:
    """Random sparse network for the engine cost: reaction j consumes one molecule of
    species j and makes one of 0 to 2 other species (1 to 3 entries). The amounts
    start so large that the mean firings per step stay at `mean_firings` within a few
    per cent for the whole run and nothing comes near zero."""
    rng = np.random.default_rng(seed + n_reactions)
    amount = 1e10
    rate = mean_firings / (amount * step)
    names = [f"S{j}" for j in range(n_reactions)]
    reactions: list[tuple[dict[str, int], dict[str, int], float]] = []
    for reactant in range(n_reactions):
        others = np.delete(np.arange(n_reactions), reactant)
        n_products = int(rng.integers(0, 3)) if n_reactions > 2 else min(n_reactions - 1, 1)
        products = rng.choice(others, size=min(n_products, others.size), replace=False)
        reactions.append(({names[reactant]: 1}, {names[int(p)]: 1 for p in products}, rate))
    return Workload(
        f"random sparse, {n_reactions} reactions",
        mass_action_model(dict.fromkeys(names, amount), reactions),
        stop=step,  # the caller picks the number of steps
        step=step,
        trajectories=1,
    )
