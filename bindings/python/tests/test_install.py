# SPDX-License-Identifier: MIT
"""The package as `cmake --install` puts it: where the target interpreter searches for the
prefix, and loading the library of its own installation, with nothing set in the
environment."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import pytest

BUILD = os.environ.get("KRT_BUILD_DIR")
TARGET_PYTHON = os.environ.get("KRT_PYTHON_TARGET", "/usr/bin/python3")

pytestmark = pytest.mark.skipif(not BUILD, reason="KRT_BUILD_DIR (the build tree) is not set")


def clean_environment(**extra: str) -> Dict[str, str]:
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("KRT_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(extra)
    return environment


def install(prefix: str, destdir: str = "") -> None:
    environment = clean_environment()
    if destdir:
        environment["DESTDIR"] = destdir
    for component in ("runtime", "python"):
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix, "--component",
                        component], check=True, capture_output=True, env=environment)


def run_python(code: str, **environment: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([TARGET_PYTHON, "-c", code], capture_output=True, text=True,
                          env=clean_environment(**environment), cwd="/")


def target_paths(code: str) -> List[str]:
    return run_python(f"import site, sysconfig; print('\\n'.join({code}))").stdout.split()


def packages_under(root: Path) -> List[Path]:
    return sorted(p.parent for p in root.rglob("krt/__init__.py"))


def test_a_prefix_the_interpreter_searches_gets_the_package_there(tmp_path: Path) -> None:
    # /usr/local, staged with DESTDIR as a package build stages it.
    install("/usr/local", str(tmp_path))
    [package] = packages_under(tmp_path)
    installed = "/" + str(package.parent.relative_to(tmp_path))
    assert installed in target_paths("site.getsitepackages()")
    assert installed.startswith("/usr/local/lib/")
    # The library of that installation, relative to the package.
    relative = (package / "library_dir.txt").read_text().strip()
    assert (package / relative / "libkrt.so.1").resolve() == \
        (tmp_path / "usr/local/lib/libkrt.so.1").resolve()


def test_another_prefix_loads_its_own_library_without_the_environment(tmp_path: Path) -> None:
    prefix = tmp_path / "opt" / "krt"
    install(str(prefix))
    [package] = packages_under(prefix)
    purelib = target_paths(
        f"[sysconfig.get_path('purelib', 'posix_prefix', vars={{'base': '{prefix}', "
        f"'platbase': '{prefix}'}})]")
    assert str(package.parent) == purelib[0]
    check = ("import krt; krt.library_version(); "
             "print([l.split()[-1] for l in open('/proc/self/maps') if 'libkrt' in l][0])")
    loaded = run_python(check, PYTHONPATH=str(package.parent))
    assert loaded.returncode == 0, loaded.stderr
    assert Path(loaded.stdout.strip()).resolve() == (prefix / "lib/libkrt.so.1").resolve()


def test_without_the_library_the_import_works_and_the_first_call_says_where_it_looked(
        tmp_path: Path) -> None:
    prefix = tmp_path / "prefix"
    install(str(prefix))
    for library in (prefix / "lib").glob("libkrt.so*"):
        library.unlink()
    [package] = packages_under(prefix)
    script = ("import krt\n"
              "print('imported', krt.__version__)\n"
              "try:\n"
              "    krt.library_version()\n"
              "except krt.LibraryNotFoundError as error:\n"
              "    assert isinstance(error, ImportError)\n"
              "    print(error)\n")
    result = run_python(script, PYTHONPATH=str(package.parent))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("imported ")
    assert str(prefix / "lib" / "libkrt.so.1") in lines[1] and "KRT_LIBRARY" in lines[1]


def test_a_wrong_krt_library_is_named_in_the_error() -> None:
    script = ("import krt\n"
              "try:\n"
              "    krt.error_text(0)\n"
              "except ImportError as error:\n"
              "    print(error)\n")
    result = run_python(script, KRT_LIBRARY="/nonexistent/libkrt.so.1",
                        PYTHONPATH=str(Path(__file__).resolve().parents[1]))
    assert result.returncode == 0, result.stderr
    assert "/nonexistent/libkrt.so.1" in result.stdout


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
