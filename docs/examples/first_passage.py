"""First passages of pure death: half-way and extinction, against the exact mean."""

import numpy as np

import kavrel

# From k copies, X falls to k - 1 after an exponential wait of rate d k, so the
# extinction time is a sum of exponentials, of mean (1 + 1/2 + ... + 1/1000) / d.
model = kavrel.Model(
    species={"X": 1000}, parameters={"d": 0.5}, reactions=[("X ->", "d * X")]
)
ensemble = kavrel.simulate(
    model,
    np.linspace(0.0, 20.0, 21),
    trajectories=4_000,
    seed=1,
    first_passage={"half": "X <= 500", "extinct": "X == 0"},
)
passage = ensemble.first_passage
assert passage is not None
extinct = passage["extinct"]  # a time per trajectory; inf: not by t = 20
print(passage.unreached)  # trajectories that never got there
exact = (1.0 / np.arange(1, 1001)).sum() / 0.5
print(f"median extinction time {np.median(extinct):.3f}")  # inf sorts last
reached = extinct[np.isfinite(extinct)]
print(f"mean of those extinct by t = 20: {reached.mean():.3f}")
print(f"exact mean, without a horizon: {exact:.3f}")
print(passage.quantile([0.05, 0.5, 0.95]))  # a column per condition
table = ensemble.to_pandas("first_passage")  # needs pandas: a row each
print(table[["reached", "unreached", "mean", "q0.5", "q0.95"]])

# A stop: a trajectory ends when it first holds half, and keeps X = 500.
stopped = kavrel.simulate(
    model,
    [0.0, 1.0, 2.0],
    trajectories=100,
    seed=1,
    first_passage={"half": "X <= 500"},
    stop_when="half",
)
print(stopped.mean[:, 0], stopped.max[-1, 0])  # [1000, ..., 500], 500
