"""Training and the round-trip check of the DNN mask networks (types 2 and
5) on the clip kit, at 16 kHz, each framed as its user frames it.

Both users frame at 320 points with hop 160 and an unscaled real FFT of
samples on the +-1 scale (the C++ works on the 16-bit scale and divides by
32767 before the network: the same numbers), resynthesise with the same
window and overlap-add, and apply the mask to the frame it was computed
from.

- Type 2 (the two-microphone engine): the symmetric square-root Hann
  window sqrt(0.5 - 0.5 cos(2 pi i / (N - 1))); the network reads the 161
  bins.
- Type 5 (the four-microphone engine's noise-suppression object): the
  window sin(pi n / 320); the 161 magnitudes are stretched onto the
  network's 257 bins by linear interpolation at equal frequencies (network
  bin j reads position 0.625 j) and handed over as real spectra; the 257
  mask values are read back the same way (object bin k reads position
  1.6 k) for bins 0..159, the last bin passing unweighted.
"""
import dataclasses
import math
import os
import subprocess
import tempfile
import time

import numpy as np
import scipy.signal
import torch

import common
import data
from nets import dnn_mask

RATE = 16000
# Compressed magnitudes weigh quiet bins more than plain ones do.
COMPRESS = 0.3
TOLERANCE = 1e-3
# A training crop counts for the SI-SDR term when its speech holds at least
# this fraction of the mixture's energy (-20 dB).
SDR_MIN_SPEECH = 0.01
# In the keep term a crop whose speech holds this fraction of the mixture's
# energy counts half (-20 dB).
KEEP_MIN_SPEECH = 0.01
# SNR buckets (dB) of the held-out report.
SNR_BUCKETS = ((-5, 2), (2, 8), (8, 14), (14, 20))
# Clips below this SNR (dB) give the held-out report's figures per talker
# sex: where a network that mistakes a voice for noise shows it.
LOW_SNR = 5.0


def sine_window(n):
    """sin(pi i / n) in float32, computed for i = 0..n/2 and read mirrored
    above, as the four-microphone noise-suppression object stores it."""
    half = np.sin(np.pi * np.arange(n // 2 + 1) / n).astype(np.float32)
    return np.concatenate([half, half[1:n // 2][::-1]])


def stretch_matrices(short, long):
    """Linear interpolation at equal frequencies between a grid of `short`
    bins and one of `long` bins over the same band, in the float32
    arithmetic of the C++: (up [short, long], down [long, short]); long
    magnitudes = short @ up, short gains = long @ down."""
    def matrix(n_out, n_in, step):
        m = np.zeros((n_in, n_out), dtype=np.float32)
        for j in range(n_out):
            x = np.float32(j) * np.float32(step)
            k0 = min(int(x), n_in - 1)
            k1 = min(k0 + 1, n_in - 1)
            frac = np.float32(x - np.float32(k0))
            m[k0, j] += np.float32(1) - frac
            m[k1, j] += frac
        return m
    return matrix(long, short, 0.625), matrix(short, long, 1.6)


_UP5, _DOWN5 = stretch_matrices(161, 257)

# How each network's user frames its audio: fft and hop in samples, the
# analysis and synthesis window, whether the spectra are stretched onto the
# network's bins, and the smallest gain the user applies (None: none).
# Another network that trains with these losses passes a dict of its own
# with the same keys (see framing).
FRAMING = {
    2: dict(fft=320, hop=160, window=common.sqrt_hann(320), stretch=False, gain_floor=None),
    5: dict(fft=320, hop=160, window=sine_window(320), stretch=True, gain_floor=0.5),
}



def framing(kind):
    """The framing of a network: its number (a key of FRAMING), or a dict
    with the same keys for another network's framing."""
    return kind if isinstance(kind, dict) else FRAMING[kind]


def stft(x, kind):
    """Spectra [frames, bins] (complex64) of a 1-D signal, frame t covering
    samples t*hop .. t*hop + fft."""
    f = framing(kind)
    n, hop = f["fft"], f["hop"]
    frames = (len(x) - n) // hop + 1
    if frames <= 0:
        raise ValueError("signal shorter than one frame")
    idx = np.arange(n)[None, :] + hop * np.arange(frames)[:, None]
    return np.fft.rfft(x[idx] * f["window"], axis=1).astype(np.complex64)


def istft(spec, kind, length):
    """Overlap-add of the windowed inverse transforms (the synthesis half)."""
    f = framing(kind)
    n, hop = f["fft"], f["hop"]
    frames = np.fft.irfft(spec, n, axis=1) * f["window"]
    out = np.zeros(max(length, hop * (len(spec) - 1) + n))
    for t, frame in enumerate(frames):
        out[t * hop:t * hop + n] += frame
    return out[:length]


def network_input(kind, mag):
    """The magnitudes [.., network bins] the network reads, from the
    user's magnitudes [.., spectrum bins] (a tensor)."""
    if not framing(kind)["stretch"]:
        return mag
    return mag @ torch.from_numpy(_UP5)


def features(kind, spec):
    """The network's input features of complex spectra [B, frames, bins]."""
    return dnn_mask.features(kind, network_input(kind, spec.abs()))


def gains(kind, mask):
    """The gains [.., spectrum bins] the user applies for the network's
    mask [.., network bins], before any floor (a tensor)."""
    if not framing(kind)["stretch"]:
        return mask
    down = torch.from_numpy(_DOWN5[:, :-1])
    top = torch.ones(mask.shape[:-1] + (1,), dtype=mask.dtype)
    return torch.cat([mask @ down, top], dim=-1)


def floored(kind, gain):
    """The gains as the user applies them: not below its floor."""
    low = framing(kind)["gain_floor"]
    return gain if low is None else np.maximum(gain, np.float32(low))


def loss_fn(kind, gain, noisy_mag, clean_mag):
    """The compressed masked magnitude against clean speech."""
    return common.compressed_mse(gain, noisy_mag, clean_mag, 1e-6, COMPRESS)


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-20)
    target = a * ref
    return 10 * math.log10((np.dot(target, target) + 1e-20) / (np.dot(est - target, est - target) + 1e-20))


def full_band_clip(clip, n):
    """A 48 kHz clip brought to n samples at 16 kHz by an FFT resampler,
    whose cut-off is a wall at 8 kHz: its speech keeps its energy up to
    8 kHz, as the lowest 161 bins of a 48 kHz user's 960-point frames show
    it. (Speech made at 16 kHz fades above 7.6 kHz, where sox's noises do
    not: a network trained on that alone reads energy at the top of its
    bins as noise.)"""
    def down(x):
        return scipy.signal.resample(x, n, axis=-1).astype(np.float32)
    return dataclasses.replace(clip, noisy=down(clip.noisy), clean=down(clip.clean), noise=down(clip.noise))


def load_set(kind, split, count, seconds, seed, babble=0.0, babble_residual=0.0, full_band=0.0, dry_noise=0.0,
             hum=0.0, noise_alone=data.NOISE_ALONE):
    """Spectra of a split's clips (first microphone): [(noisy, clean, noise, clip)];
    babble: see data.clips. babble_residual: the share (amplitude) of a
    babble that the target of a talker in babble keeps (the "clean" item
    is then the talker plus that much of the babble): other voices are to
    be lowered, not removed at the talker's cost. full_band (0..1): the
    share of clips made at 48 kHz instead (see full_band_clip), drawn apart
    from every other choice, so the clips it leaves alone are the same.
    dry_noise, hum, noise_alone: see data.clips."""
    out = []
    wide = data.clips(split, 48000, 1, seconds, count, seed, babble, hum, dry_noise, noise_alone) if full_band else None
    for i, clip in enumerate(data.clips(split, RATE, 1, seconds, count, seed, babble, hum, dry_noise, noise_alone)):
        if wide is not None:
            clip48 = next(wide)
            if np.random.default_rng([55, seed, i]).random() < full_band:
                clip = full_band_clip(clip48, clip.noisy.shape[-1])
        target = training_target(clip, babble_residual)
        out.append((stft(clip.noisy[0], kind), stft(target, kind), stft(clip.noise[0], kind), clip))
    return out


def in_babble(clip):
    """Whether a clip is a talker in babble (not babble alone)."""
    return clip.noise_kind == "babble" and math.isfinite(clip.snr_db)


def training_target(clip, babble_residual=0.0):
    """The first microphone's target of a clip: its clean speech, plus
    babble_residual (amplitude) of the babble when it is a talker in babble."""
    target = clip.clean[0]
    if babble_residual and in_babble(clip):
        target = target + np.float32(babble_residual) * clip.noise[0]
    return target


def talker_case(noisy, gains, clean, kind, length):
    """One case of talker_figures from spectra: (mixture, output, talker)
    waveforms of length samples, the output the mixture under the gains."""
    return istft(noisy, kind, length), istft(noisy * gains, kind, length), istft(clean, kind, length)


def talker_figures(cases):
    """cases: (mixture, output, talker) waveforms of held-out clips of a
    talker in babble. Returns the talker's level in the output against the
    input (dB, the output's projection on the talker; mean and lowest
    clip) and the mean SI-SDR before and after. A mask that mutes the
    talker with the other voices shows in the level long before it shows
    in SI-SDR."""
    levels, before, after = [], [], []
    for mix, out, ref in cases:
        levels.append(20 * np.log10(max(abs(np.dot(out, ref)) / (np.dot(ref, ref) + 1e-20), 1e-15)))
        before.append(si_sdr(mix, ref))
        after.append(si_sdr(out, ref))
    return float(np.mean(levels)), float(np.min(levels)), float(np.mean(before)), float(np.mean(after))


def log_talker_figures(log, epoch, count, figures):
    """One log line of talker_figures' figures over `count` clips."""
    log("epoch %d: talker in babble at %g..%g dB SNR: %d clips, level %+.2f dB (lowest %+.2f), "
        "SI-SDR %.2f -> %.2f" % ((epoch,) + data.BABBLE_SNR + (count,) + tuple(figures)))


def torch_istft(spec, kind):
    """istft in torch (differentiable) over a batch [B, frames, bins]:
    [B, samples]."""
    f = framing(kind)
    n, hop = f["fft"], f["hop"]
    window = torch.from_numpy(f["window"])
    frames = torch.fft.irfft(spec, n, dim=2) * window
    length = hop * (spec.shape[1] - 1) + n
    out = torch.nn.functional.fold(frames.transpose(1, 2), (1, length), (1, n), stride=(1, hop))
    return out.reshape(spec.shape[0], length)


def torch_si_sdr(est, ref):
    """SI-SDR (dB) of each row; the floor keeps near-silent references finite."""
    ref = ref - ref.mean(dim=1, keepdim=True)
    est = est - est.mean(dim=1, keepdim=True)
    energy = (ref * ref).sum(dim=1, keepdim=True) + 1e-12
    target = (est * ref).sum(dim=1, keepdim=True) / energy * ref
    err = est - target
    return 10 * torch.log10(((target * target).sum(dim=1) + 1e-12) / ((err * err).sum(dim=1) + 1e-12))


def train_loss(kind, mask, noisy, clean, args):
    """Training loss of a batch (network masks [B, frames, network bins],
    complex spectra noisy, clean [B, frames, bins]): the compressed
    magnitude loss of the user's gains, plus, weighted by --sdr-weight,
    minus the SI-SDR (dB) of the masked mixture's waveform against the clean
    speech on crops that hold speech, plus, weighted by --wave-weight, the
    waveform's squared error over the mixture's energy, and, weighted by
    --speech-weight, the compressed loss of the gains applied to the clean
    speech alone, which only suppressing speech costs, and, weighted by
    --keep-weight, the share of the talker's energy the gains take, and,
    weighted by --shortfall-weight, the compressed shortfall of the masked
    mixture below the clean speech: in both, speech lost costs and noise
    left does not.

    The gains are trained without the user's floor: below it they would
    get no gradient, and the floor of the best gain is the best floored
    gain bin by bin.

    The magnitude loss alone, compressed, weighs quiet bins as much as loud
    ones, so a mask that dents the loud speech bins costs it little; the
    SI-SDR and the speech term are what keep speech whole at high SNR."""
    gain = gains(kind, mask)
    clean_mag = clean.abs()
    noisy_mag = noisy.abs()
    loss = loss_fn(kind, gain, noisy_mag, clean_mag)
    if args.speech_weight:
        loss = loss + args.speech_weight * loss_fn(kind, gain, clean_mag, clean_mag)
    if getattr(args, "shortfall_weight", 0):
        # The compressed shortfall of the output below the talker, bin by
        # bin: speech lost costs, noise left does not.
        short = torch.relu(torch.pow(clean_mag + 1e-6, COMPRESS) - torch.pow(gain * noisy_mag + 1e-6, COMPRESS))
        loss = loss + args.shortfall_weight * torch.mean(short ** 2)
    if getattr(args, "keep_weight", 0):
        # What the gains take from the talker, bin by bin, weighted by the
        # talker's energy there: the output's projection on the talker
        # falls by just that. The compressed terms weigh the quiet bins of
        # speech like its loud ones, so in babble, whose bins are all
        # speech-like, they trade the talker's loudest bins for quiet
        # ones; this term holds the loud ones. Crops with little speech
        # count for less (the mixture's energy in the denominator).
        power = clean_mag ** 2
        short = (power * (1 - gain.clamp(max=1)) ** 2).sum(dim=(1, 2))
        total = power.sum(dim=(1, 2)) + KEEP_MIN_SPEECH * (noisy_mag ** 2).sum(dim=(1, 2))
        loss = loss + args.keep_weight * (short / (total + 1e-20)).mean()
    if args.sdr_weight or args.wave_weight:
        ref = torch_istft(clean, kind)
        mix = torch_istft(noisy, kind)
    if args.wave_weight:
        # The waveform's error over the mixture's energy: unlike SI-SDR in
        # dB, whose gradient grows as the error shrinks and so is ruled by
        # clean crops, this weighs most where there is most noise to take.
        out = torch_istft(noisy * gain, kind)
        err = ((out - ref) ** 2).sum(dim=1) / ((mix * mix).sum(dim=1) + 1e-12)
        loss = loss + args.wave_weight * err.mean()
    if args.sdr_weight:
        # Crops of noise alone, or whose speech is all but silent, have no
        # SI-SDR worth the name.
        keep = (ref * ref).sum(dim=1) > SDR_MIN_SPEECH * (mix * mix).sum(dim=1)
        if bool(keep.any()):
            out = torch_istft(noisy[keep] * gain[keep], kind)
            loss = loss - args.sdr_weight * torch_si_sdr(out, ref[keep]).mean()
    return loss


class Tally:
    """Held-out figures of one output, clip by clip: the attenuation of
    noise alone, SI-SDR before and after per SNR bucket (see SNR_BUCKETS)
    and speech alone against its input."""

    def __init__(self):
        self.buckets = {b: ([], []) for b in SNR_BUCKETS}
        self.attenuation, self.improvement, self.speech_only = [], [], []
        # Per talker sex, clips below LOW_SNR: (talker level change, SI-SDR in, out).
        self.by_sex = {"female": [], "male": []}

    def add(self, snr_db, mix, out, ref, voice=""):
        """mix: the clip's noisy waveform, out: the output, ref: the clean
        speech (read only when the clip holds speech and noise); voice:
        the clip's "language+variant"."""
        if snr_db == -math.inf:
            self.attenuation.append(10 * math.log10((np.sum(mix ** 2) + 1e-20) / (np.sum(out ** 2) + 1e-20)))
        elif snr_db == math.inf:
            self.speech_only.append(si_sdr(out, mix))
        else:
            before, after = si_sdr(mix, ref), si_sdr(out, ref)
            self.improvement.append(after - before)
            if snr_db < LOW_SNR and voice:
                level = 10 * math.log10(max(1e-20, float(np.dot(out, ref)) / (float(np.dot(ref, ref)) + 1e-20)))
                self.by_sex[data.variant_sex(voice.split("+")[-1])].append((level, before, after))
            for lo, hi in SNR_BUCKETS:
                if lo <= snr_db < hi or (hi == SNR_BUCKETS[-1][1] and snr_db == hi):
                    self.buckets[(lo, hi)][0].append(before)
                    self.buckets[(lo, hi)][1].append(after)

    def fill(self, figures):
        """figures["lo..hi"] = (clips, mean SI-SDR in, mean out); "speech" =
        (clips, mean SI-SDR against the input, lowest); "noise" = (clips,
        mean attenuation, 0)."""
        for (lo, hi), (before, after) in self.buckets.items():
            figures["%d..%d" % (lo, hi)] = (len(before), _mean(before), _mean(after))
        low = min(self.speech_only) if self.speech_only else float("nan")
        figures["speech"] = (len(self.speech_only), _mean(self.speech_only), low)
        figures["noise"] = (len(self.attenuation), _mean(self.attenuation), 0.0)
        for sex, rows in self.by_sex.items():
            levels = [r[0] for r in rows]
            figures[sex] = (len(rows), _mean(levels), min(levels) if levels else float("nan"),
                            _mean([r[1] for r in rows]), _mean([r[2] for r in rows]))

    def means(self):
        """(mean attenuation of noise alone, mean SI-SDR improvement)."""
        return _mean(self.attenuation), _mean(self.improvement)


def _mean(v):
    return float(np.mean(v)) if v else float("nan")


def evaluate(model, kind, held, buckets=None, floored_buckets=None, forward=None):
    """Held-out figures of the gains: loss, noise attenuation on noise-only
    clips (dB) and SI-SDR improvement on clips with speech and noise (dB).
    forward, when given, maps a clip's noisy spectra [1, frames, bins] and
    the held-out item they came from to the gains the user applies (a
    network that reads more than the magnitudes, or features of the whole
    clip); by default the gains of the model on the features.

    buckets, when a dict, gets per SNR bucket (see SNR_BUCKETS, "lo..hi")
    (clips, mean input SI-SDR, mean output SI-SDR), under "speech" the
    speech-only clips' (clips, mean SI-SDR of the output against the
    input, lowest such SI-SDR) and under "noise" (clips, mean attenuation,
    0). floored_buckets, when a dict and the user floors its gains, gets
    the same for the floored gains: what the user delivers."""
    model.eval()
    losses = []
    runs = {"gain": (buckets if buckets is not None else {}, lambda g: g)}
    if floored_buckets is not None and framing(kind)["gain_floor"] is not None:
        runs["floored"] = (floored_buckets, lambda g: floored(kind, g))
    tallies = {name: Tally() for name in runs}
    with torch.no_grad():
        for item in held:
            noisy, clean, _, clip = item[:4]
            spec = torch.from_numpy(noisy)[None]
            gain = forward(spec, item) if forward else gains(kind, model(features(kind, spec)))
            losses.append(float(loss_fn(kind, gain, spec.abs(), torch.from_numpy(np.abs(clean))[None])))
            n = len(clip.noisy[0])
            mix = istft(noisy, kind, n)
            ref = istft(clean, kind, n) if math.isfinite(clip.snr_db) else None
            for name, (_, how) in runs.items():
                tallies[name].add(clip.snr_db, mix, istft(noisy * how(gain[0].numpy()), kind, n), ref, clip.voice)
    model.train()
    for name, (target, _) in runs.items():
        tallies[name].fill(target)
    return (_mean(losses),) + tallies["gain"].means()


def batches(train_set, batch, rng, frames, fields=(0, 1)):
    """Batches of (noisy, clean) complex spectra [batch, frames, bins] (or
    of the clips' items `fields`, arrays [frames, ...] alike):
    crops of `frames` frames at random places, as many per clip as fit in
    its length (whole clips when frames is 0 or longer than a clip). Short
    crops give more optimizer steps for the same audio."""
    length = len(train_set[0][0])
    if not frames or frames >= length:
        frames, per_clip = length, 1
    else:
        per_clip = max(1, int(round(length / frames)))
    picks = [(c, int(rng.integers(length - frames + 1))) for c in range(len(train_set)) for _ in range(per_clip)]
    order = rng.permutation(len(picks))
    for i in range(0, len(order) - batch + 1, batch):
        chosen = [picks[j] for j in order[i:i + batch]]
        yield tuple(torch.from_numpy(np.stack([train_set[c][f][t:t + frames] for c, t in chosen]))
                    for f in fields)


def learning_rate(args, progress):
    """Cosine from --lr down to --lr-end over the run (progress 0..1)."""
    progress = min(max(progress, 0.0), 1.0)
    return args.lr_end + (args.lr - args.lr_end) * 0.5 * (1 + math.cos(math.pi * progress))


def log_figures(log, epoch, figures, label="SI-SDR by SNR"):
    parts = ["%s dB: %d clips, %.2f -> %.2f (%+.2f)" % ((name,) + v + (v[2] - v[1],))
             for name, v in figures.items() if ".." in name]
    n, mean_sdr, low = figures["speech"]
    log("epoch %d: %s: %s; speech alone: %d clips, output against input %.2f dB (lowest %.2f)"
        % (epoch, label, "; ".join(parts), n, mean_sdr, low))
    sexes = [sex for sex in ("female", "male") if figures.get(sex, (0,))[0]]
    if sexes:
        log("epoch %d: talker below %g dB SNR by sex: %s" % (epoch, LOW_SNR, "; ".join(
            "%s: %d clips, level %+.2f dB (lowest %+.2f), SI-SDR %.2f -> %.2f" % ((sex,) + figures[sex])
            for sex in sexes)))


def log_epoch(log, epoch, kind, figures, floored_figures):
    log_figures(log, epoch, figures)
    if floored_figures:
        log_figures(log, epoch, floored_figures,
                    "gains floored at %g as applied, noise attenuation %.2f dB, SI-SDR by SNR"
                    % (framing(kind)["gain_floor"], floored_figures["noise"][1]))


class Log:
    """Prints and keeps every line in the run's log file."""

    def __init__(self, path):
        self.f = open(path, "a")

    def __call__(self, text):
        line = "%s %s" % (time.strftime("%H:%M:%S"), text)
        print(line, flush=True)
        self.f.write(line + "\n")
        self.f.flush()


def run_dir(args, name):
    path = args.out or os.path.join(data.cache_dir(), "runs", name)
    os.makedirs(path, exist_ok=True)
    return path


OPTIONAL_SETTINGS = (("keep_weight", "keep weight"), ("shortfall_weight", "shortfall weight"),
                     ("babble", "babble"), ("babble_residual", "babble residual"), ("full_band", "full band"), ("dry_noise", "dry noise"),
                     ("hum", "hum"))


def start_run(args, name, label=None, origin=None):
    """What every trainer does first: checks that the clips hold a batch,
    makes the run folder (runs/NAME unless --out) and its log, seeds
    PyTorch, sets its threads and logs the options. label: how the log
    names the network (default NAME); origin: what the weights start from,
    when the log should say. Returns the folder and the log."""
    if args.clips < args.batch or args.batch < 1:
        raise SystemExit("--clips (%d) must hold at least one batch (%d)" % (args.clips, args.batch))
    out = run_dir(args, name)
    log = Log(os.path.join(out, "train.log"))
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    # Options only some networks take: logged when set.
    extra = "".join(", %s %g" % (label, getattr(args, key)) for key, label in OPTIONAL_SETTINGS
                    if getattr(args, key, 0))
    if getattr(args, "noise_alone", data.NOISE_ALONE) != data.NOISE_ALONE:
        extra += ", noise alone %g" % args.noise_alone
    log("training %s: %d clips of %.1f s, %d held out, %d epochs, batch %d, crops %s, lr %g to %g, "
        "SI-SDR weight %g, waveform weight %g, speech weight %g%s, seed %d, time limit %s%s"
        % (label or name, args.clips, args.seconds, args.held, args.epochs, args.batch,
           "%.2f s" % args.crop if args.crop else "none", args.lr, args.lr_end, args.sdr_weight,
           args.wave_weight, args.speech_weight, extra, args.seed,
           "%g min" % args.minutes if args.minutes else "none", ", from %s" % origin if origin else ""))
    return out, log


class Recipe:
    """What train() needs of a network: its name, framing (a key of
    FRAMING or a dict alike), and how to make it, load clips, run it and
    write its tables. The default serves the DNN mask networks; another
    network overrides what differs (nets/kws.py)."""

    def __init__(self, kind):
        self.kind = kind
        self.name = "ns%d" % kind
        self.framing = kind
        # Items of a loaded set that a training batch takes (see batches).
        self.fields = (0, 1)

    def make_model(self, args):
        return dnn_mask.DnnMask(self.kind, seed=args.seed)

    def load_set(self, split, count, seconds, seed, babble=0.0, babble_residual=0.0, full_band=0.0, dry_noise=0.0,
                 hum=0.0, noise_alone=data.NOISE_ALONE):
        return load_set(self.kind, split, count, seconds, seed, babble, babble_residual, full_band, dry_noise, hum,
                        noise_alone)

    def batch_masks(self, model, batch):
        """The network's masks of a batch of the items `fields` (noisy and
        clean spectra first); train_loss turns them into the user's gains."""
        return model(features(self.kind, batch[0]))

    def held_gains(self, model, item):
        return None  # evaluate's own

    def after_step(self, model):
        pass

    def fit_to_data(self, model, train_set):
        """Adjusts a freshly made model to the training set (not a
        checkpoint's)."""

    def write_tables(self, model, out):
        tables = os.path.join(out, "dnn_ns%d_weights.cpp" % self.kind)
        dnn_mask.write_tables(model, tables, dnn_mask.trained_note(self.kind))
        if self.kind == 2:
            # The same numbers as qorvak_litenr's own set.
            litenr = os.path.join(out, dnn_mask.LITENR_FILE)
            dnn_mask.write_tables(model, litenr, dnn_mask.trained_note(2, dnn_mask.LITENR_FILE),
                                  dnn_mask.LITENR_FUNCTION)
            tables += " and " + litenr
        return tables


def run_epochs(model, opt, train_set, args, batch, rng, crop, step_loss, end_epoch, log, started,
               fields=(0, 1), after_step=None):
    """The epochs of a run: each epoch's batches of crops at random places
    (see batches), the cosine schedule of args.lr to args.lr_end over
    whichever end comes first, args.epochs or args.minutes (counted from
    `started`), and gradients clipped to norm 5. step_loss(batch) gives a
    batch's loss, after_step() runs after each step (weight limits), and
    end_epoch(epoch, mean training loss) reports and saves."""
    trained = time.time()
    for epoch in range(1, args.epochs + 1):
        total, steps = 0.0, 0
        epoch_batches = list(batches(train_set, batch, rng, crop, fields))
        for b in epoch_batches:
            progress = (epoch - 1 + steps / len(epoch_batches)) / args.epochs
            if args.minutes:
                progress = max(progress, (time.time() - trained) / (args.minutes * 60 - (trained - started)))
            for group in opt.param_groups:
                group["lr"] = learning_rate(args, progress)
            loss = step_loss(b)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            if after_step:
                after_step()
            total += float(loss)
            steps += 1
        end_epoch(epoch, total / max(steps, 1))
        if args.minutes and time.time() - started > args.minutes * 60:
            log("time limit reached")
            break


def train(kind, args, recipe=None):
    recipe = recipe or Recipe(kind)
    name, kind = recipe.name, recipe.framing
    # The small one-dimensional convolutions run faster through PyTorch's
    # plain path than through its vectorised library.
    torch.backends.mkldnn.enabled = False
    out, log = start_run(args, name)
    started = time.time()
    # Only the networks whose recipe takes it are offered --babble (train.py).
    extra = {key: getattr(args, key) for key in ("babble", "babble_residual", "full_band", "dry_noise", "hum")
             if getattr(args, key, 0)}
    if getattr(args, "noise_alone", data.NOISE_ALONE) != data.NOISE_ALONE:
        extra["noise_alone"] = args.noise_alone
    train_set = recipe.load_set("train", args.clips, args.seconds, args.seed, **extra)
    held = recipe.load_set("test", args.held, args.seconds, args.seed)
    noise_only = sum(1 for h in held if h[3].snr_db == -math.inf)
    mixed = sum(1 for h in held if math.isfinite(h[3].snr_db))
    log("clips ready in %.0f s (cache %s); held out: %d noise alone, %d noisy speech"
        % (time.time() - started, data.cache_dir(), noise_only, mixed))
    model = recipe.make_model(args)
    if args.checkpoint:
        model.load_state_dict(torch.load(args.checkpoint))
    elif getattr(args, "tables", None) and kind in (2, 5):
        dnn_mask.load_tables(model, args.tables)
    else:
        recipe.fit_to_data(model, train_set)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    rng = np.random.default_rng(args.seed)
    figures, floored_figures = {}, {}
    held_gains = None
    if type(recipe).held_gains is not Recipe.held_gains:
        held_gains = lambda spec, item: recipe.held_gains(model, item)  # noqa: E731
    loss, att, sdr = evaluate(model, kind, held, figures, floored_figures, held_gains)
    log("epoch 0: held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB" % (loss, att, sdr))
    log_epoch(log, 0, kind, figures, floored_figures)
    hop = framing(kind)["hop"]
    crop = int(round(args.crop * RATE / hop)) if args.crop else 0
    def step_loss(batch):
        return train_loss(kind, recipe.batch_masks(model, batch), batch[0], batch[1], args)

    def end_epoch(epoch, train_mean):
        loss, att, sdr = evaluate(model, kind, held, figures, floored_figures, held_gains)
        log("epoch %d: train loss %.5f, held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB, "
            "lr %.3g" % (epoch, train_mean, loss, att, sdr, opt.param_groups[0]["lr"]))
        log_epoch(log, epoch, kind, figures, floored_figures)
        torch.save(model.state_dict(), os.path.join(out, "model.pt"))

    run_epochs(model, opt, train_set, args, args.batch, rng, crop, step_loss, end_epoch, log, started,
               recipe.fields, lambda: recipe.after_step(model))
    tables = recipe.write_tables(model, out)
    log("model %s, tables %s" % (os.path.join(out, "model.pt"), tables))
    return 0


# ---------------------------------------------------------------- check

def compare_masks(index, clip, label, ours, theirs):
    """Prints how a clip's masks through the C++ code (theirs) compare with
    the model's (ours); returns the largest difference."""
    diff = float(np.max(np.abs(theirs - ours)))
    print("clip %d (%s, snr %.1f): %s: %d frames, masks %.3f..%.3f, largest difference %.3g"
          % (index, clip.noise_kind or "speech alone", clip.snr_db, label, len(theirs),
             float(ours.min()), float(ours.max()), diff))
    return diff


def stream_error(model, feats, whole):
    """The largest difference between the model's output on feats
    [1, frames, ..] (whole) and its output run in two pieces with the
    state carried over, as the C++ code runs frame by frame."""
    with torch.no_grad():
        half = feats.shape[1] // 2
        first, state = model(feats[:, :half])
        second, _ = model(feats[:, half:], state)
    return float(torch.max(torch.abs(torch.cat([first, second], 1) - whole)))


def probe(args):
    """Builds the probe program; returns its path."""
    return os.path.join(common.build_probe(args.build, "qk_dnn_probe"), "tools", "qk_dnn_probe")


def probe_inputs(kind, clean, noise):
    """The network's two input spectra (complex64 [frames, network bins])
    for a clip, as its user hands them over. Type 2: the speech and the
    noise, which the C++ sums before the magnitude. Type 5: the stretched
    magnitudes of the mixture as real spectra, and zeros."""
    if not framing(kind)["stretch"]:
        return clean, noise
    mag = network_input(kind, torch.from_numpy(np.abs(clean + noise))).numpy()
    return mag.astype(np.complex64), np.zeros(mag.shape, dtype=np.complex64)


def probe_masks(program, kind, tables, spec1, spec2, tmp):
    """Masks [frames, bins] from the C++ code; tables: a flat array or None
    for the tables built into the library."""
    g = dnn_mask.GEOMETRY[kind]
    table_file = "-"
    if tables is not None:
        table_file = os.path.join(tmp, "tables.bin")
        tables.astype("<f4").tofile(table_file)
    frames = np.concatenate([spec1.view(np.float32), spec2.view(np.float32)], axis=1)
    spec_file, mask_file = os.path.join(tmp, "spectra.bin"), os.path.join(tmp, "masks.bin")
    frames.astype("<f4").tofile(spec_file)
    subprocess.run([program, str(kind), table_file, spec_file, mask_file], check=True)
    return np.fromfile(mask_file, dtype="<f4").reshape(-1, g["bins"])


def _exported(model, kind, tmp, name):
    """The model as the C++ gets it: written to a table file and read back.
    Returns (model read back, largest change by the file's rounding)."""
    path = os.path.join(tmp, name)
    dnn_mask.write_tables(model, path, dnn_mask.trained_note(kind))
    back = dnn_mask.DnnMask(kind)
    dnn_mask.load_tables(back, path)
    return back, float(np.max(np.abs(dnn_mask.flat_tables(back) - dnn_mask.flat_tables(model))))


def spread_tables(model, seed):
    """Draws every table at random with weights twice the usual size: in
    a freshly drawn network the deep path through the LSTM barely moves
    the mask, so a wrong gate order or bottleneck layout would pass
    unseen; here each of them changes the mask by more than the
    tolerance."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.tables.items():
            r = torch.rand(p.shape, generator=gen) * 2 - 1
            if "Scale" in name:
                p.copy_(1.0 + 0.5 * r)
            elif "W" in name[1:]:
                p.mul_(2.0)
            else:
                p.copy_(0.3 * r)


def check(kind, args):
    """Exports the model (a checkpoint, or the shipped tables) to a table
    file, runs the C++ network with the tables read back from that file on
    held-out clips and compares its masks with PyTorch's.

    Without a checkpoint the tables of --tables (by default the library's
    own set) are checked; the library's own set is also run as built in (a
    check of the table reader), and a network drawn by spread_tables (masks
    over 0..1) is compared as well."""
    model = dnn_mask.DnnMask(kind)
    if args.checkpoint:
        model.load_state_dict(torch.load(args.checkpoint))
        source = args.checkpoint
    else:
        source = getattr(args, "tables", None) or dnn_mask.shipped_path(kind)
        dnn_mask.load_tables(model, source)
    program = probe(args)
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        cases = []
        back, rounding = _exported(model, kind, tmp, "model.cpp")
        print("%s: exported %d values, largest change by the file's rounding %.3g"
              % (source, dnn_mask.GEOMETRY[kind]["total"], rounding))
        cases.append(("%s, exported" % os.path.basename(source), model, dnn_mask.flat_tables(back)))
        if not args.checkpoint:
            # The probe builds in the library's own set only.
            if os.path.abspath(source) == os.path.abspath(dnn_mask.shipped_path(kind)):
                cases.append(("%s, built in" % os.path.basename(source), model, None))
            drawn = dnn_mask.DnnMask(kind, seed=args.seed + 1)
            spread_tables(drawn, args.seed + 2)
            back, rounding = _exported(drawn, kind, tmp, "drawn.cpp")
            print("drawn network: largest change by the file's rounding %.3g" % rounding)
            cases.append(("drawn network, exported", drawn, dnn_mask.flat_tables(back)))
        for clip_index, (noisy, clean, noise, clip) in enumerate(load_set(kind, "test", args.held, args.seconds, 0)):
            spec1, spec2 = probe_inputs(kind, clean, noise)
            feats = dnn_mask.features(kind, torch.from_numpy(np.abs(spec1 + spec2))[None])
            for label, net, tables in cases:
                with torch.no_grad():
                    ours = net(feats)[0].numpy()
                theirs = probe_masks(program, kind, tables, spec1, spec2, tmp)
                worst = max(worst, compare_masks(clip_index, clip, label, ours, theirs))
    ok = worst <= TOLERANCE
    print("%s: largest difference %.3g (tolerance %g)" % ("PASS" if ok else "FAIL", worst, TOLERANCE))
    return 0 if ok else 1
