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
  clang lld libclang-rt-14-dev
  python3
  espeak-ng sox
)

source "$(dirname "$0")/install_packages.sh"
install_packages "${PACKAGES[@]}"

# The group whose members take part besides root and the console user: the
# service's named objects, the registry file and the users' files belong to
# it. Made only as root; without it the console user's group stands in.
QK_GROUP="${QORVAK_GROUP:-qorvak}"
if [ "$(id -u)" -eq 0 ] && ! getent group "$QK_GROUP" >/dev/null; then
  groupadd --system "$QK_GROUP"
fi
