"""The example scripts run as a user runs them, and the hand-written library matches its model."""

from __future__ import annotations

import ctypes
import dataclasses
import importlib.util
import os
import runpy
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from kavrel.models import birth_death, gene_expression

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
REPORT_TIMES = [0.0, 2.5, 5.0, 10.0, 15.0, 20.0]  # the rows of the quick start's table


def run_example(
    script: str, *arguments: str, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *arguments],
        capture_output=True,
        text=True,
        env=os.environ | (env or {}),
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_quickstart_prints_the_table_and_writes_the_plot(tmp_path: Path) -> None:
    plot = tmp_path / "out" / "quickstart.png"
    output = run_example("quickstart.py", "--trajectories", "60", "--plot", str(plot)).stdout
    lines = output.splitlines()
    assert lines[0].startswith("60 trajectories of linear birth-death (b = 0.2, d = 0.1")
    table = [line for line in lines if "|" in line][1:]
    assert [float(line.split("|")[0]) for line in table] == REPORT_TIMES
    assert lines[-1] == f"plot written to {plot}"
    assert plot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_quickstart_without_the_plot_extra_still_prints_the_table(tmp_path: Path) -> None:
    # Packages that raise ImportError stand in front of the installed matplotlib and tqdm.
    for name in ("matplotlib", "tqdm"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "__init__.py").write_text(f"raise ImportError('no {name}')\n")
    plot = tmp_path / "quickstart.png"
    result = run_example(
        "quickstart.py", "--trajectories", "20", "--plot", str(plot),
        env={"PYTHONPATH": str(tmp_path)},
    )  # fmt: skip
    assert len([line for line in result.stdout.splitlines() if "|" in line]) == 7
    assert "matplotlib is not installed" in result.stdout
    assert result.stderr == ""  # no progress bar
    assert not plot.exists()


def test_thread_example_reports_speed_up_and_stationary_means() -> None:
    output = run_example("ensemble_threads.py", "--trajectories", "16", "--workers", "2").stdout
    assert "speed-up" in output
    lines = output.splitlines()
    for species in gene_expression().species_ids:
        assert any(line.split()[:1] == [species] for line in lines), species


def test_hand_written_library_computes_the_models_propensities(tmp_path: Path) -> None:
    model = birth_death()
    generated = ctypes.CDLL(model.compile().library)
    subprocess.run(
        ["cc", "-O2", "-shared", "-fPIC", "-o", str(tmp_path / "libmodel.dll"),
         str(EXAMPLES / "birth_death_by_hand.c")],
        check=True,
    )  # fmt: skip
    by_hand = ctypes.CDLL(str(tmp_path / "libmodel.dll"))
    rng = np.random.default_rng(3)
    for _ in range(20):
        x = (ctypes.c_double * 1)(float(rng.integers(0, 1000)))
        p = (ctypes.c_double * 2)(*rng.uniform(0.0, 2.0, 2))
        c = (ctypes.c_double * 1)()
        out_generated, out_by_hand = (ctypes.c_double * 2)(), (ctypes.c_double * 2)()
        generated.compute_propensities(x, p, c, out_generated)
        by_hand.compute_propensities(x, p, c, out_by_hand)
        assert list(out_by_hand) == list(out_generated)
    # A simulator runs on the hand-written library with the model's other arguments.
    compiled = dataclasses.replace(model.compile(), directory=str(tmp_path))
    assert compiled.simulator().run(0.0, 1.0, 0.1).shape == (11, 1)


def quickstart_script() -> Any:
    """examples/quickstart.py as a module: its model, sample times, seed and sizes."""
    spec = importlib.util.spec_from_file_location("quickstart", EXAMPLES / "quickstart.py")
    assert spec is not None
    assert spec.loader is not None
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    return script


def test_readme_quick_start_is_the_run_whose_picture_the_script_draws() -> None:
    # The README shows the quick start's code, then the picture that examples/quickstart.py
    # draws: both must be one model, one run, and the caption must say what the picture holds.
    import contextlib
    import io
    import re

    import kavrel
    from kavrel.testing import birth_death_moments

    readme = (EXAMPLES.parent / "README.md").read_text()
    code = re.search(r"^```python\n(.*?)^```$", readme, re.DOTALL | re.MULTILINE)
    assert code is not None
    namespace: dict[str, object] = {}
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(code.group(1), namespace)  # the README's own code
    script = quickstart_script()
    model, ensemble = namespace["model"], namespace["ensemble"]
    assert isinstance(model, kavrel.Model)
    assert isinstance(ensemble, kavrel.Ensemble)
    assert model.to_dict() == script.MODEL.to_dict()
    np.testing.assert_array_equal(ensemble.times, script.TIMES)
    assert (ensemble.seed, ensemble.n) == (script.SEED, script.TRAJECTORIES)
    # The numbers that the comment announces are those the code prints.
    comment = re.search(r"# X at t = ([\d.]+): about ([\d.]+) and ([\d.]+)", code.group(1))
    assert comment is not None
    assert float(comment.group(1)) == ensemble.times[-1]
    mean, std = ensemble.mean[-1, 0], ensemble.std[-1, 0]
    assert comment.group(2, 3) == (f"{mean:.1f}", f"{std:.1f}")
    assert printed.getvalue().split() == [str(ensemble.mean[-1]), str(ensemble.std[-1])]
    picture = readme.index("](docs/quickstart.png)")
    alt = readme[readme.rindex("![", 0, picture) : picture]
    caption = readme[picture : readme.index("## ", picture)]
    for text in (alt, caption):
        assert f"{script.TRAJECTORIES:,} trajectories" in text
    assert f"{script.PLOTTED_TRAJECTORIES} sample paths" in alt
    assert f"{script.PLOTTED_TRAJECTORIES} of its {script.TRAJECTORIES:,} trajectories" in caption
    exact = birth_death_moments(0.2, 0.1, 50.0, script.TIMES)[0][-1]
    assert f"exact mean ({exact:.1f} at t = {script.TIMES[-1]:g})" in caption
    assert "`examples/quickstart.py --plot docs/quickstart.png`" in " ".join(caption.split())


def test_landing_page_shows_the_code_of_the_run_its_picture_draws(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The site's first page shows docs/examples/first_plot.py above the quick start's picture.
    import kavrel

    docs = EXAMPLES.parent / "docs"
    landing = (docs / "index.md").read_text()
    code = landing.index("```{literalinclude} examples/first_plot.py")
    assert code < landing.index("](quickstart.png)") < landing.index("## ", code)
    monkeypatch.chdir(tmp_path)  # it writes ensemble.png where it runs
    namespace = runpy.run_path(str(docs / "examples" / "first_plot.py"))
    script = quickstart_script()
    ensemble = namespace["ensemble"]
    assert isinstance(ensemble, kavrel.Ensemble)
    # One run: the quick start's model, times, seed and size give the same numbers.
    quick = kavrel.simulate(
        script.MODEL, script.TIMES, trajectories=script.TRAJECTORIES, seed=script.SEED
    )
    np.testing.assert_array_equal(ensemble.times, quick.times)
    np.testing.assert_array_equal(ensemble.mean, quick.mean)
    np.testing.assert_array_equal(ensemble.var, quick.var)
