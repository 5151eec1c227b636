"""A model written in molar and litres, read in molecules.

Needs the Antimony package (pip install antimony).
"""

import kavrel

text = """
    unit substance = mole        // amounts in moles, concentrations in molar
    compartment cell = 1e-15     // litres
    species A in cell = 1e-6     // 1 uM: about 602 molecules
    species B in cell = 2e-6
    species C in cell = 0
    bind: A + B => C; kf * A * B * cell   // kf in 1 / (M s)
    decay: C => ; kd * C * cell
    kf = 1e6; kd = 0.5
"""
model = kavrel.read_antimony(text)  # one note on the conversion, one on the rounding
print([(s.id, s.amount) for s in model.species])  # A 602, B 1204, C 0 molecules
# bind: kf * A * B * cell / 6.02214076e+23 (second order); decay: kd * C * cell
for reaction in model.reactions:
    print(reaction.id, reaction.rate_law)

# As written, 1e-6 is a count of molecules: it rounds to 0, with a warning.
as_written = kavrel.read_antimony(text, units="as-written")
print([s.amount for s in as_written.species])
