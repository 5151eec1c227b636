"""SED-ML documents written with libsedml and COMBINE archives written with libcombine, for
the tests of ``kavrel.run_archive``: each test builds the experiment it runs."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import libcombine
import libsedml

import kavrel

SBML_NAMESPACE = "http://www.sbml.org/sbml/level3/version2/core"
SEDML_FORMAT = "http://identifiers.org/combine.specifications/sed-ml"
SBML_FORMAT = "http://identifiers.org/combine.specifications/sbml"
TIME = "urn:sedml:symbol:time"


def species(name: str) -> str:
    """The XPath of a species by id."""
    return f"/sbml:sbml/sbml:model/sbml:listOfSpecies/sbml:species[@id='{name}']"


def parameter(name: str, attribute: str | None = None) -> str:
    """The XPath of a parameter by id (or of one of its attributes)."""
    path = f"/sbml:sbml/sbml:model/sbml:listOfParameters/sbml:parameter[@id='{name}']"
    return path if attribute is None else f"{path}/@{attribute}"


def birth_death() -> kavrel.Model:
    """X is made and decays and turns into Y, which decays: whole amounts, no units."""
    return kavrel.Model(
        species={"X": 10, "Y": 0},
        parameters={"kb": 5.0, "kd": 0.5, "kc": 0.2},
        reactions=[("-> X", "kb"), ("X ->", "kd * X"), ("X -> Y", "kc * X"), ("Y ->", "kd * Y")],
    )


class Experiment:
    """A SED-ML document under construction (Level 1 Version 4 unless told otherwise)."""

    def __init__(self, level: int = 1, version: int = 4) -> None:
        self.document = libsedml.SedDocument(level, version)
        self.document.getNamespaces().add(SBML_NAMESPACE, "sbml")

    def model(
        self,
        id: str = "model",
        source: str = "model.xml",
        changes: Sequence[tuple[str, str]] = (),
        language: str = "urn:sedml:language:sbml",
    ) -> Any:
        """A model with ``changeAttribute`` changes ((XPath of an attribute, value) pairs)."""
        model = self.document.createModel()
        model.setId(id)
        model.setLanguage(language)
        model.setSource(source)
        for target, value in changes:
            change = model.createChangeAttribute()
            change.setTarget(target)
            change.setNewValue(value)
        return model

    def time_course(
        self,
        id: str = "simulation",
        kisao: str = "KISAO:0000088",
        end: float = 10.0,
        steps: int = 20,
        start: float = 0.0,
        output_start: float | None = None,
        parameters: Mapping[str, str] = {},
    ) -> Any:
        simulation = self.document.createUniformTimeCourse()
        simulation.setId(id)
        simulation.setInitialTime(start)
        simulation.setOutputStartTime(start if output_start is None else output_start)
        simulation.setOutputEndTime(end)
        if self.document.getVersion() >= 4:
            simulation.setNumberOfSteps(steps)
        else:
            simulation.setNumberOfPoints(steps)
        algorithm = simulation.createAlgorithm()
        algorithm.setKisaoID(kisao)
        for term, value in parameters.items():
            entry = algorithm.createAlgorithmParameter()
            entry.setKisaoID(term)
            entry.setValue(value)
        return simulation

    def task(self, id: str = "task", model: str = "model", simulation: str = "simulation") -> Any:
        task = self.document.createTask()
        task.setId(id)
        task.setModelReference(model)
        task.setSimulationReference(simulation)
        return task

    def repeated(
        self,
        id: str,
        subtask: str,
        values: Sequence[float] | None = None,
        uniform: tuple[float, float, int] | None = None,
        set_values: Sequence[tuple[str, str]] = (),
        model: str = "model",
        reset: bool = True,
    ) -> Any:
        """A repeated task over one range ``r`` (a vector, or (start, end, steps)), with
        setValue changes ((XPath, math over ``r``) pairs)."""
        task = self.document.createRepeatedTask()
        task.setId(id)
        task.setRangeId("r")
        task.setResetModel(reset)
        if uniform is not None:
            sed_range = task.createUniformRange()
            sed_range.setStart(uniform[0])
            sed_range.setEnd(uniform[1])
            sed_range.setNumberOfSteps(uniform[2])
            sed_range.setType("linear")
        else:
            sed_range = task.createVectorRange()
            sed_range.setValues(list(values or ()))
        sed_range.setId("r")
        for target, math in set_values:
            change = task.createTaskChange()
            change.setModelReference(model)
            change.setTarget(target)
            change.setRange("r")
            change.setMath(libsedml.parseL3Formula(math))
        sub = task.createSubTask()
        sub.setTask(subtask)
        sub.setOrder(1)
        return task

    def variable(
        self,
        id: str,
        task: str = "task",
        target: str | None = None,
        term: str | None = None,
        math: str | None = None,
        extra: Mapping[str, tuple[str, str | None]] = {},
    ) -> Any:
        """A data generator ``id`` of one variable ``v_<id>`` (a species' XPath, or the time
        when ``target`` is None), with a dimensionTerm, and ``math`` over it (default: it).
        ``extra`` adds variables: name -> (target, term)."""
        generator = self.document.createDataGenerator()
        generator.setId(id)
        generator.setName(f"name of {id}")
        for name, (where, dimension) in {f"v_{id}": (target, term), **extra}.items():
            variable = generator.createVariable()
            variable.setId(name)
            variable.setTaskReference(task)
            if where is None:
                variable.setSymbol(TIME)
            else:
                variable.setTarget(where)
            if dimension is not None:
                variable.setDimensionTerm(dimension)
        generator.setMath(libsedml.parseL3Formula(math or f"v_{id}"))
        return generator

    def report(self, id: str, generators: Sequence[str]) -> Any:
        report = self.document.createReport()
        report.setId(id)
        report.setName(f"name of {id}")
        for generator in generators:
            data_set = report.createDataSet()
            data_set.setId(f"d_{generator}")
            data_set.setLabel(f"label of {generator}")
            data_set.setDataReference(generator)
        return report

    def plot(self, id: str, x: str, ys: Sequence[str]) -> Any:
        plot = self.document.createPlot2D()
        plot.setId(id)
        plot.setName(f"name of {id}")
        for y in ys:
            curve = plot.createCurve()
            curve.setId(f"c_{y}")
            curve.setXDataReference(x)
            curve.setYDataReference(y)
        return plot

    def text(self) -> str:
        return str(libsedml.writeSedMLToString(self.document))

    def write(self, folder: Path, name: str = "experiment.sedml", **models: str) -> Path:
        """The SED-ML file in ``folder``, with model files (name -> text) beside it."""
        folder.mkdir(parents=True, exist_ok=True)
        for file, text in models.items():
            (folder / file).write_text(text, encoding="utf-8")
        path = folder / name
        path.write_text(self.text(), encoding="utf-8")
        return path

    def archive(
        self, path: Path, name: str = "experiment.sedml", models: Mapping[str, str] | None = None
    ) -> Path:
        """A COMBINE archive at ``path`` holding the SED-ML file (the master) and the models
        (default: ``model.xml`` of ``birth_death``)."""
        models = {"model.xml": birth_death().to_sbml()} if models is None else models
        folder = path.parent / f"{path.stem}-files"
        self.write(folder, name, **models)
        return write_archive(path, folder, name, list(models))


def write_archive(path: Path, folder: Path, sedml: str | None, models: Sequence[str]) -> Path:
    archive = libcombine.CombineArchive()
    if sedml is not None:
        assert archive.addFile(str(folder / sedml), sedml, SEDML_FORMAT, True)
    for model in models:
        assert archive.addFile(str(folder / model), model, SBML_FORMAT, False)
    assert archive.writeToFile(str(path))
    archive.cleanUp()
    return path
