#!/usr/bin/env python3
"""Blends type-101 model bins: the weighted mean of their weights, then the
output layer's logits y taken to beta * y + offset, and the lowest bins'
(50 Hz each) moved by a further low offset.

    python3 tools/train/blend.py OUT BIN:WEIGHT [BIN:WEIGHT ...] \\
        [--sharpen BETA] [--offset C] [--low-bins N --low-offset D]

The bins must be fine-tuned from one bin (their mean is then a network of
the same kind). Weights are normalised to sum to one. See tools/train/README.md
for the shipped blend.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from system_python import need_system_python  # noqa: E402

need_system_python()

from nets import lstm101  # noqa: E402
import torch  # noqa: E402


def part(text):
    path, sep, weight = text.rpartition(":")
    try:
        w = float(weight)
    except ValueError:
        w = -1.0
    if not sep or not path or not w > 0.0:
        raise argparse.ArgumentTypeError("%r: BIN:WEIGHT with a weight above 0" % text)
    return path, w


def blend(parts, sharpen=1.0, offset=0.0, low_bins=0, low_offset=0.0):
    total = sum(w for _, w in parts)
    try:
        models = [(lstm101.read_bin(path), w / total) for path, w in parts]
    except (OSError, ValueError) as e:
        raise SystemExit(str(e))
    out = models[0][0]
    with torch.no_grad():
        params = [list(m.parameters()) for m, _ in models]
        for i, p in enumerate(out.parameters()):
            p.copy_(sum(w * params[k][i] for k, (_, w) in enumerate(models)))
        out.fc_w.mul_(sharpen)
        out.fc_b.mul_(sharpen).add_(offset)
        out.fc_b[:low_bins] += low_offset
        limit = 127 / lstm101.DENSE_STEP
        if out.fc_w.abs().max() > limit:
            raise SystemExit("--sharpen %g takes output weights past the int8 range" % sharpen)
    return out


def main(argv):
    p = argparse.ArgumentParser(description="Blend type-101 model bins into one.")
    p.add_argument("out", help="the model bin written")
    p.add_argument("parts", nargs="+", type=part, help="BIN:WEIGHT")
    p.add_argument("--sharpen", type=float, default=1.0, help="factor on the output layer's logits (default 1)")
    p.add_argument("--offset", type=float, default=0.0, help="added to the output layer's logits (default 0)")
    p.add_argument("--low-bins", type=int, default=0, help="how many of the lowest bins take --low-offset (default 0)")
    p.add_argument("--low-offset", type=float, default=0.0, help="added to the lowest bins' logits besides --offset")
    args = p.parse_args(argv)
    if not args.sharpen > 0.0:
        p.error("--sharpen: above 0")
    if not 0 <= args.low_bins <= lstm101.BINS:
        p.error("--low-bins: 0..%d" % lstm101.BINS)
    lstm101.write_bin(blend(args.parts, args.sharpen, args.offset, args.low_bins, args.low_offset), args.out)
    print("%s: %s, output logits x %g %+g, the lowest %d bins %+g more"
          % (args.out, ", ".join("%s x %g" % pw for pw in args.parts), args.sharpen, args.offset, args.low_bins,
             args.low_offset))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
