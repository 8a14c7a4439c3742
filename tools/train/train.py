#!/usr/bin/env python3
"""Trains the suppressor networks and checks exported tables against the
C++ code that runs them.

    python3 tools/train/train.py NETWORK [options]        train one network
    python3 tools/train/train.py check NETWORK [options]  round-trip check

See tools/train/README.md. CPU only; seeds are fixed, so a run repeats.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from system_python import need_system_python  # noqa: E402

need_system_python()

import data  # noqa: E402
from nets import front, kws, lstm101, ns2, ns5, s1m, tcnn  # noqa: E402

# Network name -> module with train(args) and check(args).
NETWORKS = {
    "front": front,
    "kws": kws,
    "lstm101": lstm101,
    "ns2": ns2,
    "ns5": ns5,
    "s1m": s1m,
    "tcnn": tcnn,
}

# The networks whose training clips --babble can change.
BABBLE_NETWORKS = ("front", "kws", "lstm101", "ns2", "ns5", "tcnn")
# Those whose training clips --dry-noise can change.
DRY_NOISE_NETWORKS = ("kws", "lstm101", "ns2", "ns5", "tcnn")
# Those whose training clips --hum can change.
HUM_NETWORKS = ("lstm101", "ns2", "tcnn")


def parse(argv):
    p = argparse.ArgumentParser(description="Train a network, or check its exported tables against the C++ code.")
    p.add_argument("what", help="a network (%s), or 'check'" % ", ".join(NETWORKS))
    p.add_argument("network", nargs="?", help="the network to check")
    p.add_argument("--clips", type=int, default=400, help="training clips")
    p.add_argument("--held", type=int, default=40, help="held-out clips (check: clips compared)")
    p.add_argument("--seconds", type=float, default=4.0, help="length of a clip")
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--minutes", type=float, default=0, help="stop after the epoch that passes this time (0: no limit)")
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--lr", type=float, default=1e-3, help="first learning rate")
    p.add_argument("--lr-end", type=float, default=5e-5, help="last learning rate (cosine from --lr)")
    p.add_argument("--crop", type=float, default=1.0, help="seconds of the crops trained on (0: whole clips)")
    p.add_argument("--sdr-weight", type=float, default=0.0, help="weight of the SI-SDR term (per dB)")
    p.add_argument("--wave-weight", type=float, default=0.0,
                   help="weight of the waveform error over the mixture's energy")
    p.add_argument("--speech-weight", type=float, default=0.0, help="weight of the speech-suppression term")
    p.add_argument("--keep-weight", type=float, default=0.0,
                   help="weight of the lost-speech term (the share of the talker's energy the gains take)")
    p.add_argument("--shortfall-weight", type=float, default=0.0,
                   help="weight of the compressed shortfall of the output below the clean speech")
    p.add_argument("--babble", type=float, default=0.0,
                   help="front, kws, lstm101, tcnn, ns2, ns5: fraction of the training clips of speech and noise made babble at "
                        "-5..5 dB SNR")
    p.add_argument("--babble-residual", type=float, default=0.0,
                   help="front, kws, lstm101, tcnn, ns2, ns5: share (amplitude) of the babble the training target of a talker in babble "
                        "keeps")
    p.add_argument("--dry-noise", type=float, default=0.0,
                   help="kws, lstm101, ns2, ns5, tcnn: fraction of the training clips with noise whose noise reaches the microphones "
                        "without the room (energy below 80 Hz kept)")
    p.add_argument("--full-band", type=float, default=0.0,
                   help="ns2: fraction of the training clips made at 48 kHz and brought to 16 kHz with a wall at "
                        "8 kHz (speech up to 8 kHz, as a 48 kHz user shows it)")
    p.add_argument("--hum", type=float, default=0.0,
                   help="lstm101, ns2, tcnn: fraction of the other training clips of speech and noise made mains hum")
    p.add_argument("--noise-alone", type=float, default=data.NOISE_ALONE,
                   help="lstm101, ns2: fraction of the training clips of noise alone")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--threads", type=int, default=6, help="PyTorch threads (fewer on a busy machine)")
    p.add_argument("--out", help="run folder (default: the cache folder's runs/NETWORK)")
    p.add_argument("--checkpoint", help="a run's model.pt: train on from it, or check it")
    p.add_argument("--build", help="check: the build folder for the probe (default: build/ when configured)")
    p.add_argument("--rate", type=int, help="front, lstm101: the module's sample rate (default 16000; lstm101 48000)")
    p.add_argument("--tables", help="front: the front_weights.cpp to train on from, or to check (default: the committed one); "
                        "kws: an lstm_ns_weights.cpp to train on from; ns2, ns5: a dnn_ns*_weights.cpp to train on from, "
                        "or to check (default: the library's own)")
    p.add_argument("--scale", type=float, help="front: the module's sample value of a clip's 1.0 (default 1.0)")
    p.add_argument("--init-gain", type=float, default=1.0,
                   help="front: factor on the starting tables' LSTM and output weights; kws, lstm101: on the "
                        "drawn starting weights")
    p.add_argument("--model-bin", help="lstm101: the model bin to train on from, or to check (default for check: the shipped one)")
    p.add_argument("--tol", type=float, help="check: largest difference allowed (default 1e-3)")
    args = p.parse_args(argv)
    # The front network's own names for the shared options.
    args.count, args.test_count, args.init = args.clips, args.held, args.tables
    if args.what == "check":
        if args.network not in NETWORKS:
            p.error("check needs a network: %s" % ", ".join(NETWORKS))
    elif args.what not in NETWORKS:
        p.error("unknown network %r: %s" % (args.what, ", ".join(NETWORKS)))
    elif args.network is not None:
        p.error("unexpected argument %r" % args.network)
    if args.babble and args.what not in BABBLE_NETWORKS:
        p.error("--babble: only %s" % ", ".join(BABBLE_NETWORKS))
    if not 0.0 <= args.babble <= 1.0:
        p.error("--babble: a fraction 0..1")
    if args.babble_residual and args.what not in BABBLE_NETWORKS:
        p.error("--babble-residual: only %s" % ", ".join(BABBLE_NETWORKS))
    if not 0.0 <= args.babble_residual <= 1.0:
        p.error("--babble-residual: a share 0..1")
    if args.full_band and args.what != "ns2":
        p.error("--full-band: only ns2")
    if args.dry_noise and args.what not in DRY_NOISE_NETWORKS:
        p.error("--dry-noise: only %s" % ", ".join(DRY_NOISE_NETWORKS))
    if not 0.0 <= args.dry_noise <= 1.0:
        p.error("--dry-noise: a fraction 0..1")
    if not 0.0 <= args.full_band <= 1.0:
        p.error("--full-band: a fraction 0..1")
    if args.hum and args.what not in HUM_NETWORKS:
        p.error("--hum: only %s" % ", ".join(HUM_NETWORKS))
    if not 0.0 <= args.hum <= 1.0:
        p.error("--hum: a fraction 0..1")
    if args.noise_alone != data.NOISE_ALONE and args.what not in ("lstm101", "ns2"):
        p.error("--noise-alone: only lstm101, ns2")
    if not 0.0 <= args.noise_alone <= 0.9:
        p.error("--noise-alone: a fraction 0..0.9")
    return args


def main(argv):
    args = parse(argv)
    if args.what == "check":
        return NETWORKS[args.network].check(args)
    return NETWORKS[args.what].train(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
