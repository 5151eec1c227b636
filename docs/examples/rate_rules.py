"""A rate rule drives a reaction, rateOf reads a rate, and solve_ode solves both."""

import numpy as np

import kavrel

# A dose v that washes out, v' = -k v, drives the production of X at b v.
model = kavrel.Model(
    species={"X": 0},
    parameters={"k": 0.5, "b": 30.0, "v": 2.0},
    reactions=[("-> X", "b * v"), ("X ->", "0.1 * X")],
    rate_rules={"v": "-k * v"},
    rules={"dose": "v", "net": "rateOf(X)"},  # outputs: the dose and X's net rate
)
solution = kavrel.solve_ode(model, np.linspace(0, 10, 11))  # needs scipy
print(solution["dose"][[0, -1]])  # 2 e^(-t/2): 2 ... 0.0135
print(solution["net"][[0, -1]])  # b v - 0.1 X: 60 at the start, then below 0
