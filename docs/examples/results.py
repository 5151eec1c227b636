"""Results: statistics as arrays, a pandas table, a file that reads back exactly."""

import tempfile
from pathlib import Path

import numpy as np

import kavrel
from kavrel.models import immigration_death

ensemble = kavrel.simulate(
    immigration_death(), np.linspace(0, 50, 11), trajectories=500, seed=3
)
print(ensemble.times.shape, ensemble.mean.shape)  # (11,) (11, 1): times x outputs
print(
    ensemble.n, ensemble.seed, ensemble.step, ensemble.tolerance
)  # 500 3 None 0.002

table = (
    ensemble.to_pandas()
)  # needs pandas: columns by (statistic, species), indexed by time
print(table["mean"].tail(3))

with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "run.npz"
    ensemble.save(path)
    again = kavrel.load(path)
assert np.array_equal(again.mean, ensemble.mean)
assert again.seed == ensemble.seed
