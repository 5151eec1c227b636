"""The constrained tau-leap step written in numpy, as a careful user would write it.

Two forms: one trajectory at a time (vectorised over reactions in each step), and a
whole ensemble at once (vectorised over trajectories and reactions, with the two
constraint passes applied only to the trajectories that need them). The step is the
one kavrel performs: Poisson firings, the rounded candidate, a per-reaction cap of
the smallest nonzero |amount * coefficient| when an amount would go negative, then
a budget walked in reaction order, then the clamp at zero. Numpy draws its own
random numbers, so results agree with kavrel in distribution, not draw for draw.
"""

from __future__ import annotations

import numpy as np

from bench_models import Workload


class TauLeapArrays:
    """The network as flat arrays: reactant slots for the propensities and the sparse
    stoichiometry sorted both by reaction (for the passes) and by species (for the
    candidate)."""

    def __init__(self, network: Workload) -> None:
        self.n_species = network.n_species
        self.n_reactions = network.n_reactions
        self.rates = network.rates()
        none = self.n_species  # index of a padding amount of 1
        first = np.full(self.n_reactions, none)
        second = np.full(self.n_reactions, none)
        homodimer = np.zeros(self.n_reactions, dtype=bool)
        for index, reaction in enumerate(network.reactions):
            slots = [s for s, order in reaction.reactants.items() for _ in range(order)]
            if slots:
                first[index] = slots[0]
            if len(slots) == 2:
                second[index] = slots[1]
                homodimer[index] = slots[0] == slots[1]
        self.first, self.second, self.homodimer = first, second, homodimer

        data, rows, indptr = network.stoichiometry_csc()
        self.data = data
        self.rows = rows.astype(np.intp)
        self.indptr = indptr.astype(np.intp)
        self.columns = np.repeat(np.arange(self.n_reactions), np.diff(self.indptr))
        self.consumed = data < 0.0
        # Reactions with entries, for the segmented minimum of the cap pass.
        self.with_entries = np.flatnonzero(np.diff(self.indptr) > 0)
        # Entries sorted by species, for the segmented sum of the candidate.
        by_row = np.argsort(self.rows, kind="stable")
        self.by_row_columns = self.columns[by_row]
        self.by_row_data = data[by_row]
        sorted_rows = self.rows[by_row]
        self.touched, self.row_starts = np.unique(sorted_rows, return_index=True)

    def propensities(self, amounts: np.ndarray) -> np.ndarray:
        """Rows of amounts (..., n_species) to rows of propensities (..., n_reactions)."""
        padded = np.concatenate([amounts, np.ones((*amounts.shape[:-1], 1))], axis=-1)
        x1 = padded[..., self.first]
        x2 = padded[..., self.second]
        x2 = np.where(self.homodimer, (x1 - 1.0) * 0.5, x2)
        return self.rates * x1 * x2

    def candidate(self, amounts: np.ndarray, firings: np.ndarray) -> np.ndarray:
        contributions = firings[..., self.by_row_columns] * self.by_row_data
        candidate = amounts.copy()
        if contributions.shape[-1]:
            sums = np.add.reduceat(contributions, self.row_starts, axis=-1)
            candidate[..., self.touched] += sums
        return np.rint(candidate)

    def cap_pass(self, amounts: np.ndarray, firings: np.ndarray) -> np.ndarray:
        bounds = np.abs(amounts[..., self.rows] * self.data)
        bounds = np.where(bounds > 0.0, bounds, np.inf)  # zero and NaN bounds do not count
        caps = np.full(firings.shape, np.inf)
        if bounds.shape[-1]:
            segment_minima = np.minimum.reduceat(bounds, self.indptr[:-1], axis=-1)
            caps[..., self.with_entries] = segment_minima[..., self.with_entries]
        return np.where(np.isfinite(caps) & (caps < firings), caps, firings)

    def sequential_pass(self, amounts: np.ndarray, firings: np.ndarray) -> np.ndarray:
        """Reaction by reaction, vectorised over the leading rows."""
        work = amounts.copy()
        firings = firings.copy()
        for reaction in range(self.n_reactions):
            budget = firings[..., reaction]
            if not np.any(budget > 0.0):
                continue
            entries = slice(self.indptr[reaction], self.indptr[reaction + 1])
            consumed = self.consumed[entries]
            rows = self.rows[entries][consumed]
            coefficients = -self.data[entries][consumed]
            for row, coefficient in zip(rows, coefficients, strict=True):
                budget = np.fmin(budget, work[..., row] / coefficient)
            count = np.floor(budget + 1e-12)
            count = np.where(count > 0.0, count, 0.0)
            count = np.where(firings[..., reaction] > 0.0, count, firings[..., reaction])
            firings[..., reaction] = count
            for row, coefficient in zip(rows, coefficients, strict=True):
                work[..., row] = np.maximum(work[..., row] - coefficient * count, 0.0)
        return firings


def clamp(candidate: np.ndarray) -> np.ndarray:
    return np.where(candidate < 0.0, 0.0, candidate)


def run_one(
    arrays: TauLeapArrays, initial: np.ndarray, n_steps: int, tau: float, rng: np.random.Generator
) -> np.ndarray:
    """One trajectory: (n_steps + 1, n_species)."""
    trajectory = np.empty((n_steps + 1, arrays.n_species))
    amounts = initial.astype(np.float64)
    trajectory[0] = amounts
    for sample in range(1, n_steps + 1):
        means = arrays.propensities(amounts) * tau
        firings = rng.poisson(np.where(means > 0.0, means, 0.0)).astype(np.float64)
        candidate = arrays.candidate(amounts, firings)
        if candidate.min() < 0.0:
            firings = arrays.cap_pass(amounts, firings)
            candidate = arrays.candidate(amounts, firings)
            if candidate.min() < 0.0:
                firings = arrays.sequential_pass(amounts, firings)
                candidate = arrays.candidate(amounts, firings)
        amounts = clamp(candidate)
        trajectory[sample] = amounts
    return trajectory


def run_ensemble(
    arrays: TauLeapArrays,
    initial: np.ndarray,
    n_trajectories: int,
    n_steps: int,
    tau: float,
    rng: np.random.Generator,
) -> np.ndarray:
    """A whole ensemble: (n_trajectories, n_steps + 1, n_species)."""
    result = np.empty((n_trajectories, n_steps + 1, arrays.n_species))
    amounts = np.tile(initial.astype(np.float64), (n_trajectories, 1))
    result[:, 0] = amounts
    for sample in range(1, n_steps + 1):
        means = arrays.propensities(amounts) * tau
        firings = rng.poisson(np.where(means > 0.0, means, 0.0)).astype(np.float64)
        candidate = arrays.candidate(amounts, firings)
        negative = np.flatnonzero(candidate.min(axis=1) < 0.0)
        if negative.size:
            start = amounts[negative]
            capped = arrays.cap_pass(start, firings[negative])
            rebuilt = arrays.candidate(start, capped)
            still = rebuilt.min(axis=1) < 0.0
            if still.any():
                capped[still] = arrays.sequential_pass(start[still], capped[still])
                rebuilt[still] = arrays.candidate(start[still], capped[still])
            candidate[negative] = rebuilt
        amounts = clamp(candidate)
        result[:, sample] = amounts
    return result
