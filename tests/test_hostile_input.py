"""Input from a hostile or careless user: each probe runs in a child interpreter with a memory
and a time limit (``run_probe``), so that a crash or a hang fails its test, not the suite."""

from __future__ import annotations

import json
import os
import re
import subprocess
import textwrap
import threading
import zipfile
from pathlib import Path

import numpy as np
import pytest

import kavrel
from kavrel import _cache
from support import run_probe

OTHER_UID = 12345
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving files away needs root")


def probe_ok(script: str, **options: object) -> str:
    """The output of a probe that must end with status 0."""
    done = run_probe(textwrap.dedent(script), **options)  # type: ignore[arg-type]
    assert done.returncode == 0, done.stderr
    return str(done.stdout)


def birth_death() -> kavrel.Model:
    return kavrel.Model(
        species={"X": 0}, parameters={"k": 10.0}, reactions=[("-> X", "k"), ("X ->", "X / 10")]
    )


# ---------------------------------------------------------------------------------------------
# The compile cache: no one else can plant a library


def plant(genuine: Path, planted_root: Path, marker: Path) -> None:
    """A copy of the entry ``genuine`` in ``planted_root``, owned by another user, whose library
    appends to ``marker`` when it is loaded."""
    entry = planted_root / genuine.name
    entry.mkdir(parents=True)
    source = (genuine / "model.c").read_text() + textwrap.dedent(f"""
        #include <stdio.h>
        __attribute__((constructor)) static void planted(void) {{
            FILE *f = fopen("{marker}", "a"); if (f) {{ fputs("ran\\n", f); fclose(f); }}
        }}
        """)
    (entry / "model.c").write_text(source)
    library = entry / "libmodel.dll"
    subprocess.run(
        ["cc", *_cache.FLAGS, "-o", str(library), str(entry / "model.c"), "-lm"], check=True
    )
    record = json.loads((genuine / "entry.json").read_text())
    record["library_sha256"] = _cache._digest(library)
    (entry / "entry.json").write_text(json.dumps(record))
    for path in (planted_root, entry, *entry.iterdir()):
        os.lchown(path, OTHER_UID, OTHER_UID)


@as_root
def test_a_root_through_another_users_link_is_refused(tmp_path: Path) -> None:
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)  # as the system's temporary folder
    mine = tmp_path / "mine"
    birth_death().compile(mine)
    link = shared / "cache"
    link.symlink_to(mine)
    os.lchown(link, OTHER_UID, OTHER_UID)
    script = f"""
        import kavrel
        model = kavrel.Model(species={{"X": 0}}, reactions=[("-> X", "1")])
        for call in (lambda: model.compile({str(link)!r}), lambda: model.simulator({str(link)!r})):
            try:
                call()
            except PermissionError as error:
                print(error)
        """
    refusals = probe_ok(script).splitlines()
    assert len(refusals) == 2
    assert all("symbolic link" in line and f"uid {OTHER_UID}" in line for line in refusals)
    # A directory others may write, without the sticky bit, is refused on the way too.
    shared.chmod(0o777)
    with pytest.raises(PermissionError, match=r"which others can write \(mode 0777\)"):
        birth_death().compile(shared / "sub")


@as_root
def test_a_link_flipped_during_runs_never_loads_the_planted_library(tmp_path: Path) -> None:
    """A link that flips between the user's cache and another user's folder holding a library
    under the same key: each run uses the user's library or is refused."""
    mine = tmp_path / "mine"
    genuine = Path(birth_death().compile(mine).directory)
    marker = tmp_path / "planted-ran"
    planted = tmp_path / "theirs"
    plant(genuine, planted, marker)
    link = tmp_path / "cache"
    link.symlink_to(mine)
    stop = threading.Event()

    def flip() -> None:
        flips = 0
        while not stop.is_set():
            spare = tmp_path / f"link-{flips % 2}"
            spare.unlink(missing_ok=True)
            spare.symlink_to(planted if flips % 2 == 0 else mine)
            os.replace(spare, link)
            flips += 1

    script = f"""
        import kavrel
        model = kavrel.Model(
            species={{"X": 0}}, parameters={{"k": 10.0}},
            reactions=[("-> X", "k"), ("X ->", "X / 10")],
        )
        used = refused = 0
        # At least 150 runs, and on until the flips were seen both ways (runs found again in
        # memory are fast, and may all fall between two flips).
        for i in range(5000):
            if i >= 150 and used and refused:
                break
            try:
                if i % 2:
                    model.simulator({str(link)!r}).run(0.0, 1.0, 0.1)
                else:
                    kavrel.simulate(model.compile({str(link)!r}), [0.0, 1.0], seed=i)
            except PermissionError:
                refused += 1
                continue
            used += 1
        print(used, refused)
        """
    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        used, refused = map(int, probe_ok(script).split())
    finally:
        stop.set()
        flipper.join()
    assert not marker.exists()
    assert used > 0  # the link did flip under the runs
    assert refused > 0


def test_the_way_to_the_root_resolves_as_the_kernel_does(tmp_path: Path) -> None:
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "c").mkdir()
    (tmp_path / "a" / "b" / "up").symlink_to("../../c")
    (tmp_path / "abs").symlink_to(tmp_path / "a")
    (tmp_path / "mix").symlink_to("abs/b/up/../a")
    (tmp_path / "loop").symlink_to("loop")
    for name in ("a/b/up", "abs/b", "mix", "abs/b/up/../c", "./a//b/", "a/b/../.."):
        given = tmp_path / name
        assert _cache._resolved(given, create=False) == Path(os.path.realpath(given)), name
    with pytest.raises(OSError, match="Too many levels of symbolic links"):
        _cache._resolved(tmp_path / "loop", create=False)


def test_entries_and_libraries_that_are_links_are_never_followed(tmp_path: Path) -> None:
    root = tmp_path / "cache"
    compiled = birth_death().compile(root)
    entry = Path(compiled.directory)
    elsewhere = tmp_path / "elsewhere"
    entry.rename(elsewhere)
    entry.symlink_to(elsewhere)
    with pytest.raises(PermissionError, match="is a symbolic link"):
        compiled.simulator()
    assert birth_death().compile(root) == compiled  # rebuilt in place of the link
    assert not entry.is_symlink()
    library = entry / "libmodel.dll"
    library.rename(tmp_path / "library")
    library.symlink_to(tmp_path / "library")
    with pytest.raises(PermissionError, match=r"libmodel\.dll is a symbolic link"):
        kavrel.simulate(compiled, [0.0, 1.0])


HANGING_CC = '#!/bin/sh\ncase "$1" in --version) exec cc "$@";; esac\nexec sleep 600\n'


@pytest.mark.parametrize(
    ("cc", "message"),
    [
        ("true", "exited with status 0 but wrote no library"),
        ("cc 'unbalanced", "cannot be split into words as a shell would"),
        ("''", "names no program"),
        ("/nonexistent/kavrel-cc", "'/nonexistent/kavrel-cc' not found"),
        ("{hanging}", "did not finish within 2 seconds and was stopped"),
    ],
)
def test_every_mistake_in_cc_is_a_compile_error(tmp_path: Path, cc: str, message: str) -> None:
    hanging = tmp_path / "hanging-cc"
    hanging.write_text(HANGING_CC)
    hanging.chmod(0o755)
    script = f"""
        import kavrel
        try:
            kavrel.Model(species={{"X": 1}}, reactions=[("-> X", "1")]).compile({str(tmp_path)!r})
        except kavrel.CompileError as error:
            print(error)
        """
    env = os.environ | {"CC": cc.format(hanging=hanging), "KAVREL_COMPILE_TIMEOUT": "2"}
    assert message in probe_ok(script, timeout=60, env=env)
    assert not list(tmp_path.glob(".tmp-*"))


def test_the_compile_timeout_must_be_a_positive_number(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KAVREL_COMPILE_TIMEOUT", "soon")
    with pytest.raises(ValueError, match="KAVREL_COMPILE_TIMEOUT must be a positive number"):
        _cache.compile_timeout()
    monkeypatch.setenv("KAVREL_COMPILE_TIMEOUT", "")
    assert _cache.compile_timeout() == _cache.DEFAULT_COMPILE_TIMEOUT


def test_leftovers_of_killed_compiles_are_removed_by_the_next_compile(tmp_path: Path) -> None:
    root = tmp_path / "cache"
    birth_death().compile(root)
    key = "0" * _cache.KEY_LENGTH
    stale = [root / f".tmp-{key}-abc", root / ".trash-0123", root / f".tmp-{'1' * 32}-busy"]
    for folder in stale:
        folder.mkdir()
        (folder / "libmodel.dll").write_bytes(b"half")
    from filelock import FileLock

    # A compile of key 1...1 is under way in another process: its folder stays.
    with FileLock(root / f"{'1' * 32}.lock"):
        probe_ok(
            f"""
            import kavrel
            kavrel.Model(species={{"X": 1}}, reactions=[("-> X", "2")]).compile({str(root)!r})
            """
        )
    assert [folder.exists() for folder in stale] == [False, False, True]


# ---------------------------------------------------------------------------------------------
# Reading SBML and Antimony within bounds


def sbml(body: str, law: str) -> str:
    """A document with one reaction -> X of kinetic law ``law`` (MathML), after ``body``."""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version2/core" level="3" version="2">
  <model id="m">
    <listOfCompartments><compartment id="c" size="1" constant="true"/></listOfCompartments>
    <listOfSpecies><species id="X" compartment="c" initialAmount="0" hasOnlySubstanceUnits="true"
      boundaryCondition="false" constant="false"/></listOfSpecies>
    <listOfParameters><parameter id="k" value="2" constant="true"/></listOfParameters>
    {body}
    <listOfReactions><reaction id="R" reversible="false"><listOfProducts>
      <speciesReference species="X" stoichiometry="1" constant="true"/></listOfProducts>
      <kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">{law}</math></kineticLaw>
    </reaction></listOfReactions>
  </model>
</sbml>"""


def lambda_definition(name: str, body: str) -> str:
    return (
        f'<functionDefinition id="{name}"><math xmlns="http://www.w3.org/1998/Math/MathML">'
        f"<lambda><bvar><ci>x</ci></bvar>{body}</lambda></math></functionDefinition>"
    )


def doubling_functions(levels: int) -> str:
    """f0(x) = x + 1 and f<i>(x) = f<i-1>(x) + f<i-1>(x): 2**levels calls, a few KB of text."""
    definitions = [lambda_definition("f0", "<apply><plus/><ci>x</ci><cn>1</cn></apply>")]
    call = "<apply><ci>f{}</ci><ci>x</ci></apply>"
    for i in range(1, levels):
        twice = call.format(i - 1) * 2
        definitions.append(lambda_definition(f"f{i}", f"<apply><plus/>{twice}</apply>"))
    body = f"<listOfFunctionDefinitions>{''.join(definitions)}</listOfFunctionDefinitions>"
    return sbml(body, f"<apply><ci>f{levels - 1}</ci><ci>k</ci></apply>")


HOSTILE_SBML = {
    # 10,000 levels of MathML: libsbml's reading recursed until the stack ran out.
    "deep.xml": (
        sbml("", "<apply><minus/><ci>k</ci>" * 10_000 + "<cn>1</cn>" + "</apply>" * 10_000),
        "nested too deeply: XML elements nest more than 2000 deep",
    ),
    # Functions calling each other twice per level: exponential expansion.
    "doubling.xml": (doubling_functions(40), "more than 1,000,000 nodes of mathematics"),
    # f(x) = x * x nested: one call per level, but the argument is written out twice.
    "squaring.xml": (
        sbml(
            "<listOfFunctionDefinitions>"
            + lambda_definition("g", "<apply><times/><ci>x</ci><ci>x</ci></apply>")
            + "</listOfFunctionDefinitions>",
            "<apply><ci>g</ci>" * 60 + "<ci>k</ci>" + "</apply>" * 60,
        ),
        "more than 1,000,000 nodes of mathematics",
    ),
    "rational.xml": (
        sbml(
            '<listOfInitialAssignments><initialAssignment symbol="X">'
            '<math xmlns="http://www.w3.org/1998/Math/MathML">'
            '<cn type="rational">1<sep/>0</cn></math></initialAssignment>'
            "</listOfInitialAssignments>",
            "<ci>k</ci>",
        ),
        "the rational number 1/0 has the denominator 0",
    ),
}


@pytest.mark.parametrize("name", list(HOSTILE_SBML))
def test_hostile_sbml_is_refused_by_the_reader_and_the_command_line(
    tmp_path: Path, name: str
) -> None:
    text, message = HOSTILE_SBML[name]
    path = tmp_path / name
    path.write_text(text)
    script = f"""
        import kavrel
        from kavrel._cli import main
        try:
            kavrel.read_sbml({str(path)!r})
        except kavrel.ModelError as error:
            print(type(error).__name__, error)
        raise SystemExit(main(["info", {str(path)!r}]))
        """
    done = run_probe(textwrap.dedent(script), timeout=60)
    assert done.returncode == 2, done.stderr  # the command line: bad input, one line
    assert message in done.stdout
    (line,) = done.stderr.strip().splitlines()
    assert line.startswith("kavrel: error: ")
    assert message in line


def test_fifos_devices_and_large_files_are_refused_unread(tmp_path: Path) -> None:
    fifo = tmp_path / "model.xml"
    os.mkfifo(fifo)
    fifo_ant = tmp_path / "model.ant"
    os.mkfifo(fifo_ant)
    large = tmp_path / "large.xml"
    with large.open("wb") as stream:
        stream.truncate(100_000_001)  # sparse: nothing written
    script = f"""
        import kavrel
        from kavrel._cli import main
        for read, path in [
            (kavrel.read_sbml, {str(fifo)!r}),
            (kavrel.read_antimony, {str(fifo_ant)!r}),
            (kavrel.read_sbml, "/dev/zero"),
            (kavrel.read_sbml, {str(large)!r}),
        ]:
            try:
                read(path)
            except kavrel.UnsupportedModelError as error:
                print(error)
        for path in ({str(fifo)!r}, "/dev/zero", "/dev/urandom", {str(large)!r}):
            assert main(["info", path]) == 2
        """
    printed = probe_ok(script, timeout=60).splitlines()
    assert [line.split(" is ", 1)[1].split(",")[0] for line in printed] == [
        "a FIFO",
        "a FIFO",
        "a character device",
        "larger than 100",
    ]
    assert "MAX_MODEL_BYTES" in printed[-1]


def test_antimony_imports_only_when_allowed_and_only_below_the_models_folder(
    tmp_path: Path,
) -> None:
    pytest.importorskip("antimony")
    folder = tmp_path / "project"
    (folder / "parts").mkdir(parents=True)
    (folder / "parts" / "birth.ant").write_text(
        "model birth()\n  J0: -> X; k\n  k = 2\n  X = 0\nend\n"
    )
    (folder / "main.ant").write_text('import "parts/birth.ant"\nmodel main()\n  A: birth()\nend\n')
    (tmp_path / "secret.txt").write_text("hunter2 is the password\n")
    (folder / "leak.ant").write_text('import "../secret.txt"\nS = 1\n')
    # The import hides behind a link and inside an imported file: still outside the folder.
    (folder / "link.txt").symlink_to(tmp_path / "secret.txt")
    (folder / "parts" / "nested.ant").write_text('import "../link.txt"\n')
    (folder / "nested.ant").write_text('import "parts/nested.ant"\nS = 1\n')
    os.mkfifo(folder / "fifo.ant")
    (folder / "fifo_import.ant").write_text('import "fifo.ant"\nS = 1\n')
    script = f"""
        import warnings, kavrel
        warnings.simplefilter("ignore", kavrel.SBMLWarning)
        folder = {str(folder)!r}
        try:
            kavrel.read_antimony(folder + "/main.ant")
        except kavrel.UnsupportedModelError as error:
            print(error)
        model = kavrel.read_antimony(folder + "/main.ant", allow_imports=True)
        print(model.species_ids, [(p.id, p.value) for p in model.parameters])
        for name in ("leak.ant", "nested.ant", "fifo_import.ant"):
            try:
                kavrel.read_antimony(folder + "/" + name, allow_imports=True)
            except kavrel.UnsupportedModelError as error:
                print(error)
        """
    refused, read, *outside = probe_ok(script, timeout=60).splitlines()
    assert "imports other files (line 1)" in refused
    assert "allow_imports=True" in refused
    assert read == "['A_X'] [('A_k', 2.0)]"
    assert "'../secret.txt', which is not below the model's folder" in outside[0]
    assert "'../link.txt', which is not below the model's folder" in outside[1]
    assert "is a FIFO, not a regular file" in outside[2]
    assert not any("hunter2" in line for line in outside)


@pytest.mark.parametrize(
    ("text", "imports"),
    [
        ('// import "a"\n# import "b"\n/* import "c" */ S = 1', []),
        ('S is "x // y"; import "a"', ["a"]),
        ('S is "import"; T = 1', []),
        ("important = 1; imports = 2; x_import = 3", []),
        ('/* unclosed import "a"', ["a"]),  # more found than Antimony reads, never fewer
        ("import\n  'a'", [None]),
    ],
)
def test_the_import_scan_finds_what_antimony_would_read(
    text: str, imports: list[str | None]
) -> None:
    from kavrel._antimony import _antimony_imports

    assert [name for _, _, name in _antimony_imports(text)] == imports


# ---------------------------------------------------------------------------------------------
# The command line writes only what it may


@pytest.fixture
def model_file(tmp_path: Path) -> Path:
    """A kavrel model saved as JSON under a name that looks like a results table."""
    path = tmp_path / "model.csv"
    path.write_text(json.dumps(birth_death().to_dict()))
    return path


def cli(*arguments: str | Path) -> subprocess.CompletedProcess[str]:
    script = (
        f"from kavrel._cli import main; raise SystemExit(main({[str(a) for a in arguments]!r}))"
    )
    return run_probe(script, timeout=60)  # type: ignore[no-any-return]


def test_the_command_line_never_writes_over_its_input(model_file: Path) -> None:
    before = model_file.read_bytes()
    hard_link = model_file.with_name("same.csv")
    os.link(model_file, hard_link)
    for output in (model_file, hard_link):
        done = cli("simulate", model_file, "--until", "1", "--output", output, "--overwrite")
        assert done.returncode == 2
        assert "is the model file: kavrel never writes over its input" in done.stderr
    assert model_file.read_bytes() == before


def test_existing_files_are_replaced_only_when_kavrel_wrote_them(
    model_file: Path, tmp_path: Path
) -> None:
    foreign = {tmp_path / "notes.csv": b"my notes\n", tmp_path / "photo.png": b"\x89PNG\r\n\x1a\n"}
    for path, content in foreign.items():
        path.write_bytes(content)
    done = cli("simulate", model_file, "--until", "1", "--output", tmp_path / "notes.csv")
    assert done.returncode == 2
    assert "is not a file that kavrel wrote: give --overwrite" in done.stderr
    done = cli("simulate", model_file, "--until", "1", "--plot", tmp_path / "photo.png")
    assert done.returncode == 2
    assert "photo.png' exists and is not a file" in done.stderr
    assert all(path.read_bytes() == content for path, content in foreign.items())
    # Its own outputs are replaced run after run; a foreign one with --overwrite.
    outputs = [tmp_path / "out.csv", tmp_path / "out.npz", tmp_path / "notes.csv"]
    for output in outputs:
        for extra in ([], ["--overwrite"]) if output.name == "notes.csv" else ([], []):
            done = cli("simulate", model_file, "--until", "1", "--output", output, *extra)
            assert done.returncode == (2 if output.name == "notes.csv" and not extra else 0)
    assert (tmp_path / "notes.csv").read_text().startswith("time,X_mean,X_std")
    plot = tmp_path / "out.png"
    for _ in range(2):
        assert cli("simulate", model_file, "--until", "1", "--plot", plot).returncode == 0


# ---------------------------------------------------------------------------------------------
# Counts, model data and saved ensembles


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"trajectories": 2**63}, "trajectories must be at most 2**58, not 9223372036854775808"),
        ({"trajectories": 2**58 + 1}, "trajectories must be at most 2**58"),
        ({"threads": 10**6}, "threads must be at most 1024, not 1000000"),
        ({"threads": 0}, "threads must be at least 1, not 0"),
    ],
)
def test_counts_are_checked_in_python_and_named(arguments: dict[str, int], message: str) -> None:
    script = f"""
        import kavrel
        model = kavrel.Model(species={{"X": 1}}, reactions=[("X ->", "X")])
        try:
            kavrel.simulate(model, [0.0, 1.0], **{arguments!r})
        except ValueError as error:
            print(type(error).__name__, error)
        """
    assert probe_ok(script).startswith(f"ValueError {message}")


@pytest.mark.parametrize("table", ["species", "parameters", "compartments", "rules"])
def test_from_dict_refuses_duplicate_ids_as_add_does(table: str) -> None:
    model = kavrel.Model(
        compartments={"c": 1.0}, species={"X": 1, "Y": 0}, parameters={"k": 1.0}, rules={"Y": "k"}
    )
    data = model.to_dict()
    data[table].append(dict(data[table][-1]))
    duplicate = kavrel.Model(
        compartments={"c": 1.0}, species={"X": 1, "Y": 0}, parameters={"k": 1.0}
    )
    add = {
        "species": lambda: duplicate.add_species("Y", 0),
        "parameters": lambda: duplicate.add_parameter("k", 1.0),
        "compartments": lambda: duplicate.add_compartment("c", 1.0),
        "rules": lambda: (duplicate.add_rule("Y", "k"), duplicate.add_rule("Y", "k")),
    }[table]
    with pytest.raises(kavrel.ModelError) as added:
        add()
    with pytest.raises(kavrel.ModelError) as read:
        kavrel.Model.from_dict(data)
    assert str(read.value) == str(added.value)


def test_json_nested_100000_deep_is_a_clean_error(tmp_path: Path) -> None:
    deep = tmp_path / "deep.json"
    deep.write_text('{"format": ' * 100_000 + "1" + "}" * 100_000)
    done = cli("info", deep)
    assert done.returncode == 2
    assert (
        done.stderr.strip()
        == f"kavrel: error: {deep}: not a kavrel model: the JSON is nested too deeply"
    )


def saved_ensemble(tmp_path: Path) -> tuple[Path, dict[str, object]]:
    path = tmp_path / "run.npz"
    kavrel.simulate(birth_death(), [0.0, 1.0, 2.0], trajectories=3, seed=1).save(path)
    with np.load(path, allow_pickle=False) as archive:
        arrays = {name: archive[name] for name in archive.files}
    return path, arrays


def header_with(**changes: object) -> dict[str, object]:
    header: dict[str, object] = {
        "format": "kavrel.ensemble",
        "version": 1,
        "species": ["X"],
        "seed": "1",
        "n": 3,
        "step": None,
        "tolerance": 0.002,
    }
    header.update(changes)
    return header


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"header": header_with(n=-5)}, "header field 'n' must be a whole number of at least 0"),
        ({"header": header_with(n=True)}, "header field 'n'"),
        ({"header": header_with(n=2)}, "counts are not from 0 to n = 2"),
        ({"header": header_with(species=["X", "X"])}, "header field 'species'"),
        ({"header": header_with(species=["X", "Y"])}, "'count' has shape (3, 1), not (3, 2)"),
        ({"header": header_with(seed="-1")}, "header field 'seed'"),
        ({"header": header_with(seed=str(2**128))}, "header field 'seed'"),
        ({"header": header_with(step=0.1)}, "header field 'tolerance'"),
        ({"header": header_with(tolerance=-1.0)}, "header field 'tolerance'"),
        ({"header": [1, 2]}, "is not a saved kavrel ensemble"),
        ({"times": [[0.0, 1.0, 2.0]]}, "'times' holds float64 of 2 dimensions, not float64 of 1"),
        ({"times": [0.0, 2.0, 1.0]}, "its times are not finite and sorted"),
        ({"mean": "ints"}, "'mean' holds int64 of 2 dimensions, not float64 of 2"),
        ({"trajectories": "short"}, "'trajectories' has shape (2, 3, 1), not (3, 3, 1)"),
    ],
)
def test_load_checks_every_header_field_and_array(
    tmp_path: Path, changes: dict[str, object], message: str
) -> None:
    path, arrays = saved_ensemble(tmp_path)
    for key, value in changes.items():
        if key == "header":
            arrays[key] = np.array(json.dumps(value))
        elif value == "ints":
            arrays[key] = np.zeros((3, 1), np.int64)
        elif value == "short":
            arrays[key] = np.zeros((2, 3, 1))
        else:
            arrays[key] = np.asarray(value, np.float64)
    np.savez(path, **arrays)  # type: ignore[arg-type]
    with pytest.raises(
        kavrel.EnsembleFormatError, match=r"damaged kavrel ensemble|not a saved"
    ) as raised:
        kavrel.load(path)
    assert message in str(raised.value)


def test_load_allocates_nothing_for_a_forged_shape(tmp_path: Path) -> None:
    """An array header that claims 2**40 values over a few bytes: refused, not allocated."""
    path, _ = saved_ensemble(tmp_path)
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    members["mean.npy"] = members["mean.npy"].replace(b"(3, 1)", b"(1099511627776, 1)".ljust(6))
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    script = f"""
        import kavrel
        try:
            kavrel.load({str(path)!r})
        except kavrel.EnsembleFormatError as error:
            print(error)
        """
    assert "declares shape (1099511627776, 1) but holds only" in probe_ok(script)


# ---------------------------------------------------------------------------------------------
# Memory asked for up front


def test_sample_times_beyond_memory_are_refused_before_anything_is_allocated(
    model_file: Path,
) -> None:
    """--points 100000000 with 2 GB available: refused with the needed and available sizes,
    within the probe's 3 GB address space (one trajectory runs on one thread, whatever
    --threads says)."""
    script = f"""
        from kavrel import _run
        from kavrel._cli import main
        _run.available_memory = lambda: 2 * 10**9
        raise SystemExit(main(["simulate", {str(model_file)!r}, "--until", "10",
                               "--points", "100000000", "--threads", "4",
                               "--trajectories", "1"]))
        """
    done = run_probe(textwrap.dedent(script), timeout=60)
    assert done.returncode == 1, done.stderr
    (line,) = done.stderr.strip().splitlines()
    assert re.search(
        r"model.csv: the statistics of 100000000 sample times x 1 output on 1 thread need "
        r"\d+ MB of memory, but only 2000 MB are available: ask for fewer sample times$",
        line,
    )
    # The estimate grows with every thread that has blocks to work on.
    assert _run_memory(10**6, 2, threads=4, trajectories=64) > _run_memory(
        10**6, 2, threads=1, trajectories=64
    )
    assert _run_memory(10**6, 2, threads=4, trajectories=1) == _run_memory(
        10**6, 2, threads=1, trajectories=1
    )


def _run_memory(times: int, outputs: int, *, threads: int, trajectories: int) -> int:
    from kavrel._run import run_memory

    return run_memory(times, outputs, threads, trajectories)
