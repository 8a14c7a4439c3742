"""The keyword engine's LSTM mask estimator (engines/wakecore/lstm_ns.cpp,
its 161-bin network) for train.py, framed as the engine's suppression
blocks (engines/wakecore/blocks.cpp) present audio to it.

- Frame: the previous 160 samples and the new 160 under the periodic
  square-root Hann window sqrt(0.5 - 0.5 cos(2 pi n / 320)), an unscaled
  320-point FFT, 161 bins of 50 Hz. The engine's samples are a clip's
  times 32768 and the blocks divide the spectrum by 32767, so the
  estimator sees a clip's spectrum times 32768 / 32767.
- Features: x = the magnitudes; per bin a slow and a fast running mean
  (0.985 / 0.015 and 0.92 / 0.08, fixed, so computed once per whole clip
  and cropped with it), blended with the trained per-bin weight w:
  m = w slow + (1 - w) fast; z = sqrt(x / (sqrt(m + 1e-5) + 1e-12) + 2)
  - sqrt(2).
- Network: four LSTM layers of 64 (gate blocks input, candidate, forget,
  output; one bias, no forget offset), a dense sigmoid layer of 161.
- Mask: applied to the frame it was computed from, bins 0..159; bin 160
  passes unweighted. The output path floors it at the document's
  "kws_2mic_mask_min" (the log's second line); training leaves the floor
  out, as for the type-5 network.

The tables travel as engines/wakecore/lstm_ns_weights.cpp (the 16 kHz
network trained here, the 8 kHz network's tables carried over unchanged)
and, for the probe qk_lstm_ns_probe, as raw float32 in the order of
LstmNsTables.
"""
import dataclasses
import json
import os
import re
import subprocess
import tempfile

import numpy as np
import torch
from torch import nn

import common
import data
import masktrain
from nets import front
from nets.dnn_mask import _torch_gates

BINS = 161
UNITS = 64
GATES = 4 * UNITS
LAYERS = 4
BINS8 = 81
# The engine's sample scale over the blocks' divisor.
SCALE = np.float32(32768.0 / 32767.0)
EPS = 1e-5
START_BIAS = 2.2  # dense bias: the mask starts near 0.9

WEIGHTS_CPP = os.path.join(common.REPO, "engines", "wakecore", "lstm_ns_weights.cpp")
DOCUMENT = os.path.join(common.REPO, "pipelines", "kws_16k.json")
MASK_MIN_KEY = "kws_2mic_mask_min"


def window():
    """The engines' periodic square-root Hann window of 320, computed in
    double and stored as float32 as engines/common/hop_window.cpp does."""
    n = np.arange(320, dtype=np.float64)
    return np.sqrt(0.5 * (1.0 - np.cos(2.0 * np.pi * n / 320))).astype(np.float32)


def document_floor():
    """The mask floor the shipped keyword document configures."""
    with open(DOCUMENT) as f:
        return float(json.load(f)["merge_params"][MASK_MIN_KEY])


FRAMING = dict(fft=320, hop=160, window=window(), stretch=False, gain_floor=document_floor())


# ---------------------------------------------------------------- network

def table_shapes():
    """[(name, shape)] of the 16 kHz tables in LstmNsTables order."""
    out = []
    for l in range(LAYERS):
        out += [("Win%d" % l, (GATES, BINS if l == 0 else UNITS)), ("Wrec%d" % l, (GATES, UNITS)),
                ("B%d" % l, (GATES,))]
    return out + [("DenseW", (BINS, UNITS)), ("DenseB", (BINS,)), ("Blend", (BINS,))]


class KwsNet(nn.Module):
    """The 161-bin estimator over whole sequences: forward takes the
    magnitudes x and the two running means [B, T, 161] and gives masks
    [B, T, 161], the LSTM states starting from zero (a reset)."""

    def __init__(self, seed=0, init_gain=1.0):
        super().__init__()
        gen = torch.Generator().manual_seed(seed)
        self.tables = nn.ParameterDict()
        for name, shape in table_shapes():
            if name == "Blend":
                init = torch.full(shape, 0.5)
            elif name == "DenseB":
                init = torch.full(shape, START_BIAS)
            elif name.startswith("B"):
                init = torch.zeros(shape)
            else:
                a = init_gain / np.sqrt(shape[1])
                init = (torch.rand(shape, generator=gen) * 2 - 1) * a
            self.tables[name] = nn.Parameter(init)

    def features(self, x, slow, fast):
        w = self.tables["Blend"]
        m = w * slow + (1 - w) * fast
        return torch.sqrt(x / (torch.sqrt(m + EPS) + 1e-12) + 2.0) - 1.4142135

    def forward(self, x, slow, fast):
        z = self.features(x, slow, fast)
        weights = []
        zero = torch.zeros(GATES)
        for l in range(LAYERS):
            weights += [_torch_gates(self.tables["Win%d" % l]), _torch_gates(self.tables["Wrec%d" % l]),
                        _torch_gates(self.tables["B%d" % l]), zero]
        state = torch.zeros(LAYERS, x.shape[0], UNITS)
        h, _, _ = torch._VF.lstm(z, (state, state), weights, True, LAYERS, 0.0, self.training, False, True)
        return torch.sigmoid(h @ self.tables["DenseW"].t() + self.tables["DenseB"])

    def fit_input(self, train_set):
        """Scales the first layer's input weights by the features' spread
        per bin and centres them through its bias. The offset of 2 under
        the root squeezes the features into a few hundredths around their
        mean, so weights drawn at the usual size leave the first layer
        all but deaf to them and training crawls for epochs."""
        with torch.no_grad():
            z = torch.cat([self.features(torch.from_numpy(magnitudes(item[0])), torch.from_numpy(item[4]),
                                         torch.from_numpy(item[5])) for item in train_set])
            mean, spread = z.mean(dim=0), z.std(dim=0).clamp(min=1e-3)
            w = self.tables["Win0"]
            w.div_(spread)
            self.tables["B0"].sub_(w @ mean)

    def keep_blend(self):
        """Blend weights outside 0..1 would let the blended mean go
        negative (a not-a-number feature): keep them inside."""
        with torch.no_grad():
            self.tables["Blend"].clamp_(0.0, 1.0)


def magnitudes(spec):
    """The estimator's x of a clip's spectra (numpy)."""
    return (np.abs(spec) * SCALE).astype(np.float32)


def block_gains(mask):
    """The blocks' gains of masks [.., 161]: bin 160 passes unweighted."""
    return torch.cat([mask[..., :BINS - 1], torch.ones(mask.shape[:-1] + (1,), dtype=mask.dtype)], dim=-1)


def load_set(split, count, seconds, seed, keep_noise=True, babble=0.0, babble_residual=0.0, dry_noise=0.0):
    """[(noisy, clean, noise, clip, slow, fast)] of the first microphone of
    the kit's two-microphone clips; noise spectra only when asked (the
    training set does not use them). babble, babble_residual, dry_noise: as
    masktrain.load_set."""
    out = []
    for clip in data.clips(split, masktrain.RATE, 2, seconds, count, seed, babble, dry_noise=dry_noise):
        noisy = masktrain.stft(clip.noisy[0], FRAMING)
        slow, fast = front.smoothers(magnitudes(noisy))
        clean = masktrain.stft(masktrain.training_target(clip, babble_residual), FRAMING)
        noise = None
        if keep_noise:
            noise = masktrain.stft(clip.noise[0], FRAMING)
        else:
            # Training reads the spectra only: the waveforms of both
            # microphones would double the set's memory.
            clip = dataclasses.replace(clip, noisy=None, clean=None, noise=None)
        out.append((noisy, clean, noise, clip, slow, fast))
    return out


class KwsRecipe(masktrain.Recipe):
    def __init__(self):  # noqa: D107  (nothing of the DNN networks' own)
        self.kind = None
        self.name = "kws"
        self.framing = FRAMING
        self.fields = (0, 1, 4, 5)
        self.from_tables = False

    def make_model(self, args):
        model = KwsNet(args.seed, args.init_gain)
        if getattr(args, "tables", None):
            # Fine-tuning a table file: its numbers are the start, as a
            # checkpoint's would be.
            load_tables(model, read_tables_cpp(args.tables)[0])
            self.from_tables = True
        return model

    def load_set(self, split, count, seconds, seed, babble=0.0, babble_residual=0.0, dry_noise=0.0):
        return load_set(split, count, seconds, seed, keep_noise=split != "train", babble=babble,
                        babble_residual=babble_residual, dry_noise=dry_noise)

    def batch_masks(self, model, batch):
        noisy, _, slow, fast = batch
        return block_gains(model(noisy.abs() * float(SCALE), slow, fast))

    def held_gains(self, model, item):
        noisy, slow, fast = item[0], item[4], item[5]
        t = lambda a: torch.from_numpy(a)[None]  # noqa: E731
        return block_gains(model(t(magnitudes(noisy)), t(slow), t(fast)))

    def after_step(self, model):
        model.keep_blend()

    def fit_to_data(self, model, train_set):
        if not self.from_tables:
            model.fit_input(train_set)

    def write_tables(self, model, out):
        path = os.path.join(out, "lstm_ns_weights.cpp")
        write_tables_cpp(model_tables(model), read_tables_cpp(WEIGHTS_CPP)[1], path)
        return path


# ---------------------------------------------------------------- tables

_ARRAY = re.compile(r"(?:const )?float (k(?:16|8)\w+)\[(\d+)\] = \{(.*?)\};", re.S)


def _shapes8():
    out = []
    for l in range(LAYERS):
        out += [("Win%d" % l, GATES * (BINS8 if l == 0 else UNITS)), ("Wrec%d" % l, GATES * UNITS),
                ("B%d" % l, GATES)]
    return out + [("DenseW", BINS8 * UNITS), ("DenseB", BINS8), ("Blend", BINS8), ("ExpA", BINS8),
                  ("OffK", BINS8), ("ExpE", BINS8)]


def _literal(text):
    text = text.strip().rstrip("f")
    return float.fromhex(text) if "0x" in text.lower() else float(text)


def read_tables_cpp(path):
    """({name: float32 array} of the 16 kHz network, the same of the 8 kHz
    one) from a lstm_ns_weights.cpp, names without their k16 / k8 prefix."""
    with open(path) as f:
        text = f.read()
    nets = ({}, {})
    for name, n, body in _ARRAY.findall(text):
        values = np.array([_literal(v) for v in body.split(",") if v.strip()], dtype=np.float32)
        if len(values) != int(n):
            raise ValueError("%s: %s declares %s values, holds %d" % (path, name, n, len(values)))
        wide = name.startswith("k16")
        nets[0 if wide else 1][name[3 if wide else 2:]] = values
    for tables, shapes, label in ((nets[0], [(k, int(np.prod(s))) for k, s in table_shapes()], "16 kHz"),
                                  (nets[1], _shapes8(), "8 kHz")):
        for name, size in shapes:
            if name not in tables or tables[name].size != size:
                raise ValueError("%s: the %s table %s is missing or has the wrong size" % (path, label, name))
    return nets


def model_tables(model):
    return {name: model.tables[name].detach().numpy().astype(np.float32).reshape(-1) for name, _ in table_shapes()}


def load_tables(model, tables):
    with torch.no_grad():
        for name, shape in table_shapes():
            model.tables[name].copy_(torch.from_numpy(tables[name].reshape(shape)))
    return model


def flat_tables(tables):
    """The probe's raw tables: LstmNsTables order."""
    return np.concatenate([tables[name].reshape(-1) for name, _ in table_shapes()]).astype("<f4")


def write_tables_cpp(tables16, tables8, path):
    """Writes the built-in tables as engines/wakecore/lstm_ns_weights.cpp:
    the 16 kHz network initialised data, the 8 kHz one constant data."""
    lines = ["// The keyword engine's LSTM estimator tables, written by tools/train/nets/kws.py; do not edit.",
             "// The 161-bin network is trained (python3 tools/train/train.py kws, see tools/train/README.md);",
             "// the 81-bin network's tables are carried over unchanged.",
             '#include "lstm_ns.h"', "", "namespace qk::wake {", "namespace {", ""]

    def table(name, values, const):
        values = np.asarray(values, dtype=np.float32).reshape(-1)
        lines.append("%sfloat %s[%d] = {" % ("const " if const else "", name, len(values)))
        for i in range(0, len(values), 8):
            lines.append(", ".join(common.hex_float(v) for v in values[i:i + 8]) + ",")
        lines.append("};")

    for name, _ in table_shapes():
        table("k16" + name, tables16[name], False)
    for name, _ in _shapes8():
        table("k8" + name, tables8[name], True)
    lines += ["", "}  // namespace", ""]
    for prefix, bins, extra in (("k16", BINS, "nullptr, nullptr, nullptr"), ("k8", BINS8, "k8ExpA, k8OffK, k8ExpE")):
        layers = lambda kind: ", ".join("%s%s%d" % (prefix, kind, l) for l in range(LAYERS))  # noqa: E731
        lines.append("const LstmNsTables %s{%d, {%s}, {%s}, {%s}, %sDenseW, %sDenseB, %sBlend, %s};" %
                     ("kTables16" if bins == BINS else "kTables8", bins, layers("Win"), layers("Wrec"),
                      layers("B"), prefix, prefix, prefix, extra))
    lines += ["", "}  // namespace qk::wake", ""]
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines))
    os.replace(tmp, path)


# ---------------------------------------------------------------- entry points

def train(args):
    return masktrain.train(None, args, KwsRecipe())


def spread(model, seed):
    """Every table drawn wide (weights twice the usual size, biases and
    blend weights spread): a freshly drawn network barely moves its mask,
    so a wrong gate order would pass unseen; here each part moves it by
    more than the tolerance."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.tables.items():
            r = torch.rand(p.shape, generator=gen)
            if name == "Blend":
                p.copy_(r)
            elif name.startswith("W") or name == "DenseW":
                p.mul_(2.0)
            else:
                p.copy_(0.6 * r - 0.3)
    return model


def check(args):
    """Exports the model (a checkpoint, or the built-in tables) to a table
    file, reads it back and runs the C++ estimator with those tables on
    held-out clips through the probe, comparing its masks with PyTorch's.
    Without a checkpoint the built-in tables also run as compiled in, and a
    network drawn wide (spread) is compared too."""
    tolerance = args.tol or masktrain.TOLERANCE
    built = common.build_probe(args.build, "qk_lstm_ns_probe")
    program = os.path.join(built, "tools", "qk_lstm_ns_probe")
    tables16, tables8 = read_tables_cpp(WEIGHTS_CPP)
    if args.checkpoint:
        model = KwsNet()
        model.load_state_dict(torch.load(args.checkpoint))
        source = args.checkpoint
    else:
        model = load_tables(KwsNet(), tables16)
        source = WEIGHTS_CPP
    cases = []
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        def exported(net, name):
            path = os.path.join(tmp, name)
            write_tables_cpp(model_tables(net), tables8, path)
            back = read_tables_cpp(path)[0]
            rounding = max(float(np.max(np.abs(back[k] - v))) for k, v in model_tables(net).items())
            print("%s: exported, largest change by the file %.3g" % (name, rounding))
            table_file = os.path.join(tmp, name + ".bin")
            flat_tables(back).tofile(table_file)
            return load_tables(KwsNet(), back), table_file

        net, table_file = exported(model, "model.cpp")
        cases.append(("%s, exported" % os.path.basename(source), net, table_file))
        if not args.checkpoint:
            cases.append(("%s, built in" % os.path.basename(source), model, "-"))
            drawn, table_file = exported(spread(KwsNet(args.seed + 1), args.seed + 2), "drawn.cpp")
            cases.append(("drawn network, exported", drawn, table_file))
        spec_file, mask_file = os.path.join(tmp, "spectra.bin"), os.path.join(tmp, "masks.bin")
        for index, item in enumerate(load_set("test", args.held, args.seconds, 0)):
            noisy, clip = item[0], item[3]
            # What the blocks hand the estimator: the spectrum over 32767.
            (noisy * SCALE).astype(np.complex64).view(np.float32).astype("<f4").tofile(spec_file)
            t = lambda a: torch.from_numpy(a)[None]  # noqa: E731
            for label, net, tables in cases:
                net.eval()
                with torch.no_grad():
                    ours = net(t(magnitudes(noisy)), t(item[4]), t(item[5]))[0].numpy()
                subprocess.run([program, tables, spec_file, mask_file], check=True)
                theirs = np.fromfile(mask_file, dtype="<f4").reshape(-1, BINS)
                worst = max(worst, masktrain.compare_masks(index, clip, label, ours, theirs))
    ok = worst <= tolerance
    print("%s: largest difference %.3g (tolerance %g)" % ("PASS" if ok else "FAIL", worst, tolerance))
    return 0 if ok else 1
