"""The S1M network of the four-microphone engine (engines/voxcore4/s1m.cpp)
for train.py: a ZM2 model for the ZNN runtime, trained as the front end
presents audio to it, exported to a model file and checked against the
runtime.

Presentation (the front end's): 16 kHz, 160-sample calls on the 16-bit
scale, frames of the previous and the new call under sin(pi n / 320), an
unscaled 320-point real FFT. Input port 0 holds per bin 1..160 the last five
frames (oldest first), each (Re, Im, Re, Im) of the bin; ports 1 and 2 are
always 0. Outputs: per bin two complex masks (m0 + j m1, m2 + j m3) and a
gain g; the front end applies Y[k] = b (m0 + m2 + j (m1 + m3)) X[k] with
b = max(0, (g - 1)^5 + g), Y[0] = 0, and overlap-adds the inverse
transforms under the same window.

The network (every layer an operator the runtime runs):

1. norm: the 3200 input values divided by their length, so the level of the
   input (16-bit samples, unscaled FFT: values up to millions) drops out;
   int16 at qscale 0.
2. fc per bin (160 rows of 20 values, fixed weights, relu6): the newest
   frame's +-Re and +-Im times 8, 32, ..., 8192 (LEVEL_SCALES), clipped at
   6. Summed by the next layer these saturating steps read like a log
   magnitude in 12 dB steps, the compression the runtime has no operator
   for. 24 values per bin, int16 at qscale 3.
3. fc 3840 -> EMBED, tanh.
4. gru (float gates) EMBED -> HIDDEN, state from frame to frame.
5. fc HIDDEN -> 640, sigmoid, float: m0 is the mask; the rows of m1, m2 and
   m3 have zero weights and a bias far below the sigmoid table, which gives
   exactly 0.
6. fc HIDDEN -> 1, float: g = 1 (zero weights, bias 1), so b = 1.

Training runs the same arithmetic in float (the level layer exactly, with
its int16 rounding); the check runs an exact model of the runtime's int16
rounding and activation tables against the probe.
"""
import math
import os
import struct
import subprocess
import tempfile
import time

import numpy as np
import torch
from torch import nn

import common
import data
import masktrain

RATE = 16000
BINS = 160
HISTORY = 5
SAMPLE_SCALE = 32767.0
LEVEL_SCALES = (8, 32, 128, 512, 2048, 8192)
LEVELS = 4 * len(LEVEL_SCALES)
EMBED = 256
HIDDEN = 256
MODEL_NAME = "QOR_NS_S1M_C.raw"
# Below the sigmoid table's lower end (-10), whose value there is exactly 0.
OFF_BIAS = -100.0

FRAMING = dict(fft=320, hop=160, window=masktrain.sine_window(320), stretch=False, gain_floor=None)

# ZM2 codes.
QOR_INT16, QOR_FP32 = 0x200, 0x403
MEM_WEIGHT, MEM_STATE, MEM_WORK = 1, 2, 3
OP_FC, OP_GRU, OP_NORM = 6, 13, 117
AFUN_NONE, AFUN_SIGM, AFUN_TANH, AFUN_RELU6 = 0, 4, 5, 64
# qscales of the data tensors: unit vector and tanh outputs in +-1, the
# level steps in 0..6.
Q_UNIT, Q_LEVEL, Q_EMBED, Q_STATE = 0, 3, 0, 0
RW_SIZE = 256 * 1024


def quantize(x, q):
    """x rounded to an int16 tensor of qscale q, as a real value."""
    raw = 2.0 ** (15 - q)
    return torch.clamp(torch.round(x * raw), -32768, 32767) / raw


def unit_input(spec):
    """The norm layer: per frame the five-frame window of bins 1..160, each
    value twice, divided by its length; [B, T, 160] complex (int16 rounded).
    spec: complex [B, T, 161] on the front end's scale."""
    x = spec[..., 1:]
    re, im = x.real.float(), x.imag.float()
    energy = (re * re + im * im).sum(dim=-1)
    padded = torch.nn.functional.pad(energy, (HISTORY - 1, 0))
    window = padded.unfold(-1, HISTORY, 1).sum(dim=-1)
    length = torch.sqrt(2.0 * window)[..., None]
    safe = torch.where(length > 0, length, torch.ones_like(length))
    re = torch.where(length > 0, re / safe, torch.zeros_like(re))
    im = torch.where(length > 0, im / safe, torch.zeros_like(im))
    return quantize(re, Q_UNIT), quantize(im, Q_UNIT)


def level_features(spec):
    """The fixed per-bin layer: [B, T, 160 * 24], bin-major as the runtime
    lays the rows out; feature 4 i + d is scale i of +Re, -Re, +Im, -Im.
    The scales are multiples of 8, so a unit value (a multiple of 2^-15)
    times a scale is a multiple of 2^-12: the layer's int16 output (qscale
    3) holds it exactly, and only the clip at 6 is left to do."""
    with torch.no_grad():
        re, im = unit_input(spec)
        v = torch.stack([re, -re, im, -im], dim=-1)[..., None, :]  # [B, T, 160, 1, 4]
        scales = torch.tensor(LEVEL_SCALES, dtype=v.dtype)[:, None]  # [6, 1]
        f = torch.clamp(v * scales, 0.0, 6.0)
        return f.reshape(f.shape[0], f.shape[1], BINS * LEVELS)


def level_weights():
    """Weights [24, 20] of the fixed layer: the newest frame is values
    16..19 (Re, Im, Re, Im) of a bin's row."""
    w = np.zeros((LEVELS, 4 * HISTORY), dtype=np.float64)
    for i, s in enumerate(LEVEL_SCALES):
        w[4 * i + 0, 16] = s
        w[4 * i + 1, 16] = -s
        w[4 * i + 2, 17] = s
        w[4 * i + 3, 17] = -s
    return w


class S1m(nn.Module):
    def __init__(self, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.embed = nn.Linear(BINS * LEVELS, EMBED)
        self.gru = nn.GRU(EMBED, HIDDEN, batch_first=True)
        self.mask = nn.Linear(HIDDEN, BINS)
        with torch.no_grad():
            # Start near a mask that passes speech.
            self.mask.bias.fill_(2.0)

    def forward(self, spec):
        """Masks m0 [B, T, 160] of complex spectra [B, T, 161]."""
        e = torch.tanh(self.embed(level_features(spec)))
        h, _ = self.gru(e)
        return torch.sigmoid(self.mask(h))


def gains(mask):
    """The gains of the 161 bins the front end applies: bin 0 is zeroed."""
    zero = torch.zeros(mask.shape[:-1] + (1,), dtype=mask.dtype)
    return torch.cat([zero, mask], dim=-1)


def front_spec(spec):
    """Spectra of clips on the +-1 scale as the front end sees them."""
    return spec * SAMPLE_SCALE


# ---------------------------------------------------------------- export

def _qscale(w):
    """The qscale that holds the largest value of w in int16. The runtime
    takes scale exponents modulo 32 (a product of qscales qa and qb scales
    by 2^(qa + qb - 30)), so with the data at qscale 0 a weight's is -1 at
    least."""
    top = float(np.max(np.abs(w))) if w.size else 0.0
    if top == 0.0:
        return 0
    return max(-1, int(math.ceil(15 + math.log2(top / 32767.0))))


def _to_int16(w, q):
    return np.clip(np.round(w * 2.0 ** (15 - q)), -32768, 32767).astype("<i2")


def pack_plain(w):
    """int16 weights [n_out, n_in] in the runtime's plain order: rows zero-
    padded to whole chunks of 16, outputs interleaved in groups of four,
    then a pair, then a single output."""
    n_out, n_in = w.shape
    chunks = (n_in + 15) // 16
    pad = np.zeros((n_out, chunks * 16), dtype="<i2")
    pad[:, :n_in] = w
    pad = pad.reshape(n_out, chunks, 16)
    fours = n_out // 4 * 4
    parts = [pad[:fours].reshape(fours // 4, 4, chunks, 16).transpose(0, 2, 1, 3).reshape(-1)]
    rest = fours
    if n_out & 2:
        parts.append(pad[rest:rest + 2].transpose(1, 0, 2).reshape(-1))
        rest += 2
    if n_out & 1:
        parts.append(pad[rest].reshape(-1))
    return np.concatenate(parts)


def quantized(model):
    """The model's numbers as the file holds them: int16 weights with
    their qscales, float biases."""
    sd = {k: v.detach().double().numpy() for k, v in model.state_dict().items()}
    out = {}

    def put(name, w, b):
        q = _qscale(w)
        out[name] = (_to_int16(w, q), q, np.asarray(b, dtype=np.float32))

    put("level", level_weights(), np.zeros(LEVELS))
    put("embed", sd["embed.weight"], sd["embed.bias"])
    put("gru_x", sd["gru.weight_ih_l0"], sd["gru.bias_ih_l0"])
    put("gru_h", sd["gru.weight_hh_l0"], sd["gru.bias_hh_l0"])
    masks_w = np.zeros((4 * BINS, HIDDEN))
    masks_b = np.full(4 * BINS, OFF_BIAS)
    masks_w[0::4] = sd["mask.weight"]
    masks_b[0::4] = sd["mask.bias"]
    put("mask", masks_w, masks_b)
    put("gain", np.zeros((1, HIDDEN)), np.ones(1))
    return out


class Zm2:
    """A writer of ZM2 images: tensors, ports and layers, laid out as the
    runtime reads them."""

    def __init__(self, tag):
        self.tag = tag
        self.weights, self.datas, self.inputs, self.outputs, self.layers = [], [], [], [], []

    def weight(self, name, dtype, qscale, shape, contents):
        es = dtype >> 8
        self.weights.append(dict(name=name, dtype=dtype, mtype=MEM_WEIGHT, qscale=qscale, shape=shape,
                                 count=len(contents) // es, contents=contents))
        return len(self.weights) - 1

    def data(self, name, dtype, mtype, qscale, count):
        self.datas.append(dict(name=name, dtype=dtype, mtype=mtype, qscale=qscale, shape=(count, 1, 1, 1),
                               count=count, contents=b""))
        return len(self.datas) - 1

    def port(self, inputs, name, tensor):
        t = self.datas[tensor]
        (self.inputs if inputs else self.outputs).append(
            dict(name=name, count=t["count"], dtype=QOR_FP32, link=(tensor, 0, 0, t["count"])))

    def layer(self, name, op, afun, links, first_weight, param_num, params):
        self.layers.append(dict(name=name, op=op, afun=afun, links=links, first_weight=first_weight,
                                param_num=param_num, params=params))

    def build(self, rw_size):
        strings = bytearray()

        def string(s):
            off = len(strings)
            strings.extend(s.encode() + b"\0")
            return off

        def align(v, a):
            return (v + a - 1) // a * a

        string(self.tag)
        links = [p["link"] for p in self.inputs + self.outputs]
        first_link = []
        for l in self.layers:
            first_link.append(len(links))
            links.extend(l["links"])
        tensors = self.weights + self.datas
        ports = self.inputs + self.outputs
        layer_area = 0x44
        tensor_area = align(layer_area + 24 * len(self.layers), 4)
        link_area = align(tensor_area + 32 * len(tensors), 4)
        param_area = align(link_area + 8 * len(links), 4)
        cursor = 36 * len(ports)
        param_off = []
        for l in self.layers:
            cursor = align(cursor, 4)
            param_off.append(cursor)
            cursor += 2 * len(l["params"])
        weight_area = align(param_area + cursor, 64)
        weight_off, cursor = [], 0
        for t in self.weights:
            weight_off.append(cursor)
            cursor = align(cursor + len(t["contents"]), 64)
        string_area = weight_area + cursor
        img = bytearray(string_area)
        img[0:4] = b"ZM2 "
        struct.pack_into("<III", img, 0x0c, 1, 0, rw_size)
        struct.pack_into("<6H", img, 0x20, len(self.layers), len(self.weights), len(self.datas), len(links),
                         len(self.inputs), len(self.outputs))
        struct.pack_into("<6I", img, 0x2c, layer_area, tensor_area, link_area, param_area, weight_area,
                         string_area)
        for i, l in enumerate(self.layers):
            struct.pack_into("<IIHHHHHhh", img, layer_area + 24 * i, string(l["name"]), param_off[i], l["op"],
                             l["afun"], 0, len(l["links"]), l["param_num"], first_link[i], l["first_weight"])
            struct.pack_into("<%dH" % len(l["params"]), img, param_area + param_off[i], *l["params"])
        for i, t in enumerate(tensors):
            r = tensor_area + 32 * i
            woff = weight_off[i] if i < len(self.weights) else 0
            struct.pack_into("<IIIHHhHHH4H", img, r, string(t["name"]), woff, t["count"], t["dtype"], t["mtype"],
                             t["qscale"], 0, 0, 0, *t["shape"])
            if t["contents"]:
                img[weight_area + woff:weight_area + woff + len(t["contents"])] = t["contents"]
        for i, (tensor, row, plane, count) in enumerate(links):
            struct.pack_into("<hhhH", img, link_area + 8 * i, tensor, row, plane, count)
        for i, p in enumerate(ports):
            struct.pack_into("<IIHH", img, param_area + 36 * i, string(p["name"]), p["count"], p["dtype"], 0)
        return bytes(img) + bytes(strings)


def export(model, path):
    """Writes the model as a ZM2 image; returns quantized(model)."""
    qm = quantized(model)
    z = Zm2("S1M speech mask, trained on synthetic speech and noise")
    spec = z.data("spec", QOR_FP32, MEM_WORK, 0, BINS * HISTORY * 4)
    zb = z.data("b", QOR_FP32, MEM_WORK, 0, 1)
    zc = z.data("c", QOR_FP32, MEM_WORK, 0, 1)
    unit = z.data("unit", QOR_INT16, MEM_WORK, Q_UNIT, BINS * HISTORY * 4)
    level = z.data("level", QOR_INT16, MEM_WORK, Q_LEVEL, BINS * LEVELS)
    embed = z.data("embed", QOR_INT16, MEM_WORK, Q_EMBED, EMBED)
    state = z.data("state", QOR_INT16, MEM_STATE, Q_STATE, HIDDEN)
    masks = z.data("masks", QOR_FP32, MEM_STATE, 0, 4 * BINS)
    gain = z.data("gain", QOR_FP32, MEM_STATE, 0, 1)
    z.port(True, "spec", spec)
    z.port(True, "b", zb)
    z.port(True, "c", zc)
    z.port(False, "masks", masks)
    z.port(False, "gain", gain)

    def fc_weights(name):
        w, q, b = qm[name]
        first = z.weight("w_" + name, QOR_INT16, q, (w.shape[1], w.shape[0], 1, 1), pack_plain(w).tobytes())
        z.weight("b_" + name, QOR_FP32, 0, (len(b), 1, 1, 1), b.astype("<f4").tobytes())
        return first

    def link(t):
        return (t, 0, 0, z.datas[t]["count"])

    z.layer("norm", OP_NORM, AFUN_NONE, [link(spec), link(unit)], 0, 0, [BINS * HISTORY * 4])
    z.layer("level", OP_FC, AFUN_RELU6, [link(unit), link(level)], fc_weights("level"), 2,
            [4 * HISTORY, LEVELS, BINS])
    z.layer("embed", OP_FC, AFUN_TANH, [link(level), link(embed)], fc_weights("embed"), 2,
            [BINS * LEVELS, EMBED, 1])
    wx, qx, bx = qm["gru_x"]
    wh, qh, bh = qm["gru_h"]
    first = z.weight("gru_wx", QOR_INT16, qx, (EMBED, 3 * HIDDEN, 1, 1), pack_plain(wx).tobytes())
    z.weight("gru_wh", QOR_INT16, qh, (HIDDEN, 3 * HIDDEN, 1, 1), pack_plain(wh).tobytes())
    z.weight("gru_bx", QOR_FP32, 0, (3 * HIDDEN, 1, 1, 1), bx.astype("<f4").tobytes())
    z.weight("gru_bh", QOR_FP32, 0, (3 * HIDDEN, 1, 1, 1), bh.astype("<f4").tobytes())
    z.layer("gru", OP_GRU, AFUN_NONE, [link(embed), link(state)], first, 4, [EMBED, HIDDEN, 1, 0])
    z.layer("masks", OP_FC, AFUN_SIGM, [link(state), link(masks)], fc_weights("mask"), 2, [HIDDEN, 4 * BINS, 1])
    z.layer("gain", OP_FC, AFUN_NONE, [link(state), link(gain)], fc_weights("gain"), 2, [HIDDEN, 1, 1])
    with open(path, "wb") as f:
        f.write(z.build(RW_SIZE))
    return qm


# ---------------------------------------------------------------- exact model of the runtime

def _tables():
    """The runtime's sigmoid and tanh tables (16 steps per unit, from -10
    and -6), read from its source so that the check uses its numbers."""
    text = open(os.path.join(common.REPO, "znn", "src", "act_tables.cpp")).read()
    out = []
    for name in ("kSigmoidTable", "kTanhTable"):
        body = text[text.index(name + "["):]
        body = body[body.index("{") + 1:body.index("}")]
        out.append(np.array([float.fromhex(v.strip().rstrip("f")) for v in body.split(",") if v.strip()]))
    return out


def _lookup(x, clamp, table):
    y = np.clip(x, -clamp, clamp)
    d = (y + clamp) * 16.0
    i = np.floor(d).astype(int)
    f = d - i
    i1 = np.minimum(i + 1, len(table) - 1)
    return table[i] + (table[i1] - table[i]) * f


def _q(x, q):
    raw = 2.0 ** (15 - q)
    return np.clip(np.round(x * raw), -32768, 32767) / raw


def exact_forward(qm, feats):
    """Masks [T, 640] and gains [T] as the runtime computes them from the
    level features [T, 3840] (float64, the runtime's roundings)."""
    sig_t, tanh_t = _tables()
    sig = lambda v: _lookup(v, 10.0, sig_t)  # noqa: E731
    th = lambda v: _lookup(v, 6.0, tanh_t)  # noqa: E731

    def real(name):
        w, q, b = qm[name]
        return w.astype(np.float64) * 2.0 ** (q - 15), b.astype(np.float64)

    we, be = real("embed")
    e = _q(th(feats @ we.T + be), Q_EMBED)
    wx, bx = real("gru_x")
    wh, bh = real("gru_h")
    wm, bm = real("mask")
    wg, bg = real("gain")
    H = HIDDEN
    state = np.zeros(H)
    y = np.zeros(H)
    masks, gain = [], []
    xs = e @ wx.T + bx
    for t in range(len(e)):
        r_sum = wh @ y + bh
        x_sum = xs[t]
        rz = sig(r_sum[:2 * H] + x_sum[:2 * H])
        n = th(rz[:H] * r_sum[2 * H:] + x_sum[2 * H:])
        z = rz[H:]
        state = z * state + (1 - z) * n
        y = _q(state, Q_STATE)
        masks.append(sig(wm @ y + bm))
        gain.append(float((wg @ y + bg)[0]))
    return np.array(masks), np.array(gain)


def port_input(spec):
    """Input port 0 per frame [T, 3200] of a spectrum [T, 161] (complex,
    front-end scale), as the front end fills it: history zero at the start."""
    x = spec[:, 1:]
    frame = np.stack([x.real, x.imag, x.real, x.imag], axis=-1).astype(np.float32)  # [T, 160, 4]
    pad = np.concatenate([np.zeros((HISTORY - 1,) + frame.shape[1:], np.float32), frame])
    win = np.stack([pad[i:i + len(frame)] for i in range(HISTORY)], axis=2)  # [T, 160, 5, 4]
    return win.reshape(len(frame), -1)


# ---------------------------------------------------------------- train

def train(args):
    out, log = masktrain.start_run(args, "s1m")
    started = time.time()
    train_set = masktrain.load_set(FRAMING, "train", args.clips, args.seconds, args.seed)
    held = masktrain.load_set(FRAMING, "test", args.held, args.seconds, args.seed)
    log("clips ready in %.0f s (cache %s)" % (time.time() - started, data.cache_dir()))
    model = S1m(seed=args.seed)
    if args.checkpoint:
        model.load_state_dict(torch.load(args.checkpoint))
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    rng = np.random.default_rng(args.seed)
    forward = lambda spec, item: gains(model(front_spec(spec)))  # noqa: E731
    figures = {}
    loss, att, sdr = masktrain.evaluate(model, FRAMING, held, figures, None, forward)
    log("epoch 0: held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB" % (loss, att, sdr))
    masktrain.log_epoch(log, 0, FRAMING, figures, None)
    crop = int(round(args.crop * RATE / FRAMING["hop"])) if args.crop else 0
    def step_loss(batch):
        noisy, clean = batch
        return masktrain.train_loss(FRAMING, gains(model(front_spec(noisy))), noisy, clean, args)

    def end_epoch(epoch, train_mean):
        loss, att, sdr = masktrain.evaluate(model, FRAMING, held, figures, None, forward)
        log("epoch %d: train loss %.5f, held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB, "
            "lr %.3g" % (epoch, train_mean, loss, att, sdr, opt.param_groups[0]["lr"]))
        masktrain.log_epoch(log, epoch, FRAMING, figures, None)
        torch.save(model.state_dict(), os.path.join(out, "model.pt"))
        export(model, os.path.join(out, MODEL_NAME))

    masktrain.run_epochs(model, opt, train_set, args, args.batch, rng, crop, step_loss, end_epoch, log, started)
    log("model %s, model file %s" % (os.path.join(out, "model.pt"), os.path.join(out, MODEL_NAME)))
    return 0


# ---------------------------------------------------------------- check

def probe(args):
    return os.path.join(common.build_probe(args.build, "qk_s1m_probe"), "tools", "qk_s1m_probe")


def check(args):
    """Exports the model (--checkpoint, by default a freshly drawn network)
    to a model file, runs it through the runtime on held-out clips and
    compares the runtime's masks and gain with the exact model of its
    arithmetic and with the float network that trains."""
    model = S1m(seed=args.seed)
    source = "drawn network"
    if args.checkpoint:
        model.load_state_dict(torch.load(args.checkpoint))
        source = args.checkpoint
    model.eval()
    tol = args.tol or masktrain.TOLERANCE
    program = probe(args)
    worst, worst_float = 0.0, 0.0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, MODEL_NAME)
        qm = export(model, path)
        print("%s: exported to %d bytes" % (source, os.path.getsize(path)))
        for i, (noisy, _, _, clip) in enumerate(masktrain.load_set(FRAMING, "test", args.held, args.seconds, 0)):
            spec = (noisy * np.float32(SAMPLE_SCALE)).astype(np.complex64)
            inputs, outputs = os.path.join(tmp, "in.bin"), os.path.join(tmp, "out.bin")
            port_input(spec).astype("<f4").tofile(inputs)
            subprocess.run([program, path, inputs, outputs], check=True, stdout=subprocess.DEVNULL)
            got = np.fromfile(outputs, dtype="<f4").reshape(-1, 4 * BINS + 1)
            with torch.no_grad():
                feats = level_features(torch.from_numpy(spec)[None])[0].double().numpy()
                floats = model(torch.from_numpy(spec)[None])[0].numpy()
            masks, gain = exact_forward(qm, feats)
            diff = max(float(np.max(np.abs(got[:, :-1] - masks))), float(np.max(np.abs(got[:, -1] - gain))))
            diff_float = float(np.max(np.abs(got[:, 0:-1:4] - floats)))
            worst, worst_float = max(worst, diff), max(worst_float, diff_float)
            print("clip %d (%s, snr %.1f): %d frames, masks %.3f..%.3f, largest difference %.3g "
                  "(float network %.3g)" % (i, clip.noise_kind or "speech alone", clip.snr_db, len(got),
                                            float(got[:, 0:-1:4].min()), float(got[:, 0:-1:4].max()), diff,
                                            diff_float))
    ok = worst <= tol
    print("%s: largest difference %.3g (tolerance %g); float network against the runtime %.3g"
          % ("PASS" if ok else "FAIL", worst, tol, worst_float))
    return 0 if ok else 1
