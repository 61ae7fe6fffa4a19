"""The README's Python recipes, run as written."""

import json
import os
import re
import subprocess
import sys

import pytest

import quindra

from conftest import built, random_image, write_bmp


def readme_block(name: str) -> str:
    """The code block that follows `<!-- tested: NAME ... -->` in the README."""
    with open(built("QUINDRA_README"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- tested: " + re.escape(name) + r"\b[^>]*-->\n```\w*\n(.*?)```", text,
                      re.S)
    assert found, f"no tested block '{name}' in the README"
    return found.group(1)


def run(script: str, cwd, **env) -> subprocess.CompletedProcess:
    (cwd / "script.py").write_text(script, encoding="utf-8")
    return subprocess.run([sys.executable, "script.py"], cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, **env), timeout=120, check=True)


def test_ctypes_recipe_passes_utf16_paths(tmp_path):
    image = random_image(17, 29)
    write_bmp(tmp_path / "photo.bmp", image)
    write_bmp(tmp_path / "Straße \U0001F4F7.bmp", image)  # a surrogate pair in UTF-16
    checks = """
import json
print(json.dumps([result,
                  bmp_fisheye("Straße \\U0001F4F7.bmp", "\\u65e5\\u672c.bmp"),
                  bmp_fisheye("missing.bmp", "x.bmp")]))
"""
    library = built("QUINDRA_LIBRARY")
    done = run(readme_block("ctypes recipe") + checks, tmp_path,
               LD_LIBRARY_PATH=os.path.dirname(library))
    lines = done.stdout.splitlines()
    assert json.loads(lines[-1]) == [999, 999, 1]
    assert lines[:-1] == ["Fisheye effect applied and saved to output.bmp"] * 2 + [
        "Failed to open input file."]
    quindra.fisheye_file(tmp_path / "photo.bmp", tmp_path / "module.bmp")
    expected = (tmp_path / "module.bmp").read_bytes()
    assert (tmp_path / "photo-fisheye.bmp").read_bytes() == expected
    assert (tmp_path / "日本.bmp").read_bytes() == expected


def test_local_cluster_script(tmp_path):
    photos = tmp_path / "photos"
    photos.mkdir()  # out/ is the recipe's own to make
    for n in range(3):
        write_bmp(photos / f"{n}.bmp", random_image(8 + n, 11, seed=n))
    (photos / "bad.bmp").write_bytes(b"")
    done = run(readme_block("local cluster"), tmp_path)
    lines = sorted(done.stdout.splitlines())
    assert lines == sorted([f"photos/{n}.bmp done" for n in range(3)] +
                           ["photos/bad.bmp Failed to read input file."])
    for n in range(3):
        quindra.fisheye_file(photos / f"{n}.bmp", tmp_path / "expected.bmp")
        expected = (tmp_path / "expected.bmp").read_bytes()
        assert (tmp_path / "out" / f"{n}.bmp").read_bytes() == expected
