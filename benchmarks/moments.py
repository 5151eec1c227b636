"""Mean and variance at the last sample time, to judge the accuracy of each simulator.

- birth-death: the closed form of the linear birth-death process;
- dimerisation: the master equation itself, over its P(0) / 2 + 1 states (P + 2 P2 stays
  P(0)), solved with the action of its sparse matrix exponential: exact (up to 20,001
  states; beyond, the linear noise approximation);
- first-order networks: the moment equations, which close for linear propensities and
  so are exact, integrated with small fourth-order Runge-Kutta steps;
- other networks: the same equations are the linear noise approximation.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.sparse import diags
from scipy.sparse.linalg import expm_multiply

from bench_models import Workload


def birth_death_moments(birth: float, death: float, x0: float, t: float) -> tuple[float, float]:
    growth = birth - death
    mean = x0 * math.exp(growth * t)
    variance = x0 * (birth + death) / growth * math.exp(growth * t) * (math.exp(growth * t) - 1.0)
    return mean, variance


def dimerisation_moments(network: Workload, t: float) -> tuple[np.ndarray, np.ndarray]:
    """Exact moments of 2P <-> P2 from the master equation (P counts from the top)."""
    total = int(network.initial[0] + 2 * network.initial[1])
    forward, backward = network.reactions[0].rate, network.reactions[1].rate
    dimers = np.arange(total // 2 + 1)  # state index = number of P2
    monomers = total - 2 * dimers
    up = forward * monomers * (monomers - 1) / 2.0  # state -> state + 1
    down = backward * dimers  # state -> state - 1
    up[-1] = 0.0
    generator = diags(
        [-(up + down), up[:-1], down[1:]], [0, -1, 1], shape=(dimers.size, dimers.size)
    ).tocsc()
    start = np.zeros(dimers.size)
    start[int(network.initial[1])] = 1.0
    probabilities = expm_multiply(generator * t, start)
    values = np.stack([monomers, dimers], axis=1).astype(float)
    mean = probabilities @ values
    variance = probabilities @ (values - mean) ** 2
    return mean, variance


# Beyond this many states the master equation is left for the linear noise approximation.
MASTER_EQUATION_STATES = 20_001


def moment_equations(network: Workload, t: float, h: float = 1e-2) -> tuple[np.ndarray, np.ndarray]:
    """Mean and variance from dm/dt = S a(m), dC/dt = J C + C J^T + S diag(a(m)) S^T."""
    stoichiometry = network.stoichiometry_dense()

    def jacobian(mean: np.ndarray) -> np.ndarray:
        derivative = np.zeros((network.n_reactions, network.n_species))
        for index, reaction in enumerate(network.reactions):
            for species, order in reaction.reactants.items():
                others = 1.0
                for other, other_order in reaction.reactants.items():
                    if other != species:
                        x = mean[other]
                        others *= x if other_order == 1 else x * (x - 1.0) * 0.5
                local = 1.0 if order == 1 else mean[species] - 0.5
                derivative[index, species] = reaction.rate * others * local
        return stoichiometry @ derivative

    linear = all(sum(r.reactants.values()) <= 1 for r in network.reactions)
    constant_drift = jacobian(network.initial.astype(float)) if linear else None

    def rates(mean: np.ndarray, covariance: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        propensities = network.propensities(mean)
        drift = constant_drift if constant_drift is not None else jacobian(mean)
        noise = (stoichiometry * propensities) @ stoichiometry.T
        return stoichiometry @ propensities, drift @ covariance + covariance @ drift.T + noise

    mean = network.initial.astype(float)
    covariance = np.zeros((network.n_species, network.n_species))
    steps = max(1, math.ceil(t / h))
    h = t / steps
    for _ in range(steps):
        k1 = rates(mean, covariance)
        k2 = rates(mean + 0.5 * h * k1[0], covariance + 0.5 * h * k1[1])
        k3 = rates(mean + 0.5 * h * k2[0], covariance + 0.5 * h * k2[1])
        k4 = rates(mean + h * k3[0], covariance + h * k3[1])
        mean = mean + h / 6.0 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0])
        covariance = covariance + h / 6.0 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1])
    return mean, np.diag(covariance).copy()


def reference_moments(network: Workload) -> tuple[np.ndarray, np.ndarray, str]:
    """(mean, variance, how they were found) of every species at the last sample."""
    t = network.n_steps * network.step
    if network.kind == "birth-death":
        mean, variance = birth_death_moments(
            network.reactions[0].rate, network.reactions[1].rate, network.initial[0], t
        )
        return np.array([mean]), np.array([variance]), "closed form"
    states = (network.initial[0] + 2 * network.initial[1]) // 2 + 1
    if network.kind == "dimerisation" and states <= MASTER_EQUATION_STATES:
        mean, variance = dimerisation_moments(network, t)
        return mean, variance, "master equation"
    linear = all(sum(r.reactants.values()) <= 1 for r in network.reactions)
    mean, variance = moment_equations(network, t)
    return mean, variance, "moment equations" if linear else "linear noise approximation"
