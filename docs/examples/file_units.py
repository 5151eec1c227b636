"""Michaelis-Menten in molar, simulated in molecules and reported in molar.

Needs the Antimony package (pip install antimony) and scipy for the rate equations.
"""

import numpy as np

import kavrel

text = """
    unit substance = mole
    compartment cell = 1e-15                     // litres
    species E in cell, S in cell, ES in cell, P in cell
    E = 1e-8; S = 1e-6; ES = 0; P = 0            // molar
    kf = 1e6; kr = 1; kcat = 0.1
    bind: E + S -> ES; cell * (kf * E * S - kr * ES)   // reversible: split in two
    convert: ES => E + P; cell * kcat * ES
"""
model = kavrel.read_antimony(text)
for reaction in model.reactions:
    print(reaction.id, reaction.equation, "|", reaction.rate_law)
print(model.substance_units["P"])  # ('mole', 6.02214076e+23)

times = np.linspace(0.0, 3000.0, 4)
ensemble = kavrel.simulate(model, times, trajectories=1000, seed=1)
molar = kavrel.in_file_units(ensemble, model)  # amounts / (N_A * 1e-15 l)
rates = kavrel.in_file_units(kavrel.solve_ode(model, times), model)
for row, t in enumerate(times):
    mean, reference = molar["P"].mean[row], rates["P"][row]
    print(f"t = {t:6g}  P = {mean:.4g} M (rate equations {reference:.4g} M)")
