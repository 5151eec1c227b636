"""The low-level simulator built by hand: a compiled model's library, with the
stoichiometry of a scipy sparse matrix (needs scipy: pip install scipy)."""

import numpy as np
import scipy.sparse

from _kavrel_core import StochasticModule
from kavrel.models import immigration_death

# The compiled library of -> X (rate k) and X -> (rate g X).
library = immigration_death().compile().directory
# Species by reactions, compressed sparse columns: reaction 0 adds one X,
# reaction 1 removes one.
matrix = scipy.sparse.csc_matrix(np.array([[1.0, -1.0]]))
simulator = StochasticModule(
    library,
    ["X"],  # species ids
    ["k", "g"],  # parameter ids
    [],  # compartment ids
    [0.0],  # initial amounts
    [10.0, 0.1],  # parameter values
    [],  # compartment sizes
    matrix.data,
    matrix.indices,
    matrix.indptr,
    1,  # species
    2,  # reactions
)

trajectory = simulator.run(0.0, 10.0, 0.5)  # 21 rows, at 0, 0.5, ..., 10
assert trajectory.shape == (21, 1)
assert (trajectory[0] == simulator.initial_state).all()
assert simulator.run(0, 0.3, 0.1).shape == (3, 1)  # 0.3 / 0.1 is 2.9999999999999996

simulator.set_state([5.0])  # the current AND the initial amounts
simulator.set_parameters([20.0, 0.1])  # every parameter value, in parameter order
print(simulator.advance(0.1), simulator.species_names, simulator.parameter_values)
try:
    simulator.update("Y", 1.0)
except ValueError as error:
    print(error)  # Unknown entity id: Y
