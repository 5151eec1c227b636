"""The example models of kavrel.models: simulated means against kavrel.testing's exact moments.

The simulators seed themselves, so no run repeats: each check allows Z_LIMIT standard errors,
a false alarm about once in 1.7 million checks (normal approximation).
"""

from __future__ import annotations

from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import numpy.typing as npt
import pytest
from scipy.linalg import expm

import kavrel
from kavrel import models, testing

Z_LIMIT = 5.0


def ensemble(
    model: kavrel.Model, stop: float, step: float, trajectories: int
) -> npt.NDArray[np.float64]:
    """Trajectories (trajectory, time, species) from t = 0 on the grid of ``step``."""
    compiled = model.compile()

    def one(_: int) -> npt.NDArray[np.float64]:
        return compiled.simulator().run(0.0, stop, step)

    with ThreadPoolExecutor(4) as pool:
        return np.stack(list(pool.map(one, range(trajectories))))


def z_scores(samples: npt.NDArray[np.float64], exact: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Distance of the sample means from ``exact`` in standard errors (samples on axis 0)."""
    error = samples.std(axis=0, ddof=1) / np.sqrt(samples.shape[0])
    return np.asarray((samples.mean(axis=0) - np.asarray(exact)) / error)


def test_birth_death_mean_and_variance() -> None:
    runs = ensemble(models.birth_death(), 10.0, 0.01, 600)
    times = np.array([2.5, 5.0, 10.0])
    rows = np.rint(times / 0.01).astype(int)
    mean, variance = testing.birth_death_moments(0.2, 0.1, 50.0, times)
    samples = runs[:, rows, 0]
    assert np.all(np.abs(z_scores(samples, mean)) < Z_LIMIT)
    # The sample variance of 600 draws is within 25% of the exact one far beyond 5 sigma.
    np.testing.assert_allclose(samples.var(axis=0, ddof=1), variance, rtol=0.25)


def test_immigration_death_reaches_its_poisson_mean() -> None:
    # 2,000 trajectories: at t = 1 (mean 0.95) the sample variance's relative standard error
    # is sqrt((1 / mean + 2) / n) = 0.039, so the 25% limit is 6.4 of them.
    runs = ensemble(models.immigration_death(), 30.0, 0.01, 2000)
    times = np.array([1.0, 10.0, 30.0])
    rows = np.rint(times / 0.01).astype(int)
    mean, variance = testing.immigration_death_moments(10.0, 0.1, 0.0, times)
    assert np.all(np.abs(z_scores(runs[:, rows, 0], mean)) < Z_LIMIT)
    np.testing.assert_allclose(runs[:, rows, 0].var(axis=0, ddof=1), variance, rtol=0.25)


def test_dimerisation_follows_its_master_equation_and_conserves_monomers() -> None:
    runs = ensemble(models.dimerisation(), 1.0, 0.001, 300)
    np.testing.assert_array_equal(runs[:, :, 0] + 2.0 * runs[:, :, 1], 300.0)
    times = np.array([0.05, 0.2, 1.0])
    rows = np.rint(times / 0.001).astype(int)
    mean, _ = testing.dimerisation_moments(0.5, 2.0, 10.0, 300.0, 0.0, times)
    assert np.all(np.abs(z_scores(runs[:, rows, :], mean)) < Z_LIMIT)


def test_gene_expression_reaches_its_stationary_means() -> None:
    runs = ensemble(models.gene_expression(), 150.0, 0.01, 400)
    exact = testing.gene_expression_stationary_means(0.1, 0.3, 20.0, 1.0, 2.0, 0.05)
    # One gene copy: G_off + G_on stays 1 throughout.
    np.testing.assert_array_equal(runs[:, :, 0] + runs[:, :, 1], 1.0)
    # By t = 150 the slowest mode (protein decay, rate 0.05) has decayed by e^-7.5.
    final = runs[:, -1, :]
    assert np.all(np.abs(z_scores(final, list(exact.values()))) < Z_LIMIT)


@pytest.mark.parametrize(
    "build", [models.schlogl, models.lotka_volterra], ids=["schlogl", "lotka_volterra"]
)
def test_models_without_closed_forms_run_in_whole_non_negative_amounts(
    build: Callable[[], kavrel.Model],
) -> None:
    runs = ensemble(build(), 5.0, 0.01, 20)
    assert np.all(runs >= 0.0)
    np.testing.assert_array_equal(runs, np.rint(runs))
    assert np.all(runs[:, 0, :] == [s.amount for s in build().species])


def test_example_models_take_their_values_by_keyword() -> None:
    model = models.dimerisation(A=10, cell=2.0, k_r=3.0)
    assert [s.amount for s in model.species] == [10.0, 0.0]
    assert model.compartments[0].size == 2.0
    assert [p.value for p in model.parameters] == [0.5, 3.0]
    assert models.schlogl().parameter_ids == ["c1", "c2", "c3", "c4", "A", "B"]


def test_dimerisation_moments_match_a_reference_matrix_exponential() -> None:
    mean, variance = testing.dimerisation_moments(0.5, 2.0, 10.0, 40.0, 3.0, [0.0, 0.3, 2.0])
    total = 46
    dimers = np.arange(total // 2 + 1)
    monomers = total - 2 * dimers
    generator = np.zeros((dimers.size, dimers.size))
    for i, (a, d) in enumerate(zip(monomers, dimers, strict=True)):
        if i + 1 < dimers.size:
            generator[i + 1, i] = 0.05 * a * (a - 1) / 2
        if i > 0:
            generator[i - 1, i] = 2.0 * d
    generator -= np.diag(generator.sum(axis=0))
    start = np.eye(dimers.size)[3]
    for row, t in enumerate([0.0, 0.3, 2.0]):
        p = expm(generator * t) @ start
        np.testing.assert_allclose(mean[row], [p @ monomers, p @ dimers], rtol=1e-10)
        np.testing.assert_allclose(variance[row, 1], p @ dimers**2 - (p @ dimers) ** 2, rtol=1e-8)
