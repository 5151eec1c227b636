"""Ctrl-C stops an ensemble within a step and keeps what had finished.

Here a timer sends the SIGINT that Ctrl-C would send, half a second into a long run.
"""

import os
import signal
import threading

import kavrel
from kavrel.models import immigration_death

model = immigration_death().compile()  # compiled before the clock starts
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    ensemble = kavrel.simulate(model, [0.0, 50.0], trajectories=10**9, seed=1)
except kavrel.EnsembleInterrupted as interrupted:
    ensemble = (
        interrupted.ensemble
    )  # the statistics of the trajectories finished by then
print(f"{ensemble.n} trajectories had finished; mean {ensemble.mean[-1, 0]:.2f}")
