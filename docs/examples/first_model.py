"""A first model and a first ensemble: immigration and death of one species."""

import numpy as np

import kavrel

# X is made at rate k and each molecule decays at rate g. Rate laws are propensities:
# firings per unit time.
model = kavrel.Model(
    species={"X": 0},
    parameters={"k": 10.0, "g": 0.1},
    reactions=[("-> X", "k"), ("X ->", "g * X")],
)

# 4,000 trajectories from t = 0 to 100, sampled at 11 times, on every core. The
# model is compiled on first use; later runs, in this process or another, find it in
# the cache.
times = np.linspace(0.0, 100.0, 11)
ensemble = kavrel.simulate(model, times, trajectories=4000, seed=7)

print(ensemble.species)  # ('X',)
# Towards the stationary Poisson distribution: mean and variance both k / g = 100.
print(ensemble.mean[-1, 0], ensemble.var[-1, 0])
