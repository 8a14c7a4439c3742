#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the main job need.
# Safe to run again: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libspeexdsp-dev
  libsndfile1-dev
  libwebrtc-audio-processing-dev
  libgsl-dev
  libsqlite3-dev
  libfftw3-dev
  libopenblas-dev
  libpugixml-dev
  libssl-dev
  clang lld
  python3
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
