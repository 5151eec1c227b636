"""A BioNetGen network (.net) and a BioNetGen model (.bngl) to simulations.

read_bngl needs the bionetgen package: pip install bionetgen (or kavrel[bionetgen]).
"""

import numpy as np

import kavrel

# A path, or the network's text itself: A dimerises (0.5*kon: the pair is
# unordered), and the groups are the observables.
network = """\
begin parameters
    1 kon   0.01
    2 koff  kon*100
end parameters
begin species
    1 A(s)           50
    2 A(s!1).A(s!1)  0
end species
begin reactions
    1 1,1 2 0.5*kon
    2 2   1,1 koff
end reactions
begin groups
    1 Free   1
    2 Bound  2*2
end groups
"""
model = kavrel.read_net(network)
print(model.output_ids)  # ['S1', 'S2', 'Free', 'Bound']
print(model.reactions[0].rate_law)  # 0.5*kon*S1*(S1 - 1)
times = np.linspace(0.0, 10.0, 11)
ensemble = kavrel.simulate(model, times, trajectories=200, seed=1)
print(ensemble["Bound"].mean[-1])  # molecules in dimers at t = 10

# The same model as rules: BioNetGen generates the network, kavrel reads it.
rules = """\
begin model
begin parameters
  kon 0.01
  koff kon*100
end parameters
begin molecule types
  A(s)
end molecule types
begin seed species
  A(s) 50
end seed species
begin observables
  Molecules Free A(s)
  Molecules Bound A(s!+)
end observables
begin reaction rules
  A(s) + A(s) <-> A(s!1).A(s!1) kon, koff
end reaction rules
end model
"""
generated = kavrel.read_bngl(rules)
print([r.rate_law for r in generated.reactions])  # the same two propensities
