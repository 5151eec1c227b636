"""Reading BioNetGen networks (.net) and models (.bngl) into kavrel models."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

import kavrel
from kavrel import _expression as ex
from support import shared_folder


def shared_networks() -> Path:
    """``$KAVREL_NETWORKS``, else the nearest ``shared/networks`` above the tests."""
    return shared_folder("networks", "KAVREL_NETWORKS") or Path("../shared/networks")


FCERI = shared_networks() / "fceri_gamma2.net"


def network(parameters: str, species: str, reactions: str, extra: str = "") -> str:
    """A network file's text from the lines of its blocks."""
    return (
        "# written for these tests\n"
        f"begin parameters\n{parameters}\nend parameters\n{extra}"
        f"begin species\n{species}\nend species\n"
        f"begin reactions\n{reactions}\nend reactions\n"
    )


def propensity(model: kavrel.Model, reaction: str, amounts: dict[str, float]) -> float:
    values = {p.id: p.value for p in model.parameters} | amounts
    rate_law = next(r.rate_law for r in model.reactions if r.id == reaction)
    return ex.evaluate(ex.parse(rate_law), values)


# Species 1 and 2 (A = 10 and B = 4 molecules), k = 3: a reaction's propensity is its rate
# field times the ordered ways of picking its reactant molecules.
@pytest.mark.parametrize(
    ("reaction", "expected"),
    [
        ("1 1 0 k", 3 * 10),
        ("1 1,2 3 k", 3 * 10 * 4),
        ("1 1,1 3 0.5*k", 0.5 * 3 * 10 * 9),
        ("1 2,1,1 3 0.5*k", 0.5 * 3 * 4 * 10 * 9),
        ("1 1,1,1 3 0.16666667*k", 0.16666667 * 3 * 10 * 9 * 8),
        ("1 0 1 k", 3),
        ("1 1 2 2*k", 2 * 3 * 10),
        ("1 1 2 4", 4 * 10),
        ("1 1 2 k2", 2 * 3 * 10),
    ],
)
def test_propensity_is_the_rate_times_the_ordered_choices_of_reactants(
    reaction: str, expected: float
) -> None:
    model = kavrel.read_net(network("1 k 3\n2 k2 2*k", "1 A() 10\n2 B() 4\n3 C() 0", reaction))
    assert propensity(model, "R1", {"S1": 10, "S2": 4, "S3": 0}) == pytest.approx(expected)


def test_too_few_molecules_give_a_zero_propensity() -> None:
    model = kavrel.read_net(network("k 1", "1 A() 1", "1 1,1 0 0.5*k"))
    assert propensity(model, "R1", {"S1": 1}) == 0.0
    assert propensity(model, "R1", {"S1": 2}) == 1.0


# The same network by hand: a dimerising A fed by a fixed source and a rate that a function
# of an observable sets, with parameters computed from others.
DIMER_NET = (
    network(
        "1 kon 0.02\n2 koff kon*50 # ConstantExpression\n3 A0 2^5+8\n4 ksyn 3",
        "1 $Src() 1\n2 A(s) A0\n3 A(s!1).A(s!1) 0",
        "1 2,2 3 0.5*kon #_R1\n2 3 2,2 koff\n3 1 1,2 fsyn\n4 2 0 0.1",
        "begin functions\n1 fsyn() ksyn/(1+Free/100)\nend functions\n",
    )
    + "begin groups\n1 Free 2\n2 Bound 2*3\nend groups\n"
)


def dimer_by_hand() -> kavrel.Model:
    return kavrel.Model(
        species={
            "Src": kavrel.Species("Src", 1, boundary=True, constant=True),
            "A": 40,
            "AA": 0,
        },
        parameters={"kon": 0.02, "koff": 1.0, "A0": 40, "ksyn": 3},
        reactions=[
            ("2 A -> AA", "0.5*kon*A*(A - 1)"),
            ("AA -> 2 A", "koff*AA"),
            ("Src -> Src + A", "fsyn*Src"),
            ("A ->", "0.1*A"),
        ],
        rules={"fsyn": "ksyn / (1 + Free / 100)", "Free": "A", "Bound": "2 * AA"},
    )


@pytest.mark.parametrize("method", ["ssa", "auto"])
def test_a_network_simulates_as_the_same_reactions_written_by_hand(method: str) -> None:
    read = kavrel.read_net(DIMER_NET)
    assert read.species_ids == ["S1", "S2", "S3"]
    assert read.output_ids == ["S1", "S2", "S3", "fsyn", "Free", "Bound"]
    assert [p.value for p in read.parameters] == [0.02, 1.0, 40.0, 3.0]
    times = np.linspace(0.0, 20.0, 11)
    runs = [
        kavrel.simulate(m, times, trajectories=20, method=method, seed=7, keep_trajectories=True)
        for m in (read, dimer_by_hand())
    ]
    assert runs[0].trajectories is not None
    np.testing.assert_array_equal(runs[0].trajectories, runs[1].trajectories)
    assert runs[0].trajectories[:, -1, 1].std() > 0  # the runs moved


def test_a_network_reads_from_a_file_and_from_its_text(tmp_path: Path) -> None:
    path = tmp_path / "dimer.net"
    path.write_text(DIMER_NET)
    assert kavrel.read_net(path) == kavrel.read_net(str(path)) == kavrel.read_net(DIMER_NET)
    with pytest.raises(FileNotFoundError):
        kavrel.read_net(tmp_path / "missing.net")


@pytest.mark.parametrize(
    ("bionetgen", "kavrel_text", "values", "expected"),
    [
        ("if(time()>5,k,0)", "piecewise(k, time > 5, 0)", {"k": 2.0}, 0.0),
        ("k^2^0.5*3", "k ^ 2 ^ 0.5 * 3", {"k": 4.0}, 4.0 ** (2**0.5) * 3),
        ("-k^2", "-k ^ 2", {"k": 3.0}, -9.0),
        ("(k>1)&&!(k>3)||0", None, {"k": 2.0}, 1.0),
        ("ln(k)+log2(8)+log10(100)", None, {"k": math.e}, 1.0 + 3.0 + 2.0),
        ("k-(k-1)-(1/(k/2))", None, {"k": 4.0}, 0.5),
        ("_pi*k**2", None, {"k": 2.0}, math.pi * 4),
        ("max(k,1,7)-min(k,2)", None, {"k": 5.0}, 5.0),
        ("k~=2", "k != 2", {"k": 2.0}, 0.0),
    ],
)
def test_bionetgen_expressions_mean_the_same_in_kavrel(
    bionetgen: str, kavrel_text: str | None, values: dict[str, float], expected: float
) -> None:
    model = kavrel.read_net(
        network("k 1", "1 A() 0", "1 0 1 k", f"begin functions\nf() {bionetgen}\nend functions\n")
    )
    (rule,) = model.rules
    if kavrel_text is not None:
        assert rule.expression == kavrel_text
    assert ex.evaluate(ex.parse(rule.expression), values) == pytest.approx(expected)


def test_names_that_kavrel_reserves_or_uses_get_an_underscore() -> None:
    model = kavrel.read_net(network("1 time 2\n2 S1 3\n3 exp time*S1", "1 A() exp", "1 1 0 time"))
    assert model.parameter_ids == ["time_", "S1", "exp_"]
    assert model.species_ids == ["S_1"]
    assert model.species[0].amount == 6.0
    assert model.reactions[0].rate_law == "time_*S_1"


def test_group_weights_and_empty_groups() -> None:
    model = kavrel.read_net(
        network("k 1", "1 A() 2\n2 B() 5", "1 1 2 k")
        + "begin groups\n1 Total 1,2\n2 Weighted 3*1,0.5*2\n3 Nothing\nend groups\n"
    )
    rules = {r.variable: r.expression for r in model.rules}
    values = {"S1": 2.0, "S2": 5.0}
    assert ex.evaluate(ex.parse(rules["Total"]), values) == 7.0
    assert ex.evaluate(ex.parse(rules["Weighted"]), values) == 8.5
    assert rules["Nothing"] == "0"


@pytest.mark.parametrize(
    ("text", "error", "message"),
    [
        (
            network("k 1", "1 A() 1", "1 1,2 0 k"),
            kavrel.ModelError,
            "line 9: reaction 1: '2' is not the number of a species",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 kk"),
            kavrel.ModelError,
            "line 9: reaction 1: the rate 'kk' reads 'kk', which is neither a parameter nor a "
            "function",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 Sat(k,k)"),
            kavrel.UnsupportedModelError,
            "line 9: the rate law Sat(...) is not read",
        ),
        (
            network("k 1", "1 A() 1\n1 B() 2", "1 1 0 k"),
            kavrel.ModelError,
            "line 7: species 1 is defined twice",
        ),
        (
            network("k 1", "1 A() -3", "1 1 0 k"),
            kavrel.ModelError,
            "line 6: species 'S1': initial amount must be finite and not negative, not -3.0",
        ),
        (
            network("a b+1\nb a*2", "1 A() 1", "1 1 0 a"),
            kavrel.ModelError,
            "line 4: the parameters 'b' and 'a' are computed from each other",
        ),
        (
            network("k 1/0", "1 A() 1", "1 1 0 k"),
            kavrel.ModelError,
            "line 3: the parameter 'k' = '1/0' is inf, not a finite number",
        ),
        (
            network("k 1\nk 2", "1 A() 1", "1 1 0 k"),
            kavrel.ModelError,
            "line 4: the parameter name 'k' is used already, at line 3",
        ),
        (
            network("k 1*", "1 A() 1", "1 1 0 k"),
            kavrel.ModelError,
            "line 3: the expression '1*': the expression ends early",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 k", "begin compartments\nend compartments\n"),
            kavrel.UnsupportedModelError,
            "line 5: compartments are not read",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 k", "begin functions\nf(x) x\nend functions\n"),
            kavrel.UnsupportedModelError,
            "line 6: the function 'f(x)' has arguments",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 k", "begin functions\nf() asinh(k)\nend functions\n"),
            kavrel.UnsupportedModelError,
            "line 6: the expression 'asinh(k)' calls 'asinh'",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 k") + "begin groups\n1 G 1,x\nend groups\n",
            kavrel.ModelError,
            "line 12: the group entry 'x' is not a species number",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 k") + "begin groups\n",
            kavrel.ModelError,
            "line 11: the groups block is never closed",
        ),
        (
            network("k 1", "1 A() 1", "1 1 0 k", "begin rules\nend rules\n"),
            kavrel.ModelError,
            "line 5: unknown block 'rules'",
        ),
        (
            network("k 1", "1 A() k*B", "1 1 0 k"),
            kavrel.ModelError,
            "line 6: the expression 'k*B': unknown name 'B'",
        ),
    ],
)
def test_faults_name_their_line(text: str, error: type[Exception], message: str) -> None:
    with pytest.raises(error) as raised:
        kavrel.read_net(text)
    assert str(raised.value).startswith(f"the BioNetGen network text, {message}")
    assert type(raised.value) is error


@pytest.mark.parametrize(
    "text", ["(" * 60 + "1" + ")" * 60, "-" * 60 + "1", "exp(" * 60 + "1" + ")" * 60]
)
def test_deep_nesting_is_refused_at_its_line(text: str) -> None:
    with pytest.raises(
        kavrel.ModelError, match=r"^the BioNetGen network text, line 3: .*nests more than 50 deep"
    ):
        kavrel.read_net(network(f"k {text}", "1 A() 1", "1 1 0 k"))


def test_a_fault_in_a_file_names_the_file(tmp_path: Path) -> None:
    path = tmp_path / "broken.net"
    path.write_text(network("k 1", "1 A() 1", "1 1 9 k"))
    with pytest.raises(kavrel.ModelError, match=r"^BioNetGen network file '.*broken\.net', line 9"):
        kavrel.read_net(path)


@pytest.mark.heavy
@pytest.mark.skipif(not FCERI.is_file(), reason="the shared fceri_gamma2 network is not here")
def test_fceri_gamma2_reads_and_runs(tmp_path: Path) -> None:
    model = kavrel.read_net(FCERI)
    assert (len(model.species), len(model.reactions)) == (3744, 58276)
    assert model.initial_amounts()[:4] == [6000.0, 28.0, 400.0, 400.0]
    compiled = model.compile(cache_dir=tmp_path)
    run = kavrel.simulate(compiled, [0.0, 0.5, 1.0], method="ssa", seed=1)
    # The receptors' ligand binding sites: each ligand binds up to two receptors, and
    # binding and unbinding keep the count of ligands.
    block = FCERI.read_text().split("begin species")[1].split("end species")[0]
    ligands = np.array([line.count("Lig(") for line in block.strip().splitlines()])
    assert np.all(run.mean >= 0.0)
    np.testing.assert_array_equal(run.mean @ ligands, 6000.0)
    assert run.mean[-1, 0] < 6000.0  # ligands bound


BNGL_DIMER = """\
begin model
begin parameters
  kon 0.01
  koff 1.5
  A0 50
end parameters
begin molecule types
  A(s)
end molecule types
begin seed species
  A(s) A0
end seed species
begin observables
  Molecules Free A(s)
  Molecules Bound A(s!+)
end observables
begin reaction rules
  A(s) + A(s) <-> A(s!1).A(s!1) kon, koff
end reaction rules
end model
setParameter("koff", 2.5)
simulate({method=>"ssa", t_end=>10, n_steps=>10})
setParameter("koff", 99)
"""


@pytest.fixture
def bionetgen() -> None:
    pytest.importorskip("bionetgen")


@pytest.mark.usefixtures("bionetgen")
def test_a_bngl_model_reads_through_its_generated_network(tmp_path: Path) -> None:
    path = tmp_path / "dimer.bngl"
    path.write_text(BNGL_DIMER)
    model = kavrel.read_bngl(path)
    assert model == kavrel.read_bngl(BNGL_DIMER)
    assert [(r.equation, r.rate_law) for r in model.reactions] == [
        ("2 S1 -> S2", "0.5*kon*S1*(S1 - 1)"),
        ("S2 -> 2 S1", "koff*S2"),
    ]
    # The setup before the first simulation is kept; what comes after it is not run.
    assert {p.id: p.value for p in model.parameters} == {"kon": 0.01, "koff": 2.5, "A0": 50}
    assert {r.variable: r.expression for r in model.rules} == {"Free": "S1", "Bound": "2 * S2"}


@pytest.mark.usefixtures("bionetgen")
def test_bionetgen_refusals_and_unsafe_actions_are_errors() -> None:
    with pytest.raises(
        kavrel.ModelError,
        match=r"did not generate the network: .*B\(s\) does not match any declared "
        r"molecule types; at line 18",
    ):
        kavrel.read_bngl(BNGL_DIMER.replace("A(s) + A(s)", "A(s) + B(s)"))
    with pytest.raises(kavrel.UnsupportedModelError, match="line 21: the action setParameter"):
        kavrel.read_bngl(BNGL_DIMER.replace('("koff", 2.5)', '("koff", `id`)'))


POLYMER = """\
begin model
begin parameters
  k 1
end parameters
begin molecule types
  M(h,t)
end molecule types
begin seed species
  M(h,t) 100
end seed species
begin reaction rules
  M(t) + M(h) -> M(t!1).M(h!1) k
end reaction rules
end model
"""


@pytest.mark.usefixtures("bionetgen")
def test_generation_options_are_kept_and_unbounded_rules_time_out() -> None:
    # Chains grow one link per round of rule application: two rounds give chains of 1 to 4.
    bounded = kavrel.read_bngl(POLYMER + "generate_network({overwrite=>1,max_iter=>2})\n")
    assert len(bounded.species) == 4
    with pytest.raises(TimeoutError, match="took longer than 1 s"):
        kavrel.read_bngl(POLYMER, timeout=1)


def test_read_bngl_without_bionetgen_names_the_extra(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "bionetgen", None)
    with pytest.raises(ImportError, match=r"read_bngl needs bionetgen.*'bionetgen' extra"):
        kavrel.read_bngl(BNGL_DIMER)
