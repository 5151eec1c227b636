"""The rate equations over the same propensities, drawn over the ensemble."""

import numpy as np

import kavrel
from kavrel.models import immigration_death

times = np.linspace(0, 50, 51)
ensemble = kavrel.simulate(immigration_death(), times, trajectories=1_000, seed=2)
solution = kavrel.solve_ode(immigration_death(), times)  # needs scipy
print(solution["X"][-1], ensemble.mean[-1, 0])  # 100 (1 - exp(-5)) against the mean
axes = solution.plot(ax=ensemble.plot())  # needs matplotlib: dashed over the ensemble
