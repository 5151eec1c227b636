"""A run written as a COMBINE archive, and the archive run again: the same numbers."""

import numpy as np

import kavrel

model = kavrel.Model(
    species={"M": 0, "P": 0},
    parameters={"k_m": 2.0, "d_m": 0.2, "k_p": 5.0, "d_p": 0.05},
    reactions=[("-> M", "k_m"), ("M ->", "d_m * M"), ("M -> M + P", "k_p * M"),
               ("P ->", "d_p * P")],
)  # fmt: skip
times = np.linspace(0.0, 100.0, 101)
ensemble = kavrel.simulate(model, times, trajectories=1000, method="ssa", seed=2027)

# The model as SBML, a SED-ML file that repeats the run (KISAO:0000029, its seed and
# its number of runs), and the run's statistics as reports.h5.
kavrel.write_archive("gene_expression.omex", model, ensemble)

# What `kavrel run -i gene_expression.omex -o outputs` does, from Python.
results = kavrel.run_archive("gene_expression.omex", "outputs")
report = results.reports["simulation.sedml/statistics"]
print(report.data_set_ids)
print(
    "P mean at t = 100:", report["P_mean"][-1], "; the run's:", ensemble["P"].mean[-1]
)
print("the same bit for bit:", np.array_equal(report["P_mean"], ensemble["P"].mean))
print(results.tasks[0].method, results.tasks[0].seed, results.tasks[0].trajectories)
