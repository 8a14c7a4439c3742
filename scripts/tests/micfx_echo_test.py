#!/usr/bin/env python3
"""scripts/micfx_echo.py on inputs a user gets wrong: one row per case.

Usage: micfx_echo_test.py <folder of the deliverables> <folder of the chain's modules>

Each row runs the script in a state root of its own and checks its exit
code, the key words of its message on standard error, that standard output
is empty and no output file is left when it fails, and that the output is
written when it succeeds. Inputs are refused before anything starts (no
service, nothing in the state root); a stream that ran without what it was
asked for, or a host that failed, ends the script non-zero with the host's
reason.
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "micfx_echo.py")
BIN = MODULES = None


def write_wav(path, channels, rate, seconds, tag=3):
    frames = int(rate * seconds)
    data = bytearray()
    for i in range(frames):
        for c in range(channels):
            data += struct.pack("<f", 0.2 * math.sin(2 * math.pi * (300 + 200 * c) * i / rate))
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * 4, channels * 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + bytes(data))


class MicFxEchoScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="micfx_echo_test.")
        self.root = os.path.join(self.dir, "root")
        os.mkdir(self.root)
        p = self.path
        write_wav(p("mic.wav"), 2, 48000, 1.0)
        write_wav(p("far.wav"), 2, 48000, 1.0)
        write_wav(p("mic16k.wav"), 2, 16000, 1.0)
        write_wav(p("far44k.wav"), 2, 44100, 1.0)
        write_wav(p("mic4.wav"), 4, 48000, 1.0)
        write_wav(p("mic1.wav"), 1, 48000, 1.0)
        # A format tag no reader knows: the header says 48 kHz, two channels.
        write_wav(p("oddformat.wav"), 2, 48000, 0.1, tag=0x7777)
        with open(p("notwav.wav"), "w") as f:
            f.write("not a recording")
        os.mkdir(p("folder"))
        os.mkdir(p("nomodules"))
        os.mkdir(p("emptybin"))
        # The canceller alone: the rest of the chain cannot be loaded.
        os.mkdir(p("canceller_only"))
        os.symlink(os.path.join(MODULES, "qorvak_echoguard.so"), p("canceller_only/qorvak_echoguard.so"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_script(self, args):
        env = dict(os.environ, QORVAK_ROOT=self.root)
        env.pop("QORVAK_RUNTIME_DIR", None)
        argv = [sys.executable, SCRIPT] + [self.path(a[1:]) if a.startswith("@") else a for a in args]
        return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)

    def test_cases(self):
        def normal(**change):
            a = {"--bin": BIN, "--modules": MODULES, "--mic": "@mic.wav", "--far": "@far.wav", "--out": "@out.wav"}
            a.update(change)
            return [x for k, v in a.items() if v is not None for x in (k, v)]

        # (name, arguments, exit code, key words on standard error[, the
        # service and host were started])
        rows = [
            ("farMissing", normal(**{"--far": "@nofar.wav"}), 1, ["--far", "nofar.wav", "No such file"]),
            ("farEndless", normal(**{"--far": "/dev/zero"}), 1, ["--far /dev/zero is not a regular file"]),
            ("farIsAFolder", normal(**{"--far": "@folder"}), 1, ["is a directory, not a WAV file"]),
            ("micNotAWav", normal(**{"--mic": "@notwav.wav"}), 1, ["notwav.wav is not a WAV file"]),
            ("modulesMissing", normal(**{"--modules": "@nowhere"}), 1, ["--modules", "nowhere is not a folder"]),
            ("modulesWithoutCanceller", normal(**{"--modules": "@nomodules"}), 1,
             ["holds no qorvak_echoguard.so, the chain's echo canceller"]),
            ("micAt16k", normal(**{"--mic": "@mic16k.wav"}), 1, ["has 16000 Hz; the chain takes 48000 or 44100 Hz"]),
            ("farAt44k", normal(**{"--far": "@far44k.wav"}), 1, ["has 44100 Hz", "48000 Hz"]),
            ("micFourChannels", normal(**{"--mic": "@mic4.wav"}), 1, ["has 4 channels; the array has 2 microphones"]),
            ("micOneChannel", normal(**{"--mic": "@mic1.wav"}), 1, ["has 1 channels; the array has 2 microphones"]),
            ("binMissing", normal(**{"--bin": "@nobin"}), 1, ["--bin", "nobin is not a folder"]),
            ("binWithoutPrograms", normal(**{"--bin": "@emptybin"}), 1, ["holds no QorvakMicFx.so"]),
            ("outIsTheMicrophone", normal(**{"--out": "@mic.wav"}), 1, ["is the same file as --mic"]),
            ("outFolderMissing", normal(**{"--out": "@nodir/out.wav"}), 1, ["nodir", "does not exist"]),
            ("badDelay", normal(**{"--ref-delay": "500"}), 2, ["--ref-delay 500"]),
            # The host fails: its reason, its exit code.
            ("hostRefusesTheRecording", normal(**{"--mic": "@oddformat.wav"}), 1,
             ["qorvak_audiohost: cannot read", "oddformat.wav"], True),
            # The host ends well but the chain was not built: the stream failed.
            ("chainCannotBeBuilt", normal(**{"--modules": "@canceller_only"}), 1,
             ["the stream did not run as asked", "could not be loaded"], True),
        ]
        for name, args, code, words, *started in rows:
            with self.subTest(name):
                for leftover in ("out.wav",):
                    if os.path.exists(self.path(leftover)):
                        os.unlink(self.path(leftover))
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                r = self.run_script(args)
                self.assertEqual(r.returncode, code, r.stderr)
                for w in words:
                    self.assertIn(w, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(self.path("out.wav")), "a failed run leaves no output")
                leftovers = [n for n in os.listdir(self.dir) if ".micfx_echo." in n]
                self.assertEqual(leftovers, [])
                if not started:
                    self.assertEqual(os.listdir(self.root), [], "refused before anything started")

    def test_good_run_writes_the_output_and_prints_the_summary(self):
        r = self.run_script(["--bin", BIN, "--modules", MODULES, "--mic", "@mic.wav", "--far", "@far.wav",
                             "--out", "@out.wav"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("endpoint="), r.stdout)
        self.assertTrue(os.path.getsize(self.path("out.wav")) > 48000 * 2 * 4)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BIN, MODULES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
