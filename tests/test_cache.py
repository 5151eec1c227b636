"""The compile cache: keys, atomic publication, concurrent compiles, damaged entries, safety."""

from __future__ import annotations

import copy
import json
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import kavrel
from kavrel import _cache


def model(rate: float = 10.0) -> kavrel.Model:
    return kavrel.Model(
        species={"X": 0}, parameters={"k": rate}, reactions=[("-> X", "k"), ("X ->", "X / 10")]
    )


@pytest.fixture
def counting_compiler(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """$CC is a wrapper of cc that appends a line to the returned log for each compile."""
    log = tmp_path / "compiles.log"
    log.touch()
    wrapper = tmp_path / "counting-cc"
    wrapper.write_text(
        textwrap.dedent(f"""\
            #!/bin/sh
            for argument; do [ "$argument" = --version ] && exec cc "$@"; done
            echo compile >> {log}
            exec cc "$@"
            """)
    )
    wrapper.chmod(0o755)
    monkeypatch.setenv("CC", str(wrapper))
    return log


def compiles(log: Path) -> int:
    return len(log.read_text().splitlines())


def test_a_cache_hit_compiles_nothing(tmp_path: Path, counting_compiler: Path) -> None:
    root = tmp_path / "cache"
    first = model().compile(root)
    assert compiles(counting_compiler) == 1
    assert model().compile(root) == first
    assert compiles(counting_compiler) == 1
    other = model(rate=11.0).compile(root)  # parameter values are not in the library
    assert other.directory == first.directory
    entry = Path(first.directory)
    assert entry.parent == root.absolute()
    assert sorted(p.name for p in entry.iterdir()) == ["entry.json", "libmodel.dll", "model.c"]
    record = json.loads((entry / "entry.json").read_text())
    assert record["key"] == entry.name
    assert (root.stat().st_mode & 0o777) == 0o700


def remembered() -> kavrel.Model:
    return kavrel.Model(
        compartments={"V": 1.0},
        species={"X": 1},
        parameters={"k": 2.0},
        reactions=[("-> X", "k * V")],
    )


CHANGES = {
    "add_species": lambda m: m.add_species("Y", 1),
    "add_parameter": lambda m: m.add_parameter("q", 1.0),
    "add_compartment": lambda m: m.add_compartment("W", 1.0),
    "add_reaction": lambda m: m.add_reaction("X ->", "k * X"),
    "add_rule": lambda m: m.add_rule("total", "X * 2"),
    "add_event": lambda m: m.add_event("X > 5", {"X": "0"}),
    "set_amount": lambda m: m.set_amount("X", 3),
    "set_parameter": lambda m: m.set_parameter("k", 3.0),
    "set_size": lambda m: m.set_size("V", 2.0),
}


@pytest.mark.parametrize("through", ["the model", "a shallow copy"])
@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES)
def test_a_model_compiled_before_is_found_again_until_it_changes(
    tmp_path: Path, change: Callable[[kavrel.Model], object], through: str
) -> None:
    model = remembered()
    first = model.compile(tmp_path)
    assert model.compile(tmp_path) is first
    change(model if through == "the model" else copy.copy(model))
    again = model.compile(tmp_path)
    assert again != first
    assert again == kavrel.Model.from_dict(model.to_dict()).compile(tmp_path)
    assert model.compile(tmp_path) is again


def test_a_remembered_library_is_given_only_while_it_is_there(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    model = remembered()
    first = model.compile(tmp_path)
    kavrel.clear_cache(tmp_path)
    again = model.compile(tmp_path)
    assert again == first
    assert Path(again.library).is_file()
    # Another root, by argument or by the environment, is another library.
    assert Path(model.compile(tmp_path / "other").directory).parent == tmp_path / "other"
    monkeypatch.setenv("KAVREL_CACHE_DIR", str(tmp_path / "environment"))
    assert Path(model.compile().directory).parent == tmp_path / "environment"
    # A copy from a pickle compiles for itself, to the same result.
    assert pickle.loads(pickle.dumps(model)).compile(tmp_path) == again


def test_a_remembered_library_follows_its_root_to_another_directory(tmp_path: Path) -> None:
    # The root given is a link: pointed at another directory, it leads to that one's library.
    model = remembered()
    (tmp_path / "a").mkdir(mode=0o700)
    (tmp_path / "b").mkdir(mode=0o700)
    link = tmp_path / "root"
    link.symlink_to(tmp_path / "a")
    first = model.compile(link)
    assert Path(first.directory).parent == tmp_path / "a"
    link.unlink()
    link.symlink_to(tmp_path / "b")
    assert Path(model.compile(link).directory).parent == tmp_path / "b"


def test_the_key_covers_the_source_and_the_compiler(
    tmp_path: Path, counting_compiler: Path
) -> None:
    root = tmp_path / "cache"
    plain = model().compile(root).directory
    changed = kavrel.Model(species={"X": 0}, reactions=[("-> X", "2")]).compile(root).directory
    assert changed != plain
    os.environ["CC"] = f"{os.environ['CC']} -g"  # monkeypatch restores CC afterwards
    assert model().compile(root).directory not in (plain, changed)
    assert compiles(counting_compiler) == 3


def test_eight_processes_on_an_empty_root_compile_once(
    tmp_path: Path, counting_compiler: Path
) -> None:
    root = tmp_path / "cache"
    script = textwrap.dedent(f"""\
        import sys, time
        import kavrel
        model = kavrel.Model(species={{"X": 5}}, reactions=[("X ->", "X * 0.5")])
        time.sleep(max(0.0, {time.time() + 2.0} - time.time()))  # start together
        simulator = model.simulator({str(root)!r})
        print(kavrel.Model.compile(model, {str(root)!r}).directory, simulator.run(0, 1, 0.5).shape)
        """)
    processes = [
        subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
        for _ in range(8)
    ]
    outputs = [process.communicate(timeout=120)[0] for process in processes]
    assert [process.returncode for process in processes] == [0] * 8
    assert len(set(outputs)) == 1
    assert outputs[0].endswith("(3, 1)\n")
    assert compiles(counting_compiler) == 1
    assert [p.name for p in root.iterdir() if p.name.startswith((".tmp-", ".trash-"))] == []


def damage_truncate(library: Path) -> None:
    library.write_bytes(library.read_bytes()[: library.stat().st_size // 2])


def damage_foreign(library: Path) -> None:
    foreign = kavrel.Model(species={"Y": 1}, reactions=[("Y ->", "Y")]).compile(
        library.parent.parent / "foreign"
    )
    library.write_bytes(Path(foreign.library).read_bytes())


def damage_record(library: Path) -> None:
    (library.parent / "entry.json").unlink()


@pytest.mark.parametrize("damage", [damage_truncate, damage_foreign, damage_record])
def test_a_damaged_entry_is_rebuilt(
    damage: object, tmp_path: Path, counting_compiler: Path
) -> None:
    root = tmp_path / "cache"
    compiled = model().compile(root)
    damage(Path(compiled.library))  # type: ignore[operator]
    before = compiles(counting_compiler)
    assert model().compile(root) == compiled
    assert compiles(counting_compiler) == before + 1
    assert model().simulator(root).run(0.0, 1.0, 1.0).shape == (2, 1)


def test_an_entry_that_fails_to_load_is_rebuilt_once(
    tmp_path: Path, counting_compiler: Path
) -> None:
    root = tmp_path / "cache"
    entry = Path(model().compile(root).directory)
    # A record that matches a library the loader refuses: only loading finds the fault.
    (entry / "libmodel.dll").write_bytes(b"not a shared object")
    record = json.loads((entry / "entry.json").read_text())
    record["library_sha256"] = _cache._digest(entry / "libmodel.dll")
    (entry / "entry.json").write_text(json.dumps(record))
    simulator = model().simulator(root)
    assert compiles(counting_compiler) == 2
    np.testing.assert_array_equal(simulator.get_state(), [0.0])


def test_a_compile_killed_midway_leaves_no_entry(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    root = tmp_path / "cache"
    hanging = tmp_path / "hanging-cc"
    hanging.write_text(
        '#!/bin/sh\ncase "$1" in --version) exec cc "$@";; esac\n'
        'for a; do case "$a" in *.dll) : > "$a";; esac; done\nexec sleep 60\n'
    )
    hanging.chmod(0o755)
    script = f"import kavrel; kavrel.Model(species={{'X': 1}}).compile({str(root)!r})"
    child = subprocess.Popen(
        [sys.executable, "-c", script],
        env=os.environ | {"CC": str(hanging)},
        start_new_session=True,
    )
    deadline = time.monotonic() + 60
    while not list(root.glob(".tmp-*/libmodel.dll")) and time.monotonic() < deadline:
        time.sleep(0.05)
    os.killpg(child.pid, signal.SIGKILL)
    child.wait()
    entries = [p for p in root.iterdir() if p.is_dir() and not p.name.startswith(".")]
    assert entries == []
    monkeypatch.delenv("CC", raising=False)
    compiled = kavrel.Model(species={"X": 1}).compile(root)
    assert Path(compiled.library).stat().st_size > 0


def test_roots_others_can_write_are_refused(tmp_path: Path) -> None:
    root = tmp_path / "shared"
    root.mkdir()
    root.chmod(0o777)
    with pytest.raises(PermissionError, match=f"{root} is writable by its group or by others"):
        model().compile(root)
    root.chmod(0o720)
    with pytest.raises(PermissionError, match=r"\(mode 0720\)"):
        model().simulator(root)
    root.chmod(0o755)
    model().compile(root)


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory away needs root")
def test_a_root_owned_by_another_user_is_refused(tmp_path: Path) -> None:
    root = tmp_path / "theirs"
    root.mkdir(mode=0o700)
    os.chown(root, 12345, -1)
    with pytest.raises(PermissionError, match=f"{root} belongs to another user"):
        model().compile(root)


def test_the_root_comes_from_the_argument_then_the_environment(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("KAVREL_CACHE_DIR", str(tmp_path / "from-env"))
    assert Path(model().compile().directory).parent == tmp_path / "from-env"
    assert Path(model().compile(tmp_path / "given").directory).parent == tmp_path / "given"
    monkeypatch.delenv("KAVREL_CACHE_DIR")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert _cache.cache_root() == tmp_path / "xdg" / "kavrel" / "models"


def test_a_missing_compiler_is_named(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("CC", "/nonexistent/bin/kavrel-cc --flag")
    with pytest.raises(kavrel.CompileError) as raised:
        model().compile(tmp_path)
    message = str(raised.value)
    assert "'/nonexistent/bin/kavrel-cc' not found" in message
    assert "set the environment variable CC" in message


@pytest.fixture
def versioned_compiler(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """$CC is a new wrapper of cc (so a new identity) that logs each ``--version`` run."""
    log = tmp_path / "versions.log"
    log.touch()
    wrapper = tmp_path / "versioned-cc"
    wrapper.write_text(f'#!/bin/sh\n[ "$1" = --version ] && echo asked >> {log}\nexec cc "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("CC", str(wrapper))
    return log


def test_the_compiler_gives_its_version_once_per_process(
    tmp_path: Path, versioned_compiler: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    _cache.start_compiler_probe()  # what a compile starts while it generates the source
    _cache.start_compiler_probe()  # already under way: no second run
    probed = _cache.compiler()
    model().compile(tmp_path / "cache")
    assert versioned_compiler.read_text().splitlines() == ["asked"]
    monkeypatch.setattr(_cache, "_compilers", {})
    assert _cache.compiler() == probed  # the same identity as without the probe
    assert versioned_compiler.read_text().splitlines() == ["asked", "asked"]


def test_a_compile_that_fails_early_leaves_no_compiler_run_behind(
    tmp_path: Path, versioned_compiler: Path
) -> None:
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    with pytest.raises(PermissionError):
        model().compile(shared)  # the root is refused after the probe started
    assert _cache._probes == {}
    _cache.compiler()  # the identity was kept: no second run
    assert versioned_compiler.read_text().splitlines() == ["asked"]


def test_a_failing_compile_carries_the_compilers_messages(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("CC", "cc -Wl,--no-such-linker-option-kavrel")
    with pytest.raises(kavrel.CompileError) as raised:
        model().compile(tmp_path / "cache")
    assert "compiling the model library failed" in str(raised.value)
    assert "no-such-linker-option-kavrel" in raised.value.output
    assert "no-such-linker-option-kavrel" in str(raised.value)
    assert raised.value.command[-1] == "-lm"
    leftovers = [p.name for p in (tmp_path / "cache").iterdir() if not p.name.endswith(".lock")]
    assert leftovers == []


def test_clear_cache_removes_entries_and_keeps_other_files(tmp_path: Path) -> None:
    root = tmp_path / "cache"
    compiled = model().compile(root)
    (root / "notes.txt").write_text("mine")
    (root / "folder").mkdir()
    kavrel.clear_cache(root)
    assert sorted(p.name for p in root.iterdir()) == ["folder", "notes.txt"]
    assert not Path(compiled.directory).exists()
    assert model().simulator(root).run(0, 1, 1).shape == (2, 1)
