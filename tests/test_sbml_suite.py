"""The SBML Test Suite's cases, run and scored by ``tests/sbml_suite.py``: the runner's own
scoring on small cases written here, then every semantic case of the suite (when it is there)
against the outcomes recorded in ``tests/sbml_suite_expected.json``."""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np
import pytest
import sbml_suite

import kavrel

SUITE = sbml_suite.suite_folder()
JOBS = int(os.environ.get("KAVREL_SUITE_JOBS", min(8, len(os.sched_getaffinity(0)))))


def write_case(
    folder: Path,
    model: kavrel.Model | str,
    results: dict[str, list[float]],
    *,
    amount: str = "",
    concentration: str = "",
    tags: str = "Species",
) -> sbml_suite.Case:
    """A case folder in the suite's layout: the model, its settings (tolerances 1e-6 and
    1e-4, as most of the suite's), its results and its description."""
    folder.mkdir(parents=True)
    number = folder.name
    times = results["time"]
    variables = [name for name in results if name != "time"]
    sbml = model if isinstance(model, str) else model.to_sbml()
    (folder / f"{number}-sbml-l3v2.xml").write_text(sbml, encoding="utf-8")
    (folder / f"{number}-settings.txt").write_text(
        f"start: {times[0]}\nduration: {times[-1] - times[0]}\nsteps: {len(times) - 1}\n"
        f"variables: {', '.join(variables)}\nabsolute: 1e-6\nrelative: 1e-4\n"
        f"amount: {amount}\nconcentration: {concentration}\n",
        encoding="utf-8",
    )
    rows = ["time," + ",".join(variables)]
    rows += [",".join(repr(results[name][k]) for name in results) for k in range(len(times))]
    (folder / f"{number}-results.csv").write_text("\n".join(rows) + "\n", encoding="utf-8")
    (folder / f"{number}-model.m").write_text(
        f"(*\ncomponentTags: {tags}\ntestTags: Amount\ntestType: TimeCourse\n*)\n",
        encoding="utf-8",
    )
    return sbml_suite.read_case(folder, "semantic")


def decay(amount: float) -> kavrel.Model:
    """A -> nothing at rate k * A (k = 0.5) in a compartment of size 2."""
    model = kavrel.Model()
    model.add_compartment("cell", 2.0)
    model.add_species("A", amount, compartment="cell")
    model.add_parameter("k", 0.5)
    model.add_reaction("A -> 0", "k * A", id="R")
    return model


TIMES = [0.0, 0.5, 1.0, 2.0]


def exact_decay(amount: float, scale: float = 1.0) -> list[float]:
    return [scale * amount * math.exp(-0.5 * t) for t in TIMES]


@pytest.mark.parametrize(
    ("amount", "results", "requested", "status"),
    [
        # amounts as written, never rounded to whole numbers
        (1.5, exact_decay(1.5), "amount", "pass"),
        (0.1, exact_decay(0.1), "amount", "pass"),
        (40.0, exact_decay(40.0), "amount", "pass"),
        # a concentration divides by the compartment's size
        (3.0, exact_decay(3.0, 0.5), "concentration", "pass"),
        (3.0, exact_decay(3.0), "concentration", "wrong"),
        # off by more than 1e-6 + 1e-4 * |expected| at one time
        (40.0, [*exact_decay(40.0)[:3], exact_decay(40.0)[3] * 1.001], "amount", "wrong"),
    ],
)
def test_a_case_is_scored_by_the_suite_rule(
    tmp_path: Path, amount: float, results: list[float], requested: str, status: str
) -> None:
    case = write_case(
        tmp_path / "00001", decay(amount), {"time": TIMES, "A": results}, **{requested: "A"}
    )
    outcome = sbml_suite.run_case(case)
    assert (outcome.status, outcome.case) == (status, "semantic/00001"), outcome.detail
    if status == "wrong":
        assert outcome.detail.startswith("A at t = ")


RATE_RULE = """<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m">
    <listOfParameters><parameter id="p" value="1" constant="false"/></listOfParameters>
    <listOfRules>
      <rateRule variable="p"><math xmlns="http://www.w3.org/1998/Math/MathML"><cn>2</cn></math></rateRule>
    </listOfRules>
  </model>
</sbml>
"""


def test_a_refusal_names_its_construct_and_a_parameter_is_observed(tmp_path: Path) -> None:
    constant = write_case(
        tmp_path / "00001",
        RATE_RULE.replace('<rateRule variable="p">', '<assignmentRule variable="q">')
        .replace("</rateRule>", "</assignmentRule>")
        .replace('value="1" constant="false"/>', 'value="1" constant="true"/>'
                 '<parameter id="q" constant="false"/>'),
        {"time": [0.0, 1.0], "p": [1.0, 1.0], "q": [2.0, 2.0]},
    )  # fmt: skip
    assert sbml_suite.run_case(constant).status == "pass"
    rated = write_case(tmp_path / "00002", RATE_RULE, {"time": [0.0, 1.0], "p": [1.0, 3.0]})
    assert sbml_suite.run_case(rated).status == "pass"
    varied = write_case(
        tmp_path / "00003",
        RATE_RULE.replace('<rateRule variable="p">', '<rateRule variable="sr">').replace(
            "<listOfRules>", VARIED_STOICHIOMETRY + "<listOfRules>"
        ),
        {"time": [0.0, 1.0], "p": [1.0, 1.0]},
    )
    outcome = sbml_suite.run_case(varied)
    assert outcome.status == "refused"
    assert sbml_suite.construct(outcome) == "variable stoichiometry"


# A reaction whose stoichiometry (species reference sr) a rule may change.
VARIED_STOICHIOMETRY = """
    <listOfCompartments><compartment id="c" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies><species id="S" compartment="c" initialAmount="1" hasOnlySubstanceUnits="true"
      boundaryCondition="false" constant="false"/></listOfSpecies>
    <listOfReactions><reaction id="R" reversible="false"><listOfProducts>
      <speciesReference id="sr" species="S" stoichiometry="1" constant="false"/>
    </listOfProducts><kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML"><cn>1</cn>
    </math></kineticLaw></reaction></listOfReactions>
"""


def test_the_pool_runs_every_case_and_reports_them_in_order(tmp_path: Path) -> None:
    cases = [
        write_case(tmp_path / f"0000{k}", decay(amount), {"time": TIMES, "A": exact_decay(1.5)},
                   amount="A")
        for k, amount in enumerate([1.5, 2.0, 1.5], start=1)
    ]  # fmt: skip
    outcomes = sbml_suite.run_cases(cases, jobs=2, limit=120)
    assert [(o.case, o.status) for o in outcomes] == [
        ("semantic/00001", "pass"),
        ("semantic/00002", "wrong"),
        ("semantic/00003", "pass"),
    ]
    text = sbml_suite.table(cases, outcomes)
    assert "(total)" in text
    assert "wrong semantic/00002: A at t = 0" in text


# 910 cases: a large run of results; under the sanitizers case 00966 passes the time limit.
@pytest.mark.heavy
@pytest.mark.skipif(SUITE is None, reason="no SBML Test Suite here (set KAVREL_SBML_SUITE)")
def test_the_semantic_cases_keep_their_outcomes() -> None:
    assert SUITE is not None
    cases = sbml_suite.find_cases(SUITE, ["semantic"])
    outcomes = sbml_suite.run_cases(cases, jobs=JOBS, limit=120)
    faults = sbml_suite.regressions(outcomes, sbml_suite.read_expected())
    assert not faults, "\n".join(faults) + "\n" + sbml_suite.table(cases, outcomes)
    crashes = [f"{o.case}: {o.detail}" for o in outcomes if o.status == "crash"]
    assert not crashes, "\n".join(crashes)


@pytest.mark.heavy
@pytest.mark.skipif(SUITE is None, reason="no SBML Test Suite here (set KAVREL_SBML_SUITE)")
def test_the_stochastic_cases_keep_their_outcomes() -> None:
    assert SUITE is not None
    cases = sbml_suite.find_cases(SUITE, ["stochastic"])
    outcomes = sbml_suite.run_cases(cases, jobs=JOBS, limit=600)
    faults = sbml_suite.regressions(outcomes, sbml_suite.read_expected())
    assert not faults, "\n".join(faults) + "\n" + sbml_suite.table(cases, outcomes)
    assert np.all([o.status != "crash" for o in outcomes])


@pytest.mark.parametrize(
    ("amount", "scale", "status"),
    [
        (5000.0, 1.0, "pass"),  # the mean of 200 decays of 5000 follows the rate equation
        (5000.0, 1.05, "wrong"),  # 5% off: beyond 1% and 4 standard errors (about 0.4%)
        (10.0, 1.0, "refused"),  # 10 molecules: the rate equation is no reference
    ],
    ids=["large", "large-but-off", "small"],
)
def test_a_semantic_case_simulated_is_scored_by_its_mean(
    tmp_path: Path, amount: float, scale: float, status: str
) -> None:
    case = write_case(
        tmp_path / "00001",
        decay(amount),
        {"time": TIMES, "A": [scale * value for value in exact_decay(amount)]},
        amount="A",
    )
    outcome = sbml_suite.run_case(case, "simulate", 200)
    assert (outcome.status, outcome.method) == (status, "simulate"), outcome.detail
    if status == "refused":
        assert sbml_suite.construct(outcome) == "runner: small populations"
    # a wrong mean is a measurement, not a regression of the suite's outcomes
    assert sbml_suite.regressions([outcome], {}) == []


def test_the_peer_is_scored_by_the_same_rule(tmp_path: Path) -> None:
    pytest.importorskip("roadrunner")  # libroadrunner, in a scratch environment on PYTHONPATH
    good, bad = (
        write_case(
            tmp_path / f"0000{k}", decay(40.0), {"time": TIMES, "A": exact_decay(40.0, scale)},
            amount="A",
        )
        for k, scale in ((1, 1.0), (2, 1.01))
    )  # fmt: skip
    assert sbml_suite.run_case(good, "roadrunner").status == "pass"
    outcome = sbml_suite.run_case(bad, "roadrunner")
    assert (outcome.status, outcome.method) == ("wrong", "roadrunner")
    assert sbml_suite.regressions([outcome], {}) == []  # the peer's outcomes are not ours


@pytest.mark.skipif(SUITE is None, reason="no SBML Test Suite here (set KAVREL_SBML_SUITE)")
def test_the_peers_ssa_is_scored_by_the_suites_rule() -> None:
    pytest.importorskip("roadrunner")
    assert SUITE is not None
    (case,) = [c for c in sbml_suite.find_cases(SUITE, ["stochastic"]) if c.number == "00002"]
    outcome = sbml_suite.run_case(case, "roadrunner-ssa", 2000)
    assert (outcome.status, outcome.method) == ("pass", "roadrunner-ssa"), outcome.detail
