"""An ensemble on a Dask cluster, the same bit for bit as on this machine.

Needs Dask's distributed scheduler (pip install 'dask[distributed]'). A local
cluster of two worker processes stands in for a real one: give Client the
scheduler's address instead.
"""

import numpy as np
from distributed import Client, LocalCluster

import kavrel
from kavrel.models import birth_death

if __name__ == "__main__":  # the workers are processes that import this file
    model = birth_death()
    times = np.linspace(0.0, 20.0, 21)
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        on_cluster = kavrel.simulate(
            model, times, trajectories=2000, seed=7, client=client
        )
    here = kavrel.simulate(model, times, trajectories=2000, seed=7)
    assert np.array_equal(on_cluster.mean, here.mean)
    assert np.array_equal(on_cluster.var, here.var)
    print("the cluster's ensemble equals this machine's, bit for bit")
