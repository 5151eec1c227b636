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
print(ensemble.n, ensemble.seed, ensemble.method)  # 500 3 auto

# Needs pandas: columns by (statistic, species), indexed by time.
table = ensemble.to_pandas()
print(table["mean"].tail(3))

with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "run.npz"
    ensemble.save(path)
    again = kavrel.load(path)
    ensemble.to_csv(Path(folder) / "statistics.csv")  # time,species,statistic,value
assert np.array_equal(again.mean, ensemble.mean)
assert again.seed == ensemble.seed
