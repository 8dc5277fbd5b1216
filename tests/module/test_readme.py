"""The example in the README's "Using tarvex" runs as written, prints what the README says
it prints, and passes mypy --strict against the package's stub."""

import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, ROOT


def readme_example():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Using tarvex\n"):]
    program = re.search(r"```python\n(.*?)```", section, re.S)
    output = re.search(r"```text\n(.*?)```", section[program.end():], re.S)
    return program.group(1), output.group(1)


@pytest.fixture
def example(tmp_path):
    program, _ = readme_example()
    path = tmp_path / "example.py"
    path.write_text(program)
    return path


def test_the_readme_example_prints_what_the_readme_shows(example, tmp_path):
    _, output = readme_example()
    ran = subprocess.run(
        [sys.executable, str(example)], cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(BUILD_DIR)},
        capture_output=True, text=True,
    )
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == output


def test_the_readme_example_passes_mypy_strict(example, tmp_path):
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(example)],
        cwd=tmp_path, env={**os.environ, "MYPYPATH": str(BUILD_DIR)}, capture_output=True, text=True,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
