"""Training and held-out clips for the suppressor networks, made here from
speech synthesis, synthetic noise and simulated rooms.

Everything is drawn from seeds, so the same arguments give the same clips on
every run. Speech and the long noise recordings are cached outside the
repository (see cache_dir) because synthesising them is the slow part.

The held-out split shares nothing with training: its voices (language and
variant), its noise seeds and recording segments, and its rooms are disjoint
from every training clip's.
"""
import dataclasses
import hashlib
import json
import math
import os
import subprocess
import tempfile

import numpy as np
import scipy.io.wavfile
import scipy.signal

SPEED_OF_SOUND = 343.0
ESPEAK_RATE = 22050
SOX_SECONDS = 30
# The last fifth of every cached noise recording belongs to the held-out split.
SOX_TEST_FRACTION = 0.2
NOISE_KINDS = ("white", "pink", "brown", "babble", "hum", "fan", "clicks", "music")
# Microphone layouts in metres: the two-microphone engine's 50 mm pair, and
# the four-microphone engine's two 57 mm pairs, one on the base and one on
# the lid.
ARRAYS = {
    1: np.array([[0.0, 0.0, 0.0]]),
    2: np.array([[-0.025, 0.0, 0.0], [0.025, 0.0, 0.0]]),
    4: np.array([[-0.0285, 0.0, 0.0], [0.0285, 0.0, 0.0], [-0.0285, -0.0021, 0.21], [0.0285, -0.0021, 0.21]]),
}
# Talkers (a voice, rate and pitch) per split and sentences per talker.
VOICE_GROUPS = {"train": 300, "test": 40}
SENTENCES = 10
ROOM_POOL = {"train": 400, "test": 60}
# Room and noise seeds of the two splits never meet.
ROOM_SEED_BASE = {"train": 0, "test": 1_000_000}
SPLITS = ("train", "test")

WORDS = """
the a an and but or if when while because after before under over near far
house water light river table window garden street morning evening night day
week year hour minute city country road car train boat plane bird dog cat
horse tree flower stone paper letter book music voice sound colour green blue
red yellow black white small large early late quick slow happy quiet loud warm
cold bright dark soft hard open close walk run speak listen read write carry
bring take give find keep leave meet call answer wait turn start stop follow
think know believe remember forget want need like love help try show tell ask
people child friend mother father brother sister teacher doctor farmer driver
kitchen office school market station bridge corner village mountain island
forest field ocean weather summer winter spring autumn rain snow wind cloud
number question story picture problem reason moment place family money work
never always often seldom today tomorrow yesterday again together alone almost
every some many few more most other another same different important possible
""".split()


@dataclasses.dataclass
class Clip:
    """One mixture with its parts, each [mics, n] float32."""
    noisy: np.ndarray
    clean: np.ndarray  # reverberant speech at the microphones; zeros when noise alone
    noise: np.ndarray
    snr_db: float      # +inf when speech alone, -inf when noise alone
    voice: str         # "language+variant", "" when noise alone
    noise_kind: str    # "" when speech alone


def cache_dir():
    """The folder for generated audio, outside git; made on first use."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(base, "qorvak-train")
    os.makedirs(path, exist_ok=True)
    return path


def _cached(name, make):
    """Loads name.npy from the cache or makes and stores it (written under a
    temporary name first, so a killed run never leaves half a file)."""
    path = os.path.join(cache_dir(), name + ".npy")
    if os.path.exists(path):
        return np.load(path)
    data = make()
    fd, tmp = tempfile.mkstemp(dir=cache_dir(), suffix=".npy")
    with os.fdopen(fd, "wb") as f:
        np.save(f, data)
    os.replace(tmp, path)
    return data


def _key(*parts):
    return hashlib.sha1(repr(parts).encode()).hexdigest()[:20]


# ---------------------------------------------------------------- voices

_voice_lists = {}


def _espeak_names(arg, column):
    out = subprocess.run(["espeak-ng", arg], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        cols = line.split()
        if len(cols) > column:
            names.add(cols[column])
    return sorted(names)


def _speaks(voice):
    return subprocess.run(["espeak-ng", "-q", "-v", voice, "test"], capture_output=True).returncode == 0


def _usable_voices():
    """Installed languages and variants that espeak-ng can speak with (some
    listed ones lack their data); tried once, the answer cached."""
    path = os.path.join(cache_dir(), "voices.json")
    version = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True).stdout.strip()
    if os.path.exists(path):
        with open(path) as f:
            known = json.load(f)
        if known.get("version") == version:
            return known["languages"], known["variants"]
    languages = [v for v in _espeak_names("--voices", 1) if _speaks(v)]
    # Variant files are listed as "!v/name"; espeak-ng takes "+name".
    variants = [v.split("/")[-1] for v in _espeak_names("--voices=variant", 4)]
    variants = [v for v in variants if _speaks("en+" + v)]
    fd, tmp = tempfile.mkstemp(dir=cache_dir(), suffix=".json")
    with os.fdopen(fd, "w") as f:
        json.dump({"version": version, "languages": languages, "variants": variants}, f)
    os.replace(tmp, path)
    return languages, variants


def voices(split):
    """(languages, variants) of a split: every fifth installed language and
    variant (in sorted order) is held out, the rest train."""
    if split not in SPLITS:
        raise ValueError("split must be 'train' or 'test', not %r" % (split,))
    if not _voice_lists:
        languages, variants = _usable_voices()
        if not languages or not variants:
            raise RuntimeError("espeak-ng lists no voices or variants; run tools/train/setup.sh")
        for s in SPLITS:
            held = s == "test"
            _voice_lists[s] = ([v for i, v in enumerate(languages) if (i % 5 == 0) == held],
                               [v for i, v in enumerate(variants) if (i % 5 == 0) == held])
    return _voice_lists[split]


def _espeak(language, variant, wpm, pitch, text, rate):
    """Synthesises one sentence at `rate`; cached."""
    def make():
        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, "s.wav")
            subprocess.run(["espeak-ng", "-v", "%s+%s" % (language, variant), "-s", str(wpm), "-p", str(pitch),
                            "-w", wav, text], check=True, capture_output=True)
            sr, x = scipy.io.wavfile.read(wav)
        x = x.astype(np.float32) / 32768.0
        g = math.gcd(rate, sr)
        return scipy.signal.resample_poly(x, rate // g, sr // g).astype(np.float32)
    return _cached("speech_%d_%s" % (rate, _key(language, variant, wpm, pitch, text)), make)


_sexes = {}


def variant_sex(variant):
    """"female" or "male" for an espeak-ng variant: its file's gender line,
    or without one its base pitch (140 Hz and up counts as female)."""
    if variant not in _sexes:
        sex = "male"
        path = os.path.join(_espeak_data(), "voices", "!v", variant)
        try:
            with open(path, errors="replace") as f:
                fields = [line.split() for line in f]
        except OSError:
            fields = []
        gender = [f[1].lower() for f in fields if len(f) > 1 and f[0] == "gender"]
        pitch = [f[1] for f in fields if len(f) > 1 and f[0] == "pitch"]
        if gender:
            sex = "female" if gender[0] == "female" else "male"
        elif pitch and pitch[0].isdigit() and int(pitch[0]) >= 140:
            sex = "female"
        _sexes[variant] = sex
    return _sexes[variant]


def _espeak_data():
    out = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True).stdout
    return out.split("Data at:")[-1].strip() if "Data at:" in out else "/usr/share/espeak-ng-data"


def utterance(split, group, k, rate):
    """Sentence k (of SENTENCES) of voice group `group` in the split's
    finite pool (so the cache fills up and later epochs synthesise
    nothing). Returns (samples, voice name).

    Half the groups speak with a female variant and half with a male one:
    drawn from the installed variants as they come, four in five talkers
    would be male, and networks trained so learnt to take a high voice in
    loud noise for noise."""
    languages, variants = voices(split)
    rng = np.random.default_rng([11, SPLITS.index(split), group])
    language = languages[rng.integers(len(languages))]
    female = [v for v in variants if variant_sex(v) == "female"]
    male = [v for v in variants if variant_sex(v) != "female"]
    pool = female if (group % 2 == 0 and female) or not male else male
    variant = pool[rng.integers(len(pool))]
    wpm = int(rng.integers(120, 221))
    pitch = int(rng.integers(20, 81))
    rng = np.random.default_rng([12, SPLITS.index(split), group, k])
    text = " ".join(WORDS[i] for i in rng.integers(len(WORDS), size=int(rng.integers(6, 15))))
    return _espeak(language, variant, wpm, pitch, text, rate), "%s+%s" % (language, variant)


def speech(split, rng, rate, n):
    """n samples of one talker: sentences of one voice group with short
    pauses, starting at a random point. Returns (samples, voice)."""
    out = np.zeros(n, np.float32)
    group = int(rng.integers(VOICE_GROUPS[split]))
    pos = int(rng.integers(0, max(1, n // 4)))
    voice = ""
    while pos < n:
        x, voice = utterance(split, group, int(rng.integers(SENTENCES)), rate)
        take = min(len(x), n - pos)
        out[pos:pos + take] = x[:take]
        pos += take + int(rng.uniform(0.1, 0.5) * rate)
    return out, voice


# ---------------------------------------------------------------- noise

def _sox_noise(colour, rate):
    """SOX_SECONDS of sox's coloured noise at rate; cached."""
    def make():
        raw = subprocess.run(["sox", "-n", "-r", str(rate), "-c", "1", "-b", "32", "-e", "floating-point",
                              "-t", "raw", "-", "synth", str(SOX_SECONDS), colour + "noise"],
                             check=True, capture_output=True).stdout
        return np.frombuffer(raw, dtype="<f4").copy()
    return _cached("sox_%s_%d" % (colour, rate), make)


def _sox_segment(colour, split, rng, rate, n):
    """A random segment of the cached recording, from the split's own part."""
    x = _sox_noise(colour, rate)
    cut = int(len(x) * (1.0 - SOX_TEST_FRACTION))
    lo, hi = (0, cut) if split == "train" else (cut, len(x))
    if hi - lo <= n:
        return np.resize(x[lo:hi], n)
    start = int(rng.integers(lo, hi - n))
    return x[start:start + n].copy()


def _shaped(rng, n, rate, shape):
    """White noise shaped by shape(frequencies in Hz) in the spectrum."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    return np.fft.irfft(spec * shape(f), n)


def _tilt(x, rng, rate):
    """A random spectral tilt so each segment of a recording sounds different."""
    slope = rng.uniform(-3.0, 3.0)  # dB per octave about 1 kHz
    spec = np.fft.rfft(x)
    f = np.maximum(np.fft.rfftfreq(len(x), 1.0 / rate), 20.0)
    return np.fft.irfft(spec * 10 ** (slope * np.log2(f / 1000.0) / 20.0), len(x))


def _hum(rng, n, rate):
    base = 50.0 if rng.random() < 0.5 else 60.0
    t = np.arange(n) / rate
    x = np.zeros(n)
    for h in range(1, int(rng.integers(3, 12))):
        if base * h >= rate / 2:
            break
        x += rng.uniform(0.05, 1.0) / h * np.sin(2 * np.pi * base * h * t + rng.uniform(0, 2 * np.pi))
    return x + 0.01 * rng.standard_normal(n)


def _fan(rng, n, rate):
    """Broadband rumble with a few resonant bands, slowly beating."""
    centres = rng.uniform(100.0, 3000.0, size=int(rng.integers(1, 4)))
    widths = centres * rng.uniform(0.1, 0.5, size=len(centres))

    def shape(f):
        s = 1.0 / np.sqrt(np.maximum(f, 30.0) / 30.0)
        for c, w in zip(centres, widths):
            s = s + 3.0 * np.exp(-0.5 * ((f - c) / w) ** 2)
        return s
    x = _shaped(rng, n, rate, shape)
    t = np.arange(n) / rate
    return x * (1.0 + 0.2 * np.sin(2 * np.pi * rng.uniform(0.5, 8.0) * t))


def _clicks(rng, n, rate):
    x = 0.003 * rng.standard_normal(n)
    for _ in range(int(rng.integers(2, 20) * n / rate)):
        at = int(rng.integers(n))
        length = int(rng.uniform(0.001, 0.02) * rate)
        env = np.exp(-np.arange(length) / max(1.0, length / 5.0))
        burst = rng.standard_normal(length) * env * rng.uniform(0.2, 1.0)
        end = min(n, at + length)
        x[at:end] += burst[:end - at]
    return x


def _music(rng, n, rate):
    """Sequences of harmonic notes with attack and decay."""
    x = np.zeros(n)
    for _ in range(int(rng.integers(1, 4))):  # voices of the tune
        pos = 0
        while pos < n:
            length = int(rng.uniform(0.1, 0.6) * rate)
            f0 = 110.0 * 2 ** (rng.integers(0, 36) / 12.0)
            t = np.arange(length) / rate
            note = sum(rng.uniform(0.1, 1.0) / k * np.sin(2 * np.pi * f0 * k * t)
                       for k in range(1, 8) if f0 * k < rate / 2)
            env = np.minimum(1.0, t / 0.01) * np.exp(-t * rng.uniform(2.0, 8.0))
            end = min(n, pos + length)
            x[pos:end] += (note * env)[:end - pos]
            pos += length
    return x


def noise(kind, split, noise_seed, rate, n):
    """n samples of one noise kind, drawn from noise_seed."""
    rng = np.random.default_rng([23, noise_seed])
    if kind in ("white", "pink", "brown"):
        x = _tilt(_sox_segment(kind, split, rng, rate, n), rng, rate)
    elif kind == "babble":
        x = np.zeros(n)
        for _ in range(int(rng.integers(4, 9))):
            s, _ = speech(split, rng, rate, n)
            x += s / (np.std(s) + 1e-9)
    elif kind == "hum":
        x = _hum(rng, n, rate)
    elif kind == "fan":
        x = _fan(rng, n, rate)
    elif kind == "clicks":
        x = _clicks(rng, n, rate)
    elif kind == "music":
        x = _music(rng, n, rate)
    else:
        raise ValueError("unknown noise kind %r" % (kind,))
    return x.astype(np.float32)


# ---------------------------------------------------------------- rooms

def room_ir(mic_positions, src_position, room_dims, rt60, rate, seed=0):
    """Impulse responses [mics, length] from a point source to each
    microphone of a shoebox room (image method), length rt60 seconds.

    The walls' reflection factor follows from rt60 by Eyring's formula; seed
    varies it a little from wall to wall. Arrival times are placed with
    linear interpolation between samples.
    """
    mics = np.asarray(mic_positions, dtype=float).reshape(-1, 3)
    src = np.asarray(src_position, dtype=float).reshape(3)
    dims = np.asarray(room_dims, dtype=float).reshape(3)
    if np.any(dims <= 0) or rt60 <= 0 or rate <= 0:
        raise ValueError("room dimensions, rt60 and rate must be positive")
    for p in list(mics) + [src]:
        if np.any(p < 0) or np.any(p > dims):
            raise ValueError("position %s outside the room %s" % (p, dims))
    volume = float(np.prod(dims))
    surface = 2.0 * (dims[0] * dims[1] + dims[0] * dims[2] + dims[1] * dims[2])
    alpha = min(0.99, 1.0 - math.exp(-0.161 * volume / (surface * rt60)))
    rng = np.random.default_rng([31, seed])
    # Reflection factor per wall: [axis][low wall, high wall].
    beta = np.clip(math.sqrt(1.0 - alpha) * rng.uniform(0.97, 1.0, size=(3, 2)), 0.0, 1.0)
    length = int(rt60 * rate) + 1
    reach = SPEED_OF_SOUND * rt60
    out = np.zeros((len(mics), length))
    for m, mic in enumerate(mics):
        # Per axis: image coordinates relative to the microphone and their
        # gains (reflection factors raised to the wall hit counts).
        axes = []
        for a in range(3):
            top = int(math.ceil((reach + dims[a]) / (2 * dims[a]))) + 1
            nn = np.arange(-top, top + 1)
            coord, gain = [], []
            for q in (0, 1):
                coord.append((1 - 2 * q) * src[a] + 2 * nn * dims[a] - mic[a])
                gain.append(beta[a, 0] ** np.abs(nn - q) * beta[a, 1] ** np.abs(nn))
            axes.append((np.concatenate(coord), np.concatenate(gain)))
        (x, gx), (y, gy), (z, gz) = axes
        d2 = x[:, None, None] ** 2 + y[None, :, None] ** 2 + z[None, None, :] ** 2
        keep = d2 <= reach * reach
        d = np.sqrt(d2[keep])
        g = (gx[:, None, None] * gy[None, :, None] * gz[None, None, :])[keep] / (4 * np.pi * np.maximum(d, 0.01))
        t = d / SPEED_OF_SOUND * rate
        i0 = np.floor(t).astype(np.int64)
        frac = t - i0
        ok = i0 + 1 < length
        out[m] = (np.bincount(i0[ok], g[ok] * (1 - frac[ok]), minlength=length)[:length]
                  + np.bincount(i0[ok] + 1, g[ok] * frac[ok], minlength=length + 1)[:length])
    return out.astype(np.float32)


def room(split, index, mics):
    """Room `index` of the split's pool: (dims, rt60, mic positions, speech
    source, noise source, seed)."""
    seed = ROOM_SEED_BASE[split] + index
    rng = np.random.default_rng([41, seed])
    dims = np.array([rng.uniform(3.0, 10.0), rng.uniform(3.0, 8.0), rng.uniform(2.4, 3.5)])
    rt60 = float(rng.uniform(0.1, 0.8))
    # The array turned about the vertical, away from the walls.
    angle = rng.uniform(0, 2 * np.pi)
    rot = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
    centre = np.array([rng.uniform(1.0, dims[0] - 1.0), rng.uniform(1.0, dims[1] - 1.0), rng.uniform(0.7, 1.1)])
    mic_pos = centre + ARRAYS[mics] @ rot.T

    def source(near, far):
        while True:
            r = rng.uniform(near, far)
            phi = rng.uniform(0, 2 * np.pi)
            p = centre + np.array([r * np.cos(phi), r * np.sin(phi), rng.uniform(0.0, 0.6)])
            if np.all(p > 0.3) and np.all(p < dims - 0.3):
                return p
    return dims, rt60, mic_pos, source(0.3, 2.0), source(0.5, 4.0), seed


def room_irs(split, index, mics, rate):
    """(speech IRs, noise IRs) of a pool room, high-passed at 80 Hz; cached.

    The image method's reflections all add up at 0 Hz, so the raw responses
    boost everything below about 60 Hz far beyond what a room and a
    microphone deliver (a quarter of a talker's energy ended up there)."""
    def make():
        dims, rt60, mic_pos, talker, other, seed = room(split, index, mics)
        irs = np.stack([room_ir(mic_pos, talker, dims, rt60, rate, seed),
                        room_ir(mic_pos, other, dims, rt60, rate, seed)])
        high_pass = scipy.signal.butter(2, 80.0, "highpass", fs=rate, output="sos")
        return scipy.signal.sosfilt(high_pass, irs, axis=-1).astype(np.float32)
    # The name carries the simulator's version: change it with room_ir.
    irs = _cached("room3_%s_%d_%d_%d" % (split, index, mics, rate), make)
    return irs[0], irs[1]


def _at_mics(x, ir, n):
    return np.stack([scipy.signal.fftconvolve(x, h)[:n] for h in ir]).astype(np.float32)


def _rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-20))


# ---------------------------------------------------------------- clips

# Share of the clips that hold noise alone, unless a run asks otherwise.
NOISE_ALONE = 0.1

# SNR range (dB) of the clips that `babble` turns into a talker in babble.
BABBLE_SNR = (-5.0, 5.0)


def clips(split: str, rate: int, mics: int, seconds: float, count: int, seed: int = 0, babble: float = 0.0,
          hum: float = 0.0, dry_noise: float = 0.0, noise_alone: float = NOISE_ALONE):
    """Yields `count` Clips of `seconds` at `rate` for `mics` microphones.

    SNR -5..20 dB on the first microphone, mixture level -40..-10 dBFS,
    `noise_alone` (default 10 %) noise alone, 10 % speech alone. The same arguments give the same
    clips; clip i does not depend on count.

    babble (0..1): the fraction of clips of speech and noise whose noise is
    babble at BABBLE_SNR instead, where a network learns to keep the talker
    among other voices. Drawn apart from the other choices, so the clips it
    leaves alone, and every clip at 0, are those made without it.

    hum (0..1): the fraction of the other clips of speech and noise whose
    noise is mains hum instead (a steady harmonic noise a network trained
    on babble learns to pass as voiced speech). Drawn apart as well.

    dry_noise (0..1): the fraction of clips with noise whose noise reaches
    every microphone as it is, without the room (whose responses are
    high-passed at 80 Hz): noise with its energy below 80 Hz, as a fan or
    a recording's own noise brings it. Networks that never heard that took
    a high voice in such noise for noise. Drawn apart as well.
    """
    if split not in SPLITS:
        raise ValueError("split must be 'train' or 'test', not %r" % (split,))
    if mics not in ARRAYS:
        raise ValueError("mics must be one of %s" % sorted(ARRAYS))
    if rate not in (16000, 48000):
        raise ValueError("rate must be 16000 or 48000")
    n = int(round(seconds * rate))
    if n <= 0 or count < 0:
        raise ValueError("seconds and count must be positive")
    if not 0.0 <= babble <= 1.0:
        raise ValueError("babble must be a fraction 0..1, not %r" % (babble,))
    if not 0.0 <= hum <= 1.0:
        raise ValueError("hum must be a fraction 0..1, not %r" % (hum,))
    if not 0.0 <= dry_noise <= 1.0:
        raise ValueError("dry_noise must be a fraction 0..1, not %r" % (dry_noise,))
    if not 0.0 <= noise_alone <= 0.9:
        raise ValueError("noise_alone must be a fraction 0..0.9, not %r" % (noise_alone,))
    for i in range(count):
        rng = np.random.default_rng([53, SPLITS.index(split), seed, i])
        what = rng.random()
        has_speech, has_noise = what >= noise_alone, what < noise_alone or what >= noise_alone + 0.1
        extra = np.random.default_rng([54, SPLITS.index(split), seed, i])
        in_babble = has_speech and has_noise and extra.random() < babble
        in_hum = has_speech and has_noise and not in_babble and \
            np.random.default_rng([56, SPLITS.index(split), seed, i]).random() < hum
        speech_ir, noise_ir = room_irs(split, int(rng.integers(ROOM_POOL[split])), mics, rate)
        clean = np.zeros((mics, n), np.float32)
        noisy_part = np.zeros((mics, n), np.float32)
        voice = kind = ""
        if has_speech:
            dry, voice = speech(split, rng, rate, n)
            clean = _at_mics(dry, speech_ir, n)
        if has_noise:
            kind = NOISE_KINDS[int(rng.integers(len(NOISE_KINDS)))]
            if in_babble:
                kind = "babble"
            elif in_hum:
                kind = "hum"
            noise_seed = 2 * int(rng.integers(1 << 30)) + (split == "test")
            if np.random.default_rng([57, SPLITS.index(split), seed, i]).random() < dry_noise:
                noisy_part = np.repeat(noise(kind, split, noise_seed, rate, n)[None], mics, axis=0).astype(np.float32)
            else:
                noisy_part = _at_mics(noise(kind, split, noise_seed, rate, n), noise_ir, n)
        snr = float(rng.uniform(-5.0, 20.0))
        if in_babble:
            snr = float(extra.uniform(*BABBLE_SNR))
        if has_speech and has_noise:
            noisy_part *= _rms(clean[0]) / _rms(noisy_part[0]) * 10 ** (-snr / 20.0)
        else:
            snr = math.inf if has_speech else -math.inf
        mix = clean + noisy_part
        gain = 10 ** (rng.uniform(-40.0, -10.0) / 20.0) / _rms(mix[0])
        clean, noisy_part = clean * gain, noisy_part * gain
        yield Clip(noisy=(clean + noisy_part).astype(np.float32), clean=clean.astype(np.float32),
                   noise=noisy_part.astype(np.float32), snr_db=snr, voice=voice, noise_kind=kind)
