"""Random invalid input never crashes: it raises a Python error and the object stays usable."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from leak_report import own_leaks
from support import sanitizer_options_of_this_interpreter

FUZZ_CASES = Path(__file__).with_name("fuzz_invalid_input.py")


def test_invalid_input_raises_only_python_errors(tmp_path: Path) -> None:
    # The search runs in a child process: a crash there fails this test and names its case.
    last_case = tmp_path / "last-case"
    environment = sanitizer_options_of_this_interpreter() | {
        "KAVREL_FUZZ_LAST_CASE": str(last_case)
    }
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(FUZZ_CASES)],
        env=os.environ | environment,
        cwd=FUZZ_CASES.parent.parent,
        capture_output=True,
        text=True,
        check=False,
    )
    if result.returncode != 0:
        case = last_case.read_text() if last_case.exists() else "(none recorded)"
        raise AssertionError(
            f"the search exited with {result.returncode}; last case: {case}\n"
            f"{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
        )
    assert " passed" in result.stdout, result.stdout
    # Under the sanitizer build the child is leak-checked at its exit.
    assert not own_leaks(result.stderr), "\n".join(own_leaks(result.stderr))
