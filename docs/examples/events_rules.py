"""Assignment rules and events: a dose at a fixed time, a switch on a threshold."""

import numpy as np

import kavrel

model = kavrel.Model(
    species={"A": 0, "B": 0},
    parameters={"k": 1.0, "g": 0.05, "dose": 200.0},
    reactions=[("A -> B", "k * A"), ("B ->", "g * B")],
    # An output after the species, and a name that rate laws and triggers may read.
    rules={"total": "A + B"},
    events=[
        # At time 10 exactly, the dose is added to A (the sample at 10 shows it).
        kavrel.Event("time >= 10", {"A": "A + dose"}, id="dosing"),
        # When B first passes 150, the conversion stops: about 50 stay in A.
        kavrel.Event("B > 150", {"k": "0"}, id="stop"),
    ],
)
times = np.linspace(0.0, 60.0, 61)
ensemble = kavrel.simulate(model, times, trajectories=2000, seed=3)
# Right after the dose: A = 200, B = 0, total = 200.
print(dict(zip(ensemble.species, ensemble.mean[10].tolist(), strict=True)))
assert ensemble.std[10, 0] == 0.0  # every trajectory got the same dose at t = 10
print(ensemble.mean[-1])
