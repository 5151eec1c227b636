"""Quantiles and histograms from the runner's distributions, no trajectories kept."""

import numpy as np

import kavrel
from kavrel.models import birth_death

ensemble = kavrel.simulate(
    birth_death(),
    np.linspace(0, 20, 51),
    trajectories=5_000,
    seed=1,
    distributions=True,
)
print(ensemble.median[-1], ensemble.quantile([0.05, 0.95])[:, -1])  # X at t = 20
edges, counts = ensemble.histogram("X", 20.0)  # bins [edges[j], edges[j + 1])
print(edges[np.argmax(counts)], counts.max())
x = ensemble["X"]  # one output's statistics over time
print(x.mean[-1], x.median[-1])
long = ensemble.to_pandas("long")  # needs pandas: time, species, statistic, value
print(long.head())
