"""The DNN mask networks of the speech engines (types 2 and 5) in PyTorch,
with the exact arithmetic of dsp/src/dnn_layers.cpp, and the reader and
writer of their generated table files (dsp/src/dnn_ns<kind>_weights.cpp).

Parameters are kept in the tables' own layout (row-major, position-major
tensors, LSTM gate blocks input, candidate, forget, output), so importing
and exporting is a plain copy and nothing can be transposed by mistake.
"""
import os
import re
import sys

import numpy as np
import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "dsp", "tools"))
from dnn_weights import literal, write_table_file  # noqa: E402  (one table file format)

# Geometry of each network, as in qk_dnn_ns2.h and qk_dnn_ns5.h. frames:
# feature frames the input convolution sees; floor: the constant added to
# the magnitude before the logarithm. How a user frames its audio for a
# network is the trainer's business (masktrain.FRAMING).
GEOMETRY = {
    2: dict(bins=161, frames=1, floor=1e-7,
            in_kernel=7, in_stride=1, in_pad=3,
            enc_width=[161, 81, 41, 21, 11, 5, 2], enc_ch=[8, 8, 8, 16, 16, 16, 32], enc_pad=[1, 1, 1, 1, 0, 0],
            dec_width=[2, 5, 11, 21, 41, 81, 161], dec_ch=[32, 16, 16, 16, 8, 8, 1], dec_start=[2, 2, 1, 1, 1, 1],
            units=64, biases=True, total=88659),
    5: dict(bins=257, frames=5, floor=1e-4,
            in_kernel=3, in_stride=2, in_pad=1,
            enc_width=[129, 65, 33, 17, 9, 5, 3], enc_ch=[8, 8, 12, 12, 12, 16, 16], enc_pad=[1] * 6,
            dec_width=[3, 5, 9, 17, 33, 65, 129, 257], dec_ch=[16, 16, 12, 12, 12, 8, 8, 1], dec_start=[1] * 7,
            units=48, biases=False, total=54418),
}


START_SHIFT = 2.2


def table_shapes(kind):
    """[(name, shape)] of a network's tables in the order of its table file."""
    g = GEOMETRY[kind]
    out = [("kInW", (g["in_kernel"] * g["frames"], g["enc_ch"][0])), ("kInB", (g["enc_width"][0], g["enc_ch"][0]))]
    for a in range(len(g["enc_width"]) - 1):
        cin, cout, w = g["enc_ch"][a], g["enc_ch"][a + 1], g["enc_width"][a + 1]
        out.append(("kEncW%d" % a, (3 * cin, cout)))
        if g["biases"]:
            out.append(("kEncB%d" % a, (w, cout)))
        out += [("kEncScale%d" % a, (w, cout)), ("kEncShift%d" % a, (w, cout))]
    u = g["units"]
    for l in range(2):
        out += [("kLstmWIn%d" % l, (4 * u, u)), ("kLstmWRec%d" % l, (4 * u, u)), ("kLstmB%d" % l, (4 * u,))]
    for i in range(len(g["dec_width"]) - 1):
        cin, cout, w = g["dec_ch"][i], g["dec_ch"][i + 1], g["dec_width"][i + 1]
        out.append(("kDecW%d" % i, (6 * cin, cout)))
        if g["biases"]:
            out.append(("kDecB%d" % i, (w, cout)))
        out += [("kDecScale%d" % i, (w, cout)), ("kDecShift%d" % i, (w, cout))]
    assert sum(int(np.prod(s)) for _, s in out) == g["total"]
    return out


def _conv(x, weight, bias, kernel, stride, pad, out_width):
    """Frequency convolution over channel-first x [N, channels, width]:
    output position i reads input positions stride*i - pad + t (zeros
    outside); weight rows are tap-major (t * channels + channel) as in the
    tables; bias [width, channels] or None."""
    span = stride * (out_width - 1) + kernel
    xp = nn.functional.pad(x, (pad, span - x.shape[2] - pad))
    w = weight.reshape(kernel, x.shape[1], -1).permute(2, 1, 0)
    y = nn.functional.conv1d(xp, w, stride=stride)
    return y if bias is None else y + bias.t()


def _deconv(y, skip, weight, bias, start, out_width):
    """Transposed convolution: [y, skip] at every second position of a
    zeroed buffer from `start`; output j reads buffer positions j..j+2."""
    cat = torch.cat([y, skip], dim=1)
    buf = torch.zeros(cat.shape[0], cat.shape[1], out_width + 2, dtype=cat.dtype)
    where = torch.arange(start, start + 2 * cat.shape[2], 2)
    buf = buf.index_copy(2, where, cat)
    w = weight.reshape(3, cat.shape[1], -1).permute(2, 1, 0)
    out = nn.functional.conv1d(buf, w)
    return out if bias is None else out + bias.t()


def _torch_gates(w):
    """Gate blocks input, candidate, forget, output -> PyTorch's input,
    forget, candidate, output."""
    i, u, f, o = w.chunk(4, dim=0)
    return torch.cat([i, f, u, o], dim=0)


class DnnMask(nn.Module):
    """The type-2 or type-5 mask network over whole sequences of frames.

    forward takes log-magnitude features [B, T, bins] (see features()) and
    gives masks [B, T, bins]; the LSTM runs across the T frames as the C++
    state carries it from call to call, starting from zero states (a
    reset). Type 5 sees frame t and the four before it.
    """

    def __init__(self, kind, seed=0):
        super().__init__()
        if kind not in GEOMETRY:
            raise ValueError("network kind must be 2 or 5")
        self.kind = kind
        self.g = GEOMETRY[kind]
        gen = torch.Generator().manual_seed(seed)
        self.tables = nn.ParameterDict()
        for name, shape in table_shapes(kind):
            self.tables[name] = nn.Parameter(self._initial(name, shape, gen))

    def _initial(self, name, shape, gen):
        """Weights uniform in +-1/sqrt(fan-in), biases and shifts 0, scales 1;
        the last layer's shift starts the mask near 0.9: close to passing
        everything, where a trained mask mostly is, yet far from the
        sigmoid's flat end, so its gradient is alive."""
        if name == "kDecShift%d" % (len(self.g["dec_width"]) - 2):
            return torch.full(shape, START_SHIFT)
        if name.startswith(("kEncScale", "kDecScale")):
            return torch.ones(shape)
        if "W" not in name[1:]:
            return torch.zeros(shape)
        fan_in = shape[1] if name.startswith("kLstm") else shape[0]
        a = 1.0 / np.sqrt(fan_in)
        return (torch.rand(shape, generator=gen) * 2 - 1) * a

    def _t(self, name):
        return self.tables[name] if name in self.tables else None

    def forward(self, feats):
        g, t = self.g, self._t
        b, frames, bins = feats.shape
        if self.kind == 2:
            x = feats.reshape(b * frames, 1, bins)
        else:
            # Each frame sees itself and the four before it, zeros before
            # the first (the history a reset clears), the oldest first.
            padded = nn.functional.pad(feats, (0, 0, g["frames"] - 1, 0))
            hist = torch.stack([padded[:, k:k + frames] for k in range(g["frames"])], dim=2)
            x = hist.reshape(b * frames, g["frames"], bins)
        # Tensors run channel-first [N, channels, width]; the tables'
        # [position][channel] arrays are transposed where they are added.
        in_conv = _conv(x, t("kInW"), t("kInB"), g["in_kernel"], g["in_stride"], g["in_pad"], g["enc_width"][0])
        skips = []
        x = in_conv
        for a in range(len(g["enc_width"]) - 1):
            x = _conv(x, t("kEncW%d" % a), t("kEncB%d" % a), 3, 2, g["enc_pad"][a], g["enc_width"][a + 1])
            x = torch.clamp(x * t("kEncScale%d" % a).t() + t("kEncShift%d" % a).t(), min=-1.0)
            skips.append(x)
        channels, width = x.shape[1], x.shape[2]
        seq = x.reshape(b, frames, channels * width)  # channel-major, as the LSTM takes it
        seq = self._lstm(seq)
        y = seq.reshape(b * frames, channels, width)
        layers, dec_layers = len(g["enc_width"]) - 1, len(g["dec_width"]) - 1
        for i in range(dec_layers):
            skip = skips[layers - 1 - i] if i < layers else in_conv
            y = _deconv(y, skip, t("kDecW%d" % i), t("kDecB%d" % i), g["dec_start"][i], g["dec_width"][i + 1])
            y = y * t("kDecScale%d" % i).t() + t("kDecShift%d" % i).t()
            if i < dec_layers - 1:
                y = torch.clamp(y, min=-1.0)
        return torch.sigmoid(y[:, 0, :]).reshape(b, frames, -1)

    def _lstm(self, seq):
        """Both LSTM layers through PyTorch's own LSTM kernel, its weights
        taken from the tables (one bias; the recurrent bias held at zero)."""
        u = self.g["units"]
        zero = torch.zeros(4 * u)
        weights = []
        for l in range(2):
            weights += [_torch_gates(self.tables["kLstmWIn%d" % l]), _torch_gates(self.tables["kLstmWRec%d" % l]),
                        _torch_gates(self.tables["kLstmB%d" % l]), zero]
        state = torch.zeros(2, seq.shape[0], u)
        out, _, _ = torch._VF.lstm(seq, (state, state), weights, True, 2, 0.0, self.training, False, True)
        return out


def features(kind, mag):
    """Log-magnitude features [.., bins] of the magnitudes the network reads
    (|spec1 + spec2|) at 16 kHz, as the C++ computes them:
    max(ln(mag + floor), -6)."""
    return torch.clamp(torch.log(mag + GEOMETRY[kind]["floor"]), min=-6.0)


# ---------------------------------------------------------------- table files

_TABLE = re.compile(r"const float (\w+)\[(\d+)\] = \{(.*?)\};", re.S)


def read_tables(path):
    """{name: float32 array} of a generated table file."""
    with open(path) as f:
        text = f.read()
    out = {}
    for name, n, body in _TABLE.findall(text):
        values = [v.strip().rstrip("f") for v in body.split(",") if v.strip()]
        arr = np.array([float(v) for v in values], dtype=np.float32)
        if len(arr) != int(n):
            raise ValueError("%s: table %s declares %s values, holds %d" % (path, name, n, len(arr)))
        out[name] = arr
    return out


def load_tables(model, path):
    """Loads a table file into the model; every table must be there with
    its shape."""
    tables = read_tables(path)
    expected = table_shapes(model.kind)
    if sorted(tables) != sorted(name for name, _ in expected):
        raise ValueError("%s does not hold the tables of network type %d" % (path, model.kind))
    with torch.no_grad():
        for name, shape in expected:
            if tables[name].size != int(np.prod(shape)):
                raise ValueError("%s: table %s has %d values, expected %d"
                                 % (path, name, tables[name].size, int(np.prod(shape))))
            model.tables[name].copy_(torch.from_numpy(tables[name].reshape(shape)))


def flat_tables(model):
    """All tables as one float32 array in file order (the probe's input)."""
    return np.concatenate([model.tables[name].detach().numpy().reshape(-1) for name, _ in table_shapes(model.kind)])


def write_tables(model, path, note, function=None):
    """Writes the model as dsp/src/dnn_ns<kind>_weights.cpp is laid out;
    note: the header's lines about where the tables came from; function:
    the name of the function that hands them out (see write_table_file)."""
    kind = model.kind
    g = GEOMETRY[kind]
    lines = []
    for name, _ in table_shapes(kind):
        values = model.tables[name].detach().numpy().reshape(-1)
        lines.append("const float %s[%d] = {" % (name, len(values)))
        for i in range(0, len(values), 8):
            lines.append("    " + ", ".join(literal(float(v)) for v in values[i:i + 8]) + ",")
        lines.append("};")
    write_table_file(path, kind, note, lines, len(g["enc_width"]) - 1, len(g["dec_width"]) - 1, g["biases"], function)


def trained_note(kind, file=None):
    return ["Trained by tools/train; do not edit. To retrain:",
            "python3 tools/train/train.py ns%d, then copy the run's %s here"
            % (kind, file or "dnn_ns%d_weights.cpp" % kind),
            "(see tools/train/README.md)."]


def shipped_path(kind):
    return os.path.join(REPO, "dsp", "src", "dnn_ns%d_weights.cpp" % kind)


# qorvak_litenr's own type-2 tables: the speech engines' set could not keep
# high voices in loud noise without raising the two-microphone engine's
# noise, so the module has a set of its own.
LITENR_FILE = "dnn_ns2_litenr_weights.cpp"
LITENR_FUNCTION = "dnn2_litenr_tables"
