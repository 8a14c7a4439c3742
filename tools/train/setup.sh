#!/usr/bin/env bash
# Installs the Debian packages the training kit needs. Kept apart from
# scripts/setup.sh: the build, the tests and the main job never need them.
# Safe to run again: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  python3-torch python3-numpy python3-scipy
  espeak-ng sox
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
