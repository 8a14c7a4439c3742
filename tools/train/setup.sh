#!/usr/bin/env bash
# Installs the Debian packages the training kit needs. Kept apart from
# scripts/setup.sh: the build, the tests and the main job never need them.
# Safe to run again: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  python3-torch python3-numpy python3-scipy
  espeak-ng sox
)

source "$(dirname "$0")/../../scripts/install_packages.sh"
install_packages "${PACKAGES[@]}"
