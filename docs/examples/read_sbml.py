"""An SBML file to a simulation, and any model back to SBML.

Run from the root of a clone: it reads examples/gene_expression.xml.
"""

import numpy as np

import kavrel

model = kavrel.read_sbml(
    "examples/gene_expression.xml"
)  # a path, or the SBML text itself
print(model.output_ids)  # ['G_off', 'G_on', 'M', 'P']
ensemble = kavrel.simulate(
    model, np.linspace(0.0, 200.0, 201), trajectories=1000, seed=2026
)
print(ensemble.mean[-1])  # near the stationary means 0.75, 0.25, 5 and 200

text = model.to_sbml()  # SBML Level 3 Version 2 core, for other tools
assert kavrel.read_sbml(text) == model
