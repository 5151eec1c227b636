"""The figure of the leaps' bias on the methods page, drawn from the tables of
``benchmarks/RESULTS_BIAS.md`` (which ``benchmarks/tolerance.py`` measures).

python benchmarks/bias_figure.py [--results benchmarks/RESULTS_BIAS.md]
    [--output benchmarks/bias.png]

Left, the table of the default method: the largest deviation of the ensemble mean and of the
ensemble variance from the exact ones, per model. Right, the table of the first-order leap
against the trapezoidal one at 10^4 molecules: the mean's deviation against the CPU time. Both
in the file's units (half standard errors of 10^5 trajectories), with the band in which the
sampling noise of a method without bias leaves the largest deviation over the sample times."""

from __future__ import annotations

import argparse
import re
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
# At 4 x 10^5 trajectories one sample time's noise is one unit, and the largest of 50 normal
# deviations is mostly 2 to 3 (RESULTS_BIAS.md): the band drawn up to 3.
NOISE_BAND = 3.0


@dataclass(frozen=True)
class Table:
    """One Markdown table: its header cells and its rows of cells."""

    header: tuple[str, ...]
    rows: tuple[tuple[str, ...], ...]

    def column(self, name: str) -> list[str]:
        """The cells of the column whose header is ``name``."""
        index = self.header.index(name)
        return [row[index] for row in self.rows]


def cells(line: str) -> tuple[str, ...]:
    return tuple(cell.strip() for cell in line.strip().strip("|").split("|"))


def read_tables(text: str) -> list[Table]:
    """Every table of a Markdown text, in order."""
    tables: list[Table] = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        is_table = (
            lines[index].startswith("|")
            and index + 1 < len(lines)
            and set(lines[index + 1].replace("|", "").strip()) <= set("-: ")
            and lines[index + 1].startswith("|")
        )
        if not is_table:
            index += 1
            continue
        header = cells(lines[index])
        index += 2
        rows = []
        while index < len(lines) and lines[index].startswith("|"):
            rows.append(cells(lines[index]))
            index += 1
        tables.append(Table(header, tuple(rows)))
    return tables


def label(cell: str) -> str:
    """A cell's text for matplotlib: powers such as 10^4 and 4 x 10^5 typeset."""
    return re.sub(
        r"(?:(\d+) x )?10\^(\d+)",
        lambda power: (
            f"${power[1]} \\times 10^{{{power[2]}}}$" if power[1] else f"$10^{{{power[2]}}}$"
        ),
        cell,
    )


def number(cell: str) -> float:
    """A cell's value; the middle of a range written "36 to 46"."""
    ends = [float(part) for part in cell.split(" to ")]
    return sum(ends) / len(ends)


def find_table(tables: list[Table], columns: set[str], without: set[str]) -> Table:
    for table in tables:
        if columns <= set(table.header) and not without & set(table.header):
            return table
    raise SystemExit(f"error: no table with the columns {sorted(columns)} in the results file")


def draw(results: Path, output: Path) -> tuple[Table, Table]:
    """Draws the figure of ``results`` into ``output``; returns the two tables drawn."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    tables = read_tables(results.read_text())
    default = find_table(tables, {"model", "mean off", "var off"}, without={"leap", "method"})
    leaps = find_table(tables, {"model", "leap", "tolerance", "mean off"}, without=set())
    figure, (left, right) = plt.subplots(1, 2, figsize=(9.0, 4.9), width_ratios=(1.1, 1.0))

    models = default.column("model")
    rows = range(len(models))
    left.axvspan(0.0, NOISE_BAND, color="0.9", zorder=0, label="sampling noise (up to 3)")
    left.plot(
        [number(cell) for cell in default.column("mean off")], rows, "o", color="C0", label="mean"
    )
    left.plot(
        [number(cell) for cell in default.column("var off")],
        rows,
        "s",
        markerfacecolor="none",
        color="C1",
        label="variance",
    )
    left.set(
        yticks=list(rows),
        yticklabels=[label(model) for model in models],
        xlim=(0.0, max(5.0, *(number(cell) for cell in default.column("var off")))),
        xlabel="largest deviation from the exact moments",
    )
    left.set_title("Default method and tolerance (auto, 0.002)", fontsize=10)
    left.tick_params(axis="y", labelsize=8)
    left.invert_yaxis()
    left.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=3, fontsize=8)

    right.axhspan(0.0, NOISE_BAND, color="0.9", zorder=0)
    cost_column = next(name for name in leaps.header if name.startswith("CPU"))
    costs = [number(cell) for cell in leaps.column(cost_column)]
    per = re.fullmatch(r"CPU s \((.*)\)", cost_column)
    cost_label = f"CPU s per {label(per[1])} trajectories" if per else label(cost_column)
    for colour, model in enumerate(dict.fromkeys(leaps.column("model"))):
        for leap, marker in (("first order", "o"), ("trapezoidal", "D")):
            chosen = [
                row
                for row in leaps.rows
                if row[leaps.header.index("model")] == model
                and row[leaps.header.index("leap")] == leap
            ]
            cost = [number(row[leaps.header.index(cost_column)]) for row in chosen]
            off = [number(row[leaps.header.index("mean off")]) for row in chosen]
            right.plot(cost, off, marker, color=f"C{colour}")
            for row, x, y in zip(chosen, cost, off, strict=True):
                right.annotate(
                    f"tol {row[leaps.header.index('tolerance')]}",
                    (x, y),
                    textcoords="offset points",
                    xytext=(6, -10),
                    fontsize=7,
                )
    right.set(
        yscale="log",
        ylim=(0.5, 100.0),
        xlim=(0.8 * min(costs), 1.22 * max(costs)),
        xlabel=cost_label,
        ylabel="largest deviation of the mean",
    )
    right.set_title("First-order against trapezoidal leap", fontsize=10)
    handles = [
        Line2D([], [], color=f"C{colour}", linewidth=6, label=label(model))
        for colour, model in enumerate(dict.fromkeys(leaps.column("model")))
    ] + [
        Line2D([], [], color="0.4", marker=marker, linestyle="none", label=f"{leap} leap")
        for leap, marker in (("first order", "o"), ("trapezoidal", "D"))
    ]
    right.legend(
        handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2, fontsize=8
    )
    figure.suptitle(
        "Bias of the adaptive leaps, in half standard errors of $10^5$ trajectories\n"
        "(shaded: the largest deviation that the noise of an unbiased run leaves)",
        fontsize=10,
    )
    figure.tight_layout()
    figure.savefig(output, dpi=100)
    plt.close(figure)
    return default, leaps


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--results", type=Path, default=HERE / "RESULTS_BIAS.md")
    parser.add_argument("--output", type=Path, default=HERE / "bias.png")
    arguments = parser.parse_args()
    default, leaps = draw(arguments.results, arguments.output)
    print(
        f"{len(default.rows)} models at the default settings and {len(leaps.rows)} leaps "
        f"drawn from {arguments.results.name} into {arguments.output}"
    )


if __name__ == "__main__":
    main()
