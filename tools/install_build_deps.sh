#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that building VelmoraDB and running its tests need.
# Does nothing when every one of them is already there; otherwise runs apt-get update once, then
# apt-get install of the missing ones (as root, or through sudo). Used by the README's first
# command, by tools/run_tests.sh and by .ci/run: this is the one list of system packages.
set -euo pipefail

packages=(
  # compilers and build tools
  build-essential cmake ninja-build pkg-config ccache ca-certificates
  # libraries the engine links (libarchive and fmt end up inside the module; see
  # cmake/static_deps.cmake)
  libzstd-dev libssl-dev libcurl4-openssl-dev libarchive-dev libicu-dev nlohmann-json3-dev libfmt-dev
  # the C++ tests: GoogleTest, and the openssl tool that makes the download tests' certificates
  libgtest-dev openssl b3sum
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
# npm fetches the SQLite amalgamation; the machine's Node.js usually ships it already, and
# Debian's own npm package conflicts with that Node.js, so only install it when missing.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]} == 0)); then
  echo "install_build_deps: every build and test package is installed"
  exit 0
fi
echo "install_build_deps: installing ${missing[*]}"

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install_build_deps: no apt-get here; install the equivalents of: ${missing[*]}" >&2
  exit 1
fi
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install_build_deps: not root and no sudo; as root run:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
