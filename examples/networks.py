"""Classic reaction networks, each described once for the C library in models/.

Every description matches the comment at the top of its C file: the same
species, parameters, compartments and reactions, in the same order. The values
are defaults; change them with ``dataclasses.replace`` or, on a simulator,
with ``update`` and ``set_parameters``. Where a network has closed-form moments
they are given beside it.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from model_build import MODELS_DIRECTORY, ReactionNetwork

FloatArray = npt.NDArray[np.float64]

BIRTH_DEATH = ReactionNetwork(
    source=MODELS_DIRECTORY / "birth_death.c",
    species={"X": 50.0},
    parameters={"b": 0.2, "d": 0.1},
    reactions={"birth": "X -> 2 X", "death": "X -> 0"},
)

IMMIGRATION_DEATH = ReactionNetwork(
    source=MODELS_DIRECTORY / "immigration_death.c",
    species={"X": 0.0},
    parameters={"k": 10.0, "g": 0.1},
    reactions={"immigration": "0 -> X", "death": "X -> 0"},
)

DIMERISATION = ReactionNetwork(
    source=MODELS_DIRECTORY / "dimerisation.c",
    species={"A": 300.0, "D": 0.0},
    parameters={"k_f": 0.5, "k_r": 2.0},
    compartments={"cell": 10.0},
    reactions={"association": "2 A -> D", "dissociation": "D -> 2 A"},
)

SCHLOGL = ReactionNetwork(
    source=MODELS_DIRECTORY / "schlogl.c",
    species={"X": 250.0},
    parameters={"c1": 3e-7, "c2": 1e-4, "c3": 1e-3, "c4": 3.5, "A": 1e5, "B": 2e5},
    reactions={
        "autocatalysis": "2 X -> 3 X",
        "reversal": "3 X -> 2 X",
        "inflow": "0 -> X",
        "outflow": "X -> 0",
    },
)

LOTKA_VOLTERRA = ReactionNetwork(
    source=MODELS_DIRECTORY / "lotka_volterra.c",
    species={"X": 100.0, "Y": 100.0},
    parameters={"a": 1.0, "b": 0.005, "c": 0.6},
    reactions={"prey birth": "X -> 2 X", "predation": "X + Y -> 2 Y", "predator death": "Y -> 0"},
)

GENE_EXPRESSION = ReactionNetwork(
    source=MODELS_DIRECTORY / "gene_expression.c",
    species={"G_off": 1.0, "G_on": 0.0, "M": 0.0, "P": 0.0},
    parameters={"k_on": 0.1, "k_off": 0.3, "k_m": 20.0, "g_m": 1.0, "k_p": 2.0, "g_p": 0.05},
    reactions={
        "activation": "G_off -> G_on",
        "deactivation": "G_on -> G_off",
        "transcription": "G_on -> G_on + M",
        "mRNA decay": "M -> 0",
        "translation": "M -> M + P",
        "protein decay": "P -> 0",
    },
)

NETWORKS = {
    "birth_death": BIRTH_DEATH,
    "immigration_death": IMMIGRATION_DEATH,
    "dimerisation": DIMERISATION,
    "schlogl": SCHLOGL,
    "lotka_volterra": LOTKA_VOLTERRA,
    "gene_expression": GENE_EXPRESSION,
}


def birth_death_moments(network: ReactionNetwork, t: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Exact mean and variance of linear birth-death at times ``t``, from its initial X."""
    x0 = network.species["X"]
    b, d = network.parameters["b"], network.parameters["d"]
    growth = np.exp((b - d) * t)
    mean = x0 * growth
    if b == d:
        return mean, 2.0 * b * x0 * t
    return mean, x0 * (b + d) / (b - d) * growth * (growth - 1.0)


def immigration_death_moments(
    network: ReactionNetwork, t: FloatArray
) -> tuple[FloatArray, FloatArray]:
    """Exact mean and variance of immigration-death at times ``t``, from its initial X.

    The survivors of X(0) are binomial and the immigrants Poisson, independently.
    """
    x0 = network.species["X"]
    k, g = network.parameters["k"], network.parameters["g"]
    survival = np.exp(-g * t)
    immigrants = k / g * (1.0 - survival)
    return x0 * survival + immigrants, x0 * survival * (1.0 - survival) + immigrants


def gene_expression_stationary_means(network: ReactionNetwork) -> dict[str, float]:
    """Stationary means of the two-state gene expression network, by species."""
    copies = network.species["G_off"] + network.species["G_on"]
    k_on, k_off, k_m, g_m, k_p, g_p = network.parameters.values()
    active = copies * k_on / (k_on + k_off)
    mrna = k_m * active / g_m
    return {"G_off": copies - active, "G_on": active, "M": mrna, "P": k_p * mrna / g_p}
