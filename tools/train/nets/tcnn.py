"""The single-microphone TCNN network of the inference engine's algorithm
mode 23, trained as the engine's strategy presents audio to it, exported
as an IR pair (.xml/.bin) and checked through the engine itself.

What the strategy hands the network per frame and does with its answer:

- "frame_in_feat" (1600): the last five frames, oldest first, each the
  real parts then the imaginary parts of bins 1..160 of the microphone's
  161-bin spectrum (the accelerator module's 16 kHz view: 0..8 kHz, the
  full-rate spectrum divided by rate / 16000).
- "tcn_hidden_select" (480) and "lstm_hidden_in" (240): the state kept
  outside the network. The network's "tcn_hidden_out" (4 layers x 60) goes
  into one cache per layer of 2d frames (d = 1, 2, 4, 8); the next frame's
  select holds per layer and channel the value of frame t - 2d, then of
  t - d. "lstm_hidden_out" comes back as "lstm_hidden_in" (here the LSTM's
  h, then c, 120 each).
- Out: "est_mask" G (160), "est_angle" P (320: cosines, then sines),
  "est_vad" v. The strategy writes, for the frame two frames back (the
  middle of the five), |X| (P / |P|) G g with g = max(0, v + (v - 1)^5).
  This network returns that frame's own (re, im) as P, so the output is
  the noisy bin times the real gain G g, two frames late: the network
  looks two frames ahead. Bin 0 is never written (the module's ratio mask
  makes it 0).

The network: log powers of the five frames (normalised per bin by the
training set's statistics) -> a dense layer of 60 (tanh) -> four dilated
causal convolutions of kernel 3 (taps t - 2d, t - d, t; d = 1, 2, 4, 8;
ReLU, residual), whose layer inputs are the cached states -> an LSTM of
120 -> G from the LSTM output and the last layer (sigmoid), v from the
LSTM output (sigmoid).

Trained at 16 kHz on 320-point frames (hop 160, square-root Hann) of the
clip kit, with masktrain's losses and schedule on the gains as applied
(aligned with the frame they act on).
"""
import os
import subprocess
import tempfile
import time

import numpy as np
import torch
from torch import nn

import common
import data
import irwriter
import masktrain

MODE = 23
BINS = 160          # bins 1..160 of the 161
HISTORY = 5         # frames in "frame_in_feat"
DELAY = 2           # the output belongs to the frame this many frames back
CHANNELS = 60
LAYERS = 4
HIDDEN = 120
POWER_FLOOR = 1e-8
TOLERANCE = 1e-3
STEM = "accelnr_tcnn_1mic"
# Held-out clips drawn for the babble figures (those of speech and noise
# are kept: about four in five).
BABBLE_HELD = 30

FRAMING = dict(fft=320, hop=160, window=common.sqrt_hann(320), stretch=False, gain_floor=None)

# torch LSTM gate blocks (i, f, g, o) -> the IR cell's (f, i, g, o).
_TO_IR = np.concatenate([np.arange(HIDDEN, 2 * HIDDEN), np.arange(0, HIDDEN), np.arange(2 * HIDDEN, 4 * HIDDEN)])


class Tcnn(nn.Module):
    def __init__(self, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.register_buffer("mean", torch.zeros(BINS))
        self.register_buffer("scale", torch.ones(BINS))
        self.inp = nn.Linear(HISTORY * BINS, CHANNELS)
        self.tcn = nn.ModuleList(nn.Linear(3 * CHANNELS, CHANNELS) for _ in range(LAYERS))
        self.lstm = nn.LSTM(CHANNELS, HIDDEN, batch_first=True)
        self.mask = nn.Linear(HIDDEN + CHANNELS, BINS)
        self.vad = nn.Linear(HIDDEN, 1)
        with torch.no_grad():
            for layer in self.tcn:
                layer.weight.mul_(0.5)
            # Start near passing speech: a VAD near 1 gives g near 1.
            self.vad.bias.fill_(3.0)
            self.mask.bias.fill_(1.0)

    def forward(self, spec):
        """spec: complex [B, T, 161], frame 0 the first the engine sees (the
        histories are zero before it). Returns G [B, T, 160] and v [B, T],
        the outputs at each frame."""
        power = spec[..., 1:].real ** 2 + spec[..., 1:].imag ** 2
        z = (torch.log(power + POWER_FLOOR) - self.mean) * self.scale
        pad = (torch.log(torch.tensor(POWER_FLOOR)) - self.mean) * self.scale
        z = torch.cat([pad.expand(z.shape[0], HISTORY - 1, BINS), z], dim=1)
        window = z.unfold(1, HISTORY, 1).transpose(2, 3).reshape(z.shape[0], -1, HISTORY * BINS)
        x = torch.tanh(self.inp(window))
        for k, layer in enumerate(self.tcn):
            d = 2 ** k
            past = nn.functional.pad(x, (0, 0, 2 * d, 0))
            taps = torch.cat([past[:, :-2 * d], past[:, d:-d], x], dim=2)
            x = x + torch.relu(layer(taps))
        h, _ = self.lstm(x)
        gain = torch.sigmoid(self.mask(torch.cat([h, x], dim=2)))
        v = torch.sigmoid(self.vad(h))[..., 0]
        return gain, v


def vad_gain(v):
    """The strategy's gain of the VAD value: max(0, v + (v - 1)^5)."""
    return torch.relu(v + (v - 1) ** 5)


def applied_gains(model, spec):
    """Gains [B, T, 161] the engine applies to each frame of spec: frame s
    gets the outputs of frame s + 2 (the last two frames, answered only
    after the clip, get 0); bin 0 gets 0."""
    gain, v = model(spec)
    g = gain * vad_gain(v)[..., None]
    g = torch.cat([g[:, DELAY:], torch.zeros_like(g[:, :DELAY])], dim=1)
    return torch.cat([torch.zeros_like(g[..., :1]), g], dim=2)


def set_statistics(model, train_set):
    """Per-bin mean and scale of the log powers of the training mixtures."""
    logs = np.concatenate([np.log(np.abs(s[0][:, 1:]) ** 2 + POWER_FLOOR) for s in train_set[:200]])
    with torch.no_grad():
        model.mean.copy_(torch.from_numpy(logs.mean(axis=0).astype(np.float32)))
        model.scale.copy_(torch.from_numpy((1.0 / (logs.std(axis=0) + 1e-3)).astype(np.float32)))


# ---------------------------------------------------------------- export

def _f32(t):
    return t.detach().cpu().numpy().astype(np.float32)


def export(model, stem):
    """Writes stem.xml / stem.bin: one frame of the network, with the
    engine's port names. Returns the .xml path."""
    w = irwriter.IrWriter("tcnn_1mic_nr")
    feat = w.parameter("frame_in_feat", [1, HISTORY * 2 * BINS])
    select = w.parameter("tcn_hidden_select", [1, LAYERS * CHANNELS * 2])
    lstm_in = w.parameter("lstm_hidden_in", [1, 2 * HIDDEN])

    frames = w.op("Reshape", [feat, w.ints([HISTORY, 2, BINS])], {"special_zero": "false"})
    power = w.op("ReduceSum", [w.op("Multiply", [frames, frames]), w.ints([1])], {"keep_dims": "false"})
    logp = w.op("Log", [w.op("Add", [power, w.constant([POWER_FLOOR])])])
    z = w.op("Multiply", [w.op("Subtract", [logp, w.constant(_f32(model.mean))]), w.constant(_f32(model.scale))])
    z = w.op("Reshape", [z, w.ints([1, HISTORY * BINS])], {"special_zero": "false"})

    def dense(x, layer):
        return w.op("Add", [w.op("MatMul", [x, w.constant(_f32(layer.weight).T.copy())]),
                            w.constant(_f32(layer.bias))])

    x = w.op("Tanh", [dense(z, model.inp)])
    # [layer][channel][2] -> per layer the taps t - 2d, then t - d.
    sel = w.op("Reshape", [select, w.ints([LAYERS, CHANNELS, 2])], {"special_zero": "false"})
    sel = w.op("Transpose", [sel, w.ints([0, 2, 1])])
    sel = w.op("Reshape", [sel, w.ints([1, LAYERS * 2 * CHANNELS])], {"special_zero": "false"})
    taps = w.op("VariadicSplit", [sel, w.constant(np.int64(1), "i64"),
                                  w.ints([CHANNELS] * (2 * LAYERS))], outputs=2 * LAYERS)
    states = []
    for k, layer in enumerate(model.tcn):
        states.append(x)
        cat = w.op("Concat", [taps.out(2 * k), taps.out(2 * k + 1), x], {"axis": 1})
        x = w.op("Add", [x, w.op("Relu", [dense(cat, layer)])])
    tcn_out = w.op("Concat", states, {"axis": 1})

    hc = w.op("VariadicSplit", [lstm_in, w.constant(np.int64(1), "i64"), w.ints([HIDDEN, HIDDEN])], outputs=2)
    wi = _f32(model.lstm.weight_ih_l0)[_TO_IR]
    wh = _f32(model.lstm.weight_hh_l0)[_TO_IR]
    b = (_f32(model.lstm.bias_ih_l0) + _f32(model.lstm.bias_hh_l0))[_TO_IR]
    cell = w.op("LSTMCell", [x, hc.out(0), hc.out(1), w.constant(wi), w.constant(wh), w.constant(b)],
                {"hidden_size": HIDDEN}, version="opset4", outputs=2)
    lstm_out = w.op("Concat", [cell.out(0), cell.out(1)], {"axis": 1})
    gain = w.op("Sigmoid", [dense(w.op("Concat", [cell.out(0), x], {"axis": 1}), model.mask)])
    vad = w.op("Sigmoid", [dense(cell.out(0), model.vad)])
    # The middle frame's own (re, im): the output keeps the noisy phase.
    parts = w.op("VariadicSplit", [feat, w.constant(np.int64(1), "i64"),
                                   w.ints([DELAY * 2 * BINS, 2 * BINS, (HISTORY - DELAY - 1) * 2 * BINS])],
                 outputs=3)
    angle = parts.out(1)

    for port, name in ((gain, "est_mask"), (angle, "est_angle"), (vad, "est_vad"), (tcn_out, "tcn_hidden_out"),
                       (lstm_out, "lstm_hidden_out")):
        w.name(port, [name])
        w.result(port)
    return w.save(stem)


# ---------------------------------------------------------------- training

def evaluate(model, held, figures):
    return masktrain.evaluate(model, FRAMING, held, figures, forward=lambda spec, item: applied_gains(model, spec))


def babble_figures(model, held):
    """masktrain.talker_figures of held-out clips of a talker in babble."""
    cases = []
    model.eval()
    with torch.no_grad():
        for noisy, clean, _, clip in held:
            n = len(clip.noisy[0])
            g = applied_gains(model, torch.from_numpy(noisy)[None])[0].numpy()
            cases.append(masktrain.talker_case(noisy, g, clean, FRAMING, n))
    model.train()
    return masktrain.talker_figures(cases)


def train(args):
    torch.backends.mkldnn.enabled = False
    out, log = masktrain.start_run(args, "tcnn", "tcnn (mode %d)" % MODE)
    started = time.time()
    train_set = masktrain.load_set(FRAMING, "train", args.clips, args.seconds, args.seed, args.babble,
                                   args.babble_residual, dry_noise=args.dry_noise, hum=args.hum)
    held = masktrain.load_set(FRAMING, "test", args.held, args.seconds, args.seed)
    # Held-out talkers in babble at -5..5 dB SNR (another seed's clips).
    babble_held = [h for h in masktrain.load_set(FRAMING, "test", BABBLE_HELD, args.seconds, args.seed + 1, 1.0)
                   if h[3].noise_kind == "babble"]
    log("clips ready in %.0f s (cache %s)" % (time.time() - started, data.cache_dir()))
    model = Tcnn(args.seed)
    if args.checkpoint:
        model.load_state_dict(torch.load(args.checkpoint))
    else:
        set_statistics(model, train_set)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    rng = np.random.default_rng(args.seed)
    figures = {}
    loss, att, sdr = evaluate(model, held, figures)
    log("epoch 0: held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB" % (loss, att, sdr))
    masktrain.log_epoch(log, 0, FRAMING, figures, None)

    def log_babble(epoch):
        masktrain.log_talker_figures(log, epoch, len(babble_held), babble_figures(model, babble_held))
    log_babble(0)
    # A crop carries the frames its first outputs look back on and the
    # two its last gains look ahead to.
    crop = int(round(args.crop * masktrain.RATE / FRAMING["hop"])) if args.crop else 0
    def step_loss(batch):
        noisy, clean = batch
        gain = applied_gains(model, noisy)[:, :-DELAY]
        return masktrain.train_loss(FRAMING, gain, noisy[:, :-DELAY], clean[:, :-DELAY], args)

    def end_epoch(epoch, train_mean):
        loss, att, sdr = evaluate(model, held, figures)
        log("epoch %d: train loss %.5f, held-out loss %.5f, noise attenuation %.2f dB, SI-SDR improvement %.2f dB, "
            "lr %.3g" % (epoch, train_mean, loss, att, sdr, opt.param_groups[0]["lr"]))
        masktrain.log_epoch(log, epoch, FRAMING, figures, None)
        log_babble(epoch)
        torch.save(model.state_dict(), os.path.join(out, "model.pt"))

    masktrain.run_epochs(model, opt, train_set, args, args.batch, rng, crop, step_loss, end_epoch, log, started)
    xml = export(model, os.path.join(out, STEM))
    log("model %s, IR %s" % (os.path.join(out, "model.pt"), xml))
    return 0


# ---------------------------------------------------------------- check

def engine_outputs(program, xml, spec, tmp):
    """spec_out (complex [T, 161]), out_flag and out_kind per frame from the
    engine running the IR pair on one channel's spectra [T, 161]."""
    src, dst = os.path.join(tmp, "spectra.bin"), os.path.join(tmp, "out.bin")
    np.ascontiguousarray(spec.astype(np.complex64)).view(np.float32).astype("<f4").tofile(src)
    subprocess.run([program, xml, str(MODE), src, dst], check=True)
    rows = np.fromfile(dst, dtype="<f4").reshape(len(spec), 324)
    return rows[:, :322].copy().view(np.complex64), rows[:, 322], rows[:, 323]


def torch_outputs(model, spec):
    """What the strategy writes per frame for this model: frame t's
    spec_out is frame t - 2 times its gains (zeros before the first)."""
    with torch.no_grad():
        g = applied_gains(model, torch.from_numpy(spec)[None])[0].numpy()
    out = np.zeros_like(spec)
    out[DELAY:] = spec[:-DELAY] * g[:-DELAY]
    return out


def spread(model, seed):
    """Weights drawn wide enough that every part moves the output: the
    gains span 0..1 and the VAD crosses its knee, so a wrong gate order,
    tap order or port would show."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * (0.6 if "lstm" in name else 0.3))
        # Log powers of the clips' levels near the middle of the tanh.
        model.mean.fill_(-12.0)
        model.scale.fill_(0.25)


def check(args):
    """Exports the model (a checkpoint, or else a network drawn at random),
    runs the pair through the engine's mode 23 on held-out clips and
    compares the spectra it hands back with PyTorch's."""
    program = os.path.join(common.build_probe(args.build, "qk_tcnn_probe"), "tools", "qk_tcnn_probe")
    tol = args.tol or TOLERANCE
    cases = []
    if args.checkpoint:
        model = Tcnn()
        model.load_state_dict(torch.load(args.checkpoint))
        cases.append((os.path.basename(args.checkpoint), model))
    drawn = Tcnn(args.seed + 1)
    spread(drawn, args.seed + 2)
    cases.append(("drawn network", drawn))
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for label, model in cases:
            model.eval()
            xml = export(model, os.path.join(tmp, STEM))
            for i, (noisy, _, _, clip) in enumerate(masktrain.load_set(FRAMING, "test", args.held, args.seconds, 0)):
                theirs, flags, kinds = engine_outputs(program, xml, noisy, tmp)
                ours = torch_outputs(model, noisy)
                if not (np.all(flags == -2) and np.all(kinds == 2)):
                    print("FAIL: %s: the engine did not answer -2/2 on every frame" % label)
                    return 1
                # Bin 0 is the caller's: the strategy never writes it.
                diff = float(np.max(np.abs(theirs[:, 1:] - ours[:, 1:])))
                scale = float(np.max(np.abs(ours)))
                worst = max(worst, diff)
                print("clip %d (%s, snr %.1f): %s: %d frames, largest bin %.3g, largest difference %.3g"
                      % (i, clip.noise_kind or "speech alone", clip.snr_db, label, len(noisy), scale, diff))
    ok = worst <= tol
    print("%s: largest difference %.3g (tolerance %g)" % ("PASS" if ok else "FAIL", worst, tol))
    return 0 if ok else 1
