"""One trajectory at a time, advanced to the times you choose, with a Stepper."""

import numpy as np

import kavrel
from kavrel.models import immigration_death

model = immigration_death(X=0, k=10.0, g=0.1)
stepper = kavrel.Stepper(model, seed=1)  # trajectory 0 of seed 1, method "auto"

stepper.advance_to(50.0)
print(stepper.time, stepper["X"])  # 50.0 and an amount near k / g = 100

stepper["k"] = 0.0  # stop the immigration: set parameters and amounts by id
path = [stepper.advance_to(t)[0] for t in np.arange(51.0, 101.0)]
print(path[-1])  # decays towards 0

# The same seed and index, at the sample times of a simulate call, give that call's
# trajectory: a Stepper reproduces an ensemble's trajectory exactly.
times = np.linspace(0.0, 20.0, 5)
ensemble = kavrel.simulate(
    model, times, trajectories=3, seed=1, keep_trajectories=True
)
again = kavrel.Stepper(model, seed=1, index=2)
samples = np.array([again.advance_to(t) for t in times])
assert ensemble.trajectories is not None
assert np.array_equal(samples, ensemble.trajectories[2])
