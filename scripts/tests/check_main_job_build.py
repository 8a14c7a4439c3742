#!/usr/bin/env python3
"""The main job builds what it and the README run.

Usage: check_main_job_build.py <checkout> <scratch folder> [<configured tree>]

Reads the build step of scripts/run_demo.sh (its `cmake -S . -B build ...`
and `cmake --build build ...` commands), configures the scratch folder with
the same arguments (through Ninja, whatever generator the demo uses) and
asks Ninja for every command that building the demo's targets runs. Fails,
naming them, unless those commands link:
  - bin/<module>.so for every module a document in pipelines/ names;
  - every build/bin/<program> that run_demo.sh or README.md calls;
  - something in every other build/<folder> that run_demo.sh hands to a
    program (the capture APO's module stand-ins);
and unless they leave out the test programs and benchmarks (tests/, bench/),
which a newcomer waiting for the first run did not ask for.

Given a tree already configured on this machine (the one running the
check), a new scratch tree starts from that tree's pkg-config findings:
they are facts of the machine, not of the demo's arguments, and asking
pkg-config again for each of the project's dozens of modules costs most of a
cold configure.
"""
import json
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

LAUNCHER = '"${QK_LAUNCHER[@]}"'


def commands(script: str):
    """The script's lines, continuation lines joined, comments dropped."""
    joined = re.sub(r"\\\n", " ", script)
    for line in joined.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            yield line


def build_steps(script: str):
    """(configure arguments, targets) of the build step of run_demo.sh."""
    configure, targets = None, None
    for line in commands(script):
        if not line.startswith("cmake "):
            continue
        words = shlex.split(line.replace(LAUNCHER, ""))
        if words[:5] == ["cmake", "-S", ".", "-B", "build"]:
            if configure is not None:
                sys.exit("run_demo.sh configures build/ twice: which one counts?")
            configure = []
            rest = iter(words[5:])
            for w in rest:
                if w == "-G":
                    next(rest, None)  # the scratch tree is always Ninja
                elif not w.startswith("-G"):
                    configure.append(w)
        elif words[:3] == ["cmake", "--build", "build"]:
            targets = targets or []
            rest = words[3:]
            i = 0
            while i < len(rest):
                if rest[i] in ("--target", "-t"):
                    i += 1
                    while i < len(rest) and not rest[i].startswith("-"):
                        targets.append(rest[i])
                        i += 1
                    continue
                i += 1
            if not any(w in ("--target", "-t") for w in rest):
                targets.append("all")
    if configure is None or targets is None:
        sys.exit("run_demo.sh has no `cmake -S . -B build ...` and `cmake --build build ...` "
                 "commands: this check cannot find the main job's build step")
    return configure, targets


def required(checkout: pathlib.Path):
    """What must land in build/bin, with where it is named."""
    need = {}
    for doc in sorted((checkout / "pipelines").glob("*.json")):
        data = json.loads(doc.read_text())
        for entry in data.get("modules_params", []) if isinstance(data, dict) else []:
            name = entry.get("module_name", "")
            if name and name not in ("input", "output"):
                need.setdefault(f"bin/{name}.so", f"pipelines/{doc.name}")
    for text_file in ("scripts/run_demo.sh", "README.md"):
        text = (checkout / text_file).read_text()
        for program in re.findall(r"build/bin/([A-Za-z0-9_.+-]*[A-Za-z0-9_])", text):
            need.setdefault(f"bin/{program}", text_file)
    return need


def folders_used(checkout: pathlib.Path):
    """The build folders other than bin/ that run_demo.sh passes on."""
    text = (checkout / "scripts/run_demo.sh").read_text()
    lines = [line for line in commands(text) if not line.startswith("cmake ")]
    return sorted({f for line in lines for f in re.findall(r"\bbuild/([A-Za-z0-9_]+)\b(?!/)", line)}
                  - {"bin"})


def pkg_config_facts(tree: pathlib.Path):
    """The cache entries of the tree's pkg_check_modules results, as an
    initial-cache script; "" when the tree has none."""
    try:
        lines = (tree / "CMakeCache.txt").read_text().splitlines()
    except OSError:
        return ""
    entries = []
    for line in lines:
        m = re.match(r"^([A-Za-z0-9_.+-]+):([A-Z]+)=(.*)$", line)
        if m:
            entries.append(m.groups())
    prefixes = {name[len("__pkg_config_checked_"):] for name, _, _ in entries
                if name.startswith("__pkg_config_checked_")}
    if not prefixes:
        return ""
    out = []
    for name, kind, value in entries:
        ours = (name.startswith("__pkg_config_")
                or any(name.startswith(p + "_") or name.startswith(f"pkgcfg_lib_{p}_") for p in prefixes))
        if ours and "]==]" not in value:
            out.append(f'set({name} [==[{value}]==] CACHE {kind} "")')
    return "\n".join(out) + "\n"


def main():
    checkout, scratch = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    configured = pathlib.Path(sys.argv[3]) if len(sys.argv) > 3 else None
    configure, targets = build_steps((checkout / "scripts/run_demo.sh").read_text())
    need = required(checkout)
    if not any(n.endswith(".so") for n in need) or "bin/qorvak_audiohost" not in need:
        sys.exit(f"found too little to check: {sorted(need)}")

    # A scratch tree configured before with other arguments is made again,
    # so that no cached setting the demo no longer passes survives; with the
    # same arguments it is only configured again (much faster).
    stamp = scratch / "demo_configure_arguments.txt"
    if not stamp.exists() or stamp.read_text() != "\n".join(configure):
        shutil.rmtree(scratch, ignore_errors=True)
    preset = []
    if configured is not None and not (scratch / "CMakeCache.txt").exists():
        facts = pkg_config_facts(configured)
        if facts:
            scratch.mkdir(parents=True, exist_ok=True)
            (scratch / "machine_facts.cmake").write_text(facts)
            preset = ["-C", str(scratch / "machine_facts.cmake")]
    run = subprocess.run(["cmake", *preset, "-S", str(checkout), "-B", str(scratch), "-G", "Ninja", *configure],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"configuring as run_demo.sh does failed:\n{run.stdout[-3000:]}{run.stderr[-3000:]}")
    stamp.write_text("\n".join(configure))
    run = subprocess.run(["ninja", "-C", str(scratch), "-t", "commands", *targets],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"ninja -t commands {' '.join(targets)} failed:\n{run.stderr[-3000:]}")
    built = set(re.findall(r"\s-o\s+(bin/\S+)", run.stdout))
    # Files made in the other folders, by a link (-o) or a copy or link
    # command naming them by absolute path.
    for folder in folders_used(checkout):
        made = re.search(rf"(\s-o\s+|/){folder}/\S", run.stdout)
        if made:
            built.add(f"{folder}/")
        need.setdefault(f"{folder}/", "scripts/run_demo.sh")

    missing = {n: where for n, where in need.items() if n not in built}
    extra = sorted(set(re.findall(r"\s-o\s+((?:tests|bench)/[^\s/]+)(?:\s|$)", run.stdout)))
    print(f"run_demo.sh: cmake {' '.join(configure)}; builds {' '.join(targets)}: "
          f"{len(need) - len(missing)} of {len(need)} named deliverables, "
          f"{len(extra)} test programs or benchmarks")
    for n, where in sorted(missing.items()):
        print(f"  not built by the main job: build/{n} (named in {where})")
    for n in extra:
        print(f"  built by the main job but not run by it: build/{n}")
    if missing or extra:
        sys.exit(1)


if __name__ == "__main__":
    main()
