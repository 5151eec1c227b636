"""Adaptive steps at two tolerances and a fixed step, against the exact mean.

Linear birth-death from 10,000 molecules: populations this large take leaps, whose
bias shrinks with the tolerance (or the step) while the cost grows.
"""

import time

import numpy as np

import kavrel
from kavrel.models import birth_death
from kavrel.testing import birth_death_moments

model = birth_death(X=10_000, b=0.1, d=0.12)
times = np.array([0.0, 10.0])
exact_mean, exact_variance = birth_death_moments(0.1, 0.12, 10_000.0, times)

settings = {
    "tolerance 0.01": {"tolerance": 0.01},
    "default (0.002)": {},
    "step 0.01": {"step": 0.01},
}
for label, setting in settings.items():
    start = time.perf_counter()
    ensemble = kavrel.simulate(
        model, times, trajectories=10_000, seed=11, threads=4, **setting
    )
    seconds = time.perf_counter() - start
    error = ensemble.std[-1, 0] / np.sqrt(
        ensemble.n
    )  # the standard error of the mean
    z = (ensemble.mean[-1, 0] - exact_mean[-1]) / error
    print(
        f"{label:16} mean {ensemble.mean[-1, 0]:9.2f}  exact {exact_mean[-1]:9.2f}  "
        f"z {z:+6.2f}  {seconds:.2f} s"
    )
