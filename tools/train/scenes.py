#!/usr/bin/env python3
"""Writes the held-out scene set the suppressor tests run (tests/data/ns_scenes).

    python3 tools/train/scenes.py [--out tests/data/ns_scenes] [--voices]

Only ingredients are stored, at 48 kHz, so the set stays small: the dry
speech of one held-out talker after 1 s of silence, three dry noises
(pink, babble of held-out talkers, mains hum) and the impulse responses of
one held-out room per microphone array (the talker's and the noise
source's). The tests place the sources in the room and mix them at each
SNR. Nothing here is used by training, and no training clip uses these
voices, noise seeds or rooms.

Beside them, a few held-out voices of both sexes saying the same two
sentences (voice_<variant>.flac, listed in voices.tsv), each after 0.5 s
of silence, for the test that every talker is kept. --voices writes those
alone: the pink noise comes from sox's unseeded noise, cached per machine,
so writing everything again elsewhere changes files the tests' figures
were taken on.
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

# The voices of voices.tsv: held-out espeak-ng variants of both sexes, each
# at one rate and at the default pitch (50), which keeps the variant's own
# pitch range, all speaking VOICE_TEXT in the held-out English voice
# (_voice_language).
VOICES = (("f4", "female"), ("steph3", "female"), ("m2", "male"), ("m7", "male"))
VOICE_TEXT = "We walked to the river this morning. Tell your sister it may rain."
VOICE_WPM = 165
VOICE_PITCH = 50
VOICE_LEAD = 0.5     # silence before each voice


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


def _voice_language(languages):
    """The first held-out English voice, else the first held-out language."""
    english = [v for v in languages if v == "en" or v.startswith("en-")]
    return (english or languages)[0]


def _voices(out):
    """voice_<variant>.flac per held-out voice, and voices.tsv naming them
    (file, variant, language, sex), which the C++ tests read."""
    languages, variants = data.voices("test")
    language = _voice_language(languages)
    rows = []
    for variant, sex in VOICES:
        if variant not in variants:
            raise RuntimeError("%s is not a held-out variant: pick voices from data.voices('test')" % variant)
        # The kit's own synthesis, as the training clips are made.
        x = data._espeak(language, variant, VOICE_WPM, VOICE_PITCH, VOICE_TEXT, RATE)
        x = _peak(x)
        # espeak-ng ends on silence: cut it, so the tests measure speech.
        x = x[:int(np.nonzero(np.abs(x) >= 1e-4)[0][-1]) + 1]
        x = np.concatenate([np.zeros(int(VOICE_LEAD * RATE), np.float32), x])
        name = "voice_%s.flac" % variant
        _write(os.path.join(out, name), x[None], 16)
        rows.append((name, variant, language, sex))
        print("%s: %s+%s (%s), %.2f s" % (name, language, variant, sex, len(x) / RATE))
    with open(os.path.join(out, "voices.tsv"), "w") as f:
        f.write("# file\tvariant\tlanguage\tsex\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", default=os.path.join(REPO, "tests", "data", "ns_scenes"))
    p.add_argument("--voices", action="store_true", help="write the voices (voice_*.flac, voices.tsv) alone")
    args = p.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    _voices(args.out)
    if args.voices:
        return 0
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
