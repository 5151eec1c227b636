"""Results files: atomic writes and the partial files of killed writers, the file mode, reading
hostile files back (bounded memory, one error class, regular files only), the long-form tables,
the histogram plot, and the statistics of outputs that are not finite."""

from __future__ import annotations

import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import warnings
import zipfile
from collections.abc import Callable, Iterator
from pathlib import Path

import numpy as np
import pytest

import kavrel
from kavrel import _ensemble, _files, models


@pytest.fixture(scope="module")
def ensemble() -> kavrel.Ensemble:
    return kavrel.simulate(
        models.immigration_death(), np.linspace(0, 5, 6), trajectories=40, seed=3,
        distributions=True, keep_trajectories=True,
    )  # fmt: skip


def hidden(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


# --- Writers killed outright, and the partial files they leave --------------------------------

# The child saves an ensemble read from argv[1] to argv[2] through the way under test and
# kills itself with SIGKILL halfway through writing it.
KILLED_WRITERS = {
    "Ensemble.save": """
        np.savez = lambda file, **arrays: (file.write(b"x" * 4096), file.flush(), die())
        ensemble.save(sys.argv[2])
    """,
    "Ensemble.to_csv": """
        import csv
        csv.writer = lambda file: (file.write("time,"), file.flush(), die())
        ensemble.to_csv(sys.argv[2])
    """,
    "command-line output": """
        from kavrel import _cli
        from pathlib import Path
        _cli._write(Path(sys.argv[2]), lambda path: (path.write_bytes(b"x" * 4096), die()))
    """,
}
KILLED_CHILD = """
import os, signal, sys
import numpy as np
import kavrel
def die():
    os.kill(os.getpid(), signal.SIGKILL)
ensemble = kavrel.load(sys.argv[1])
"""


@pytest.mark.parametrize("writer", list(KILLED_WRITERS))
def test_the_partial_of_a_killed_writer_is_removed_by_the_next_write_to_its_folder(
    tmp_path: Path, ensemble: kavrel.Ensemble, writer: str
) -> None:
    source, folder = tmp_path / "source.npz", tmp_path / "results"
    folder.mkdir()
    ensemble.save(source)
    script = KILLED_CHILD + textwrap.dedent(KILLED_WRITERS[writer])
    child = subprocess.run(
        [sys.executable, "-c", script, str(source), str(folder / "run.out")], check=False
    )
    assert child.returncode == -signal.SIGKILL
    assert len(hidden(folder)) == 1  # what the killed writer left
    assert not (folder / "run.out").exists()
    ensemble.save(folder / "next.npz")
    assert hidden(folder) == []
    assert sorted(p.name for p in folder.iterdir()) == ["next.npz"]


LIVE_WRITER = """
import sys
from kavrel import _files
with _files.replacing(sys.argv[1]) as partial:
    partial.write_bytes(b"being written")
    print(partial, flush=True)
    sys.stdin.readline()
    partial.write_bytes(b"done")
"""


def test_a_partial_that_a_live_writer_holds_is_left_alone(
    tmp_path: Path, ensemble: kavrel.Ensemble
) -> None:
    # Another process...
    with subprocess.Popen(
        [sys.executable, "-c", LIVE_WRITER, str(tmp_path / "slow.csv")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    ) as child:  # fmt: skip
        assert child.stdout is not None
        assert child.stdin is not None
        partial = Path(child.stdout.readline().strip())
        ensemble.save(tmp_path / "quick.npz")
        assert partial.read_bytes() == b"being written"
        child.stdin.write("\n")
        child.stdin.close()
        assert child.wait(timeout=60) == 0
    assert (tmp_path / "slow.csv").read_bytes() == b"done"
    # ... and this one (another thread's write, in effect): its lock is held all the same.
    with _files.replacing(tmp_path / "mine.csv") as mine:
        mine.write_bytes(b"mine")
        ensemble.to_csv(tmp_path / "other.csv")
        assert mine.exists()
    assert hidden(tmp_path) == []
    assert (tmp_path / "mine.csv").read_bytes() == b"mine"


def test_writers_in_threads_never_remove_each_others_partials(
    tmp_path: Path, ensemble: kavrel.Ensemble
) -> None:
    # Each write sweeps the folder while the others are between creating, locking, writing
    # and renaming their partials: a removed partial would fail that write's rename.
    errors: list[BaseException] = []

    def write(index: int) -> None:
        try:
            for round_ in range(15):
                if round_ % 2:
                    ensemble.to_csv(tmp_path / f"{index}-{round_}.csv")
                else:
                    ensemble.save(tmp_path / f"{index}-{round_}.npz")
        except BaseException as error:  # reported below
            errors.append(error)

    writers = [threading.Thread(target=write, args=(i,)) for i in range(6)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join()
    assert errors == []
    assert hidden(tmp_path) == []
    assert len(list(tmp_path.iterdir())) == 6 * 15
    np.testing.assert_array_equal(kavrel.load(tmp_path / "5-14.npz").mean, ensemble.mean)


def _finished_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


@pytest.mark.parametrize(
    ("name", "age", "removed"),
    [
        # Not yet locked by a running writer (it locks just after creating): kept while young.
        (lambda: f".a.csv.kavrel-{os.getpid()}-0123abcd.part.csv", 0.0, False),
        (lambda: f".a.csv.kavrel-{os.getpid()}-0123abcd.part.csv", 3600.0, True),
        (lambda: f".a.npz.kavrel-{_finished_pid()}-0123abcd.part.npz", 0.0, True),
        (lambda: f".b.kavrel-{_finished_pid()}-0123abcd.part", 0.0, True),
        # Not kavrel's partials, however old: a user's hidden files.
        (lambda: ".a.csv.part.csv", 3600.0, False),
        (lambda: f".a.csv.kavrel-{_finished_pid()}-notatoken.part.csv", 3600.0, False),
        (lambda: f"a.csv.kavrel-{_finished_pid()}-0123abcd.part.csv", 3600.0, False),
    ],
    ids=[
        "young, writer running",
        "old, writer running",
        "writer gone",
        "writer gone, no suffix",
        "user's .part file",
        "no token",
        "not hidden",
    ],
)
def test_which_unlocked_files_count_as_stale_partials(
    tmp_path: Path, name: Callable[[], str], age: float, removed: bool
) -> None:
    path = tmp_path / name()
    path.write_bytes(b"partial")
    then = time.time() - age
    os.utime(path, (then, then))
    assert _files.remove_stale_partials(tmp_path) == ([path] if removed else [])
    assert path.exists() is not removed


def test_a_failed_write_keeps_the_old_file_and_leaves_nothing(
    tmp_path: Path, ensemble: kavrel.Ensemble, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = tmp_path / "run.npz"
    ensemble.save(path)
    before = path.read_bytes()

    def failing(*_: object, **__: object) -> None:
        raise OSError("disk full")

    monkeypatch.setattr(np, "savez", failing)
    with pytest.raises(OSError, match="disk full"):
        ensemble.save(path)
    assert path.read_bytes() == before
    assert hidden(tmp_path) == []


@pytest.mark.parametrize("write", ["save", "to_csv"])
def test_a_write_into_a_missing_folder_names_the_destination(
    tmp_path: Path, ensemble: kavrel.Ensemble, write: str
) -> None:
    path = tmp_path / "missing" / "run.out"
    with pytest.raises(FileNotFoundError) as raised:
        getattr(ensemble, write)(path)
    assert raised.value.filename == str(path)


@pytest.fixture
def umask(request: pytest.FixtureRequest) -> Iterator[int]:
    mask: int = request.param
    saved = os.umask(mask)
    yield mask
    os.umask(saved)


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002], indirect=True)
@pytest.mark.parametrize("write", ["save", "to_csv", "to_parquet"])
def test_files_get_the_mode_that_the_umask_gives_a_new_file(
    tmp_path: Path, ensemble: kavrel.Ensemble, umask: int, write: str
) -> None:
    path = tmp_path / f"run.{write}"
    getattr(ensemble, write)(path)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


# --- Reading files back -----------------------------------------------------------------------


def _npy(shape: tuple[int, ...], data: bytes = b"", dtype: str = "<f8") -> bytes:
    buffer = io.BytesIO()
    header = {"descr": dtype, "fortran_order": False, "shape": shape}
    np.lib.format.write_array_header_1_0(buffer, header)
    return buffer.getvalue() + data


def _members(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def _archive(path: Path, members: dict[str, bytes], compression: int = zipfile.ZIP_STORED) -> None:
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def _deflated_trajectories(path: Path, saved: Path) -> None:
    # 64 MiB of zeros in a file of a few hundred KiB.
    members = _members(saved)
    members["trajectories.npy"] = _npy((2**23, 1, 1), bytes(2**26))
    _archive(path, members, zipfile.ZIP_DEFLATED)


def _oversized_member(path: Path, saved: Path) -> None:
    # A stored member whose header declares 64 MiB, and whose sizes in the zip's directory say
    # so too, though the file holds a few bytes of it.
    members = _members(saved)
    members["trajectories.npy"] = _npy((2**23, 1, 1), b"\0" * 64)
    _archive(path, members)
    data = bytearray(path.read_bytes())
    entry = data.rindex(b"PK\x01\x02", 0, data.rindex(b"trajectories.npy"))
    declared = (2**26 + 128).to_bytes(4, "little")
    data[entry + 20 : entry + 28] = declared + declared  # compressed, uncompressed sizes
    path.write_bytes(bytes(data))


def _long_array_header(path: Path, saved: Path) -> None:
    members = _members(saved)
    members["mean.npy"] = b"\x93NUMPY\x02\x00" + (2**20).to_bytes(4, "little") + b" " * 2**20
    _archive(path, members)


def _single_npy(path: Path, saved: Path) -> None:
    path.write_bytes(_npy((2**27,)))  # a lone .npy, 1 GiB declared


def _truncated(fraction: float) -> Callable[[Path, Path], None]:
    def make(path: Path, saved: Path) -> None:
        data = saved.read_bytes()
        path.write_bytes(data[: int(len(data) * fraction)])

    return make


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (_deflated_trajectories, r"member 'header.npy' is compressed"),
        (_oversized_member, r"members declare \d+ bytes, more than the file's \d+"),
        (_long_array_header, r"'mean' has an array header of 1048576 bytes, above the 10000"),
        (_single_npy, r"not an \.npz archive"),
        (_truncated(0.0), r"not an \.npz archive"),
        (_truncated(0.5), r"is not a saved kavrel ensemble"),
        (_truncated(0.99), r"is not a saved kavrel ensemble"),
    ],
    ids=[
        "deflated",
        "sizes above the file's",
        "long array header",
        "lone npy",
        "empty",
        "half",
        "all but its end",
    ],
)
def test_hostile_files_are_refused_before_they_cost_memory(
    tmp_path: Path,
    ensemble: kavrel.Ensemble,
    make: Callable[[Path, Path], None],
    message: str,
) -> None:
    saved, crafted = tmp_path / "saved.npz", tmp_path / "crafted.npz"
    ensemble.save(saved)
    make(crafted, saved)
    tracemalloc.start()
    try:
        with pytest.raises(kavrel.EnsembleFormatError, match=message):
            kavrel.load(crafted)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 * 2**20  # each declares 64 MiB or more


def test_a_header_above_the_limit_is_refused(
    tmp_path: Path, ensemble: kavrel.Ensemble, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = tmp_path / "run.npz"
    ensemble.save(path)
    monkeypatch.setattr(_ensemble, "HEADER_LIMIT", 100)
    with pytest.raises(kavrel.EnsembleFormatError, match=r"'header' holds \d+ bytes, above the"):
        kavrel.load(path)


@pytest.fixture
def fifo(tmp_path: Path) -> Iterator[Path]:
    path = tmp_path / "fifo.npz"
    os.mkfifo(path)
    yield path
    # Releases a reader that blocked on it (the fault this guards against).
    with_reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    os.close(with_reader)


@pytest.mark.parametrize(
    ("target", "kind"),
    [("fifo", "a FIFO"), ("folder", "a folder"), ("/dev/null", "a character device")],
)
def test_only_regular_files_are_read_and_nothing_blocks(
    request: pytest.FixtureRequest, tmp_path: Path, target: str, kind: str
) -> None:
    if target == "fifo":
        path = request.getfixturevalue("fifo")
    elif target == "folder":
        path = tmp_path / "folder.npz"
        path.mkdir()
    else:
        path = Path(target)
    outcome: list[BaseException | None] = []

    def read() -> None:
        try:
            kavrel.load(path)
            outcome.append(None)
        except BaseException as error:  # reported below
            outcome.append(error)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout=30)
    assert outcome, "kavrel.load blocked"
    assert isinstance(outcome[0], kavrel.EnsembleFormatError)
    assert (
        str(outcome[0])
        == f"{path} is not a saved kavrel ensemble: it is {kind}, not a regular file"
    )


def test_a_link_to_a_saved_ensemble_reads(tmp_path: Path, ensemble: kavrel.Ensemble) -> None:
    ensemble.save(tmp_path / "run.npz")
    (tmp_path / "link.npz").symlink_to(tmp_path / "run.npz")
    np.testing.assert_array_equal(kavrel.load(tmp_path / "link.npz").mean, ensemble.mean)
    with pytest.raises(FileNotFoundError):
        kavrel.load(tmp_path / "missing.npz")


# --- Long-form tables -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def with_nonfinite() -> kavrel.Ensemble:
    # One trajectory: every std is NaN; y is +inf throughout.
    model = models.birth_death()
    model.add_parameter("big", 1e300)
    model.add_rule("y", "big * big")
    return kavrel.simulate(model, [0.0, 0.5, 1.0], trajectories=1, seed=1)


@pytest.mark.parametrize("which", ["ensemble", "with_nonfinite"])
def test_to_csv_reads_back_with_pandas_as_the_long_table(
    request: pytest.FixtureRequest, tmp_path: Path, which: str
) -> None:
    pandas = pytest.importorskip("pandas")
    run: kavrel.Ensemble = request.getfixturevalue(which)
    path = tmp_path / "statistics.csv"
    run.to_csv(path)
    assert path.read_text().splitlines()[0] == "time,species,statistic,value"
    back = pandas.read_csv(path)
    expected = run.to_pandas("long")
    pandas.testing.assert_frame_equal(back, expected, check_exact=True)
    rows = len(run.times) * len(run.species) * (5 + (3 if run.distributions else 0))
    assert len(back) == rows
    x = back[(back.species == run.species[0]) & (back.statistic == "mean")]
    np.testing.assert_array_equal(x.value, run.mean[:, 0])


def test_to_parquet_reads_back_with_pandas_as_the_long_table(
    tmp_path: Path, ensemble: kavrel.Ensemble
) -> None:
    pandas = pytest.importorskip("pandas")
    pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "statistics.parquet"
    ensemble.to_parquet(path, quantiles=[0.25])
    expected = ensemble.to_pandas("long", quantiles=[0.25])
    pandas.testing.assert_frame_equal(pandas.read_parquet(path), expected, check_exact=True)
    metadata = pyarrow_parquet.read_schema(path).metadata
    assert metadata[b"kavrel.seed"] == b"3"
    assert metadata[b"kavrel.trajectories"] == b"40"


# --- The histogram plot -----------------------------------------------------------------------


@pytest.fixture
def pyplot() -> Iterator[object]:
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


def test_plot_histogram_draws_the_kept_distribution(
    ensemble: kavrel.Ensemble, pyplot: object
) -> None:
    edges, counts = ensemble.histogram("X", 5.0)
    axes = ensemble.plot_histogram("X", 5.0)
    bars = axes.patches
    assert [bar.get_height() for bar in bars] == counts.tolist()
    # A bar per whole amount, centred on it.
    centres = [bar.get_x() + bar.get_width() / 2 for bar in bars]
    np.testing.assert_allclose(centres, edges[:-1])
    labels = axes.get_legend_handles_labels()[1]
    assert labels == [f"mean {ensemble['X'].mean[-1]:.6g}", "40 trajectories"]
    assert axes.get_title() == "X at time 5"
    again = ensemble["X"].plot_histogram(5.0)
    assert [bar.get_height() for bar in again.patches] == counts.tolist()


def test_plot_histogram_of_wide_bins_draws_steps(pyplot: object) -> None:
    # Amounts spanning more than the bins' limit (1024 whole numbers) get wider bins.
    model = models.immigration_death(X=50_000.0, k=5000.0, g=0.1)
    spread = kavrel.simulate(model, [0.0, 30.0], trajectories=500, seed=1, distributions=True)
    assert spread.distributions is not None
    assert spread.distributions.exponent[-1, 0] > 0
    edges, counts = spread.histogram("X", 30.0)
    (every,) = spread.plot_histogram("X", 30.0, bins=None).patches
    np.testing.assert_array_equal(every.get_data().values, counts)
    np.testing.assert_array_equal(every.get_data().edges, edges)
    # By default runs of bins merge into at most 60, over the same range, holding every value.
    (merged,) = spread.plot_histogram("X", 30.0).patches
    values, merged_edges = merged.get_data().values, merged.get_data().edges
    assert counts.size > 60 >= values.size
    assert values.sum() == counts.sum() == 500
    assert merged_edges[0] == edges[0]
    assert merged_edges[-1] >= edges[-1]
    np.testing.assert_array_equal(np.diff(merged_edges), np.diff(merged_edges)[0])


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda e: e.plot_histogram("X", 0.3), r"0\.3 is not a sample time; the sample times run"),
        (lambda e: e.plot_histogram("Y", 1.0), r"no output named 'Y'"),
        (lambda e: e.plot_histogram("X", 1.0, bins=0), r"bins must be 1 or more, or None, not 0"),
        (
            lambda e: kavrel.simulate(models.birth_death(), [0.0, 1.0], seed=1).plot_histogram(
                "X", 1.0
            ),
            r"needs the distributions.*distributions=True",
        ),
    ],
)
def test_plot_histogram_errors_name_what_is_missing(
    ensemble: kavrel.Ensemble,
    pyplot: object,
    call: Callable[[kavrel.Ensemble], object],
    message: str,
) -> None:
    with pytest.raises((ValueError, KeyError), match=message):
        call(ensemble)


# --- Statistics of outputs that are not finite ------------------------------------------------


def test_statistics_of_infinite_outputs_are_numpys() -> None:
    model = models.birth_death()
    model.add_parameter("big", 1e300)
    model.add_rule("up", "big * big")  # +inf in every trajectory
    model.add_rule("down", "-big * big")  # -inf in every trajectory
    model.add_rule("signed", "big * big * (X - 50)")  # by trajectory: -inf, NaN (at 50), +inf
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run = kavrel.simulate(
            model, np.linspace(0, 2, 5), trajectories=100, seed=5, keep_trajectories=True,
            threads=3,
        )  # fmt: skip
    kept = run.trajectories
    assert kept is not None
    columns = [run.species.index(name) for name in ("up", "down", "signed")]
    with np.errstate(invalid="ignore"):
        expected = {
            "mean": kept.mean(axis=0),
            "min": kept.min(axis=0),
            "max": kept.max(axis=0),
            "std": kept.std(axis=0, ddof=1),
        }
    for name, values in expected.items():
        np.testing.assert_array_equal(getattr(run, name)[:, columns], values[:, columns], name)
    assert (run["up"].mean == np.inf).all()
    assert (run["down"].mean == -np.inf).all()
    signed = kept[:, :, columns[2]]
    assert ((signed == np.inf).any(axis=0) & (signed == -np.inf).any(axis=0)).any()
    # A finite output beside them is untouched.
    x = run.species.index("X")
    np.testing.assert_allclose(run.mean[:, x], kept[:, :, x].mean(axis=0), rtol=1e-12)


def test_saved_ensembles_keep_infinite_statistics(tmp_path: Path) -> None:
    model = models.birth_death()
    model.add_parameter("big", 1e300)
    model.add_rule("up", "big * big")
    run = kavrel.simulate(model, [0.0, 1.0], trajectories=20, seed=1)
    run.save(tmp_path / "run.npz")
    loaded = kavrel.load(tmp_path / "run.npz")
    assert (loaded["up"].mean == np.inf).all()
