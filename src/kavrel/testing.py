"""Exact moments of the example networks (``kavrel.models``), to check simulations against.

Each function takes the network's values and an array of times and returns numpy arrays.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

__all__ = [
    "birth_death_moments",
    "dimerisation_moments",
    "gene_expression_stationary_means",
    "immigration_death_moments",
]

FloatArray = npt.NDArray[np.float64]


def birth_death_moments(
    b: float, d: float, x0: float, times: npt.ArrayLike
) -> tuple[FloatArray, FloatArray]:
    """Mean and variance of linear birth-death (birth ``b X``, death ``d X``) from X(0) = x0.

    Parameters
    ----------
    b : float
        The birth rate per copy.
    d : float
        The death rate per copy.
    x0 : float
        The amount at time 0.
    times : array_like of float
        The times.

    Returns
    -------
    mean : numpy.ndarray
        Of the shape of ``times``.
    variance : numpy.ndarray
        Of the shape of ``times``.

    Examples
    --------
    >>> from kavrel.testing import birth_death_moments
    >>> mean, variance = birth_death_moments(0.2, 0.1, 50.0, [0.0, 10.0])
    >>> [round(float(value), 2) for value in (*mean, *variance)]
    [50.0, 135.91, 0.0, 700.62]
    """
    t = np.asarray(times, dtype=float)
    growth = np.exp((b - d) * t)
    mean = x0 * growth
    if b == d:
        return mean, 2.0 * b * x0 * t
    return mean, x0 * (b + d) / (b - d) * growth * (growth - 1.0)


def immigration_death_moments(
    k: float, g: float, x0: float, times: npt.ArrayLike
) -> tuple[FloatArray, FloatArray]:
    """Mean and variance of immigration (rate ``k``) and death (``g X``) from X(0) = x0.

    Parameters
    ----------
    k : float
        The immigration rate.
    g : float
        The death rate per copy.
    x0 : float
        The amount at time 0.
    times : array_like of float
        The times.

    Returns
    -------
    mean : numpy.ndarray
        Of the shape of ``times``.
    variance : numpy.ndarray
        Of the shape of ``times``.

    Notes
    -----
    The survivors of X(0) are binomial and the immigrants Poisson, independently.
    """
    t = np.asarray(times, dtype=float)
    survival = np.exp(-g * t)
    immigrants = k / g * (1.0 - survival)
    return x0 * survival + immigrants, x0 * survival * (1.0 - survival) + immigrants


def dimerisation_moments(
    k_f: float, k_r: float, volume: float, a0: float, d0: float, times: npt.ArrayLike
) -> tuple[FloatArray, FloatArray]:
    """Mean and variance of (A, D) for ``2 A <-> D`` (:func:`kavrel.models.dimerisation`).

    Parameters
    ----------
    k_f : float
        The association constant.
    k_r : float
        The dissociation rate.
    volume : float
        The compartment's size.
    a0 : float
        The amount of A at time 0 (a whole number).
    d0 : float
        The amount of D at time 0 (a whole number).
    times : array_like of float
        The times (1-D).

    Returns
    -------
    mean : numpy.ndarray
        Shape (len(times), 2): the columns are A and D.
    variance : numpy.ndarray
        Shape (len(times), 2).

    Notes
    -----
    Exact: the master equation over the states with A + 2 D = a0 + 2 d0, solved with the
    matrix exponential.
    """
    total = int(a0 + 2 * d0)
    dimers = np.arange(total // 2 + 1)  # state i has i dimers
    monomers = total - 2 * dimers
    forward = k_f / volume * monomers * (monomers - 1) / 2.0
    backward = k_r * dimers
    generator = np.zeros((dimers.size, dimers.size))
    for state in range(dimers.size):
        if state + 1 < dimers.size:
            generator[state + 1, state] += forward[state]
            generator[state, state] -= forward[state]
        if state > 0:
            generator[state - 1, state] += backward[state]
            generator[state, state] -= backward[state]
    start = np.zeros(dimers.size)
    start[int(d0)] = 1.0
    values = np.stack([monomers, dimers], axis=1).astype(float)
    means, variances = [], []
    for t in np.atleast_1d(np.asarray(times, dtype=float)):
        probabilities = _expm(generator * t) @ start
        mean = probabilities @ values
        means.append(mean)
        variances.append(probabilities @ (values - mean) ** 2)
    return np.array(means), np.array(variances)


def gene_expression_stationary_means(
    k_on: float, k_off: float, k_m: float, g_m: float, k_p: float, g_p: float, copies: float = 1.0
) -> dict[str, float]:
    """Stationary means of two-state gene expression (:func:`kavrel.models.gene_expression`).

    Parameters
    ----------
    k_on : float
        The rate per copy at which the gene switches on.
    k_off : float
        The rate per copy at which it switches off.
    k_m : float
        The transcription rate per active gene.
    g_m : float
        The mRNA's decay rate per copy.
    k_p : float
        The translation rate per mRNA.
    g_p : float
        The protein's decay rate per copy.
    copies : float, default 1.0
        Copies of the gene (G_off + G_on).

    Returns
    -------
    dict of str to float
        The means of ``G_off``, ``G_on``, ``M`` and ``P``.

    Examples
    --------
    >>> from kavrel.testing import gene_expression_stationary_means
    >>> gene_expression_stationary_means(0.1, 0.3, 20.0, 1.0, 2.0, 0.05)
    {'G_off': 0.75, 'G_on': 0.25, 'M': 5.0, 'P': 200.0}
    """
    active = copies * k_on / (k_on + k_off)
    mrna = k_m * active / g_m
    return {"G_off": copies - active, "G_on": active, "M": mrna, "P": k_p * mrna / g_p}


def _expm(matrix: FloatArray) -> FloatArray:
    """exp(matrix) by scaling and squaring of a Taylor series (a rate matrix: well behaved)."""
    norm = float(np.abs(matrix).sum(axis=0).max())
    squarings = max(0, math.ceil(math.log2(norm / 0.5))) if norm > 0.5 else 0
    scaled = matrix / 2.0**squarings
    result = np.eye(matrix.shape[0])
    term = np.eye(matrix.shape[0])
    for order in range(1, 20):
        term = term @ scaled / order
        result = result + term
    for _ in range(squarings):
        result = result @ result
    return result
