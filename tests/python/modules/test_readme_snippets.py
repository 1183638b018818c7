"""Every Python block of the README runs as written against the built modules,
and every code fence of the README opens and closes where a Markdown renderer
would see it do so."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[3] / "README.md"

# A fence line as CommonMark reads it: up to three spaces, then three or more
# backticks or tildes, then the info string (the block's language).
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")


def parse_fences(text):
    """Split Markdown text into fenced blocks the way a renderer does.

    Returns (blocks, problems): blocks are (language, opening line, code) in
    file order; problems name every fence that would not render as meant. A
    block opened without a language is almost always a stray closing fence
    that turns the prose after it into code; a fence with a language where
    the open block could close shows that the block was never closed.
    """
    blocks, problems = [], []
    opened = None  # (marker character, marker length, language, line number)
    body = []
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if opened is None:
            if match:
                marker, info = match.group(1), match.group(2).strip()
                if not info:
                    problems.append(f"line {number}: a fence without a language opens a block (a stray fence?)")
                opened, body = (marker[0], len(marker), info, number), []
            continue
        # Only a fence of the opening character, at least as long, closes a
        # block, and only without an info string; with one it is code text.
        same = match is not None and match.group(1)[0] == opened[0] and len(match.group(1)) >= opened[1]
        if same and not match.group(2).strip():
            blocks.append((opened[2], opened[3], "".join(f"{b}\n" for b in body)))
            opened = None
            continue
        if same:
            problems.append(f"line {number}: this fence is code text inside the block opened at line {opened[3]}")
        body.append(line)
    if opened is not None:
        problems.append(f"line {opened[3]}: the block opened here never closes")
    return blocks, problems


def github_anchor(heading):
    """The anchor a Markdown renderer such as GitHub's gives a heading: lower
    case, every character but letters, digits, blanks, hyphens and
    underscores dropped, blanks turned into hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def fenced_lines(text):
    """Every line of Markdown text with whether it belongs to a fenced block
    (the fence lines themselves included)."""
    fence = None
    for line in text.splitlines():
        match = FENCE.match(line)
        if match:
            marker = match.group(1)
            if fence is None:
                fence = marker
            elif marker[0] == fence[0] and len(marker) >= len(fence) and not match.group(2).strip():
                fence = None
            yield line, True
            continue
        yield line, fence is not None


def headings(text):
    """(level, title) of every ATX heading outside fenced blocks, in order."""
    found = []
    for line, fenced in fenced_lines(text):
        heading = re.match(r"^(#{1,6}) +(.*?) *#* *$", line)
        if not fenced and heading:
            found.append((len(heading.group(1)), heading.group(2)))
    return found


TEXT = README.read_text(encoding="utf-8")
BLOCKS, FENCE_PROBLEMS = parse_fences(TEXT)
PYTHON = [(line, code) for language, line, code in BLOCKS if language == "python"]


def test_readme_has_python_blocks():
    assert PYTHON, "the README lost its Python examples"


def test_readme_fences_are_balanced():
    assert not FENCE_PROBLEMS, "README code fences:\n" + "\n".join(FENCE_PROBLEMS)


@pytest.mark.parametrize(
    "text, problem",
    [
        ("```python\nx = 1\n```\n```\n\nprose\n", "line 4: a fence without a language"),
        ("```python\nx = 1\n\n## Next section\n", "line 1: the block opened here never closes"),
        ("```python\nx = 1\n```bash\nls\n```\n", "line 3: this fence is code text inside the block opened at line 1"),
        ("````python\n```\n````\n", None),
        ("```python\nx = 1\n   ```  \ntext\n~~~bash\nls\n~~~\n", None),
    ],
    ids=["stray-closing-fence", "never-closed", "fence-in-block", "longer-fence", "indented-and-tilde"],
)
def test_fence_parser_flags_what_renders_wrongly(text, problem):
    blocks, problems = parse_fences(text)
    if problem is None:
        assert problems == [] and blocks
    else:
        assert any(p.startswith(problem) for p in problems), problems


def test_fence_parser_returns_the_block_bodies():
    blocks, problems = parse_fences("intro\n```python\na = 1\n\nb = 2\n```\n```bash\nls\n```\n")
    assert problems == []
    assert blocks == [("python", 2, "a = 1\n\nb = 2\n"), ("bash", 7, "ls\n")]


@pytest.mark.parametrize("code", [code for _, code in PYTHON], ids=[f"line{line}" for line, _ in PYTHON])
def test_readme_block_runs(code, tmp_path):
    # A fresh interpreter per block, in a scratch directory: blocks may not
    # depend on each other nor leave files behind in the checkout.
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"README block failed:\n{code}\n--- stderr ---\n{proc.stderr}"


@pytest.mark.parametrize(
    "heading, anchor",
    [
        ("Distances, kNN and Mapper", "distances-knn-and-mapper"),
        ("Persistence (`tarsel_core`)", "persistence-tarsel_core"),
        ("Spectral and sheaf operators (mostly C++)", "spectral-and-sheaf-operators-mostly-c"),
        ("`kelvo_mapper`", "kelvo_mapper"),
    ],
)
def test_github_anchor(heading, anchor):
    assert github_anchor(heading) == anchor


def test_headings_skip_code_blocks():
    text = "# Title\n```python\n# a comment\n```\n## Part one ##\n~~~bash\n## not a heading\n~~~\n"
    assert headings(text) == [(1, "Title"), (2, "Part one")]


def test_readme_links_reach_headings():
    anchors = {github_anchor(title) for _, title in headings(TEXT)}
    broken = [link for link in re.findall(r"\]\(#([^)]*)\)", TEXT) if link not in anchors]
    assert not broken, f"README links to missing headings: {broken}"


def test_readme_contents_lists_every_section_in_order():
    # The contents at the top name every top-level section below them, in order.
    contents = TEXT.split("## Contents", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^\d+\. \[[^\]]*\]\(#([^)]*)\)", contents, flags=re.M)
    sections = [github_anchor(title) for level, title in headings(TEXT) if level == 2][1:]  # after Contents
    assert listed == sections


# The README links to pages beside it (CONTRIBUTING.md, docs/*.md), and those
# pages link back and to each other: every relative link must reach a file,
# and every #anchor a heading of the file it names.  Python blocks moved out
# of the README into those pages still run as written.
ROOT = README.parent
PAGES = [README, ROOT / "CONTRIBUTING.md", *sorted((ROOT / "docs").glob("*.md"))]

# An inline link or image: [text](target) or [text](target "title").
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")


def prose(text):
    """The text outside fenced blocks and outside inline code spans, so that
    code that happens to look like a link is not read as one."""
    kept = ["" if fenced else re.sub(r"(`+)(?:(?!\1).)+\1", "", line) for line, fenced in fenced_lines(text)]
    return "\n".join(kept)


def anchors(text):
    """Every anchor a renderer gives the headings of text; a repeated heading
    gets -1, -2, ... as GitHub appends."""
    seen, found = {}, set()
    for _, title in headings(text):
        anchor = github_anchor(title)
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        found.add(anchor if count == 0 else f"{anchor}-{count}")
    return found


def broken_links(page):
    """(link, reason) for every link of the Markdown file page that does not
    resolve; links to other sites are not followed."""
    broken = []
    for target in LINK.findall(prose(page.read_text(encoding="utf-8"))):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto: ...
            continue
        path, _, anchor = target.partition("#")
        file = (page.parent / path).resolve() if path else page
        if not file.exists():
            broken.append((target, "no such file"))
        elif anchor and (file.suffix != ".md" or anchor not in anchors(file.read_text(encoding="utf-8"))):
            broken.append((target, f"no heading with anchor #{anchor} in {file.name}"))
    return broken


def test_pages_beside_the_readme_are_found():
    names = {page.relative_to(ROOT).as_posix() for page in PAGES}
    assert {"README.md", "CONTRIBUTING.md", "docs/benchmarks.md"} <= names


@pytest.mark.parametrize("page", PAGES, ids=[page.relative_to(ROOT).as_posix() for page in PAGES])
def test_page_links_resolve(page):
    assert not broken_links(page), f"{page.name}: links that do not resolve: {broken_links(page)}"


@pytest.mark.parametrize("page", PAGES, ids=[page.relative_to(ROOT).as_posix() for page in PAGES])
def test_page_fences_are_balanced(page):
    problems = parse_fences(page.read_text(encoding="utf-8"))[1]
    assert not problems, f"{page.name} code fences:\n" + "\n".join(problems)


def test_link_checker_finds_what_does_not_resolve(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "other.md").write_text("# Other page\n\n## Speed (`bench`)\n\n## Notes\n\n## Notes\n")
    page = tmp_path / "README.md"
    page.write_text(
        "# Title\n\n"
        "[good](docs/other.md#speed-bench) [twice](docs/other.md#notes-1) [self](#title)\n"
        "[web](https://example.org/x#y) ![picture](docs/other.md)\n"
        "[no file](docs/missing.md) [no heading](docs/other.md#speed) [no self](#nothing)\n"
        "`[code](docs/missing.md)`\n"
        "```python\nx = '[in a block](docs/missing.md)'\n```\n"
    )
    assert broken_links(page) == [
        ("docs/missing.md", "no such file"),
        ("docs/other.md#speed", "no heading with anchor #speed in other.md"),
        ("#nothing", "no heading with anchor #nothing in README.md"),
    ]
    back = tmp_path / "docs" / "back.md"
    back.write_text("[up](../README.md#title) [sibling](other.md#notes) [wrong](../other.md)\n")
    assert broken_links(back) == [("../other.md", "no such file")]


PAGE_PYTHON = [
    (page.relative_to(ROOT).as_posix(), line, code)
    for page in PAGES[1:]
    for language, line, code in parse_fences(page.read_text(encoding="utf-8"))[0]
    if language == "python"
]


@pytest.mark.parametrize("code", [code for *_, code in PAGE_PYTHON], ids=[f"{p}:line{n}" for p, n, _ in PAGE_PYTHON])
def test_page_block_runs(code, tmp_path):
    # As the README's blocks: a fresh interpreter in a scratch directory.
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"block failed:\n{code}\n--- stderr ---\n{proc.stderr}"
