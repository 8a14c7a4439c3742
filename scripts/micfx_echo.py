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
Standard output carries the host's summary line; the host's and the
service's messages are kept in ROOT/micfx_echo.host.err and
ROOT/micfx_echo.keeper.err. Exit code: the host's, or 1 when the service
did not start or refused the mode.
"""
import argparse
import json
import os
import pwd
import shutil
import socket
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
    runtime = os.environ.setdefault("QORVAK_RUNTIME_DIR", os.path.join(root, "run"))
    os.environ["QK_LIBRARY_PATH"] = os.path.abspath(a.modules)
    bin_dir = os.path.abspath(a.bin)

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
        with open(os.path.join(root, "micfx_echo.host.err"), "w") as host_err:
            host = subprocess.run([os.path.join(bin_dir, "qorvak_audiohost"), "--apo", "--endpoint", MIC,
                                   "--mode", a.mode, "--init", a.init, "--mic", a.mic, "--out", a.out]
                                  + ([] if a.realtime else ["--fast"]),
                                  stderr=host_err)
        if host.returncode != 0:
            with open(os.path.join(root, "micfx_echo.host.err")) as f:
                sys.stderr.write("".join(f.readlines()[-20:]))
        return host.returncode
    finally:
        keeper.terminate()
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()
            keeper.wait()


if __name__ == "__main__":
    sys.exit(main())
