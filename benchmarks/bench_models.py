"""Reaction networks of the benchmarks, and what each simulator needs of them.

A network is a list of mass-action reactions with stochastic rate constants: the
propensity of a reaction is c * h(x), where h is 1 for no reactant, x_i for one
molecule of species i, x_i * x_k for i + k and x_i * (x_i - 1) / 2 for 2 i. From one
description come kavrel's compiled propensity function and sparse stoichiometry,
the arrays of the numpy references and the models of the peer simulators, so every
simulator runs the same model.
"""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np

from _kavrel_core import StochasticModule

# The model compiler of the examples builds kavrel's model libraries here too.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from model_build import compile_model_library, csc_columns


@dataclass(frozen=True)
class Reaction:
    reactants: dict[int, int]  # species index -> molecules consumed (orders up to 2)
    products: dict[int, int]  # species index -> molecules produced
    rate: float  # stochastic rate constant

    def net_change(self) -> dict[int, int]:
        change = {species: -count for species, count in self.reactants.items()}
        for species, count in self.products.items():
            change[species] = change.get(species, 0) + count
        return {species: count for species, count in sorted(change.items()) if count != 0}


@dataclass(frozen=True)
class Network:
    name: str
    species: list[str]
    initial: np.ndarray  # float64 amounts
    reactions: list[Reaction]
    stop: float
    step: float
    start: float = 0.0
    trajectories: int = 10_000  # size of the ensemble in the peer comparison
    kind: str = "network"  # "birth-death" and "dimerisation" have exact moments of their own

    @property
    def n_species(self) -> int:
        return len(self.species)

    @property
    def n_reactions(self) -> int:
        return len(self.reactions)

    @property
    def n_steps(self) -> int:
        return math.floor((self.stop - self.start) / self.step)

    def stoichiometry_csc(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(data, indices, indptr): column j holds the net change of reaction j."""
        data, indices, indptr = csc_columns(
            ((species, float(count)) for species, count in reaction.net_change().items())
            for reaction in self.reactions
        )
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

    def propensity_source(self) -> str:
        """C source of compute_propensities for this network; rate j is parameter j."""
        lines = [
            "void compute_propensities(const double *x, const double *p, const double *c,",
            "                          double *out) {",
            "    (void)c;",
        ]
        for index, reaction in enumerate(self.reactions):
            factors = [f"p[{index}]"]
            for species, order in reaction.reactants.items():
                if order == 1:
                    factors.append(f"x[{species}]")
                elif order == 2:
                    factors.append(f"x[{species}] * (x[{species}] - 1.0) * 0.5")
                else:
                    raise ValueError(f"reactant order {order} is not supported")
            lines.append(f"    out[{index}] = {' * '.join(factors)};")
        lines.append("}")
        return "\n".join(lines) + "\n"

    def rates(self) -> np.ndarray:
        return np.array([reaction.rate for reaction in self.reactions])

    def build(self, cache_dir: Path, count: int = 1) -> list[StochasticModule]:
        """`count` kavrel simulators of this network on one library compiled into cache_dir."""
        compile_model_library(self.propensity_source(), cache_dir)
        return [self.simulator(cache_dir) for _ in range(count)]

    def simulator(self, cache_dir: Path) -> StochasticModule:
        """A kavrel simulator of this network on the library already in cache_dir."""
        data, indices, indptr = self.stoichiometry_csc()
        return StochasticModule(
            str(cache_dir),
            self.species,
            [f"c{j}" for j in range(self.n_reactions)],
            [],
            self.initial,
            self.rates(),
            np.array([]),
            data,
            indices,
            indptr,
            self.n_species,
            self.n_reactions,
        )

    def propensities(self, amounts: np.ndarray) -> np.ndarray:
        values = np.empty(self.n_reactions)
        for index, reaction in enumerate(self.reactions):
            value = reaction.rate
            for species, order in reaction.reactants.items():
                x = amounts[species]
                value *= x if order == 1 else x * (x - 1.0) * 0.5
            values[index] = value
        return values


# Models of the peer comparison (the first two after the discrete stochastic models
# test suite, on its grid t = 0 .. 50, step 0.1; the third after Gillespie's tau-leaping
# paper, at a smaller scale).


def birth_death(x0: float = 100.0, stop: float = 50.0, step: float = 0.1) -> Network:
    reactions = [Reaction({0: 1}, {0: 2}, 0.1), Reaction({0: 1}, {}, 0.11)]
    return Network(
        f"birth-death, {scale_label('X', x0)}",
        ["X"],
        np.array([x0]),
        reactions,
        stop=stop,
        step=step,
        kind="birth-death",
    )


def dimerisation(p0: float = 100.0, stop: float = 50.0, step: float = 0.1) -> Network:
    """2 P <-> P2; at other scales than 100 the forward rate shrinks with the volume, so the
    fraction of P bound at equilibrium stays the same."""
    reactions = [Reaction({0: 2}, {1: 1}, 0.001 * 100.0 / p0), Reaction({1: 1}, {0: 2}, 0.01)]
    return Network(
        f"dimerisation, {scale_label('P', p0)}",
        ["P", "P2"],
        np.array([p0, 0.0]),
        reactions,
        stop=stop,
        step=step,
        kind="dimerisation",
    )


def scale_label(species: str, amount: float) -> str:
    exponent = round(math.log10(amount))
    shown = f"10^{exponent}" if amount == 10.0**exponent and exponent > 1 else f"{amount:g}"
    return f"{species}(0) = {shown}"


def decaying_dimerising() -> Network:
    return Network(
        name="decaying-dimerising",
        species=["S1", "S2", "S3"],
        initial=np.array([1000.0, 0.0, 0.0]),
        reactions=[
            Reaction({0: 1}, {}, 1.0),
            Reaction({0: 2}, {1: 1}, 0.002),
            Reaction({1: 1}, {0: 2}, 0.5),
            Reaction({1: 1}, {2: 1}, 0.04),
        ],
        stop=5.0,
        step=0.01,
    )


def large_linear_network(n_species: int = 100, seed: int = 7) -> Network:
    """First-order network of 4 * n_species reactions: every species is made, decays,
    and converts into two others. With first-order propensities the mean and the
    variance follow closed linear equations, so they are known exactly."""
    rng = np.random.default_rng(seed)
    reactions: list[Reaction] = []
    for species in range(n_species):
        reactions.append(Reaction({}, {species: 1}, float(rng.uniform(5.0, 20.0))))
        reactions.append(Reaction({species: 1}, {}, float(rng.uniform(0.05, 0.2))))
        others = rng.choice(np.delete(np.arange(n_species), species), size=2, replace=False)
        for other in others:
            reactions.append(Reaction({species: 1}, {int(other): 1}, float(rng.uniform(0.05, 0.2))))
    return Network(
        name=f"linear network ({4 * n_species} reactions)",
        species=[f"S{j}" for j in range(n_species)],
        initial=np.full(n_species, 50.0),
        reactions=reactions,
        stop=10.0,
        step=0.1,
        trajectories=1_000,
    )


def peer_models() -> list[Network]:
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


def accuracy_models() -> list[Network]:
    return [birth_death(x0, step=1.0) for x0 in BIRTH_DEATH_SCALES] + [
        dimerisation(p0, step=1.0) for p0 in DIMERISATION_SCALES
    ]


def engine_network(n_reactions: int, mean_firings: float, step: float, seed: int = 11) -> Network:
    """Random sparse network for the engine cost: reaction j consumes one molecule of
    species j and makes one of 0 to 2 other species (1 to 3 entries). The amounts
    start so large that the mean firings per step stay at `mean_firings` within a few
    per cent for the whole run and nothing comes near zero."""
    rng = np.random.default_rng(seed + n_reactions)
    amount = 1e10
    rate = mean_firings / (amount * step)
    reactions = []
    for reactant in range(n_reactions):
        others = np.delete(np.arange(n_reactions), reactant)
        n_products = int(rng.integers(0, 3)) if n_reactions > 2 else min(n_reactions - 1, 1)
        products = rng.choice(others, size=min(n_products, others.size), replace=False)
        reactions.append(Reaction({reactant: 1}, {int(p): 1 for p in products}, rate))
    return Network(
        name=f"random sparse, {n_reactions} reactions",
        species=[f"S{j}" for j in range(n_reactions)],
        initial=np.full(n_reactions, amount),
        reactions=reactions,
        stop=step,  # the caller picks the number of steps
        step=step,
        trajectories=1,
    )
