"""The documentation site as a reader gets it: built from docs/ as scripts/docs builds it, its
maths typeset by a MathJax that the site serves itself, every link and picture present, the
results files of benchmarks/ among its pages, and the lists of extras complete."""

from __future__ import annotations

import inspect
import re
import subprocess
import sys
import tomllib
from html.parser import HTMLParser
from pathlib import Path

import pytest

import kavrel
import kavrel.models

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
RESULTS = sorted((ROOT / "benchmarks").glob("RESULTS*.md"))
# The extras for the project's own work, not for a user's.
DEVELOPMENT_EXTRAS = {"test", "docs", "bench"}
# Elements without an end tag.
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "wbr"}

# The public functions and classes that users call first, by their names in the API reference.
DOCUMENTED = {
    "simulate": kavrel.simulate,
    "scan": kavrel.scan,
    "solve_ode": kavrel.solve_ode,
    "load": kavrel.load,
    "Stepper": kavrel.Stepper,
    "models.birth_death": kavrel.models.birth_death,
}

pytestmark = pytest.mark.timeout(300)


class Page(HTMLParser):
    """What a built page refers to, and the text of its article outside code and maths."""

    def __init__(self) -> None:
        super().__init__()
        self.targets: list[str] = []
        self.scripts: list[str] = []
        self.maths = 0
        self.prose: list[str] = []
        self._article = 0
        self._skipped = 0

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        attributes = dict(attrs)
        classes = (attributes.get("class") or "").split()
        if tag in ("a", "img", "link") and (
            target := attributes.get("href") or attributes.get("src")
        ):
            self.targets.append(target)
        if tag == "script" and attributes.get("src"):
            self.scripts.append(attributes["src"] or "")
        if tag == "article":
            self._article += 1
        if "math" in classes:
            self.maths += 1
        if tag not in VOID and (
            tag in ("code", "pre", "script") or "math" in classes or self._skipped
        ):
            self._skipped += 1

    def handle_endtag(self, tag: str) -> None:
        if self._skipped and tag not in VOID:
            self._skipped -= 1
        if tag == "article":
            self._article -= 1

    def handle_data(self, data: str) -> None:
        if self._article and not self._skipped:
            self.prose.append(data)


def read_page(path: Path) -> Page:
    page = Page()
    page.feed(path.read_text())
    return page


def is_local(target: str) -> bool:
    return not re.match(r"[a-z][a-z0-9+.-]*:|#|//", target)


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The site, built with warnings as errors (the build's messages on failure)."""
    output = tmp_path_factory.mktemp("site")
    command = [sys.executable, "-m", "sphinx", "-b", "html", "-W", "--keep-going", "-q"]
    result = subprocess.run(
        [*command, str(DOCS), str(output)], capture_output=True, text=True, timeout=280
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return output


def test_methods_page_typesets_its_maths_with_the_sites_own_mathjax(site: Path) -> None:
    page = read_page(site / "explanation" / "methods.html")
    assert page.maths >= 10, "the formulas are maths, not text"
    prose = "".join(page.prose)
    assert "$" not in prose, "a formula left as text: " + prose[prose.find("$") - 60 :][:120]
    # No line of the page starts with the full stop or comma after a formula.
    source = (site / "explanation" / "methods.html").read_text()
    after_maths = r"\\\)</span>[.,;:)\]]++"
    assert re.findall(after_maths + "(?!</span>)", source) == []
    assert re.findall(after_maths + "</span>", source)
    # Every script comes with the site, so that the page renders offline and from any host.
    assert [src for src in page.scripts if not is_local(src)] == []
    mathjax = [src for src in page.scripts if "mathjax" in src.lower()]
    assert len(mathjax) == 1
    served = (site / "explanation" / mathjax[0]).resolve()
    assert served.is_file(), served
    assert served.stat().st_size > 100_000, "MathJax itself, not a stand-in"


@pytest.mark.parametrize("name", DOCUMENTED)
def test_api_reference_gives_every_argument_a_row_of_its_parameter_table(
    site: Path, name: str
) -> None:
    source = (site / "reference" / "api.html").read_text()
    start = source.index(f'id="kavrel.{name}"')
    entry = source[start : source.find(' id="kavrel.', start + 1)]  # up to the next entry
    sections = re.findall(r'<dt class="field-[a-z]+">([^<]+)<', entry)
    assert sections[:1] == ["Parameters"], sections
    rows = set(re.findall(r"<strong>([^<]+)</strong>", entry))
    arguments = inspect.signature(DOCUMENTED[name]).parameters
    assert [argument for argument in arguments if argument not in rows] == []


def test_every_local_link_and_picture_of_the_site_resolves(site: Path) -> None:
    broken = []
    for path in sorted(site.rglob("*.html")):
        for target in read_page(path).targets:
            file = target.split("#")[0].split("?")[0]
            if is_local(target) and file and not (path.parent / file).exists():
                broken.append(f"{path.relative_to(site)}: {target}")
    assert broken == []


@pytest.mark.parametrize("results", RESULTS, ids=[path.name for path in RESULTS])
def test_every_results_file_is_a_page_that_the_docs_link(site: Path, results: Path) -> None:
    including = [
        page
        for page in DOCS.rglob("*.md")
        if re.search(
            rf"^```{{include}} (\S*/)?benchmarks/{re.escape(results.name)}$",
            page.read_text(),
            re.M,
        )
    ]
    assert len(including) == 1, f"one page of the site shows {results.name}"
    built = site / including[0].relative_to(DOCS).with_suffix(".html")
    title = re.search(r"^# (.+)$", results.read_text(), re.M)
    assert title is not None
    assert title[1] in built.read_text()
    # Where another page names the file, it links to that page.
    linked = re.compile(rf"`benchmarks/{re.escape(results.name)}`\]\((\S*/)?{including[0].name}\b")
    unlinked = [
        f"{page.relative_to(DOCS)}: {line}"
        for page in DOCS.rglob("*.md")
        if page != including[0]
        for line in page.read_text().splitlines()
        if f"benchmarks/{results.name}`" in line and not linked.search(line)
    ]
    assert unlinked == []


def test_bias_figure_is_drawn_from_the_committed_tables(tmp_path: Path) -> None:
    output = tmp_path / "bias.png"
    result = subprocess.run(
        [sys.executable, str(ROOT / "benchmarks" / "bias_figure.py"), "--output", str(output)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "bias.png" in (DOCS / "explanation" / "methods.md").read_text()


def extras() -> dict[str, list[str]]:
    with (ROOT / "pyproject.toml").open("rb") as file:
        declared: dict[str, list[str]] = tomllib.load(file)["project"]["optional-dependencies"]
    return {name: needs for name, needs in declared.items() if name not in DEVELOPMENT_EXTRAS}


def package(requirement: str) -> str:
    match = re.match(r"[A-Za-z0-9_.-]+", requirement)
    assert match is not None, requirement
    return match[0]


@pytest.mark.parametrize("extra", sorted(extras()))
def test_every_extra_is_in_the_install_instructions(extra: str) -> None:
    # The table of getting started: the extra and every package it brings.
    rows = [
        line
        for line in (DOCS / "getting-started.md").read_text().splitlines()
        if line.startswith(f"| `{extra}` |")
    ]
    assert len(rows) == 1, f"getting started's table has a row for {extra}"
    assert [name for name in map(package, extras()[extra]) if name not in rows[0]] == []
    # The README's Install section names it.
    readme = (ROOT / "README.md").read_text()
    install = readme[readme.index("## Install") :]
    install = install[: install.index("\n## ", 1)]
    assert f"`{extra}`" in install
