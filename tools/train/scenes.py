#!/usr/bin/env python3
"""Writes the held-out scene set the suppressor tests run (tests/data/ns_scenes).

    python3 tools/train/scenes.py [--out tests/data/ns_scenes]

Only ingredients are stored, at 48 kHz, so the set stays small: the dry
speech of one held-out talker after 1 s of silence, three dry noises
(pink, babble of held-out talkers, mains hum) and the impulse responses of
one held-out room per microphone array (the talker's and the noise
source's). The tests place the sources in the room and mix them at each
SNR. Nothing here is used by training, and no training clip uses these
voices, noise seeds or rooms.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import data  # noqa: E402
from common import REPO  # noqa: E402

RATE = 48000
SECONDS = 20.0
LEAD = 1.0          # noise alone at the start
NOISE_SECONDS = 6.0  # stationary noises are looped by the tests
SEED = 7             # any odd number: an odd noise seed is held out


def _speech(n):
    """One held-out talker from LEAD on, with short pauses."""
    out = np.zeros(n, np.float32)
    group, k = 3, 0
    pos = int(LEAD * RATE)
    while pos < n:
        x, _ = data.utterance("test", group, k % data.SENTENCES, RATE)
        take = min(len(x), n - pos)
        out[pos:pos + take] = x[:take]
        pos += take + int(0.3 * RATE)
        k += 1
    return out


def _room(mics):
    """The first held-out room of moderate reverberation with the talker
    within 1.5 m: [speech IR mics..., noise IR mics...]."""
    for index in range(data.ROOM_POOL["test"]):
        dims, rt60, mic_pos, talker, _, _ = data.room("test", index, mics)
        if 0.3 <= rt60 <= 0.5 and np.linalg.norm(talker - mic_pos.mean(axis=0)) <= 1.5:
            speech_ir, noise_ir = data.room_irs("test", index, mics, RATE)
            return np.concatenate([speech_ir, noise_ir]), index, rt60
    raise RuntimeError("no held-out room fits")


def _write(path, x, bits):
    """[channels, n] in [-1, 1) as FLAC of `bits` bits (through sox, undithered:
    the silence before the talker stays silent)."""
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "x.wav")
        scipy.io.wavfile.write(wav, RATE, np.asarray(x, np.float32).T.copy())
        subprocess.run(["sox", wav, "-D", "-b", str(bits), path], check=True, capture_output=True)


def _peak(x, to=0.5):
    return x * (to / max(1e-9, float(np.max(np.abs(x)))))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", default=os.path.join(REPO, "tests", "data", "ns_scenes"))
    args = p.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    n = int(SECONDS * RATE)
    m = int(NOISE_SECONDS * RATE)
    _write(os.path.join(args.out, "speech.flac"), _peak(_speech(n))[None], 16)
    # Babble's talkers start at random points within its first quarter:
    # skip that part so all of them talk from the scene's start.
    skip = int(5 * RATE)
    babble = data.noise("babble", "test", SEED, RATE, n + skip)[skip:]
    _write(os.path.join(args.out, "babble.flac"), _peak(babble)[None], 16)
    _write(os.path.join(args.out, "pink.flac"), _peak(data.noise("pink", "test", SEED, RATE, m))[None], 16)
    hum = data.noise("hum", "test", SEED, RATE, m)
    _write(os.path.join(args.out, "hum.flac"), _peak(hum)[None], 16)
    for mics in (2, 4):
        irs, index, rt60 = _room(mics)
        if np.max(np.abs(irs)) >= 1.0:
            raise RuntimeError("impulse responses do not fit the file's range")
        _write(os.path.join(args.out, "room%d.flac" % mics), irs, 24)
        print("room%d: held-out room %d, RT60 %.2f s, %d taps" % (mics, index, rt60, irs.shape[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
