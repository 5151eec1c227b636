"""One trajectory at a time, step by step if you like, from a model's simulator."""

from kavrel.models import immigration_death

model = immigration_death(X=0, k=10.0, g=0.1)
simulator = model.simulator()  # a StochasticModule on the model's compiled library

trajectory = simulator.run(0.0, 100.0, 0.1)  # shape (1001, 1): row i at t = 0.1 * i
print(trajectory.shape, trajectory[500:].mean())  # the stationary mean k / g = 100

amounts = simulator.advance(
    0.5
)  # one constrained tau-leap step of 0.5 from the last row
simulator.update("k", 20.0)  # parameters by id, in model order
simulator.update("X", 0.0)  # a species amount: the current and the initial amount
print(amounts, simulator.parameter_values)  # [...] [20.   0.1]
