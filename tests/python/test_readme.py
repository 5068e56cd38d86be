"""The README's Python examples run as a newcomer would run them.

Every fenced ```python block of README.md is code to copy and run.  A block
runs alone, in a fresh namespace and a fresh empty working folder, unless its
first line is the marker comment CONTINUES: then it continues the block before
it, in that block's namespace and folder.  A comment after a `print(...)` on
its line is what that call prints.  A failure names the README line, so that
the example can be mended where it is written.
"""
import builtins
import io
import pathlib
import re
import sys
import traceback

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
CONTINUES = "# continues the block above"
FENCE = re.compile(r"^```(\S*)\s*$")
# A print call alone on its line, and the comment after it.
SHOWN = re.compile(r"^\s*print\(.*\)\s+# (?P<shown>.+?)\s*$")


def fenced_blocks(text):
    """(first code line's number, language, code) of every fenced block, in order."""
    blocks, lines = [], text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        opening, lang = i + 1, m.group(1)
        i += 1
        while i < len(lines) and lines[i].rstrip() != "```":
            i += 1
        if i == len(lines):
            raise AssertionError(f"README.md:{opening}: the ```{lang} block is never closed")
        blocks.append((opening + 1, lang, "\n".join(lines[opening:i]) + "\n"))
        i += 1
    return blocks


def indented_blocks(text):
    """(first line's number, code) of every block indented by 4 spaces after a blank line."""
    blocks, lines, in_fence = [], text.splitlines(), False
    i = 0
    while i < len(lines):
        if (not in_fence and FENCE.match(lines[i])) or (in_fence and lines[i].rstrip() == "```"):
            in_fence = not in_fence
        elif not in_fence and lines[i].startswith("    ") and i > 0 and not lines[i - 1].strip():
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            blocks.append((start + 1, "\n".join(lines[start:i])))
            continue
        i += 1
    return blocks


def chains():
    """The Python blocks grouped into runs: a block and the blocks that continue it."""
    runs = []
    for line, lang, code in fenced_blocks(README.read_text(encoding="utf-8")):
        if lang != "python":
            continue
        if code.startswith(CONTINUES):
            if not runs:
                raise AssertionError(f"README.md:{line}: the first Python block continues nothing")
            runs[-1].append((line, code))
        else:
            runs.append([(line, code)])
    return runs


CHAINS = chains()


def test_readme_has_python_examples():
    assert len(CHAINS) >= 2, "no ```python blocks found in README.md"


def test_no_python_left_in_indented_blocks():
    # Indented blocks are the shell commands; Python put there is never run here.
    stray = [line for line, code in indented_blocks(README.read_text(encoding="utf-8"))
             if re.search(r"^\s*(import \w|from \w+ import )", code, re.M)]
    assert not stray, f"README.md lines {stray}: Python code in an indented block; fence it as ```python"


def _readme_line(tb):
    """The last README.md line in a traceback, or None."""
    lines = [frame.lineno for frame in traceback.extract_tb(tb) if frame.filename == str(README)]
    return lines[-1] if lines else None


def _recording_print(printed):
    """A print that also keeps what each README line printed, by line number."""
    def record(*args, sep=" ", end="\n", file=None, flush=False):
        builtins.print(*args, sep=sep, end=end, file=file, flush=flush)
        frame = sys._getframe(1)
        if frame.f_code.co_filename == str(README):
            text = io.StringIO()
            builtins.print(*args, sep=sep, end="", file=text)
            printed[frame.f_lineno] = text.getvalue()
    return record


@pytest.mark.parametrize("chain", CHAINS, ids=[f"line{chain[0][0]}" for chain in CHAINS])
def test_readme_python_block_runs(chain, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    printed = {}
    namespace = {"__name__": "__readme__", "print": _recording_print(printed)}
    for first_line, code in chain:
        # Padded with blank lines, the compiled block keeps the README's line
        # numbers in its traceback.
        padded = "\n" * (first_line - 1) + code
        try:
            exec(compile(padded, str(README), "exec"), namespace)
        except Exception as e:
            if isinstance(e, SyntaxError) and e.filename == str(README):
                where = e.lineno
            else:
                where = _readme_line(sys.exc_info()[2]) or first_line
            pytest.fail(f"README.md:{where}: the block at line {first_line} raised "
                        f"{type(e).__name__}: {e}", pytrace=False)
        for offset, text in enumerate(code.splitlines()):
            m = SHOWN.match(text)
            if m is None:
                continue
            line = first_line + offset
            if line not in printed:
                pytest.fail(f"README.md:{line}: this print never ran", pytrace=False)
            if printed[line] != m.group("shown"):
                pytest.fail(f"README.md:{line}: prints {printed[line]!r}, the README shows "
                            f"{m.group('shown')!r}", pytrace=False)
