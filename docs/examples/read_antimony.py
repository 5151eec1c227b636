"""Antimony text to a simulation.

Needs the Antimony package (pip install antimony).
"""

import kavrel

model = kavrel.read_antimony("""
    substanceOnly species X = 0
    immigration: => X; k
    death: X => ; d * X
    k = 10; d = 0.5
    reset: at time >= 5: X = 100, k = 0
""")
ensemble = kavrel.simulate(model, [0.0, 4.0, 5.0, 6.0], trajectories=1000, seed=7)
# At time 5 every trajectory's X is set to 100: the standard deviation there is 0.
print(ensemble.mean[:, 0], ensemble.std[2, 0])
