"""The kit's packages come from the system's package manager; a python3
earlier on PATH (a version manager's) does not see them. Imported first by
the kit's entry points, before anything that needs torch."""
import os
import sys


def need_system_python():
    """Runs the program again under the system's own python3 when torch,
    numpy or scipy cannot be imported here."""
    try:
        import torch  # noqa: F401
        import numpy  # noqa: F401
        import scipy  # noqa: F401
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
            os.execv(system, [system] + sys.argv)
        sys.exit("python3-torch, python3-numpy and python3-scipy are missing: run tools/train/setup.sh")
