"""The three methods and a fixed step on one model, against the exact mean.

Immigration-death from 0 to its stationary mean k / g = 1,000: small populations at
the start, larger ones later.
"""

import time

import numpy as np

import kavrel
from kavrel.models import immigration_death
from kavrel.testing import immigration_death_moments

model = immigration_death(X=0, k=100.0, g=0.1)
times = np.linspace(0.0, 20.0, 5)
exact_mean, _ = immigration_death_moments(100.0, 0.1, 0.0, times)

runs = {
    "auto": {"method": "auto"},  # the default: leaps where they hold, exact elsewhere
    "ssa": {"method": "ssa"},  # exact steps only, every firing
    "tau-leap": {"method": "tau-leap"},  # adaptive leaps only
    "step 0.05": {"step": 0.05},  # fixed leaps
}
for label, settings in runs.items():
    start = time.perf_counter()
    ensemble = kavrel.simulate(model, times, trajectories=4000, seed=5, **settings)
    seconds = time.perf_counter() - start
    error = ensemble.std[-1, 0] / np.sqrt(ensemble.n)  # standard error of the mean
    z = (ensemble.mean[-1, 0] - exact_mean[-1]) / error
    print(
        f"{label:10} mean {ensemble.mean[-1, 0]:8.2f} (exact {exact_mean[-1]:.2f}, "
        f"z {z:+5.2f})  {seconds:.3f} s  method={ensemble.method}"
    )
