"""The type-101 network of qorvak_hostnr's built-in model runner.

The model does the arithmetic of modules/hostnr/core/fwk_runner.cpp for
model type 101: per frame the 161 bins the module hands over (its lowest
161 bins divided by rate / 16000: at 48 kHz a 960-point frame under the
square-root Hann window, the same 0..8 kHz as a 320-point frame at 16 kHz)
give the feature max(ln(|X| + 1e-4), -6); a convolution over the bins
(7 taps, padding 3, four output channels, the first 160 positions) is
clamped to [-1, 1] and stored as int16 (real x 2^11); four LSTMs of 256
(inputs 640, then 256) with int8 weights (real x 2^4), the cell rule
s = (1 - A) (i g) + A (f s) and gate rows in the order i, g, f, o, each
output stored as int16 (x 2^11); a sigmoid layer of 161 with int8 weights
(x 2^2). Sigmoid and tanh are the runner's piecewise-linear tables
(modules/hostnr/core/fwk_tables.cpp, read from there).

Training runs in float with every rounding the runner makes in the
forward pass and the straight-through gradient around it, so the numbers
trained are the numbers the runner computes with.

The weights travel as a model bin: "ZMBT", type 101, version, size, then
the runner's weights area (each block on a 32-byte boundary; int8 matrices
in blocks of 8 rows, per run of 16 inputs the 16 weights of each row).

    train(args)  trains (from --checkpoint, --model-bin or a fresh draw) and writes
                 model.pt and the model bin to --out
    check(args)  runs the probe fwk_probe on held-out clips and compares
                 its gains with the model's
"""

import ctypes
import ctypes.util
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))
import common  # noqa: E402  (tools/train)
from nets import front  # noqa: E402  (the module's framing)

TYPE = 101
VERSION = 0x10000
SIZE = 2552896
BINS = 161
KERNEL, PAD, CHANNELS, POSITIONS = 7, 3, 4, 160
HIDDEN = 256
LAYERS = 4
CONV_IN = CHANNELS * POSITIONS
Q16 = 2.0 ** 11        # int16 at qscale 4
LSTM_STEP = 2.0 ** 4   # int8 at shift 3
DENSE_STEP = 2.0 ** 2  # int8 at shift 5
BIN_NAME = "QOR_NS_LSTM_101.bin"
# Held-out clips drawn for the babble figures (those of speech and noise
# are kept: about four in five).
BABBLE_HELD = 30

REPO = common.REPO
TABLES_CPP = os.path.join(REPO, "modules", "hostnr", "core", "fwk_tables.cpp")
SHIPPED_BIN = os.path.join(REPO, "models", BIN_NAME)


# ----------------------------------------------------------------------------
# The runner's arithmetic


def read_activation_tables(path=TABLES_CPP):
    """The runner's sigmoid and tanh tables: {name: (values, differences)}."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = {}
    for name, key in (("kSigmoidTable", "sigmoid"), ("kTanhTable", "tanh")):
        body = re.search(name + r"\[[^\]]*\] = \{(.*?)\};", text, re.S)
        if not body:
            raise ValueError(f"{path}: no table {name}")
        pairs = re.findall(r"\{([-+0-9.eE]+)f,\s*([-+0-9.eE]+)f\}", body.group(1))
        arr = np.array(pairs, dtype=np.float64).astype(np.float32)
        out[key] = (arr[:, 0].copy(), arr[:, 1].copy())
    if len(out["sigmoid"][0]) != 320 or len(out["tanh"][0]) != 384:
        raise ValueError(f"{path}: table sizes {len(out['sigmoid'][0])}, {len(out['tanh'][0])}")
    return out


class TableActivation(torch.nn.Module):
    """value[floor(u)] + frac(u) diff[floor(u)], u = steps x + centre clamped
    to the table, as the runner looks up; the gradient is the segment's
    slope (zero where u is clamped)."""

    def __init__(self, values, diffs, steps, centre):
        super().__init__()
        self.register_buffer("values", torch.from_numpy(values))
        self.register_buffer("diffs", torch.from_numpy(diffs))
        self.steps, self.centre, self.last = float(steps), float(centre), float(len(values) - 1)

    def forward(self, x):
        u = torch.clamp(x * self.steps + self.centre, 0.0, self.last)
        i = torch.floor(u).detach()
        idx = i.long()
        return self.values[idx] + (u - i) * self.diffs[idx]


def rounded(x, scale, low, high):
    """x on the grid 1/scale, saturated to [low, high] grid steps, with the
    straight-through gradient."""
    q = torch.clamp(torch.round(x * scale), low, high) / scale
    return x + (q - x).detach()


def q16(x):
    return rounded(x, Q16, -32768.0, 32767.0)


def q8(w, step):
    return rounded(w, step, -128.0, 127.0)


_libm = None


def c_logf(x):
    """The C library's logf of each float32 value, as the runner takes its
    logarithm: torch's float32 log differs from it by an ulp now and then,
    which a later int16 rounding can turn into a whole step."""
    global _libm
    if _libm is None:
        _libm = ctypes.CDLL(ctypes.util.find_library("m"))
        _libm.logf.restype = ctypes.c_float
        _libm.logf.argtypes = [ctypes.c_float]
    flat = np.ascontiguousarray(x, np.float32).reshape(-1)
    out = np.fromiter((_libm.logf(v) for v in flat.tolist()), np.float32, len(flat))
    return out.reshape(np.shape(x))


def features(spectra, exact=False):
    """max(ln(|X| + 1e-4), -6) of complex spectra [.., 161] (the values the
    runner gets), float32. exact: the logarithm of the C library, bit for
    bit the runner's (evaluation and the check); training takes torch's,
    whose gradient it needs."""
    re_, im = spectra.real.float(), spectra.imag.float()
    mag = torch.sqrt(re_ * re_ + im * im) + 1e-4
    log = torch.from_numpy(c_logf(mag.numpy())) if exact else torch.log(mag)
    return torch.clamp(log, min=-6.0)


class Lstm101(torch.nn.Module):
    def __init__(self, seed=0, tables=None, init_gain=1.0):
        super().__init__()
        g = torch.Generator().manual_seed(seed)
        uni = lambda shape, r: (torch.rand(shape, generator=g) * 2 - 1) * r  # noqa: E731
        tables = tables or read_activation_tables()
        self.sigmoid = TableActivation(*tables["sigmoid"], 16, 160)
        self.tanh = TableActivation(*tables["tanh"], 32, 192)
        # Weights drawn a little above the int8 step, so the rounded network
        # passes on what it gets from the start.
        self.conv_w = torch.nn.Parameter(uni((CHANNELS, 1, KERNEL), 0.1))
        self.conv_b = torch.nn.Parameter(torch.full((CHANNELS,), 0.3))
        self.w = torch.nn.ParameterList()
        self.u = torch.nn.ParameterList()
        self.b = torch.nn.ParameterList()
        self.a = torch.nn.ParameterList()
        for l in range(LAYERS):
            fan_in = CONV_IN if l == 0 else HIDDEN
            self.w.append(torch.nn.Parameter(uni((4 * HIDDEN, fan_in), 2.5 * init_gain / math.sqrt(fan_in))))
            self.u.append(torch.nn.Parameter(uni((4 * HIDDEN, HIDDEN), 2.5 * init_gain / math.sqrt(HIDDEN))))
            bias = torch.zeros(4 * HIDDEN)
            bias[2 * HIDDEN:3 * HIDDEN] = 1.0  # forget gate open at first
            self.b.append(torch.nn.Parameter(bias))
            self.a.append(torch.nn.Parameter(torch.full((HIDDEN,), 0.5)))
        self.fc_w = torch.nn.Parameter(uni((BINS, HIDDEN), 0.3 * init_gain))
        self.fc_b = torch.nn.Parameter(torch.full((BINS,), 1.0))

    def clamp_(self):
        """Keeps every number where the runner's formats hold it."""
        with torch.no_grad():
            for l in range(LAYERS):
                self.w[l].clamp_(-128 / LSTM_STEP, 127 / LSTM_STEP)
                self.u[l].clamp_(-128 / LSTM_STEP, 127 / LSTM_STEP)
                self.a[l].clamp_(0.0, 1.0)
            self.fc_w.clamp_(-128 / DENSE_STEP, 127 / DENSE_STEP)

    def pre(self, feats):
        """Convolution output [B, T, 640] (position-major, four channels
        together) on the int16 grid."""
        b, t, _ = feats.shape
        if self.training:
            y = torch.nn.functional.conv1d(feats.reshape(b * t, 1, BINS), self.conv_w, self.conv_b,
                                           padding=PAD)[:, :, :POSITIONS]
        else:
            # Tap by tap in float32 from the bias, the runner's order of
            # additions, so the int16 rounding falls the same way.
            x = torch.nn.functional.pad(feats.reshape(b * t, 1, BINS), (PAD, PAD))
            y = self.conv_b[None, :, None].expand(b * t, CHANNELS, POSITIONS)
            for k in range(KERNEL):
                y = y + self.conv_w[None, :, 0, k, None] * x[:, :, k:k + POSITIONS]
        y = q16(torch.clamp(y, -1.0, 1.0))
        return y.transpose(1, 2).reshape(b, t, CONV_IN)

    def product(self, x, w):
        """x w^T of values on the int16 and int8 grids. The runner sums the
        integer products exactly; float32 sums of trained weights can pass
        2^24 grid steps, so outside training the sum runs in float64 (exact
        here) before the one rounding to float32."""
        if self.training:
            return torch.matmul(x, w.t())
        return torch.matmul(x.double(), w.double().t()).float()

    def forward(self, feats, state=None):
        """feats [B, T, 161] -> gains [B, T, 161], state (h, s per layer)."""
        b, t, _ = feats.shape
        x = self.pre(feats)
        # Training takes the smooth functions, which the tables follow to
        # about 1e-4, at a fraction of the cost of their gathers' gradients;
        # evaluation and the check run the tables.
        sigmoid, tanh = (torch.sigmoid, torch.tanh) if self.training else (self.sigmoid, self.tanh)
        new_state = []
        for l in range(LAYERS):
            if state is None:
                h = torch.zeros(b, HIDDEN, dtype=feats.dtype)
                s = torch.zeros(b, HIDDEN, dtype=feats.dtype)
            else:
                h, s = state[l]
            wq, uq = q8(self.w[l], LSTM_STEP), q8(self.u[l], LSTM_STEP)
            a = self.a[l]
            # Unbound once: a slice per frame would cost a whole-sequence
            # gradient buffer per frame in the backward pass.
            zx = (self.product(x, wq) + self.b[l]).unbind(1)
            outs = []
            for k in range(t):
                i, g, f, o = (zx[k] + self.product(h, uq)).chunk(4, 1)
                s = (1.0 - a) * (sigmoid(i) * tanh(g)) + a * (sigmoid(f) * s)
                h = q16(sigmoid(o) * tanh(s))
                outs.append(h)
            x = torch.stack(outs, 1)
            new_state.append((h, s))
        y = self.product(x, q8(self.fc_w, DENSE_STEP)) + self.fc_b
        return sigmoid(y), new_state


# ----------------------------------------------------------------------------
# Model bin


def _align(n):
    return (n + 31) // 32 * 32


def blocked(w_int):
    """An O x I int8 matrix in the runner's layout: blocks of 8 rows, per
    run of 16 inputs the 16 weights of row 0, row 1, ... row 7; rows left
    over after the last full block follow whole."""
    o, i = w_int.shape
    assert i % 16 == 0
    full = o // 8 * 8
    head = w_int[:full].reshape(o // 8, 8, i // 16, 16).transpose(0, 2, 1, 3).reshape(-1)
    return np.concatenate([head, w_int[full:].reshape(-1)]).astype(np.int8)


def unblocked(raw, o, i):
    full = o // 8 * 8
    head = raw[:full * i].reshape(o // 8, i // 16, 8, 16).transpose(0, 2, 1, 3).reshape(full, i)
    return np.concatenate([head, raw[full * i:].reshape(o - full, i)])


def _int8(w, step):
    return np.clip(np.round(w.detach().double().numpy() * step), -128, 127).astype(np.int8)


def _blocks(model):
    """The weights area's blocks in order, as bytes."""
    f32 = lambda t: t.detach().numpy().astype("<f4").tobytes()  # noqa: E731
    # Convolution weights ordered tap, input channel, output channel.
    out = [f32(model.conv_w.permute(2, 1, 0).contiguous()), f32(model.conv_b)]
    for l in range(LAYERS):
        out += [blocked(_int8(model.w[l], LSTM_STEP)).tobytes(), blocked(_int8(model.u[l], LSTM_STEP)).tobytes(),
                f32(model.b[l]), f32(torch.clamp(model.a[l], 0.0, 1.0))]
    return out + [blocked(_int8(model.fc_w, DENSE_STEP)).tobytes(), f32(model.fc_b)]


def _block_sizes():
    sizes = [KERNEL * CHANNELS * 4, CHANNELS * 4]
    for l in range(LAYERS):
        fan_in = CONV_IN if l == 0 else HIDDEN
        sizes += [4 * HIDDEN * fan_in, 4 * HIDDEN * HIDDEN, 4 * HIDDEN * 4, HIDDEN * 4]
    return sizes + [BINS * HIDDEN, BINS * 4]


def weights_area(model):
    area = bytearray()
    for block, size in zip(_blocks(model), _block_sizes()):
        assert len(block) == size
        area += bytes(_align(len(area)) - len(area)) + block
    area += bytes(_align(len(area)) - len(area))
    if len(area) != SIZE:
        raise AssertionError("weights area of %d bytes, the runner expects %d" % (len(area), SIZE))
    return bytes(area)


def write_bin(model, path, version=VERSION):
    data = b"ZMBT" + struct.pack("<III", TYPE, version, SIZE) + weights_area(model)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def read_bin(path, model=None):
    """The model whose rounded numbers are those of a model bin."""
    raw = open(path, "rb").read()
    if raw[:4] != b"ZMBT":
        raise ValueError(f"{path}: no ZMBT tag")
    mtype, _, size = struct.unpack("<III", raw[4:16])
    if mtype != TYPE or size != SIZE or len(raw) < 16 + SIZE:
        raise ValueError(f"{path}: type {mtype}, size {size}, {len(raw)} bytes: not a type-{TYPE} model bin")
    area = raw[16:16 + SIZE]
    pos, blocks = 0, []
    for size in _block_sizes():
        pos = _align(pos)
        blocks.append(area[pos:pos + size])
        pos += size
    model = model or Lstm101()
    f32 = lambda b: torch.from_numpy(np.frombuffer(b, "<f4").astype(np.float32))  # noqa: E731
    i8 = lambda b, o, i, step: torch.from_numpy(  # noqa: E731
        unblocked(np.frombuffer(b, np.int8), o, i).astype(np.float32) / np.float32(step))
    with torch.no_grad():
        model.conv_w.copy_(f32(blocks[0]).reshape(KERNEL, 1, CHANNELS).permute(2, 1, 0))
        model.conv_b.copy_(f32(blocks[1]))
        for l in range(LAYERS):
            fan_in = CONV_IN if l == 0 else HIDDEN
            w, u, b, a = blocks[2 + 4 * l:6 + 4 * l]
            model.w[l].copy_(i8(w, 4 * HIDDEN, fan_in, LSTM_STEP))
            model.u[l].copy_(i8(u, 4 * HIDDEN, HIDDEN, LSTM_STEP))
            model.b[l].copy_(f32(b))
            model.a[l].copy_(f32(a))
        model.fc_w.copy_(i8(blocks[-2], BINS, HIDDEN, DENSE_STEP))
        model.fc_b.copy_(f32(blocks[-1]))
    return model


# ----------------------------------------------------------------------------
# Probe


def run_probe(build, bin_path, spectra, workdir):
    """spectra: complex64 [T, 161] as the module hands them over. Returns
    (init status, gains float32 [T, 161])."""
    src, dst = os.path.join(workdir, "in.bin"), os.path.join(workdir, "out.bin")
    frames = spectra.shape[0]
    pairs = np.stack([spectra.real, spectra.imag], axis=-1).astype("<f4").reshape(frames, -1)
    with open(src, "wb") as f:
        f.write(b"QKWI" + np.array([frames, 1], "<i4").tobytes() + pairs.tobytes())
    exe = os.path.join(build, "modules", "hostnr", "fwk_probe")
    subprocess.run([exe, str(TYPE), bin_path, src, dst], check=True, stdout=subprocess.DEVNULL)
    raw = open(dst, "rb").read()
    if raw[:4] != b"QKWO":
        raise RuntimeError("probe output has no header")
    n, bins, status = np.frombuffer(raw[4:16], "<i4")
    gains = np.frombuffer(raw[16:], "<f4").reshape(n, bins)
    return int(status), gains.copy()


# ----------------------------------------------------------------------------
# Data


def _arg(args, name, default):
    v = getattr(args, name, None)
    return default if v is None else v


def module_spectra(x, rate):
    """What the module hands the runner: the lowest 161 bins of its
    spectra divided by rate / 16000, complex64."""
    s = np.float32(1 if rate < 16000 else rate // 16000)
    low = x[:, :BINS]
    return (low.real.astype(np.float32) / s + 1j * (low.imag.astype(np.float32) / s)).astype(np.complex64)


def load_set(split, rate, seconds, count, seed, report=False, babble=0.0, babble_residual=0.0, only_babble=False,
             hum=0.0, dry_noise=0.0, noise_alone=None):
    """[(noisy low band, clean low band, extra)]: the lowest 161 bins of the
    module's spectra of the noisy and the clean signal (complex64 [T, 161],
    undivided: the loss reads them as 320-point frames) and, with report,
    (the clip's SNR, its length in samples). babble, babble_residual: as
    masktrain.load_set (the target of a talker in babble keeps that share
    of the babble); only_babble: just the clips of a talker in babble;
    hum, dry_noise, noise_alone: see data.clips."""
    import masktrain
    from data import NOISE_ALONE, clips  # the kit's clips; tools/train is on the path
    out = []
    if noise_alone is None:
        noise_alone = NOISE_ALONE
    for clip in clips(split, rate, 1, seconds, count, seed=seed, babble=babble, hum=hum,
                      dry_noise=dry_noise, noise_alone=noise_alone):
        if only_babble and not masktrain.in_babble(clip):
            continue
        target = masktrain.training_target(clip, babble_residual)
        x = front.stft(np.asarray(clip.noisy[0], np.float32), rate)
        s = front.stft(np.asarray(target, np.float32), rate)
        out.append((np.ascontiguousarray(x[:, :BINS]), np.ascontiguousarray(s[:, :BINS]),
                    (clip.snr_db, len(clip.noisy[0])) if report else None))
    return out


def rate_factor(rate):
    return 1.0 if rate < 16000 else float(rate // 16000)


def evaluate(model, held, rate, figures):
    """Held-out figures of the rounded model on the low band (the gains on
    the 161 bins, read as 320-point frames, hop 160, and synthesised):
    (loss, noise attenuation on noise alone in dB, SI-SDR improvement on
    noisy speech in dB); fills `figures` per SNR bucket as
    masktrain.evaluate does."""
    import masktrain
    band = front.LOW_BAND
    model.eval()
    losses, tally = [], masktrain.Tally()
    f = rate_factor(rate)
    for noisy, clean, (snr_db, _) in held:
        x = torch.from_numpy(noisy)[None]
        with torch.no_grad():
            gains, _ = model(features(x / f, exact=True))
            losses.append(float(masktrain.loss_fn(band, gains, x.abs(), torch.from_numpy(clean)[None].abs())))
        g = gains[0].numpy()
        length = band["hop"] * (len(noisy) - 1) + band["fft"]
        tally.add(snr_db, masktrain.istft(noisy, band, length), masktrain.istft(noisy * g, band, length),
                  masktrain.istft(clean, band, length))
    model.train()
    tally.fill(figures)
    return (float(np.mean(losses)),) + tally.means()


def babble_figures(model, held, rate):
    """masktrain.talker_figures of the rounded model on held-out clips of a
    talker in babble (the low band, as evaluate reads it)."""
    import masktrain
    band = front.LOW_BAND
    cases = []
    model.eval()
    for noisy, clean, _ in held:
        with torch.no_grad():
            g = model(features(torch.from_numpy(noisy)[None] / rate_factor(rate), exact=True))[0][0].numpy()
        length = band["hop"] * (len(noisy) - 1) + band["fft"]
        cases.append(masktrain.talker_case(noisy, g, clean, band, length))
    model.train()
    return masktrain.talker_figures(cases)


# ----------------------------------------------------------------------------
# Entry points


def train(args):
    """Trains on a fixed set of clips, crops of --crop seconds at random
    places each epoch, with masktrain's loss terms on the 161 bins and its
    cosine schedule; each epoch logs the held-out figures and writes
    model.pt and the model bin."""
    import masktrain
    rate = int(_arg(args, "rate", 48000))
    seed, batch, opts = args.seed, args.batch, args
    checkpoint = _arg(args, "checkpoint", None)
    model_bin = _arg(args, "model_bin", None)
    if checkpoint and model_bin:
        raise SystemExit("--checkpoint or --model-bin, not both")
    out_dir, log = masktrain.start_run(args, "lstm101", "lstm101 at %d Hz" % rate, checkpoint or model_bin or
                                       "a fresh draw, weights times %g" % float(_arg(args, "init_gain", 1.0)))
    # Cell states decaying towards zero would otherwise crawl through
    # denormal arithmetic.
    torch.set_flush_denormal(True)
    started = time.time()
    model = Lstm101(seed, init_gain=float(_arg(args, "init_gain", 1.0)))
    if checkpoint:
        model.load_state_dict(torch.load(checkpoint))
    elif model_bin:
        # A model bin holds the rounded numbers only: training goes on from
        # the grid points.
        read_bin(model_bin, model)
    opt = torch.optim.Adam(model.parameters(), lr=opts.lr)
    train_set = load_set("train", rate, args.seconds, args.clips, seed, babble=float(_arg(args, "babble", 0.0)),
                         babble_residual=float(_arg(args, "babble_residual", 0.0)), hum=float(_arg(args, "hum", 0.0)),
                         dry_noise=float(_arg(args, "dry_noise", 0.0)),
                         noise_alone=_arg(args, "noise_alone", None))
    held = load_set("test", rate, args.seconds, args.held, seed + 1000, report=True)
    # Held-out talkers in babble at -5..5 dB SNR (another seed's clips).
    babble_held = load_set("test", rate, args.seconds, BABBLE_HELD, seed + 1001, babble=1.0, only_babble=True)
    log("clips ready in %.0f s; held out: %d noise alone, %d noisy speech, %d speech alone"
        % (time.time() - started, sum(1 for h in held if h[2][0] == -math.inf),
           sum(1 for h in held if math.isfinite(h[2][0])), sum(1 for h in held if h[2][0] == math.inf)))
    figures = {}
    loss, att, sdr = evaluate(model, held, rate, figures)
    log("epoch 0: held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB" % (loss, att, sdr))
    masktrain.log_figures(log, 0, figures)
    masktrain.log_talker_figures(log, 0, len(babble_held), babble_figures(model, babble_held, rate))
    rng = np.random.default_rng(seed)
    crop = int(round(opts.crop * 100)) if opts.crop else 0
    f = rate_factor(rate)
    bin_path = os.path.join(out_dir, BIN_NAME)

    def step_loss(batch):
        noisy, clean = batch
        gains, _ = model(features(noisy / f))
        return masktrain.train_loss(front.LOW_BAND, gains, noisy, clean, opts)

    def end_epoch(epoch, train_mean):
        loss, att, sdr = evaluate(model, held, rate, figures)
        log("epoch %d: train loss %.5f, held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement "
            "%.2f dB, lr %.3g, %.0f s" % (epoch, train_mean, loss, att, sdr, opt.param_groups[0]["lr"],
                                          time.time() - started))
        masktrain.log_figures(log, epoch, figures)
        masktrain.log_talker_figures(log, epoch, len(babble_held), babble_figures(model, babble_held, rate))
        torch.save(model.state_dict(), os.path.join(out_dir, "model.pt"))
        write_bin(model, bin_path)

    masktrain.run_epochs(model, opt, train_set, opts, batch, rng, crop, step_loss, end_epoch, log, started,
                         after_step=model.clamp_)
    write_bin(model, bin_path)
    log("model %s, model bin %s (copy it to %s to ship it)"
        % (os.path.join(out_dir, "model.pt"), bin_path, os.path.relpath(SHIPPED_BIN, REPO)))
    return 0


def check(args):
    """The model (--checkpoint: a run's model.pt; --model-bin: a model bin;
    default the shipped bin) through the C++ runner by the probe and
    through the rounded model on held-out clips at --rate: every gain must
    agree within --tol. The exporter's round trip must be exact, and the
    model streamed in two pieces must give the same gains."""
    import masktrain
    rate = int(_arg(args, "rate", 48000))
    seed = int(_arg(args, "seed", 0))
    tol = float(_arg(args, "tol", 1e-3))
    torch.set_num_threads(int(_arg(args, "threads", 6)))
    build = common.build_probe(_arg(args, "build", None), "fwk_probe")
    work = tempfile.mkdtemp(prefix="lstm101_check_")
    checkpoint = _arg(args, "checkpoint", None)
    model = Lstm101(seed)
    if checkpoint:
        model.load_state_dict(torch.load(checkpoint))
        source = checkpoint
    else:
        source = _arg(args, "model_bin", None) or SHIPPED_BIN
        read_bin(source, model)
    model.eval()
    bin_path = os.path.join(work, BIN_NAME)
    write_bin(model, bin_path)
    back = read_bin(bin_path)
    again = os.path.join(work, "again.bin")
    write_bin(back, again)
    exact = open(bin_path, "rb").read() == open(again, "rb").read()
    if not checkpoint:
        exact = exact and open(source, "rb").read()[:16 + SIZE] == open(bin_path, "rb").read()
    print(f"{source}: exporter round trip exact: {exact}")
    ok, worst = exact, 0.0
    for i, clip in enumerate(__import__("data").clips("test", rate, 1, float(_arg(args, "seconds", 4.0)),
                                                     int(_arg(args, "test_count", 4)), seed=seed + 1000)):
        spectra = module_spectra(front.stft(np.asarray(clip.noisy[0], np.float32), rate), rate)
        status, cgains = run_probe(build, bin_path, spectra, work)
        feats = features(torch.from_numpy(spectra), exact=True)[None]
        with torch.no_grad():
            gains, _ = model(feats)
        stream_err = masktrain.stream_error(model, feats, gains)
        g = gains[0].numpy()
        err = float(np.max(np.abs(cgains - g)))
        worst = max(worst, err, stream_err)
        good = status == 0 and err <= tol and stream_err <= tol
        ok = ok and good
        print(f"clip {i} ({spectra.shape[0]} frames, SNR {clip.snr_db:.1f} dB): max |gain C++ - torch| {err:.2e}, "
              f"mean {float(np.mean(np.abs(cgains - g))):.1e}, gains {g.min():.3f}..{g.max():.3f}, "
              f"streamed in two pieces {stream_err:.1e} {'ok' if good else 'FAIL'}")
    print(f"{'PASS' if ok else 'FAIL'}: worst difference {worst:.2e} (tolerance {tol:g})")
    return 0 if ok else 1
