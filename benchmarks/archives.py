"""The cost of running a stochastic COMBINE archive of 1,000 replicates against simulate of
the same ensemble.

    python benchmarks/archives.py [--replicates N] [--threads N]

Two-state gene expression (t = 0 .. 200, 201 samples, the hybrid method, KISAO:0000352), as
two archives: a task whose algorithm asks for N runs (what ``kavrel.write_archive`` writes),
and a repeatedTask of N iterations over a task of one run, its data generators the mean and
standard deviation over the repeats (Level 1 Version 4 aggregates). Each is timed by
``kavrel.run_archive`` (without an output folder: reading, running, computing the reports)
against ``kavrel.simulate`` of the same N trajectories with the same seed; the figures are
medians of three calls, and the reports are checked to equal simulate's bit for bit.
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
import zipfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import libsedml
import numpy as np

import kavrel
from kavrel.models import gene_expression

TIMES = np.linspace(0.0, 200.0, 201)
SEED = 2027


def seconds(call: Callable[[], Any], repeats: int = 3) -> tuple[float, Any]:
    timings, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        timings.append(time.perf_counter() - start)
    return statistics.median(timings), result


def as_repeated_task(archive: Path, replicates: int) -> Path:
    """The archive's experiment as a repeatedTask of ``replicates`` iterations of one run."""
    with zipfile.ZipFile(archive) as source:
        document = libsedml.readSedMLFromString(source.read("simulation.sedml").decode())
        model = source.read("model.xml").decode()
    algorithm = document.getSimulation("simulation").getAlgorithm()
    for i in range(algorithm.getNumAlgorithmParameters()):
        if algorithm.getAlgorithmParameter(i).getKisaoID() == "KISAO:0000498":  # number of runs
            algorithm.getAlgorithmParameter(i).setValue("1")
    repeated = document.createRepeatedTask()
    repeated.setId("replicates")
    repeated.setRangeId("r")
    repeated.setResetModel(True)
    iterations = repeated.createUniformRange()
    iterations.setId("r")
    iterations.setStart(1.0)
    iterations.setEnd(float(replicates))
    iterations.setNumberOfSteps(replicates - 1)
    iterations.setType("linear")
    sub = repeated.createSubTask()
    sub.setTask("task")
    sub.setOrder(1)
    for i in range(document.getNumDataGenerators()):
        for j in range(document.getDataGenerator(i).getNumVariables()):
            variable = document.getDataGenerator(i).getVariable(j)
            if variable.isSetDimensionTerm():
                variable.setTaskReference("replicates")
    folder = archive.parent / "repeated"
    folder.mkdir()
    (folder / "model.xml").write_text(model)
    (folder / "simulation.sedml").write_text(libsedml.writeSedMLToString(document))
    path = archive.parent / "repeated.omex"
    with zipfile.ZipFile(path, "w") as target:
        target.writestr(
            "manifest.xml",
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<omexManifest xmlns="http://identifiers.org/combine.specifications/omex-manifest">\n'
            '  <content location="." format="http://identifiers.org/combine.specifications/omex"/>\n'
            '  <content location="./model.xml" '
            'format="http://identifiers.org/combine.specifications/sbml"/>\n'
            '  <content location="./simulation.sedml" '
            'format="http://identifiers.org/combine.specifications/sed-ml" master="true"/>\n'
            "</omexManifest>\n",
        )
        target.write(folder / "model.xml", "model.xml")
        target.write(folder / "simulation.sedml", "simulation.sedml")
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replicates", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=None)
    options = parser.parse_args()
    model = gene_expression()
    n = options.replicates
    direct = lambda: kavrel.simulate(  # noqa: E731
        model, TIMES, trajectories=n, seed=SEED, threads=options.threads
    )
    expected = direct()  # compiles the model before timing
    with tempfile.TemporaryDirectory() as scratch:
        runs = Path(scratch) / "runs.omex"
        kavrel.write_archive(runs, model, expected)
        repeated = as_repeated_task(runs, n)
        here, _ = seconds(direct)
        header = f"{'archive':>16} {'replicates':>10} {'simulate (s)':>12} {'archive (s)':>11}"
        print(f"{header} {'ratio':>6}")
        for name, archive in (("number of runs", runs), ("repeatedTask", repeated)):
            elapsed, results = seconds(
                lambda a=archive: kavrel.run_archive(a, threads=options.threads)
            )
            report = results.reports["simulation.sedml/statistics"]
            for output in model.output_ids:
                assert np.array_equal(report[f"{output}_mean"], expected[output].mean)
                assert np.array_equal(report[f"{output}_std"], expected[output].std)
            print(f"{name:>16} {n:>10} {here:>12.3f} {elapsed:>11.3f} {elapsed / here:>6.2f}")


if __name__ == "__main__":
    main()
