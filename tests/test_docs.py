"""The documentation runs as written: README.md and every page of docs/.

Every ```python block of a page runs, in the order of the page, in one
namespace per page (a page may build on its earlier blocks, as a reader
running them one after another would), in a fresh interpreter with the
installed package. A block that prints must be followed by a ```text or
```json block, the next fenced block of the page, that shows exactly what
it printed. Blocks that only show output or commands are fenced as text,
json or sh and never run.
"""

from __future__ import annotations

import difflib
import json
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LANGUAGES = {"python", "text", "json", "sh"}
OUTPUT_LANGUAGES = {"text", "json"}
README_MOST_LINES = 300

FENCE = re.compile(r"^```(.*)$")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*$")


@dataclass(frozen=True)
class Block:
    language: str
    line: int  # of the opening fence, from 1
    text: str


def fenced_blocks(path: Path) -> list[Block]:
    blocks: list[Block] = []
    opened: tuple[str, int] | None = None
    body: list[str] = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        fence = FENCE.match(line)
        if opened is None:
            if fence:
                opened, body = (fence.group(1).strip(), number), []
        elif fence and not fence.group(1).strip():
            blocks.append(Block(opened[0], opened[1], "".join(f"{b}\n" for b in body)))
            opened = None
        else:
            body.append(line)
    assert opened is None, f"{path.name}:{opened[1]}: the fence is never closed"
    return blocks


def page_id(path: Path) -> str:
    return path.relative_to(ROOT).as_posix()


def python_pages() -> list[Path]:
    return [page for page in PAGES if any(b.language == "python" for b in fenced_blocks(page))]


# Runs the blocks it reads from stdin (a JSON list of [first line, source])
# in one namespace and writes what each printed, as a JSON list, to stdout.
# Sources are compiled under the page's path and padded to their lines in
# it, so a traceback points into the page.
DRIVER = """
import contextlib, io, json, sys
page, blocks = sys.argv[1], json.load(sys.stdin)
namespace = {"__name__": "__main__"}
printed = []
for first_line, source in blocks:
    code = compile("\\n" * first_line + source, page, "exec")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(code, namespace)
    printed.append(out.getvalue())
sys.stdout.write(json.dumps(printed))
"""


def normalised(text: str) -> list[str]:
    lines = [line.rstrip() for line in text.splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def test_pages_exist() -> None:
    assert (ROOT / "docs").is_dir()
    assert len(PAGES) > 1


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_fence_names_a_known_language(page: Path) -> None:
    # A block fenced as ``` or ```py would silently escape the run below.
    unknown = [
        f"{page.name}:{block.line}: {block.language or '(none)'}"
        for block in fenced_blocks(page)
        if block.language not in LANGUAGES
    ]
    assert not unknown, f"fences must be one of {sorted(LANGUAGES)}: {unknown}"


@pytest.mark.parametrize("page", python_pages(), ids=page_id)
def test_python_blocks_run_and_print_what_is_shown(page: Path, tmp_path: Path) -> None:
    blocks = fenced_blocks(page)
    code = [(k, b) for k, b in enumerate(blocks) if b.language == "python"]
    # -P and a working directory outside the tree: the installed package is
    # the only velmora these blocks can import. A warning is a failure, as
    # in the rest of the suite.
    run = subprocess.run(
        [sys.executable, "-P", "-W", "error", "-c", DRIVER, str(page)],
        input=json.dumps([[b.line, b.text] for _, b in code]),
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    if run.returncode != 0:
        pytest.fail(f"a python block of {page_id(page)} failed:\n{run.stderr}")
    printed = json.loads(run.stdout)
    assert len(printed) == len(code)

    for (k, block), output in zip(code, printed):
        if not output:
            continue
        where = f"{page_id(page)}:{block.line}"
        shown = blocks[k + 1] if k + 1 < len(blocks) else None
        assert shown is not None and shown.language in OUTPUT_LANGUAGES, (
            f"{where}: the block prints, but the next block does not show its output:\n{output}"
        )
        if normalised(shown.text) != normalised(output):
            diff = "\n".join(
                difflib.unified_diff(
                    normalised(shown.text), normalised(output), "shown", "printed", lineterm=""
                )
            )
            pytest.fail(f"{where}: the output shown at line {shown.line} is not what it prints:\n{diff}")


def prose_lines(path: Path) -> list[str]:
    """The page's lines outside fenced blocks."""
    lines, in_fence = [], False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            in_fence = not in_fence
        elif not in_fence:
            lines.append(line)
    return lines


def heading_anchors(path: Path) -> set[str]:
    """The anchors a Markdown renderer gives the page's headings."""
    anchors = set()
    for line in prose_lines(path):
        heading = HEADING.match(line)
        if heading:
            anchors.add(re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-"))
    return anchors


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_relative_links_lead_somewhere(page: Path) -> None:
    broken = []
    for target in LINK.findall("\n".join(prose_lines(page))):
        if re.match(r"[a-z]+:", target):  # https:, mailto:
            continue
        path_part, _, anchor = target.partition("#")
        linked = (page.parent / path_part).resolve() if path_part else page
        if not linked.exists():
            broken.append(target)
        elif anchor and linked.suffix == ".md" and anchor not in heading_anchors(linked):
            broken.append(target)
    assert not broken, f"{page_id(page)} links to what is not there: {broken}"


def test_readme_stays_a_short_page_for_users() -> None:
    lines = (ROOT / "README.md").read_text(encoding="utf-8").count("\n")
    assert lines <= README_MOST_LINES, f"README.md has {lines} lines; move detail to docs/"
