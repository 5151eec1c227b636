"""Seeds: the same seed gives the same numbers, bit for bit, on any thread count."""

import numpy as np

import kavrel
from kavrel.models import gene_expression

model = gene_expression()
times = np.linspace(0.0, 100.0, 51)

one_thread = kavrel.simulate(model, times, trajectories=2000, seed=42, threads=1)
four_threads = kavrel.simulate(model, times, trajectories=2000, seed=42, threads=4)
assert np.array_equal(one_thread.mean, four_threads.mean)
assert np.array_equal(one_thread.var, four_threads.var)

# Trajectory i depends on the seed and on i only, not on the size of the ensemble.
small = kavrel.simulate(
    model, times, trajectories=10, seed=42, keep_trajectories=True
)
large = kavrel.simulate(
    model, times, trajectories=100, seed=42, keep_trajectories=True
)
assert small.trajectories is not None
assert large.trajectories is not None
assert np.array_equal(small.trajectories, large.trajectories[:10])

# Without a seed, one is drawn from the operating system and recorded: the run can
# be repeated.
drawn = kavrel.simulate(model, times, trajectories=100)
again = kavrel.simulate(model, times, trajectories=100, seed=drawn.seed)
assert np.array_equal(drawn.mean, again.mean)
print("seed", drawn.seed, "repeated bit for bit")
