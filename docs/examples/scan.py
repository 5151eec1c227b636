"""A parameter scan: one compile, an ensemble per point of a grid."""

import numpy as np

import kavrel
from kavrel.models import birth_death

result = kavrel.scan(
    birth_death(),
    {"b": [0.1, 0.15, 0.2], "d": [0.1, 0.2]},  # the grid of every combination
    np.linspace(0, 10, 11),
    trajectories=500,
    seed=7,
    common_random_numbers=True,  # every point draws the same streams
)
print(result.points[0], result[0].mean[-1])
print(result.statistic("X", "mean"))  # per point, at the last sample time
print(result.to_pandas().head())  # long form: b, d, time, species, statistic, value
