#!/usr/bin/env python3
"""The objects built for the baseline instruction set hold no AVX instruction.

Usage: baseline_isa_test.py OBJDUMP NM OBJECTS

OBJECTS is a ;-separated list of object files. The one built from
classify_avx2.cpp (compiled with -mavx2 -mpclmul and called only on
processors that have them) must hold AVX2 code, which shows that the scan
sees it, and may define no weak function: a weak definition is an inline
function that the baseline objects may define too, and the linker keeps
either copy, so the program could run the AVX2 one anywhere. Every other
object must hold no VEX- or EVEX-encoded instruction and no ymm or zmm
register. Exits 77 (skipped) when the objects are not x86-64.
"""
import re
import subprocess
import sys

AVX2_SOURCE = "classify_avx2.cpp"
SKIP = 77
INSN = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)(.*)$")
WIDE_REGISTER = re.compile(r"%[yz]mm\d")
# Every x86 mnemonic that starts with v is AVX (VEX or EVEX) but those of
# the virtual-machine extensions and verr/verw.
NOT_AVX = re.compile(r"^(vm|verr|verw)")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def avx_lines(objdump, obj):
    """The disassembled lines of `obj` that use AVX."""
    found = []
    for line in run(objdump, "-d", "--no-show-raw-insn", obj).splitlines():
        m = INSN.match(line)
        if not m:
            continue
        mnemonic, operands = m.group(1), m.group(2)
        if (mnemonic.startswith("v") and not NOT_AVX.match(mnemonic)) or WIDE_REGISTER.search(operands):
            found.append(line.strip())
    return found


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    objdump, nm, objects = sys.argv[1], sys.argv[2], [o for o in sys.argv[3].split(";") if o]
    if not objects:
        print("no objects given", file=sys.stderr)
        return 1
    if "x86-64" not in run(objdump, "-f", objects[0]):
        print("not x86-64: nothing to check")
        return SKIP
    failures = []
    avx2_objects = [o for o in objects if AVX2_SOURCE in o]
    for obj in objects:
        lines = avx_lines(objdump, obj)
        if obj in avx2_objects:
            if not lines:
                failures.append(f"{obj}: no AVX2 instruction found (the scan cannot see them)")
            for line in run(nm, "--defined-only", obj).splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[1] == "W":
                    failures.append(f"{obj}: weak function {parts[2]} (give it internal linkage)")
        elif lines:
            failures.append(f"{obj}: {len(lines)} AVX instructions, the first: {lines[0]}")
    for f in failures:
        print(f)
    print(f"{len(objects)} objects checked, {len(avx2_objects)} built for AVX2, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
