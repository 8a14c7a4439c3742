#!/usr/bin/env python3
"""Runs a microphone recording through the capture APO QorvakMicFx as the
audio engine does, with the service QorvakKeeper running and a render
endpoint playing the far end, whose loopback is the APO's echo reference.

    QORVAK_ROOT=ROOT python3 scripts/micfx_echo.py --bin BIN --modules DIR \\
        --mic MIC.wav --far FAR.wav --out OUT.wav [--init 80|88] [--realtime] \\
        [--ref-delay MS] [--mode DEFAULT|RAW|SPEECH] [--raw-effect]

Lays out the state root ROOT (which should be empty or a previous run's):
an APO folder holding copies of QorvakMicFx.so, qorvak_voxpipe.so and
qorvak_modhost.so from BIN, a machine.json with an internal microphone
array that lists the APO and a default render endpoint playing FAR.wav,
and the configuration under which the engine runs its traditional shared
chain (echo canceller first) with the echo reference queued: the
algorithm type "DSP", the traditional mask and an (empty) model file;
with --ref-delay, the configuration's reference delay in milliseconds
(--ref-delay 90 delays the reference by 90 ms; at most 100, the length of
the engine's delay line, beyond which the reference is not delayed at all),
for a device whose echo comes later than the canceller follows.
With --mode RAW the stream is a RAW one; --raw-effect switches the
service's RAW effect on for the array first, so that the RAW stream runs
the same processing as a DEFAULT one.
Then it starts BIN/QorvakKeeper for the console user, sets the array's
uplink mode to "shared" and runs one DEFAULT stream under the 80-byte
block (--init 88: the 88-byte block, where the APO records the render
endpoint's loopback itself) through BIN/qorvak_audiohost --apo --fast
(--realtime: paced by the wall clock), the modules found in DIR.
Before it starts anything it checks what it was given: BIN holds the
programs and libraries it copies and runs, DIR is a folder holding the echo
canceller, MIC.wav is a WAV file at a rate the chain takes (48000 Hz, or
44100 Hz, which the engine re-blocks) with the array's two channels,
FAR.wav one at 48000 Hz (the render endpoint's loopback rate the APO
takes), and OUT.wav names no input.
Standard output carries the host's summary line; the host's and the
service's messages are kept in ROOT/micfx_echo.host.err and
ROOT/micfx_echo.keeper.err. OUT.wav is replaced only when the run
succeeded. Exit code: 0 when the stream ran with its echo reference
through the chain; the host's when it failed; 1 when an input is refused,
the service did not start or refused the mode, or the stream ran without
its reference or chain (the host's reason on standard error); 2 for a bad
command line.
"""
import argparse
import json
import os
import pwd
import shutil
import socket
import stat
import struct
import subprocess
import sys
import time
import uuid

# The APO's class id and the endpoint property list that names it.
APO_CLASS = "{0099058B-5D54-4EDF-944D-E8187363997A}"
FX_LIST = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},14"
# The endpoint's Disable_SysFx: 0 leaves the effects (and the engine) on.
DISABLE_SYSFX = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"
MIC = "{0.0.1.00000000}.{5e1a0003-0000-4000-8000-0000000000e1}"
RENDER = "{0.0.0.00000000}.{5e1a0003-0000-4000-8000-0000000000e2}"
CODEC = "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA3801&REV_1000\\4&2E7B5A41&0&0001"
RPC_INTERFACE = uuid.UUID("6f761170-1054-4339-a573-063dd08c7e16")

# multi_instance: every stream asks the service for its mode (without it
# the engine maps every mode to "common"). mask_value_trad and the model
# file make the traditional modes known, and a known mode takes the echo
# reference; without them every reference block is dropped.
CONFIGURATION = {
    "ui_version": "v7",
    "algroithm_type": "DSP",
    "multi_instance": True,
    "mask_value_trad": 0.5,
    "supported_functions": {"internal": ["uplink"]},
}
MODEL_FILE = "QOR_NS_S1M_C.raw"
# What the chain takes: the engine runs its chain at 48 kHz (a 44.1 kHz
# stream is re-blocked to it; at 16 kHz the echo canceller refuses the
# rate, and other rates pass through unprocessed), on the array's two
# microphones; the echo reference is the render endpoint's 48 kHz loopback.
CHAIN_RATES = (48000, 44100)
REFERENCE_RATE = 48000
ARRAY_CHANNELS = 2
# What --bin must hold, and what --modules must hold for the chain to run
# its echo canceller.
BIN_FILES = ("QorvakMicFx.so", "qorvak_voxpipe.so", "qorvak_modhost.so", "QorvakKeeper", "qorvak_audiohost")
CANCELLER = "qorvak_echoguard.so"


class Refused(Exception):
    """An input the run cannot use; the message says which and why."""


def wav_format(path, what):
    """(channels, rate) of the WAV file at path; Refused when it is not one."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise Refused(f"{what} {path}: {e.strerror}")
    if stat.S_ISDIR(st.st_mode):
        raise Refused(f"{what} {path} is a directory, not a WAV file")
    if not stat.S_ISREG(st.st_mode):
        raise Refused(f"{what} {path} is not a regular file")
    try:
        with open(path, "rb") as f:
            head = f.read(12)
            if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
                raise Refused(f"{what} {path} is not a WAV file")
            while True:
                chunk = f.read(8)
                if len(chunk) < 8:
                    raise Refused(f"{what} {path} is a WAV file without a format chunk")
                size = struct.unpack("<I", chunk[4:])[0]
                if chunk[:4] == b"fmt ":
                    fmt = f.read(16)
                    if size < 16 or len(fmt) < 16:
                        raise Refused(f"{what} {path} has a broken format chunk")
                    _, channels, rate = struct.unpack("<HHI", fmt[:8])
                    return channels, rate
                f.seek(size + (size & 1), os.SEEK_CUR)
    except OSError as e:
        raise Refused(f"{what} {path}: {e.strerror}")


def check_inputs(a, bin_dir, root):
    """Refused with the first input the run cannot use."""
    if os.path.exists(root) and not os.path.isdir(root):
        raise Refused(f"QORVAK_ROOT {root} is not a folder")
    if not os.path.isdir(bin_dir):
        raise Refused(f"--bin {a.bin} is not a folder (the deliverables' folder, such as build/bin)")
    for name in BIN_FILES:
        if not os.path.isfile(os.path.join(bin_dir, name)):
            raise Refused(f"--bin {a.bin} holds no {name} (the deliverables' folder, such as build/bin)")
    if not os.path.isdir(a.modules):
        raise Refused(f"--modules {a.modules} is not a folder")
    if not os.path.isfile(os.path.join(a.modules, CANCELLER)):
        raise Refused(f"--modules {a.modules} holds no {CANCELLER}, the chain's echo canceller")
    channels, rate = wav_format(a.mic, "--mic")
    if rate not in CHAIN_RATES:
        raise Refused(f"--mic {a.mic} has {rate} Hz; the chain takes {CHAIN_RATES[0]} or {CHAIN_RATES[1]} Hz")
    if channels != ARRAY_CHANNELS:
        raise Refused(f"--mic {a.mic} has {channels} channels; the array has {ARRAY_CHANNELS} microphones")
    channels, rate = wav_format(a.far, "--far")
    if rate != REFERENCE_RATE:
        raise Refused(f"--far {a.far} has {rate} Hz; the echo reference of the chain is taken at {REFERENCE_RATE} Hz")
    if not 1 <= channels <= 2:
        raise Refused(f"--far {a.far} has {channels} channels; the render endpoint plays 1 or 2")
    out_dir = os.path.dirname(os.path.abspath(a.out))
    if not os.path.isdir(out_dir):
        raise Refused(f"--out {a.out}: its folder {out_dir} does not exist")
    if os.path.exists(a.out):
        if not os.path.isfile(a.out):
            raise Refused(f"--out {a.out} is not a regular file")
        for option, path in (("--mic", a.mic), ("--far", a.far)):
            if os.path.samefile(a.out, path):
                raise Refused(f"--out {a.out} is the same file as {option} {path}; an input is never overwritten")


# Lines of the host's messages that say the stream did not run as asked,
# though the host ended well: no reference, or a chain that was not built.
STREAM_FAILURES = ("runs without reference", "handed its input on unchanged", "[ERROR]", "[FATAL]")


def host_reasons(text):
    """The lines of the host's messages that say what went wrong."""
    return [line for line in text.splitlines()
            if line.startswith("qorvak_audiohost:") or any(w in line for w in STREAM_FAILURES[2:])]


def machine(apo_library, far_wav):
    return {
        "endpoints": [
            {"id": MIC, "state": 1, "name": "Microphone Array (Realtek(R) Audio)",
             "interface_name": "Realtek(R) Audio", "form_factor": 4, "enumerator": "HDAUDIO",
             "parent": CODEC,
             "jacks": [{"connection_type": 0, "general_location": 1, "geometric_location": 9}],
             "volume": {"level_db": 0},
             "ks_properties": [{"set": "{D849C827-B24B-4C3D-A26E-338F4FF07ED5}", "id": 0, "pin": 0,
                                "data": "01"}],
             "fx_properties": {DISABLE_SYSFX: 0, FX_LIST: [APO_CLASS]}},
            {"id": RENDER, "state": 1, "name": "Speakers (Realtek(R) Audio)",
             "interface_name": "Realtek(R) Audio", "form_factor": 1, "enumerator": "HDAUDIO",
             "parent": CODEC, "wav": far_wav, "volume": {"level_db": 0}},
        ],
        "defaults": {"render": {"console": RENDER, "multimedia": RENDER, "communications": RENDER},
                     "capture": {"console": MIC}},
        "devices": [
            {"instance_id": CODEC, "parent": "PCI\\VEN_8086&DEV_51C8\\3&1",
             "hardware_ids": ["HDAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA3801&REV_1000",
                              "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0287"],
             "friendly_name": "Realtek(R) Audio", "class": "{4d36e96c-e325-11ce-bfc1-08002be10318}"},
            {"instance_id": "PCI\\VEN_8086&DEV_51C8\\3&1", "hardware_ids": ["PCI\\VEN_8086&DEV_51C8"]},
        ],
        "com_classes": {APO_CLASS: apo_library},
    }


def write_whole(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def rpc(runtime, request, timeout=10.0):
    """The service's answer text to one JSON command, or None."""
    text = request.encode("utf-16-le") + b"\0\0"
    frame = (b"QRPC" + RPC_INTERFACE.bytes + struct.pack("<HHII", 4, 0, 0, len(text) // 2) + text)
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(timeout)
            s.connect(os.path.join(runtime, "QorvakRpcEndpoint"))
            s.sendall(frame)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
    except OSError:
        return None
    if len(answer) < 12:
        return None
    status, units = struct.unpack("<II", answer[4:12])
    if status != 0:
        return None
    return answer[12:12 + 2 * units].decode("utf-16-le", "replace").rstrip("\0")


def until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True, help="folder of the deliverables")
    p.add_argument("--modules", required=True, help="folder of the pipeline modules (QK_LIBRARY_PATH)")
    p.add_argument("--mic", required=True)
    p.add_argument("--far", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--init", default="80", choices=["80", "88"],
                   help="the initialisation block: 80 takes the loopback as auxiliary input, 88 leaves the "
                        "APO to record the render endpoint itself")
    p.add_argument("--realtime", action="store_true", help="pace the stream by the wall clock")
    p.add_argument("--ref-delay", type=int, default=0, metavar="MS",
                   help="the configuration's ref_delay in milliseconds (at most 100): how late the "
                        "engine hands the reference on")
    p.add_argument("--mode", default="DEFAULT", choices=["DEFAULT", "RAW", "SPEECH"],
                   help="the stream's signal-processing mode")
    p.add_argument("--raw-effect", action="store_true",
                   help="switch the service's RAW effect on for the array before the stream")
    a = p.parse_args()
    if not 0 <= a.ref_delay <= 100:
        p.error(f"--ref-delay {a.ref_delay}: the delay line holds 0 to 100 ms")
    root = os.environ.get("QORVAK_ROOT")
    if not root:
        print("micfx_echo.py: QORVAK_ROOT must name the state root", file=sys.stderr)
        return 2
    root = os.path.abspath(root)
    bin_dir = os.path.abspath(a.bin)
    try:
        check_inputs(a, bin_dir, root)
    except Refused as e:
        print(f"micfx_echo.py: {e}", file=sys.stderr)
        return 1
    runtime = os.environ.setdefault("QORVAK_RUNTIME_DIR", os.path.join(root, "run"))
    os.environ["QK_LIBRARY_PATH"] = os.path.abspath(a.modules)

    # Copies, not links: the APO finds its folder (and the task engine
    # beside it) through its own file.
    apo = os.path.join(root, "apo")
    os.makedirs(apo, exist_ok=True)
    for lib in ("QorvakMicFx.so", "qorvak_voxpipe.so", "qorvak_modhost.so"):
        shutil.copyfile(os.path.join(bin_dir, lib), os.path.join(apo, lib))
    write_whole(os.path.join(root, "machine.json"),
                json.dumps(machine(os.path.join(apo, "QorvakMicFx.so"), os.path.abspath(a.far)), indent=1))
    config = os.path.join(root, "C", "Windows", "System32", "QorvakConfig")
    os.makedirs(config, exist_ok=True)
    configuration = dict(CONFIGURATION)
    if a.ref_delay:
        configuration["ref_delay"] = a.ref_delay
    write_whole(os.path.join(config, "QOR_CG_micfx_echo"), json.dumps(configuration))
    write_whole(os.path.join(config, MODEL_FILE), "")

    # The service keeps modes for the console user's session.
    user = pwd.getpwuid(os.geteuid()).pw_name
    os.makedirs(runtime, exist_ok=True)
    os.makedirs(os.path.join(root, "Users", user, "AppData", "Local"), exist_ok=True)
    write_whole(os.path.join(runtime, "console_user"), user + "\n")

    with open(os.path.join(root, "micfx_echo.keeper.err"), "w") as keeper_err:
        keeper = subprocess.Popen([os.path.join(bin_dir, "QorvakKeeper")], stdout=subprocess.DEVNULL,
                                  stderr=keeper_err)
    try:
        if not until(lambda: keeper.poll() is None and "v7" in (rpc(runtime, '{"request":"GetUIVersion"}') or ""),
                     30):
            print("micfx_echo.py: the service did not answer; see micfx_echo.keeper.err", file=sys.stderr)
            with open(os.path.join(root, "micfx_echo.keeper.err")) as f:
                sys.stderr.write("".join(f.readlines()[-10:]))
            return 1
        # The service takes a mode for the array once its device monitor
        # has recorded it.
        set_shared = json.dumps({"request": "SetMode", "link": "uplink", "endpoint": MIC, "mode": "shared"})
        if not until(lambda: '"status":"OK"' in (rpc(runtime, set_shared) or ""), 30):
            print("micfx_echo.py: the service refused the uplink mode \"shared\"", file=sys.stderr)
            return 1
        if a.raw_effect:
            raw_on = json.dumps({"request": "EnableUpLinkRawmodeEffect", "endpoint": MIC, "raw_mode": True})
            if '"status":"OK"' not in (rpc(runtime, raw_on) or ""):
                print("micfx_echo.py: the service refused the RAW effect", file=sys.stderr)
                return 1
        # The host writes beside OUT.wav; the file takes its name only when
        # the stream ran as asked.
        out = os.path.abspath(a.out)
        partial = os.path.join(os.path.dirname(out), f".{os.path.basename(out)}.micfx_echo.{os.getpid()}.wav")
        host_err_path = os.path.join(root, "micfx_echo.host.err")
        try:
            with open(host_err_path, "w") as host_err:
                host = subprocess.run([os.path.join(bin_dir, "qorvak_audiohost"), "--apo", "--endpoint", MIC,
                                       "--mode", a.mode, "--init", a.init, "--mic", a.mic, "--out", partial]
                                      + ([] if a.realtime else ["--fast"]),
                                      stdout=subprocess.PIPE, stderr=host_err, text=True)
            with open(host_err_path) as f:
                messages = f.read()
            if host.returncode != 0:
                reasons = host_reasons(messages) or messages.splitlines()[-20:]
                sys.stderr.write("".join(line + "\n" for line in reasons[-20:]))
                return host.returncode
            failures = [line for line in messages.splitlines() if any(w in line for w in STREAM_FAILURES)]
            if failures:
                print("micfx_echo.py: the stream did not run as asked; the host says:", file=sys.stderr)
                sys.stderr.write("".join(line + "\n" for line in failures[:20]))
                return 1
            os.replace(partial, out)
            sys.stdout.write(host.stdout)
            return 0
        finally:
            if os.path.exists(partial):
                os.unlink(partial)
    finally:
        keeper.terminate()
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()
            keeper.wait()


if __name__ == "__main__":
    sys.exit(main())
