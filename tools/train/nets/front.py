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
        slow_t, fast_t = torch.stack(slows, 1), torch.stack(fasts, 1)
        m = self.pcen_mix * slow_t + (1.0 - self.pcen_mix) * fast_t
        d = torch.pow(m + 1e-6, self.pcen_alpha)
        tt = feats / (d + 1e-12)
        pcen = torch.pow(tt + self.pcen_delta, self.pcen_root) - torch.pow(self.pcen_delta,
                                                                            self.pcen_root)
        h, (hn, cn) = self.lstm(pcen, (state["h"], state["c"]))
        mask = torch.sigmoid(self.out(h))
        return mask, {"slow": slow, "fast": fast, "h": hn, "c": cn}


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


def _hex(v):
    """A float32 as C's %a prints it, so exported sources compare as text."""
    v = float(np.float32(v))
    if v == 0.0:
        return "-0x0p+0" if math.copysign(1.0, v) < 0 else "0x0p+0"
    h = v.hex()  # [-]0x1.<13 digits>p<exp>
    mant, exp = h.split("p")
    if "." in mant:
        mant = mant.rstrip("0").rstrip(".")
    return f"{mant}p{exp}"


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


def batch_tensors(x, noise, clean, rate):
    feats = np.stack([features(a, b, rate) for a, b in zip(x, noise)])
    return (torch.from_numpy(feats), torch.from_numpy(np.abs(x[:, :, :BINS]).astype(np.float32)),
            torch.from_numpy(np.abs(clean[:, :, :BINS]).astype(np.float32)))


def masked_loss(mask, noisy_mag, clean_mag):
    return common.compressed_mse(mask, noisy_mag, clean_mag, 1e-8)


def attenuation_db(mask, mag):
    """How much the mask takes off a part of the mixture (speech or noise)."""
    return float(10 * torch.log10(torch.sum(mag**2) / (torch.sum((mask * mag)**2) + 1e-12)))


def spectral_snr(mask, noisy_mag, clean_mag):
    """dB of clean energy over the error energy of the masked magnitude."""
    err = torch.sum((mask * noisy_mag - clean_mag)**2)
    return float(10 * torch.log10(torch.sum(clean_mag**2) / (err + 1e-12)))


# ----------------------------------------------------------------------------
# Entry points


def load_model(args):
    src = _arg(args, "init", None) or TABLES_CPP
    return tables_to_model(read_tables_cpp(src))


def train(args):
    rate = int(_arg(args, "rate", 16000))
    seed = int(_arg(args, "seed", 0))
    epochs = int(_arg(args, "epochs", 20))
    seconds = float(_arg(args, "seconds", 3.0))
    count = int(_arg(args, "count", 64))
    test_count = int(_arg(args, "test_count", 16))
    batch = int(_arg(args, "batch", 8))
    lr = float(_arg(args, "lr", 1e-3))
    out_dir = _arg(args, "out", "front_out")
    torch.manual_seed(seed)
    np.random.seed(seed)
    torch.set_num_threads(6)
    os.makedirs(out_dir, exist_ok=True)

    model = load_model(args)
    opt = torch.optim.Adam(model.parameters(), lr=lr)
    scale = float(_arg(args, "scale", 1.0))
    tx, tn, ts = clip_batch("test", rate, seconds, test_count, seed + 1000, scale)
    test = batch_tensors(tx, tn, ts, rate)
    test_noise = torch.from_numpy(np.abs(tx - ts)[:, :, :BINS].astype(np.float32))
    order_rng = np.random.default_rng(seed)
    for epoch in range(epochs):
        t0 = time.time()
        # New training clips each epoch (the seed moves on), same every run.
        feats, noisy, clean = batch_tensors(*clip_batch("train", rate, seconds, count,
                                                        seed + 1 + epoch, scale), rate)
        model.train()
        total, n = 0.0, 0
        perm = torch.from_numpy(order_rng.permutation(count))
        for start in range(0, count, batch):
            idx = perm[start:start + batch]
            mask, _ = model(feats[idx])
            loss = masked_loss(mask, noisy[idx], clean[idx])
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            model.clamp_()
            total += float(loss) * feats[idx].shape[0]
            n += feats[idx].shape[0]
        model.eval()
        with torch.no_grad():
            tmask, _ = model(test[0])
            tloss = float(masked_loss(tmask, test[1], test[2]))
            snr_in = spectral_snr(torch.ones_like(tmask), test[1], test[2])
            snr_out = spectral_snr(tmask, test[1], test[2])
            speech = attenuation_db(tmask, test[2])
            noise = attenuation_db(tmask, test_noise)
        print(f"epoch {epoch + 1}/{epochs} train loss {total / n:.5f} test loss {tloss:.5f} "
              f"spectral SNR {snr_in:.2f} -> {snr_out:.2f} dB, speech -{speech:.2f} dB, "
              f"noise -{noise:.2f} dB, mean mask {float(tmask.mean()):.3f} "
              f"({time.time() - t0:.1f} s)", flush=True)
    tables = model_to_tables(model)
    cpp = os.path.join(out_dir, "front_weights.cpp")
    write_tables_cpp(tables, cpp, "The front noise suppressor's built-in tables, written by "
                     "tools/train/nets/front.py.")
    write_tables_bin(tables, os.path.join(out_dir, "front_tables.bin"))
    print(f"tables written to {cpp} (copy it to {os.path.relpath(TABLES_CPP, REPO)} to ship it)")
    return model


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
    tables runs too (wide masks), and with the committed tables the probe
    also runs its built-in set, which must give the same."""
    rate = int(_arg(args, "rate", 16000))
    seed = int(_arg(args, "seed", 0))
    tol = float(_arg(args, "tol", 1e-3))
    build = os.path.abspath(_arg(args, "build", None) or os.path.join(REPO, "build"))
    src = _arg(args, "tables", None) or TABLES_CPP
    torch.set_num_threads(6)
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
    for name, tset in (("tables", tables), ("scaled", scaled_tables(tables, seed))):
        model = tables_to_model(tset).eval()
        tbin = os.path.join(work, f"{name}.bin")
        write_tables_bin(tset, tbin)
        runs = [(name, tbin)] + ([("built-in", None)] if builtin and name == "tables" else [])
        for i in range(x.shape[0]):
            feats = torch.from_numpy(features(x[i], noise[i], rate))[None]
            with torch.no_grad():
                mask, _ = model(feats)
                # Frame by frame in two pieces, the state carried over, as
                # the module runs: the same masks.
                half = feats.shape[1] // 2
                first, st = model(feats[:, :half])
                second, _ = model(feats[:, half:], st)
            stream_err = float(torch.max(torch.abs(torch.cat([first, second], 1) - mask)))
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
    return ok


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
    t.add_argument("--seconds", type=float, default=3.0)
    t.add_argument("--count", type=int, default=64, help="training clips per epoch")
    t.add_argument("--test-count", dest="test_count", type=int, default=16)
    t.add_argument("--batch", type=int, default=8)
    t.add_argument("--lr", type=float, default=1e-3)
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
        train(a)
    elif a.cmd == "check":
        sys.exit(0 if check(a) else 1)
    else:
        export_current(a)


if __name__ == "__main__":
    main()
