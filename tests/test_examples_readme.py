"""The README's Python examples run, in order, as a user would paste them."""

from __future__ import annotations

import re
from pathlib import Path

import dask
import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
# Blocks fenced as ```python run; other fences (```sh, ```text, ```c) are not Python.
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def test_readme_python_blocks_run_in_order(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    blocks = PYTHON_BLOCK.findall(README.read_text())
    assert len(blocks) >= 5
    monkeypatch.chdir(tmp_path)  # the examples write their cache directories here
    # ... and read the example models from examples/, as from the root of a clone.
    (tmp_path / "examples").symlink_to(README.parent / "examples")
    namespace: dict[str, object] = {"__name__": "readme"}
    # The Dask example's cluster keeps its files here too.
    with dask.config.set({"temporary-directory": str(tmp_path / "dask")}):
        for number, block in enumerate(blocks, 1):
            exec(compile(block, f"README.md, python block {number}", "exec"), namespace)
    assert "Unknown entity id: Y" in capsys.readouterr().out
