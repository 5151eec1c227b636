"""kavrel.run_archive and kavrel run: SED-ML experiments in COMBINE archives, their reports
compared with simulate, scan and solve_ode run directly, the files written, the failures."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import kavrel
from kavrel import _combine

h5py = pytest.importorskip("h5py")
pytest.importorskip("libsedml")
pytest.importorskip("libcombine")

from archive_builders import (  # noqa: E402
    Experiment,
    birth_death,
    parameter,
    species,
    write_archive,
)
from support import shared_folder  # noqa: E402

TIMES = np.linspace(0.0, 10.0, 21)
SHARED = shared_folder("combine-archives") or Path("../shared/combine-archives")


def sbml_model(model: kavrel.Model) -> kavrel.Model:
    """The model as an archive's reader sees it: written to SBML by kavrel and read back."""
    return kavrel.read_sbml(model.to_sbml())


def changed(**values: float) -> kavrel.Model:
    model = birth_death()
    for name, value in values.items():
        model.set_parameter(name, value)
    return sbml_model(model)


def run(experiment: Experiment, tmp_path: Path, **options: Any) -> _combine.ArchiveResults:
    archive = experiment.archive(tmp_path / "experiment.omex")
    return kavrel.run_archive(archive, tmp_path / "out", **options)


# ---------------------------------------------------------------------------------------------
# Each kind of task against the function that kavrel runs for it


def plain_ode(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model(changes=[(parameter("kb", "value"), "7.5")])
    e.time_course(kisao="KISAO:0000088", parameters={"KISAO:0000209": "1e-8"})
    e.task()
    e.variable("x", target=species("X"))
    e.variable("y", target=species("Y"), math="2 * v_y + 1")
    return "x y", lambda: (
        kavrel.solve_ode(changed(kb=7.5), TIMES, rtol=1e-8, atol=1e-9)["X"],
        2 * kavrel.solve_ode(changed(kb=7.5), TIMES, rtol=1e-8, atol=1e-9)["Y"] + 1,
    )


def exact_runs(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    runs = {"KISAO:0000488": "11", "KISAO:0000498": "300"}
    e.time_course(kisao="KISAO:0000029", parameters=runs)
    e.task()
    for name, term in (
        ("mean", "KISAO:0000825"),
        ("std", "KISAO:0000826"),
        ("max", "KISAO:0000828"),
    ):
        e.variable(name, target=species("X"), term=term)

    def direct() -> Any:
        ensemble = kavrel.simulate(changed(), TIMES, trajectories=300, method="ssa", seed=11)
        return ensemble["X"].mean, ensemble["X"].std, ensemble["X"].max

    return "mean std max", direct


def median_of_kept(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    runs = {"KISAO:0000488": "3", "KISAO:0000498": "40"}
    e.time_course(kisao="KISAO:0000029", parameters=runs)
    e.task()
    e.variable("median", target=species("X"), term="KISAO:0000857")
    e.variable("each", target=species("Y"))

    def direct() -> Any:
        ensemble = kavrel.simulate(
            changed(), TIMES, trajectories=40, method="ssa", seed=3, keep_trajectories=True
        )
        kept = ensemble.trajectories
        return np.median(kept[:, :, 0], axis=0), kept[:, :, 1]

    return "median each", direct


def leaps(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    settings = {"KISAO:0000488": "4", "KISAO:0000228": "0.01"}
    e.time_course(kisao="KISAO:0000039", parameters=settings)
    e.task()
    e.variable("x", target=species("X"))
    return "x", lambda: (
        kavrel.simulate(changed(), TIMES, method="tau-leap", tolerance=0.01, seed=4)["X"].mean,
    )


def hybrid(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    e.time_course(kisao="KISAO:0000352", parameters={"KISAO:0000488": "8"})
    e.task()
    e.variable("x", target=species("X"))
    return "x", lambda: (kavrel.simulate(changed(), TIMES, seed=8)["X"].mean,)


def replicates(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    e.time_course(kisao="KISAO:0000029", parameters={"KISAO:0000488": "21"})
    e.task()
    e.repeated("replicates", "task", uniform=(1, 250, 249))
    e.variable("mean", task="replicates", target=species("X"), term="KISAO:0000841")
    e.variable("var", task="replicates", target=species("X"), term="KISAO:0000859")

    def direct() -> Any:
        ensemble = kavrel.simulate(changed(), TIMES, trajectories=250, method="ssa", seed=21)
        return ensemble["X"].mean, ensemble["X"].var

    return "mean var", direct


def stochastic_scan(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    e.time_course(kisao="KISAO:0000029", parameters={"KISAO:0000488": "9"})
    e.task()
    e.repeated("scan", "task", values=[1.0, 2.0, 4.0], set_values=[(parameter("kb"), "3 * r")])
    e.variable("x", task="scan", target=species("X"))

    def direct() -> Any:
        points = [{"kb": 3.0}, {"kb": 6.0}, {"kb": 12.0}]
        result = kavrel.scan(changed(), points, TIMES, method="ssa", seed=9)
        return (np.stack([ensemble["X"].mean for ensemble in result.ensembles]),)

    return "x", direct


def ode_scan(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    e.time_course(kisao="KISAO:0000019")
    e.task()
    e.repeated("scan", "task", values=[0.1, 0.9], set_values=[(parameter("kd"), "r")])
    e.variable("y", task="scan", target=species("Y"))
    e.variable("top", task="scan", target=species("Y"), term="KISAO:0000830")

    def direct() -> Any:
        rows = np.stack([kavrel.solve_ode(changed(kd=kd), TIMES)["Y"] for kd in (0.1, 0.9)])
        return rows, rows.max(axis=0)

    return "y top", direct


def later_output(e: Experiment) -> tuple[str, Callable[[], Any]]:
    e.model()
    e.time_course(kisao="KISAO:0000087", start=0.0, output_start=4.0, end=10.0, steps=12)
    e.task()
    e.variable("t")
    e.variable("x", target=species("X"))
    # The run starts at the initial time; the report holds the output times only.
    times = np.concatenate([[0.0], np.linspace(4.0, 10.0, 13)])
    return "t x", lambda: (times[1:], kavrel.solve_ode(changed(), times, method="RK45")["X"][1:])


def computed_change(e: Experiment) -> tuple[str, Callable[[], Any]]:
    model = e.model()
    change = model.createComputeChange()
    change.setTarget(parameter("kd", "value"))
    variable = change.createVariable()
    variable.setId("old")
    variable.setTarget(parameter("kc"))
    factor = change.createParameter()
    factor.setId("f")
    factor.setValue(3.0)
    import libsedml

    change.setMath(libsedml.parseL3Formula("f * old"))
    e.time_course(kisao="KISAO:0000088")
    e.task()
    e.variable("x", target=species("X"))
    e.variable("k", target=parameter("kd"))
    return "x k", lambda: (
        kavrel.solve_ode(changed(kd=0.6000000000000001), TIMES)["X"],
        np.full(TIMES.size, 0.6000000000000001),
    )


def xml_changes(e: Experiment) -> tuple[str, Callable[[], Any]]:
    import libsedml

    model = e.model()
    # Y's decay removed; kb's element replaced by one of another value; a parameter added.
    remove = model.createRemoveXML()
    remove.setTarget("/sbml:sbml/sbml:model/sbml:listOfReactions/sbml:reaction[@id='R4']")
    change = model.createChangeXML()
    change.setTarget(parameter("kb"))
    change.setNewXML(
        libsedml.XMLNode.convertStringToXMLNode('<parameter id="kb" value="2.5" constant="true"/>')
    )
    add = model.createAddXML()
    add.setTarget("/sbml:sbml/sbml:model/sbml:listOfParameters")
    add.setNewXML(
        libsedml.XMLNode.convertStringToXMLNode('<parameter id="extra" value="4" constant="true"/>')
    )
    e.time_course(kisao="KISAO:0000088")
    e.task()
    e.variable("y", target=species("Y"))
    e.variable("extra", target=parameter("extra"))

    def direct() -> Any:
        reference = kavrel.Model(
            species={"X": 10, "Y": 0},
            parameters={"kb": 2.5, "kd": 0.5, "kc": 0.2},
            reactions=[("-> X", "kb"), ("X ->", "kd * X"), ("X -> Y", "kc * X")],
        )
        return kavrel.solve_ode(sbml_model(reference), TIMES)["Y"], np.full(TIMES.size, 4.0)

    return "y extra", direct


TASKS = {
    "plain ODE, changeAttribute, math": plain_ode,
    "exact runs, streaming aggregates": exact_runs,
    "exact runs, median and each run kept": median_of_kept,
    "tau-leaping with its epsilon": leaps,
    "hybrid": hybrid,
    "replicates as one ensemble": replicates,
    "stochastic scan through kavrel.scan": stochastic_scan,
    "deterministic scan": ode_scan,
    "output start after the initial time": later_output,
    "computeChange": computed_change,
    "removeXML, changeXML, addXML": xml_changes,
}


@pytest.mark.parametrize("build", TASKS.values(), ids=TASKS.keys())
def test_reports_equal_the_direct_runs(build: Any, tmp_path: Path) -> None:
    experiment = Experiment()
    names, direct = build(experiment)
    experiment.report("report", names.split())
    report = run(experiment, tmp_path).reports["experiment.sedml/report"]
    for name, expected in zip(names.split(), direct(), strict=True):
        np.testing.assert_array_equal(report[f"d_{name}"], expected, err_msg=name)


def test_replicates_run_as_one_ensemble(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # 1,000 replicates are one call of simulate with 1,000 trajectories, not a loop.
    calls: list[int] = []
    simulate = kavrel.simulate

    def counted(*args: Any, **kwargs: Any) -> Any:
        calls.append(kwargs["trajectories"])
        return simulate(*args, **kwargs)

    monkeypatch.setattr(_combine, "simulate", counted)
    experiment = Experiment()
    replicates(experiment)
    experiment.document.getTask("replicates").getRange(0).setEnd(1000.0)
    experiment.document.getTask("replicates").getRange(0).setNumberOfSteps(999)
    experiment.report("report", ["mean"])
    run(experiment, tmp_path)
    assert calls == [1, 1000]  # the sub-task run as a task of its own, then the replicates


def test_antimony_model(tmp_path: Path) -> None:
    pytest.importorskip("antimony")
    text = "X = 10; Y = 0; kb = 5; kd = 0.5; -> X; kb; X -> ; kd * X; X -> Y; 0.2 * X; Y ->; kd * Y"
    experiment = Experiment()
    experiment.model(source="model.ant", language="urn:sedml:language:antimony")
    experiment.time_course(kisao="KISAO:0000088")
    experiment.task()
    experiment.variable("y", target=species("Y"))
    experiment.report("report", ["y"])
    archive = experiment.archive(tmp_path / "a.omex", models={"model.ant": text})
    report = kavrel.run_archive(archive).reports["experiment.sedml/report"]
    expected = kavrel.solve_ode(kavrel.read_antimony(text), TIMES)["Y"]
    np.testing.assert_array_equal(report["d_y"], expected)


# ---------------------------------------------------------------------------------------------
# What is written


@pytest.fixture
def written(tmp_path: Path) -> tuple[Path, _combine.ArchiveResults]:
    experiment = Experiment()
    exact_runs(experiment)
    experiment.variable("t")
    experiment.report("report", ["t", "mean", "std"])
    experiment.plot("plot", "t", ["mean", "max"])
    results = run(experiment, tmp_path)
    return tmp_path / "out", results


def test_reports_h5_layout(written: tuple[Path, _combine.ArchiveResults]) -> None:
    folder, results = written
    with h5py.File(folder / "reports.h5", "r") as file:
        group = file["experiment.sedml"]
        assert group.attrs["uri"] == group.attrs["combineArchiveLocation"] == "experiment.sedml"
        report = file["experiment.sedml/report"]
        assert report.shape == (3, TIMES.size)
        assert report.attrs["_type"] == "SedReport"
        assert report.attrs["sedmlId"] == "report"
        assert list(report.attrs["sedmlDataSetIds"]) == ["d_t", "d_mean", "d_std"]
        labels = ["label of t", "label of mean", "label of std"]
        assert list(report.attrs["sedmlDataSetLabels"]) == labels
        np.testing.assert_array_equal(report[()], results.reports["experiment.sedml/report"].data)
        plot = file["experiment.sedml/plot"]
        assert plot.attrs["_type"] == "SedPlot2D"
        assert list(plot.attrs["sedmlDataSetIds"]) == ["max", "mean", "t"]
    table = (folder / "experiment.sedml" / "report.csv").read_text().splitlines()
    assert table[0] == "d_t,d_mean,d_std"
    assert len(table) == 1 + TIMES.size
    row = [float(v) for v in table[5].split(",")]
    np.testing.assert_allclose(row, results.reports["experiment.sedml/report"].data[:, 4])
    for suffix in ("png", "pdf"):
        assert (folder / "experiment.sedml" / f"plot.{suffix}").stat().st_size > 1000
    assert not [p for p in folder.rglob(".*part*")]


def test_plot3d_of_a_scan(tmp_path: Path) -> None:
    experiment = Experiment()
    ode_scan(experiment)
    experiment.variable("t", task="scan")
    experiment.variable("k", task="scan", target=parameter("kd"))
    plot = experiment.document.createPlot3D()
    plot.setId("surface")
    surface = plot.createSurface()
    surface.setId("s")
    surface.setXDataReference("t")
    surface.setYDataReference("k")
    surface.setZDataReference("y")
    results = run(experiment, tmp_path)
    output = results.plots["experiment.sedml/surface"]
    assert output.kind == "SedPlot3D"
    assert output.data_set_ids == ("k", "t", "y")
    assert output["y"].shape == (2, TIMES.size)
    np.testing.assert_array_equal(output["k"][:, 0], [0.1, 0.9])
    with h5py.File(tmp_path / "out" / "reports.h5", "r") as file:
        assert file["experiment.sedml/surface"].attrs["_type"] == "SedPlot3D"
    assert (tmp_path / "out" / "experiment.sedml" / "surface.png").stat().st_size > 1000


def test_log_records_each_task(written: tuple[Path, _combine.ArchiveResults]) -> None:
    folder, _ = written
    log = json.loads((folder / "log.json").read_text())
    assert log["status"] == "SUCCEEDED"
    (document,) = log["documents"]
    (task,) = document["tasks"]
    assert task["status"] == "SUCCEEDED"
    assert task["algorithm"] == "KISAO:0000029"
    assert task["method"] == "ssa"
    assert task["seed"] == 11
    assert task["trajectories"] == 300
    assert task["duration"] > 0
    assert [o["status"] for o in document["outputs"]] == ["SUCCEEDED", "SUCCEEDED"]


def test_plain_sedml_beside_its_model(tmp_path: Path) -> None:
    experiment = Experiment()
    plain_ode(experiment)
    experiment.report("report", ["x", "y"])
    models = {"model.xml": birth_death().to_sbml()}
    path = experiment.write(tmp_path / "folder", "experiment.sedml", **models)
    plain = kavrel.run_archive(path).reports["experiment.sedml/report"]
    archived = run(experiment, tmp_path / "archive").reports["experiment.sedml/report"]
    np.testing.assert_array_equal(plain.data, archived.data)


# ---------------------------------------------------------------------------------------------
# Archives that cannot run: one message each, a log entry, no reports


def missing_model(e: Experiment) -> None:
    e.model(source="absent.xml")
    e.time_course()
    e.task()


def unknown_xpath(e: Experiment) -> None:
    e.model(changes=[(parameter("nope", "value"), "1")])
    e.time_course()
    e.task()


def unknown_term(e: Experiment) -> None:
    e.model()
    e.time_course(kisao="KISAO:0000437")  # flux balance analysis
    e.task()


def unknown_variable(e: Experiment) -> None:
    e.model()
    e.time_course()
    e.task()
    e.variable("x", target=species("Z"))
    e.report("report", ["x"])


def outside_the_archive(e: Experiment) -> None:
    e.model(source="../model.xml")
    e.time_course()
    e.task()


def no_reset(e: Experiment) -> None:
    e.model()
    e.time_course(kisao="KISAO:0000029")
    e.task()
    e.repeated("again", "task", values=[1, 2], reset=False)


def unknown_name_in_math(e: Experiment) -> None:
    e.model()
    e.time_course()
    e.task()
    e.variable("x", target=species("X"), math="v_x * k_unknown")
    e.report("report", ["x"])


FAILURES = {
    "missing model": (missing_model, "the archive holds no file 'absent.xml'"),
    "unknown XPath": (unknown_xpath, "selects nothing in the model"),
    "unknown KiSAO term": (unknown_term, "algorithm KISAO:0000437 is not one kavrel runs"),
    "unknown variable": (unknown_variable, "the model has no species 'Z'"),
    "model outside the archive": (outside_the_archive, "lies outside the archive"),
    "resetModel false": (no_reset, "resetModel is false"),
    "unknown name in a data generator": (unknown_name_in_math, "reads 'k_unknown', which is none"),
}


def check_failed(folder: Path, message: str) -> None:
    assert not (folder / "reports.h5").exists()
    assert not list(folder.rglob("*.csv"))
    log = json.loads((folder / "log.json").read_text())
    assert log["status"] == "FAILED"
    assert message in log["error"]


@pytest.mark.parametrize(("build", "message"), FAILURES.values(), ids=FAILURES.keys())
def test_bad_archive_fails_with_one_message(build: Any, message: str, tmp_path: Path) -> None:
    experiment = Experiment()
    build(experiment)
    # A reports.h5 of an earlier run that kavrel wrote is not left to pass for this one's.
    earlier = Experiment()
    plain_ode(earlier)
    earlier.report("report", ["x"])
    kavrel.run_archive(earlier.archive(tmp_path / "earlier.omex"), tmp_path / "out")
    assert (tmp_path / "out" / "reports.h5").exists()
    with pytest.raises(kavrel.ArchiveError, match=re.escape(message)) as raised:
        kavrel.run_archive(experiment.archive(tmp_path / "experiment.omex"), tmp_path / "out")
    assert "\n" not in str(raised.value)
    check_failed(tmp_path / "out", message)


def test_damaged_archive(tmp_path: Path) -> None:
    experiment = Experiment()
    plain_ode(experiment)
    whole = experiment.archive(tmp_path / "whole.omex").read_bytes()
    damaged = tmp_path / "damaged.omex"
    damaged.write_bytes(whole[: len(whole) // 2])
    with pytest.raises(kavrel.ArchiveError, match=r"damaged\.omex: not a readable COMBINE archive"):
        kavrel.run_archive(damaged, tmp_path / "out")
    check_failed(tmp_path / "out", "not a readable COMBINE archive")


def test_invalid_sedml(tmp_path: Path) -> None:
    folder = tmp_path / "files"
    folder.mkdir()
    (folder / "broken.sedml").write_text('<sedML xmlns="http://sed-ml.org/sed-ml/level1/version4"')
    (folder / "model.xml").write_text(birth_death().to_sbml())
    archive = write_archive(tmp_path / "broken.omex", folder, "broken.sedml", ["model.xml"])
    with pytest.raises(kavrel.ArchiveError, match=r"broken\.sedml: not a valid SED-ML file"):
        kavrel.run_archive(archive, tmp_path / "out")
    check_failed(tmp_path / "out", "not a valid SED-ML file")


POLICY_CASES = {
    # The next reaction method is another algorithm for the same process: SAME_MATH.
    "exact method under NONE": ("KISAO:0000027", "NONE", "policy NONE does not allow"),
    "exact method under SAME_MATH": ("KISAO:0000027", "SAME_MATH", None),
    # CVODE runs as LSODA: similar approximations.
    "CVODE under SAME_MATH": ("KISAO:0000019", "SAME_MATH", "needs SIMILAR_APPROXIMATIONS"),
    "CVODE by default": ("KISAO:0000019", None, None),
    "unknown term under ANY": ("KISAO:0000437", "ANY", None),
    "not a policy": ("KISAO:0000029", "SOMETIMES", "is none of NONE"),
}


@pytest.mark.parametrize(
    ("term", "policy", "message"), POLICY_CASES.values(), ids=POLICY_CASES.keys()
)
def test_substitution_policy(
    term: str,
    policy: str | None,
    message: str | None,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.delenv(_combine.SUBSTITUTION_POLICY_VARIABLE, raising=False)
    if policy is not None:
        monkeypatch.setenv(_combine.SUBSTITUTION_POLICY_VARIABLE, policy)
    experiment = Experiment()
    experiment.model()
    experiment.time_course(kisao=term)
    experiment.task()
    experiment.variable("x", target=species("X"))
    experiment.report("report", ["x"])
    if message is not None:
        with pytest.raises(kavrel.ArchiveError, match=message):
            run(experiment, tmp_path)
        return
    results = run(experiment, tmp_path)
    (record,) = results.tasks
    assert record.substitution is not None
    assert term in record.substitution


# ---------------------------------------------------------------------------------------------
# Archives of a run, read back bit for bit

RUNS = {
    "exact": {"method": "ssa", "trajectories": 200},
    "adaptive leaps": {"trajectories": 200, "tolerance": 0.01},
    "tau-leap": {"method": "tau-leap", "trajectories": 50},
    "fixed step": {"step": 0.05, "trajectories": 50},
    "one trajectory": {"method": "ssa"},
}


@pytest.mark.parametrize("settings", RUNS.values(), ids=RUNS.keys())
def test_archive_of_a_run_reproduces_it(settings: dict[str, Any], tmp_path: Path) -> None:
    model = birth_death()
    times = np.linspace(0.0, 10.0, 41)
    ensemble = kavrel.simulate(model, times, seed=2**127 + 3, **settings)
    kavrel.write_archive(tmp_path / "run.omex", model, ensemble)
    report = kavrel.run_archive(tmp_path / "run.omex").reports["simulation.sedml/statistics"]
    np.testing.assert_array_equal(report["time"], times)
    for name in model.output_ids:
        np.testing.assert_array_equal(report[f"{name}_mean"], ensemble[name].mean)
        if ensemble.n > 1:
            np.testing.assert_array_equal(report[f"{name}_std"], ensemble[name].std)
    import io
    import zipfile

    with zipfile.ZipFile(tmp_path / "run.omex") as archive:
        stored = io.BytesIO(archive.read("reports.h5"))
    with h5py.File(stored, "r") as file:
        np.testing.assert_array_equal(file["simulation.sedml/statistics"][()], report.data)


def test_archive_of_a_run_refuses_what_sedml_cannot_say(tmp_path: Path) -> None:
    model = birth_death()
    uneven = kavrel.simulate(model, [0.0, 1.0, 5.0], seed=1)
    with pytest.raises(ValueError, match=r"numpy\.linspace"):
        kavrel.write_archive(tmp_path / "run.omex", model, uneven)
    passage = kavrel.simulate(model, TIMES, seed=1, first_passage={"many": "X >= 12"})
    with pytest.raises(ValueError, match="first-passage"):
        kavrel.write_archive(tmp_path / "run.omex", model, passage)
    assert not list(tmp_path.iterdir())


def test_libsbml_loaded_first_is_refused_before_it_breaks() -> None:
    # libsedml loaded after libsbml breaks libsbml's mathematics: refused with a message,
    # and libsbml still reads models afterwards.
    code = (
        "import libsbml, kavrel\n"
        "try:\n    kavrel.run_archive('absent.omex')\n"
        "except ImportError as error:\n    print('refused:', error)\n"
        "print(type(libsbml.parseL3Formula('a + b').getType()).__name__)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "refused: kavrel's archives need libsedml loaded before libsbml" in done.stdout
    assert done.stdout.rstrip().endswith("int")


def test_how_to_page_quotes_the_kisao_table() -> None:
    page = (Path(__file__).resolve().parent.parent / "docs" / "howto" / "archives.md").read_text()
    rows = re.findall(
        r"^\| `(KISAO:\d{7})` \| ([^|]+) \| `kavrel\.(\w+)\(method=\"([\w-]+)\"\)` \| (\w+) \|$",
        page,
        re.M,
    )
    quoted = {
        term: (name.strip(), function, method, level)
        for term, name, function, method, level in rows
    }
    table = {
        term: (
            m.name,
            "simulate" if m.kind == "stochastic" else "solve_ode",
            m.method,
            _combine.POLICIES[m.level],
        )
        for term, m in _combine.KISAO_METHODS.items()
    }
    assert quoted == table


# ---------------------------------------------------------------------------------------------
# The command line


def command(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "kavrel", *arguments], capture_output=True, text=True, check=False
    )


@pytest.mark.parametrize("form", [["run"], []], ids=["run", "bare -i -o"])
def test_command_line_runs_an_archive(form: list[str], tmp_path: Path) -> None:
    experiment = Experiment()
    plain_ode(experiment)
    experiment.report("report", ["x", "y"])
    archive = experiment.archive(tmp_path / "a.omex")
    done = command(*form, "-i", str(archive), "-o", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    assert "1 tasks run; 1 reports" in done.stdout
    with h5py.File(tmp_path / "out" / "reports.h5", "r") as file:
        assert file["experiment.sedml/report"].shape == (2, TIMES.size)


def test_command_line_archive_of_a_run(tmp_path: Path) -> None:
    model = tmp_path / "model.xml"
    model.write_text(birth_death().to_sbml())
    archive, table = tmp_path / "run.omex", tmp_path / "run.csv"
    arguments = ["--until", "10", "--every", "0.1", "--trajectories", "100", "--seed", "5"]
    done = command(
        "simulate", str(model), *arguments, "--output", str(table), "--archive", str(archive)
    )
    assert done.returncode == 0, done.stderr
    assert f"archive of the run written to {archive}" in done.stdout
    done = command("run", "-i", str(archive), "-o", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    report = kavrel.run_archive(archive).reports["simulation.sedml/statistics"]
    ensemble = kavrel.simulate(
        sbml_model(birth_death()), np.linspace(0, 10, 101), trajectories=100, seed=5
    )
    np.testing.assert_array_equal(report["X_mean"], ensemble["X"].mean)
    uneven = command(
        "simulate", str(model), "--until", "10", "--every", "0.3", "--archive", str(archive)
    )
    assert uneven.returncode == 2
    assert "evenly spaced" in uneven.stderr


def test_command_line_failure_is_one_line(tmp_path: Path) -> None:
    experiment = Experiment()
    unknown_xpath(experiment)
    archive = experiment.archive(tmp_path / "a.omex")
    done = command("-i", str(archive), "-o", str(tmp_path / "out"))
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1
    assert "Traceback" not in done.stderr
    assert done.stderr.startswith("kavrel: error: ")
    assert "selects nothing" in done.stderr


# ---------------------------------------------------------------------------------------------
# The example archives of published models

EXAMPLES = sorted(SHARED.glob("*/*.omex")) if SHARED.is_dir() else []
# Archives whose reference results contradict the model's equations, where kavrel's species
# agree with libRoadRunner's instead: this reference keeps every species at its initial
# amount (1e-21) and reports amounts, although the model's reactions run at about 3e-19 per
# time unit and its species are concentrations (amount / 1e-16).
REFERENCE_DEVIATES = {"Edelstein-Biol-Cybern-1996-Nicotinic-excitation"}
# Of the largest magnitude of the reference report's species (of the time, for the time).
DETERMINISTIC_TOLERANCE = 1e-3


@pytest.fixture(scope="module")
def example_runs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    runs: dict[str, Any] = {}
    for archive in EXAMPLES:
        folder = tmp_path_factory.mktemp(archive.parent.name)
        runs[archive.parent.name] = (kavrel.run_archive(archive, folder), folder)
    return runs


@pytest.mark.skipif(not EXAMPLES, reason="the shared example archives are absent")
@pytest.mark.parametrize("archive", EXAMPLES, ids=[a.parent.name for a in EXAMPLES])
def test_example_archive(archive: Path, example_runs: dict[str, Any]) -> None:
    name = archive.parent.name
    results, folder = example_runs[name]
    expected = json.loads((archive.parent / "expected-results.json").read_text())
    stochastic = any(
        r["simulationAlgorithm"] in ("KISAO_0000027", "KISAO_0000029")
        for r in expected["taskRequirements"]
    )
    with (
        h5py.File(archive.parent / "reports.h5", "r") as reference,
        h5py.File(folder / "reports.h5", "r") as ours,
    ):
        for report in expected["expectedReports"]:
            ids = [d["id"] for d in report["dataSets"]]
            assert list(ours[report["id"]].attrs["sedmlDataSetIds"]) == ids
            output = results.reports[report["id"]]
            assert list(output.labels) == [d["label"] for d in report["dataSets"]]
            for data_set in ids:
                assert list(output[data_set].shape) == report["points"]
            for value in report["values"]:
                for index, number in value["value"].items():
                    assert output[value["id"]][int(index)] == pytest.approx(number)
            if stochastic:
                continue
            table = reference[report["id"]]
            known = list(table.attrs["sedmlDataSetIds"])
            rows = {data_set: table[known.index(data_set)] for data_set in ids}
            species = [data_set for data_set in ids if "time" not in data_set]
            scale = max(np.max(np.abs(rows[data_set])) for data_set in species)
            for data_set in ids:
                if name in REFERENCE_DEVIATES and data_set in species:
                    continue
                largest = scale if data_set in species else np.max(np.abs(rows[data_set]))
                difference = np.max(np.abs(output[data_set] - rows[data_set]))
                assert difference <= DETERMINISTIC_TOLERANCE * largest, data_set
        for plot in expected["expectedPlots"]:
            assert plot["id"] in results.plots
            assert (folder / f"{plot['id']}.png").is_file()


@pytest.mark.heavy
@pytest.mark.skipif(not EXAMPLES, reason="the shared example archives are absent")
def test_stochastic_example_within_sampling_error(example_runs: dict[str, Any]) -> None:
    # One exact trajectory is compared by its time averages: the reference's and kavrel's (whose
    # seed the archive leaves to kavrel) each lie within 6 standard deviations of the mean of
    # those of 100 exact trajectories of the same task (seeded). A draw of the same process
    # falls outside with probability about 2e-9 for normal averages, and at most 1/36
    # whatever their distribution (Chebyshev), for each of the 18 comparisons.
    name = "Vilar-PNAS-2002-minimal-circardian-clock-discrete-NRM"
    archive = SHARED / name / f"{name}.omex"
    if name not in example_runs:
        pytest.skip("the stochastic example archive is absent")
    results, _ = example_runs[name]
    document = _combine._Document(_combine._Source(archive), "simulation.sedml", "ANY", None)
    with h5py.File(archive.parent / "reports.h5", "r") as reference:
        for key, task in (("report_Fig_1_c", "tsk_1_0"), ("report_low_delta_R_stoch", "tsk_1_1")):
            sed_task = document.document.getTask(task)
            model = document.model(sed_task.getModelReference()).model
            times = np.linspace(0.0, 200.0, 401)
            ensemble = kavrel.simulate(
                model, times, trajectories=100, method="ssa", seed=2027, keep_trajectories=True
            )
            kept = kavrel.in_file_units(ensemble, model).trajectories
            output = results.reports[f"simulation.sedml/{key}"]
            table = reference[f"simulation.sedml/{key}"]
            known = list(table.attrs["sedmlDataSetIds"])
            generators = document.document
            for data_set in output.data_set_ids:
                if data_set.endswith("time"):
                    continue
                dataset = generators.getOutput(key).getDataSet(data_set)
                variable = generators.getDataGenerator(dataset.getDataReference()).getVariable(0)
                target = variable.getTarget().split("'")[1]
                averages = kept[:, :, model.output_ids.index(target)].mean(axis=1)
                spread = 6 * averages.std(ddof=1)
                low, high = averages.mean() - spread, averages.mean() + spread
                assert low <= output[data_set].mean() <= high, (key, data_set)
                assert low <= table[known.index(data_set)].mean() <= high, (key, data_set)
