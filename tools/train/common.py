"""Pieces every network's training shares: the analysis window, the loss
and the build of a probe program."""
import hashlib
import math
import os
import shlex
import subprocess
import tempfile

import numpy as np
import torch

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def sqrt_hann(n):
    """Symmetric square-root Hann window in float32 arithmetic, as the C++
    framing computes it."""
    i = np.arange(n, dtype=np.float32)
    a = i * np.float32(6.2831855) / np.float32(n - 1)
    return np.sqrt(np.float32(0.5) - np.float32(0.5) * np.cos(a)).astype(np.float32)


def compressed_mse(mask, noisy_mag, clean_mag, eps, power=0.3):
    """Masked magnitude against clean, both compressed (power 0.3), so quiet
    bins count as well as loud ones."""
    return torch.mean((torch.pow(mask * noisy_mag + eps, power) - torch.pow(clean_mag + eps, power)) ** 2)


def build_probe(build, target):
    """Builds a probe target in the build folder `build` (None: build/ when
    configured, else a folder of its own under the temporary folder, which
    is configured first); returns the folder.

    The temporary folder is named after this checkout: a folder configured
    from another checkout would build, and so check, that one's C++ code."""
    if build is None:
        own = "qorvak-train-probe-" + hashlib.sha1(REPO.encode()).hexdigest()[:10]
        build = (os.path.join(REPO, "build") if os.path.exists(os.path.join(REPO, "build", "CMakeCache.txt"))
                 else os.path.join(tempfile.gettempdir(), own))
    script = "source scripts/ccache_env.sh && "
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        script += ("cmake -S . -B %s -DQK_SANITIZE=OFF -DBUILD_TESTING=OFF -DQK_BUILD_BENCH=OFF "
                   '"${QK_LAUNCHER[@]}" && ' % shlex.quote(build))
    script += "cmake --build %s --target %s -j 3" % (shlex.quote(build), shlex.quote(target))
    done = subprocess.run(["bash", "-c", script], cwd=REPO, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("building %s failed:\n%s%s" % (target, done.stdout[-3000:], done.stderr[-3000:]))
    return build


def hex_float(v):
    """A float32 as C's %a prints it: an exact literal, so exported sources
    compare as text."""
    v = float(np.float32(v))
    if v == 0.0:
        return "-0x0p+0" if math.copysign(1.0, v) < 0 else "0x0p+0"
    h = v.hex()  # [-]0x1.<13 digits>p<exp>
    mant, exp = h.split("p")
    if "." in mant:
        mant = mant.rstrip("0").rstrip(".")
    return f"{mant}p{exp}"
