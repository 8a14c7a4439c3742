"""The front noise suppressor of qorvak_hostnr (model type 100).

The model does the arithmetic of modules/hostnr/core/front_ns.cpp: per
frame, the magnitudes of the lowest 161 bins of x + noise (divided by
rate / 16000) go through PCEN with two fixed smoothers and four trained
per-bin tables, then four LSTM layers of 64 and a sigmoid layer give a
161-bin mask. Frames are those of the module: hop rate/100, an unscaled
FFT of twice the hop over a symmetric square-root Hann window; a clip's
samples are taken as the module's sample values times --scale (default 1:
full scale is 1.0).

The C++ code keeps each LSTM's gates in the order input, candidate,
forget, output and adds 1 to the forget gate's pre-activation; torch's
LSTM keeps input, forget, candidate, output. The importer and exporter
move rows and that 1 between the two.

Tables travel as the C++ source the module builds
(modules/hostnr/core/front_weights.cpp) and, for the probe, as raw float32
in the order of FrontNsModel.

    train(args)  trains from the committed tables (or --init) and exports
                 front_weights.cpp and the probe's raw tables to --out
    check(args)  runs the probe on held-out clips and compares its masks

Standalone (tools/train, home of the kit's data module, goes on the path):
    python3 tools/train/nets/front.py check [--tables F] [--build DIR]
    python3 tools/train/nets/front.py train --epochs N --out DIR
    python3 tools/train/nets/front.py export [--tables F] --out F
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))
import common  # noqa: E402  (tools/train)

BINS = 161
HIDDEN = 64
GATES = 4 * HIDDEN
LAYERS = 4

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TABLES_CPP = os.path.join(REPO, "modules", "hostnr", "core", "front_weights.cpp")

# C++ gate blocks (i, g, f, o) -> torch blocks (i, f, g, o).
_TO_TORCH = np.concatenate([np.arange(0, 64), np.arange(128, 192), np.arange(64, 128),
                            np.arange(192, 256)])
_FORGET = slice(2 * HIDDEN, 3 * HIDDEN)  # rows of the forget gate, C++ order


# ----------------------------------------------------------------------------
# Frames and features


def stft(samples, rate):
    """Spectra of one channel as the module computes them: frame t holds the
    samples of hops t-1 and t (zeros before the start). complex64 [T, bins]."""
    hop = rate // 100
    n_fft = 2 * hop
    frames = len(samples) // hop
    padded = np.concatenate([np.zeros(hop, np.float32), samples[:frames * hop]]).astype(np.float32)
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    return np.fft.rfft(padded[idx] * common.sqrt_hann(n_fft), axis=1).astype(np.complex64)


def comfort_noise(spectra, rate, rng):
    """The random-phase floor that the type-100 strategy adds for the
    features: per frame the mean of the four smallest magnitudes / 1000, at
    least 1e-4 x frame_len, on bins 1 .. frame_len - 1 with whole-degree
    phases. complex64 like spectra."""
    frame_len = rate // 100
    mags = np.sort(np.abs(spectra), axis=1)
    floor = np.maximum(mags[:, :4].mean(axis=1) / 1000.0, 1e-4 * frame_len).astype(np.float32)
    deg = rng.integers(0, 360, size=spectra.shape) * (np.pi / 180.0)
    noise = (floor[:, None] * np.exp(1j * deg)).astype(np.complex64)
    noise[:, 0] = 0
    noise[:, frame_len:] = 0
    return noise


def features(x, noise, rate):
    """F = |x + noise| / s over the lowest 161 bins, float32 [T, 161]."""
    s = np.float32(1 if rate < 16000 else rate // 16000)
    z = x[:, :BINS] + noise[:, :BINS]
    re, im = z.real.astype(np.float32), z.imag.astype(np.float32)
    return (np.sqrt(re * re + im * im) / s).astype(np.float32)


# ----------------------------------------------------------------------------
# The model


class FrontNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.pcen_mix = torch.nn.Parameter(torch.full((BINS,), 0.5))
        self.pcen_alpha = torch.nn.Parameter(torch.full((BINS,), 0.8))
        self.pcen_delta = torch.nn.Parameter(torch.full((BINS,), 2.0))
        self.pcen_root = torch.nn.Parameter(torch.full((BINS,), 0.5))
        self.lstm = torch.nn.LSTM(BINS, HIDDEN, num_layers=LAYERS, batch_first=True)
        self.out = torch.nn.Linear(HIDDEN, BINS)

    def initial_state(self, batch):
        z = torch.zeros(LAYERS, batch, HIDDEN)
        return {"slow": torch.zeros(batch, BINS), "fast": torch.zeros(batch, BINS),
                "h": z.clone(), "c": z.clone()}

    def clamp_(self):
        """Keeps the PCEN tables where the powers stay defined."""
        with torch.no_grad():
            self.pcen_mix.clamp_(0.0, 1.0)
            self.pcen_alpha.clamp_(0.05, 1.5)
            self.pcen_delta.clamp_(1e-3, 10.0)
            self.pcen_root.clamp_(0.05, 1.0)

    def forward(self, feats, state=None):
        """feats [B, T, 161] -> mask [B, T, 161], state after the last frame."""
        b, t, _ = feats.shape
        if state is None:
            state = self.initial_state(b)
        slow, fast = state["slow"], state["fast"]
        slows, fasts = [], []
        # The smoothers hold no trained value: run them frame by frame as the
        # C++ code does.
        for k in range(t):
            f = feats[:, k]
            slow = 0.985 * slow + 0.015 * f
            fast = 0.92 * fast + 0.08 * f
            slows.append(slow)
            fasts.append(fast)
        mask, (hn, cn) = self.masks(feats, torch.stack(slows, 1), torch.stack(fasts, 1),
                                    (state["h"], state["c"]))
        return mask, {"slow": slow, "fast": fast, "h": hn, "c": cn}

    def masks(self, feats, slow_t, fast_t, hc=None):
        """The masks from features and their smoothers, all [B, T, 161] (the
        LSTM state starts at zero unless hc is given): returns mask, (h, c)."""
        m = self.pcen_mix * slow_t + (1.0 - self.pcen_mix) * fast_t
        d = torch.pow(m + 1e-6, self.pcen_alpha)
        tt = feats / (d + 1e-12)
        pcen = torch.pow(tt + self.pcen_delta, self.pcen_root) - torch.pow(self.pcen_delta,
                                                                            self.pcen_root)
        h, hc = self.lstm(pcen, hc)
        return torch.sigmoid(self.out(h)), hc


def smoothers(feats):
    """The PCEN smoothers (slow, fast) of features [T, 161] from the start
    of a clip, float32: fixed, so computed once per clip and cropped with
    it, a crop then sees them as the module would in mid-stream."""
    from scipy.signal import lfilter
    slow = lfilter([0.015], [1.0, -0.985], feats, axis=0).astype(np.float32)
    fast = lfilter([0.08], [1.0, -0.92], feats, axis=0).astype(np.float32)
    return slow, fast


# ----------------------------------------------------------------------------
# Tables: C++ order <-> model


def model_to_tables(model):
    """The model's numbers as the C++ arrays, float32 numpy, C++ gate order."""
    g = lambda p: p.detach().cpu().numpy().astype(np.float32)
    t = {"pcen_mix": g(model.pcen_mix), "pcen_alpha": g(model.pcen_alpha),
         "pcen_delta": g(model.pcen_delta), "pcen_root": g(model.pcen_root)}
    inv = np.argsort(_TO_TORCH)
    for l in range(LAYERS):
        wx = g(getattr(model.lstm, f"weight_ih_l{l}"))[inv]
        wh = g(getattr(model.lstm, f"weight_hh_l{l}"))[inv]
        bias = (g(getattr(model.lstm, f"bias_ih_l{l}")) + g(getattr(model.lstm, f"bias_hh_l{l}")))
        bias = bias[inv]
        bias[_FORGET] -= np.float32(1.0)
        t[f"wx{l}"], t[f"wh{l}"], t[f"b{l}"] = wx, wh, bias.astype(np.float32)
    t["out_w"], t["out_b"] = g(model.out.weight), g(model.out.bias)
    return t


def tables_to_model(tables, model=None):
    model = model or FrontNet()
    s = lambda a: torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
    with torch.no_grad():
        for name in ("pcen_mix", "pcen_alpha", "pcen_delta", "pcen_root"):
            getattr(model, name).copy_(s(tables[name]))
        for l in range(LAYERS):
            in_len = BINS if l == 0 else HIDDEN
            wx = tables[f"wx{l}"].reshape(GATES, in_len)
            wh = tables[f"wh{l}"].reshape(GATES, HIDDEN)
            bias = tables[f"b{l}"].astype(np.float32).copy()
            bias[_FORGET] += np.float32(1.0)
            getattr(model.lstm, f"weight_ih_l{l}").copy_(s(wx[_TO_TORCH]))
            getattr(model.lstm, f"weight_hh_l{l}").copy_(s(wh[_TO_TORCH]))
            getattr(model.lstm, f"bias_ih_l{l}").copy_(s(bias[_TO_TORCH]))
            getattr(model.lstm, f"bias_hh_l{l}").zero_()
        model.out.weight.copy_(s(tables["out_w"].reshape(BINS, HIDDEN)))
        model.out.bias.copy_(s(tables["out_b"]))
    return model


# Array names of the C++ source, in FrontNsModel order, with their sizes.
def _layout():
    rows = [("kPcenMix", "pcen_mix", BINS), ("kPcenAlpha", "pcen_alpha", BINS),
            ("kPcenDelta", "pcen_delta", BINS), ("kPcenRoot", "pcen_root", BINS)]
    for l in range(LAYERS):
        in_len = BINS if l == 0 else HIDDEN
        rows += [(f"kWx{l}", f"wx{l}", GATES * in_len), (f"kWh{l}", f"wh{l}", GATES * HIDDEN),
                 (f"kB{l}", f"b{l}", GATES)]
    return rows + [("kOutW", "out_w", BINS * HIDDEN), ("kOutB", "out_b", BINS)]


LAYOUT = _layout()


def read_tables_cpp(path):
    """Reads the arrays of a front_weights.cpp (hexadecimal float literals)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {m.group(1): (int(m.group(2)), m.group(3))
             for m in re.finditer(r"const float (\w+)\[(\d+)\] = \{([^}]*)\};", text)}
    tables = {}
    for cname, key, n in LAYOUT:
        if cname not in found:
            raise ValueError(f"{path}: no array {cname}")
        size, body = found[cname]
        values = [float.fromhex(v) for v in body.replace("\n", " ").split(",") if v.strip()]
        if size != n or len(values) != n:
            raise ValueError(f"{path}: {cname} holds {len(values)} values, expected {n}")
        tables[key] = np.array(values, dtype=np.float32)
    return tables


_hex = common.hex_float


def write_tables_cpp(tables, path, note):
    out = [f"// {note}\n", '#include "core/front_ns.h"\n\nnamespace qk::hostnr {\nnamespace {\n\n']
    for cname, key, n in LAYOUT:
        values = np.asarray(tables[key], dtype=np.float32).reshape(-1)
        assert values.size == n, (cname, values.size, n)
        out.append(f"const float {cname}[{n}] = {{\n")
        for i, v in enumerate(values):
            out.append(_hex(v) + (",\n" if (i + 1) % 8 == 0 or i + 1 == n else ", "))
        out.append("};\n")
    out.append("\n}  // namespace\n\n"
               "const FrontNsModel& front_ns_builtin_model() {\n"
               "  static const FrontNsModel model{kPcenMix, kPcenAlpha, kPcenDelta, kPcenRoot,\n"
               "                                  {kWx0, kWx1, kWx2, kWx3},\n"
               "                                  {kWh0, kWh1, kWh2, kWh3},\n"
               "                                  {kB0, kB1, kB2, kB3},\n"
               "                                  kOutW, kOutB};\n"
               "  return model;\n}\n\n}  // namespace qk::hostnr\n")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("".join(out))
    os.replace(tmp, path)


def write_tables_bin(tables, path):
    """Raw float32 in FrontNsModel order: the probe's third argument."""
    with open(path, "wb") as f:
        for _, key, n in LAYOUT:
            f.write(np.asarray(tables[key], dtype="<f4").reshape(-1)[:n].tobytes())


# ----------------------------------------------------------------------------
# Probe


def probe_path(build):
    return os.path.join(build, "modules", "hostnr", "front_probe")



def run_probe(build, rate, x, noise, tables_bin=None, workdir=None):
    """x, noise: complex64 [T, rate/100 + 1]. Returns (results, masks, gains)."""
    workdir = workdir or tempfile.mkdtemp(prefix="front_probe_")
    src, dst = os.path.join(workdir, "in.bin"), os.path.join(workdir, "out.bin")
    frames = x.shape[0]
    pair = lambda z: np.stack([z.real, z.imag], axis=-1).astype("<f4").reshape(frames, -1)
    body = np.concatenate([pair(x), pair(noise)], axis=1)
    with open(src, "wb") as f:
        f.write(b"QKFI" + np.array([rate, frames], "<i4").tobytes() + body.tobytes())
    cmd = [probe_path(build), src, dst] + ([tables_bin] if tables_bin else [])
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    raw = open(dst, "rb").read()
    if raw[:4] != b"QKFO":
        raise RuntimeError("probe output has no header")
    n, mask_len, gain_len = np.frombuffer(raw[4:16], "<i4")
    rec = np.frombuffer(raw[16:], dtype=np.dtype([("r", "<i4"), ("m", "<f4", (mask_len,)),
                                                  ("g", "<f4", (gain_len,))]))
    assert rec.shape[0] == n == frames
    return rec["r"].copy(), rec["m"].copy(), rec["g"].copy()


# ----------------------------------------------------------------------------
# Data


def _arg(args, name, default):
    v = getattr(args, name, None)
    return default if v is None else v


def clip_batch(split, rate, seconds, count, seed, scale=1.0):
    """Spectra of channel 0 of `count` clips: noisy x, its comfort noise and
    the clean target, complex64 [count, T, bins]. scale: the module's
    sample value of a clip's 1.0."""
    from data import clips  # the kit's clips; tools/train is on the path
    rng = np.random.default_rng(seed + 7)
    xs, ns, ss = [], [], []
    for clip in clips(split, rate, 1, seconds, count, seed=seed):
        x = stft(np.asarray(clip.noisy[0] * scale, np.float32), rate)
        xs.append(x)
        ns.append(comfort_noise(x, rate, rng))
        ss.append(stft(np.asarray(clip.clean[0] * scale, np.float32), rate))
    return np.stack(xs), np.stack(ns), np.stack(ss)


def masked_loss(mask, noisy_mag, clean_mag):
    return common.compressed_mse(mask, noisy_mag, clean_mag, 1e-8)


# ----------------------------------------------------------------------------
# Entry points


def load_model(args):
    checkpoint = _arg(args, "checkpoint", None)
    if checkpoint:
        model = FrontNet()
        model.load_state_dict(torch.load(checkpoint))
        return model
    src = _arg(args, "init", None) or TABLES_CPP
    return tables_to_model(scaled_weights(read_tables_cpp(src), float(_arg(args, "init_gain", 1.0))))


def scaled_weights(tables, gain):
    """The tables with every LSTM and output weight times gain. Drawn at the
    usual size (1/sqrt of the inputs), each of the four layers passes on a
    fraction of the variation it gets, so the mask barely follows the input
    and training sits on a constant mask for many epochs; twice the size
    keeps the input's variation alive through the stack from the start."""
    t = {k: np.array(v, dtype=np.float32) for k, v in tables.items()}
    for l in range(LAYERS):
        t[f"wx{l}"] *= np.float32(gain)
        t[f"wh{l}"] *= np.float32(gain)
    t["out_w"] *= np.float32(gain)
    return t


# The low 161 bins that the network masks, read as the spectra of 320-point
# frames with hop 160 (16 kHz, the same 0..8 kHz at any rate): the waveform
# terms of the loss run on that band, where the mask is the gain.
LOW_BAND = {"fft": 2 * (BINS - 1), "hop": BINS - 1, "window": common.sqrt_hann(2 * (BINS - 1)), "stretch": False,
            "gain_floor": None}


def istft(spec, rate, length):
    """The module's synthesis: the inverse FFT of each frame under the
    window again, overlap-added with hop rate/100, then trimmed so sample
    i lines up with input sample i (the frame t ends with hop t)."""
    hop = rate // 100
    n_fft = 2 * hop
    frames = np.fft.irfft(spec, n_fft, axis=1) * common.sqrt_hann(n_fft)
    out = np.zeros(hop * (len(spec) + 1))
    for t, f in enumerate(frames):
        out[t * hop:t * hop + n_fft] += f
    return out[hop:hop + length]


def load_set(split, rate, seconds, count, seed, scale, report=False, babble=0.0, babble_residual=0.0):
    """Clips of a split as the trainer and the report use them (babble,
    babble_residual: as masktrain.load_set):
    [(noisy low band, clean low band, features, slow, fast, extra)] where
    the low bands are complex64 [T, 161], the features and their smoothers
    float32 [T, 161], and extra, with report (else None), holds (x, comfort
    noise, clean spectra of every bin, the clip's SNR, its samples) for the
    report. Only the report's clips keep their whole spectra: at 48 kHz a
    training set of a thousand clips would not fit in memory with them."""
    import masktrain
    from data import clips  # the kit's clips; tools/train is on the path
    rng = np.random.default_rng(seed + 7)
    out = []
    for clip in clips(split, rate, 1, seconds, count, seed=seed, babble=babble):
        x = stft(np.asarray(clip.noisy[0] * scale, np.float32), rate)
        cn = comfort_noise(x, rate, rng)
        s = stft(np.asarray(masktrain.training_target(clip, babble_residual) * scale, np.float32), rate)
        f = features(x, cn, rate)
        slow, fast = smoothers(f)
        out.append((np.ascontiguousarray(x[:, :BINS]), np.ascontiguousarray(s[:, :BINS]), f, slow, fast,
                    (x, cn, s, clip.snr_db, len(clip.noisy[0])) if report else None))
    return out


def evaluate(model, held, rate, build, work, figures):
    """Held-out figures through the C++ code (the probe with the model's
    tables, so the band post filter makes the gains above 8 kHz), the gains
    applied and the frames synthesised as the module does: returns (loss,
    noise attenuation on noise alone in dB, SI-SDR improvement on noisy
    speech in dB) and fills `figures` per SNR bucket as masktrain.evaluate
    does."""
    import masktrain
    tbin = os.path.join(work, "eval.bin")
    write_tables_bin(model_to_tables(model), tbin)
    model.eval()
    losses, tally = [], masktrain.Tally()
    frame_len = rate // 100
    for noisy, clean, f, slow, fast, (x, cn, s, snr_db, n) in held:
        with torch.no_grad():
            mask, _ = model.masks(*(torch.from_numpy(a)[None] for a in (f, slow, fast)))
            losses.append(float(masked_loss(mask, torch.from_numpy(np.abs(noisy))[None],
                                            torch.from_numpy(np.abs(clean))[None])))
        _, _, gains = run_probe(build, rate, x, cn, tbin, work)
        out_spec = x.copy()
        out_spec[:, :frame_len] *= gains[:, :frame_len] + np.float32(1e-7)
        out_spec[:, frame_len] = 0
        tally.add(snr_db, istft(x, rate, n), istft(out_spec, rate, n), istft(s, rate, n))
    model.train()
    tally.fill(figures)
    return (float(np.mean(losses)),) + tally.means()


def train(args):
    """Trains on a fixed set of clips, crops of --crop seconds at random
    places each epoch, with masktrain's loss terms on the low band and its
    cosine schedule; each epoch reports the held-out figures through the
    C++ code and writes model.pt and the tables."""
    import masktrain
    rate = int(_arg(args, "rate", 16000))
    seed, batch, opts = args.seed, args.batch, args
    scale = float(_arg(args, "scale", 1.0))
    checkpoint = _arg(args, "checkpoint", None)
    origin = checkpoint or _arg(args, "init", None) or TABLES_CPP
    if not checkpoint:
        origin += ", weights times %g" % float(_arg(args, "init_gain", 1.0))
    out_dir, log = masktrain.start_run(args, "front", "front at %d Hz" % rate, origin)
    build = os.path.abspath(_arg(args, "build", None) or os.path.join(REPO, "build"))
    started = time.time()
    common.build_probe(build, "front_probe")
    work = tempfile.mkdtemp(prefix="front_train_")
    model = load_model(args)
    opt = torch.optim.Adam(model.parameters(), lr=opts.lr)
    train_set = load_set("train", rate, args.seconds, args.clips, seed, scale,
                         babble=_arg(args, "babble", 0.0), babble_residual=_arg(args, "babble_residual", 0.0))
    held = load_set("test", rate, args.seconds, args.held, seed + 1000, scale, report=True)
    log("clips ready in %.0f s; held out: %d noise alone, %d noisy speech, %d speech alone"
        % (time.time() - started, sum(1 for h in held if h[5][3] == -math.inf),
           sum(1 for h in held if math.isfinite(h[5][3])), sum(1 for h in held if h[5][3] == math.inf)))
    figures = {}
    loss, att, sdr = evaluate(model, held, rate, build, work, figures)
    log("epoch 0: held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB" % (loss, att, sdr))
    masktrain.log_figures(log, 0, figures)
    rng = np.random.default_rng(seed)
    crop = int(round(opts.crop * 100)) if opts.crop else 0
    tables_cpp = os.path.join(out_dir, "front_weights.cpp")

    def step_loss(batch):
        noisy, clean, f, slow, fast = batch
        mask, _ = model.masks(f, slow, fast)
        return masktrain.train_loss(LOW_BAND, mask, noisy, clean, opts)

    def end_epoch(epoch, train_mean):
        loss, att, sdr = evaluate(model, held, rate, build, work, figures)
        log("epoch %d: train loss %.5f, held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement "
            "%.2f dB, lr %.3g" % (epoch, train_mean, loss, att, sdr, opt.param_groups[0]["lr"]))
        masktrain.log_figures(log, epoch, figures)
        torch.save(model.state_dict(), os.path.join(out_dir, "model.pt"))
        # The tables too, each epoch: which epoch to ship is for the scene
        # figures through the whole module to say.
        write_tables(model)

    def write_tables(model):
        tables = model_to_tables(model)
        write_tables_cpp(tables, tables_cpp, "The front noise suppressor's built-in tables, written by "
                         "tools/train/nets/front.py.")
        write_tables_bin(tables, os.path.join(out_dir, "front_tables.bin"))

    masktrain.run_epochs(model, opt, train_set, opts, batch, rng, crop, step_loss, end_epoch, log, started,
                         (0, 1, 2, 3, 4), model.clamp_)
    write_tables(model)
    log("model %s, tables %s (copy it to %s to ship it)"
        % (os.path.join(out_dir, "model.pt"), tables_cpp, os.path.relpath(TABLES_CPP, REPO)))
    return 0


def scaled_tables(tables, seed):
    """The tables with larger weights and random output biases, so the mask
    spans most of 0..1: untrained tables give masks near 0.5 only, where a
    wrong detail would hide below the tolerance."""
    rng = np.random.default_rng(seed + 99)
    t = {k: np.array(v, dtype=np.float32) for k, v in tables.items()}
    for l in range(LAYERS):
        t[f"wx{l}"] *= np.float32(3.0)
        t[f"wh{l}"] *= np.float32(3.0)
        t[f"b{l}"] = rng.uniform(-1, 1, GATES).astype(np.float32)
    t["out_w"] *= np.float32(8.0)
    t["out_b"] = rng.uniform(-2, 2, BINS).astype(np.float32)
    return t


def check(args):
    """The tables (--tables: a front_weights.cpp; default the committed one)
    run through the C++ code by the probe and through the model on held-out
    clips; every mask value must agree within --tol. A scaled copy of the
    tables runs too when their own masks are narrow (wide masks), and with
    the committed tables the probe
    also runs its built-in set, which must give the same."""
    import masktrain
    rate = int(_arg(args, "rate", 16000))
    seed = int(_arg(args, "seed", 0))
    tol = float(_arg(args, "tol", 1e-3))
    build = os.path.abspath(_arg(args, "build", None) or os.path.join(REPO, "build"))
    src = _arg(args, "tables", None) or TABLES_CPP
    torch.set_num_threads(int(_arg(args, "threads", 6)))
    tables = read_tables_cpp(src)
    common.build_probe(build, "front_probe")
    x, noise, _ = clip_batch("test", rate, float(_arg(args, "seconds", 4.0)),
                             int(_arg(args, "test_count", 4)), seed + 1000,
                             float(_arg(args, "scale", 1.0)))
    work = tempfile.mkdtemp(prefix="front_check_")
    # Round trip of the exporter: reading back what it writes gives the same bits.
    again = os.path.join(work, "again.cpp")
    write_tables_cpp(tables, again, "round trip")
    back = read_tables_cpp(again)
    exact = all(np.array_equal(back[k], tables[k]) for _, k, _ in LAYOUT)
    print(f"exporter round trip exact: {exact}")
    worst, ok = 0.0, exact
    builtin = os.path.abspath(src) == os.path.abspath(TABLES_CPP)
    # Untrained tables keep the mask near 0.5, where a wrong detail hides
    # below the tolerance, so a scaled copy with wide masks runs too. Tables
    # whose own masks already span most of 0..1 need none, and tripling
    # trained weights makes the network chaotic: rounding alone then moves
    # its masks past the tolerance (torch against itself, run in two pieces).
    with torch.no_grad():
        own = tables_to_model(tables).eval()
        spans = [own(torch.from_numpy(features(x[i], noise[i], rate))[None])[0] for i in range(x.shape[0])]
    span = float(max(float(m.max()) for m in spans) - min(float(m.min()) for m in spans))
    sets = [("tables", tables)] + ([("scaled", scaled_tables(tables, seed))] if span < 0.5 else [])
    print(f"masks of the tables span {span:.3f}: " +
          ("a scaled copy runs too" if span < 0.5 else "no scaled copy needed"))
    for name, tset in sets:
        model = tables_to_model(tset).eval()
        tbin = os.path.join(work, f"{name}.bin")
        write_tables_bin(tset, tbin)
        runs = [(name, tbin)] + ([("built-in", None)] if builtin and name == "tables" else [])
        for i in range(x.shape[0]):
            feats = torch.from_numpy(features(x[i], noise[i], rate))[None]
            with torch.no_grad():
                mask, _ = model(feats)
            stream_err = masktrain.stream_error(model, feats, mask)
            mask = mask[0].numpy()
            for label, tb in runs:
                results, cmask, cgains = run_probe(build, rate, x[i], noise[i], tb, work)
                err = float(np.max(np.abs(cmask - mask)))
                gerr = float(np.max(np.abs(cgains[:, :BINS - 1] - mask[:, :BINS - 1])))
                worst = max(worst, err, gerr)
                good = (err <= tol and gerr <= tol and stream_err <= tol and
                        bool(np.all(results == 1)))
                ok = ok and good
                print(f"clip {i} ({x.shape[1]} frames, {label}): max |mask C++ - torch| "
                      f"{err:.2e}, low-band gains {gerr:.2e}, mask {mask.min():.3f}.."
                      f"{mask.max():.3f}, streamed in two pieces {stream_err:.1e} "
                      f"{'ok' if good else 'FAIL'}")
    print(f"{'PASS' if ok else 'FAIL'}: worst difference {worst:.2e} (tolerance {tol:g})")
    return 0 if ok else 1


def export_current(args):
    """Rewrites a tables source from another (e.g. to normalise its text)."""
    tables = read_tables_cpp(args.tables or TABLES_CPP)
    write_tables_cpp(tables, args.out, "The front noise suppressor's built-in tables, written by "
                     "tools/train/nets/front.py.")
    print(f"wrote {args.out}")


def main(argv=None):
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("train")
    t.add_argument("--rate", type=int, default=16000, choices=[16000, 32000, 48000])
    t.add_argument("--seed", type=int, default=0)
    t.add_argument("--epochs", type=int, default=20)
    t.add_argument("--seconds", type=float, default=4.0)
    t.add_argument("--count", type=int, default=400, help="training clips")
    t.add_argument("--test-count", dest="test_count", type=int, default=40)
    t.add_argument("--batch", type=int, default=16)
    t.add_argument("--lr", type=float, default=1e-3)
    t.add_argument("--lr-end", dest="lr_end", type=float, default=5e-5)
    t.add_argument("--crop", type=float, default=1.0)
    t.add_argument("--sdr-weight", dest="sdr_weight", type=float, default=0.0)
    t.add_argument("--wave-weight", dest="wave_weight", type=float, default=0.0)
    t.add_argument("--speech-weight", dest="speech_weight", type=float, default=0.0)
    t.add_argument("--minutes", type=float, default=0)
    t.add_argument("--threads", type=int, default=6)
    t.add_argument("--checkpoint", help="a run's model.pt to go on from")
    t.add_argument("--init-gain", dest="init_gain", type=float, default=1.0,
                   help="factor on the starting tables' LSTM and output weights")
    t.add_argument("--build", help="configured build tree for the probe (default: build)")
    t.add_argument("--init", help="front_weights.cpp to start from (default: the committed one)")
    t.add_argument("--out", default="front_out", help="folder for the exported tables")
    t.add_argument("--scale", type=float, default=1.0,
                   help="sample value of a clip's 1.0 at the module (default 1.0)")
    c = sub.add_parser("check")
    c.add_argument("--rate", type=int, default=16000, choices=[16000, 32000, 48000])
    c.add_argument("--seed", type=int, default=0)
    c.add_argument("--tables", help="front_weights.cpp to check (default: the committed one)")
    c.add_argument("--build", help="configured build tree (default: build)")
    c.add_argument("--seconds", type=float, default=4.0)
    c.add_argument("--test-count", dest="test_count", type=int, default=4)
    c.add_argument("--tol", type=float, default=1e-3)
    c.add_argument("--scale", type=float, default=1.0)
    e = sub.add_parser("export")
    e.add_argument("--tables", help="front_weights.cpp to read (default: the committed one)")
    e.add_argument("--out", required=True)
    a = p.parse_args(argv)
    if a.cmd == "train":
        sys.exit(train(a))
    elif a.cmd == "check":
        sys.exit(check(a))
    else:
        export_current(a)


if __name__ == "__main__":
    main()
