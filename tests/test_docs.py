"""The documentation's examples run as a user runs them: each file of docs/examples, and each
Python block of the README, alone in a child process from a folder of its own."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
EXAMPLES = sorted(path for path in (DOCS / "examples").iterdir() if path.suffix in (".py", ".sh"))
# Blocks fenced as ```python; other fences (```sh, ```text) are not Python.
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)
README_BLOCKS = PYTHON_BLOCK.findall((ROOT / "README.md").read_text())

pytestmark = pytest.mark.timeout(300)


def run_as_a_user(command: list[str], folder: Path) -> subprocess.CompletedProcess[str]:
    """Runs ``command`` in ``folder``, which sees the repository's examples/ as from the root
    of a clone, with the interpreter's scripts (the kavrel command) first on PATH."""
    (folder / "examples").symlink_to(ROOT / "examples")
    environment = os.environ | {
        "MPLBACKEND": "Agg",
        "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}",
        # A Dask cluster of an example keeps its files here.
        "DASK_TEMPORARY_DIRECTORY": str(folder / "dask"),
    }
    return subprocess.run(
        command,
        cwd=folder,
        env=environment,
        capture_output=True,
        text=True,
        timeout=280,
        # A background job's children start with SIGINT ignored, and Python then installs no
        # handler of its own: the example of Ctrl-C needs the one a terminal gives.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )


@pytest.mark.parametrize("example", EXAMPLES, ids=[path.name for path in EXAMPLES])
def test_docs_example_runs(example: Path, tmp_path: Path) -> None:
    interpreter = ["bash"] if example.suffix == ".sh" else [sys.executable]
    result = run_as_a_user([*interpreter, str(example)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip(), "an example shows what it did"


def test_every_example_is_in_a_page() -> None:
    included = {
        (page.parent / target).resolve()
        for page in DOCS.rglob("*.md")
        for target in re.findall(r"^```\{literalinclude\} (\S+)$", page.read_text(), re.M)
    }
    assert [path.name for path in EXAMPLES if path not in included] == []


@pytest.mark.parametrize(
    "block", README_BLOCKS, ids=[f"block {n}" for n in range(1, len(README_BLOCKS) + 1)]
)
def test_readme_block_runs_alone(block: str, tmp_path: Path) -> None:
    result = run_as_a_user([sys.executable, "-c", block], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
