"""What is handed to users, as tools/build_wheel.sh leaves it in a folder: the repaired manylinux
wheel installs into a fresh virtual environment and runs there on the libraries it carries, and
the source distribution carries the checked SQLite tarball, so that building from it fetches
nothing. Skipped unless VELMORADB_DIST_DIR names that folder (CI sets it after the script)."""

import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DIST_DIR = os.environ.get("VELMORADB_DIST_DIR")
pytestmark = pytest.mark.skipif(
    not DIST_DIR, reason="set VELMORADB_DIST_DIR to the folder tools/build_wheel.sh filled")

# What the manylinux policy lets a wheel take from the machine: glibc's libraries, the C++ and
# GCC runtimes, the dynamic loader, and zlib (which the policy counts as present everywhere).
# Anything else the module reaches must be a grafted copy.
SYSTEM_LIBRARIES = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libpthread.so.0",
    "libdl.so.2", "librt.so.1", "libresolv.so.2", "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1",
}
SONAME = re.compile(r"^(.*?\.so(?:\.\d+)?)")


def soname(path):
    """The library's name as a NEEDED entry spells it: libstdc++.so.6 for libstdc++.so.6.0.30."""
    match = SONAME.match(Path(path).name)
    return match.group(1) if match else Path(path).name
WHEEL_NAME = re.compile(r"velmoradb-(?P<version>[0-9.]+)-cp311-abi3-(?P<plat>manylinux_2_\d+_x86_64)\.whl")
PIN = re.compile(r'set\(_vdb_sqlite_sha256 "([0-9a-f]{64})"\)')
TARBALL = re.compile(r'set\(_vdb_sqlite_tgz_name "([^"]+)"\)')


def one(pattern):
    found = sorted(Path(DIST_DIR).glob(pattern))
    assert len(found) == 1, f"expected one {pattern} in {DIST_DIR}, found {found}"
    return found[0]


def clean_env(**extra):
    """The environment of a user's shell: no library path that could lend the module the
    machine's libraries, no Python path that could import the source tree's package."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["LD_LIBRARY_PATH"] = ""
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh virtual environment holding only the repaired wheel: (its python, the installed
    package folder)."""
    venv = tmp_path_factory.mktemp("wheel-venv") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    str(one("velmoradb-*.whl"))], check=True, env=clean_env())
    where = subprocess.run([str(python), "-c", "import velmoradb, os; print(os.path.dirname(velmoradb.__file__))"],
                           check=True, capture_output=True, text=True, env=clean_env(), cwd=venv)
    return python, Path(where.stdout.strip())


def test_wheel_is_manylinux_and_auditwheel_agrees():
    wheel = one("velmoradb-*.whl")
    name = WHEEL_NAME.fullmatch(wheel.name)
    assert name, wheel.name
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)],
                           check=True, capture_output=True, text=True).stdout
    flat = " ".join(shown.split())
    assert f'consistent with the following platform tag: "{name["plat"]}"' in flat, shown


def test_wheel_carries_the_package_and_the_libraries_it_links():
    with zipfile.ZipFile(one("velmoradb-*.whl")) as whl:
        names = set(whl.namelist())
    # Every file of the package folder (its modules, type stubs and markers) is in the wheel.
    package = ROOT / "python" / "velmoradb"
    for path in package.rglob("*"):
        if path.is_file() and "__pycache__" not in path.parts:
            assert f"velmoradb/{path.relative_to(package).as_posix()}" in names, path
    assert "velmoradb/_velmoradb_native.abi3.so" in names
    grafted = {Path(n).name.split("-")[0] for n in names if n.startswith("velmoradb.libs/")}
    for lib in ("libicuuc", "libicui18n", "libicudata", "libzstd", "libcurl", "libcrypto"):
        assert lib in grafted, (lib, sorted(grafted))


def test_every_needed_library_resolves_inside_the_wheel(installed):
    _, package = installed
    libs = (package.parent / "velmoradb.libs").resolve()
    out = subprocess.run(["ldd", str(package / "_velmoradb_native.abi3.so")], check=True,
                         capture_output=True, text=True, env=clean_env()).stdout
    outside, inside = [], []
    for line in out.splitlines():
        fields = line.split()
        name = fields[0]
        target = fields[2] if len(fields) > 2 and fields[1] == "=>" else name
        assert target != "not", f"{name} is not found: {line}"
        if Path(target).resolve().parent == libs:
            inside.append(name)
        elif soname(name) not in SYSTEM_LIBRARIES:
            outside.append(line.strip())
    assert outside == [], "resolved outside the wheel:\n" + "\n".join(outside)
    assert len(inside) >= 6, out


# Runs the quickstart inside the fresh environment, then reports every shared object the import of
# the package brought into the process, as the kernel mapped them.
QUICKSTART_RUNNER = """
import json, runpy, sys
def mapped():
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if ".so" in line.split()[-1]}
before = mapped()
import velmoradb
brought = sorted(mapped() - before)
runpy.run_path(sys.argv[1], run_name="__main__")
print(json.dumps(brought))
"""


def test_quickstart_runs_on_the_carried_libraries(installed, tmp_path):
    python, package = installed
    done = subprocess.run([str(python), "-c", QUICKSTART_RUNNER, str(ROOT / "examples" / "quickstart.py")],
                          capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert "closed: True" in lines, done.stdout
    assert any(line.startswith("recall 'Which food allergy does Alice have?' -> 'Alice is allergic")
               for line in lines), done.stdout
    brought = [Path(p) for p in json.loads(lines[-1])]
    libs = (package.parent / "velmoradb.libs").resolve()
    assert package.resolve() / "_velmoradb_native.abi3.so" in [p.resolve() for p in brought]
    from_wheel = [p for p in brought if p.resolve().parent in (libs, package.resolve())]
    from_machine = [str(p) for p in brought if p not in from_wheel and soname(p) not in SYSTEM_LIBRARIES]
    assert from_machine == [], from_machine
    assert any(p.name.startswith("libicuuc") for p in from_wheel), brought


def sqlite_pin():
    text = (ROOT / "cmake" / "sqlite.cmake").read_text(encoding="utf-8")
    return TARBALL.search(text).group(1), PIN.search(text).group(1)


@pytest.fixture(scope="module")
def unpacked_sdist(tmp_path_factory):
    dest = tmp_path_factory.mktemp("sdist")
    with tarfile.open(one("velmoradb-*.tar.gz")) as tar:
        # The "data" filter (Python 3.11.4 and later) refuses members that leave the folder.
        if hasattr(tarfile, "data_filter"):
            tar.extractall(dest, filter="data")
        else:
            tar.extractall(dest)
    (top,) = dest.iterdir()
    return top


def test_sdist_carries_the_checked_sqlite_tarball(unpacked_sdist):
    name, sha256 = sqlite_pin()
    carried = unpacked_sdist / "third_party" / name
    assert carried.is_file()
    assert hashlib.sha256(carried.read_bytes()).hexdigest() == sha256


def configure(source, build, tmp_path):
    """Configures the engine alone from `source` with npm's registry out of reach and an empty
    build cache, so that any fetch fails."""
    env = clean_env(VELMORADB_CACHE_DIR=str(tmp_path / "cache"), HOME=str(tmp_path / "home"),
                    npm_config_registry="http://127.0.0.1:9/", npm_config_cache=str(tmp_path / "npm"),
                    npm_config_offline="true")
    return subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
                           "-DVELMORADB_BUILD_TESTS=OFF", "-DVELMORADB_BUILD_MODULE=OFF"],
                          capture_output=True, text=True, env=env, timeout=600)


def test_sdist_configures_without_fetching(unpacked_sdist, tmp_path):
    name, sha256 = sqlite_pin()
    done = configure(unpacked_sdist, tmp_path / "build", tmp_path)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    # The carried tarball was checked into the (empty) cache and extracted from there.
    assert hashlib.sha256((tmp_path / "cache" / name).read_bytes()).hexdigest() == sha256
    assert (tmp_path / "cache" / "sqlite-12.11.1" / "sqlite3.c").is_file()
    assert "fetching the SQLite amalgamation" not in done.stdout


def test_sdist_refuses_a_carried_tarball_that_fails_its_check(unpacked_sdist, tmp_path):
    name, sha256 = sqlite_pin()
    source = tmp_path / "src"
    subprocess.run(["cp", "-a", str(unpacked_sdist), str(source)], check=True)
    carried = source / "third_party" / name
    carried.write_bytes(carried.read_bytes() + b"\0")
    done = configure(source, tmp_path / "build", tmp_path)
    assert done.returncode != 0
    # CMake wraps its error text: compare word by word.
    assert f"expected {sha256}. Refusing it" in " ".join(done.stderr.split()), done.stderr[-2000:]
    assert not (tmp_path / "cache" / "sqlite-12.11.1").exists()
