"""The plot of an ensemble: trajectories, the mean, a band of one standard deviation.

Needs matplotlib (pip install matplotlib). Writes ensemble.png.
"""

import matplotlib

matplotlib.use("Agg")  # write a file; no window
import matplotlib.pyplot as plt
import numpy as np

import kavrel
from kavrel.models import birth_death
from kavrel.testing import birth_death_moments

model = birth_death(X=50, b=0.2, d=0.1)
times = np.linspace(0.0, 20.0, 201)
# The run of the README's quick start, whose plot examples/quickstart.py draws.
ensemble = kavrel.simulate(
    model, times, trajectories=1000, seed=20261218, keep_trajectories=True
)

axes = ensemble.plot(trajectories=20)  # 20 of the kept trajectories as thin lines
exact_mean, _ = birth_death_moments(0.2, 0.1, 50.0, times)
axes.plot(times, exact_mean, "k--", label="exact mean")
axes.legend()
axes.figure.savefig("ensemble.png", dpi=100)
plt.close(axes.figure)
print("plot written to ensemble.png")
