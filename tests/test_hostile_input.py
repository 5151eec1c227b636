"""Input from a hostile or careless user: each probe runs in a child interpreter with a memory
and a time limit (``run_probe``), so that a crash or a hang fails its test, not the suite."""

from __future__ import annotations

import json
import os
import subprocess
import textwrap
import threading
from pathlib import Path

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
        for i in range(150):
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
    assert used > 0 and refused > 0  # the link did flip under the runs
