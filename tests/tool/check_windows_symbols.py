#!/usr/bin/env python3
"""Checks where a built Windows program's symbols are, with objdump of the
cross binutils:

- split (every configuration but Debug): the program has no debug section and
  no symbol table, and its .gnu_debuglink names the <program>.debug file
  beside it with that file's CRC-32, so the symbols found are this build's;
  the .debug file holds the debug sections;
- not split (Debug): the program keeps its debug sections and has no
  .gnu_debuglink, and no .debug file lies beside it.

Exit code 0 when all hold, 1 with the differences otherwise.
"""
import argparse
import os
import re
import subprocess
import sys
import zlib


def objdump(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def sections(tool, path):
    """The section names of objdump -h."""
    return re.findall(r"^\s*\d+\s+(\S+)\s+[0-9a-f]{8}", objdump(tool, "-h", path), re.M)


def contents(tool, path, section):
    """The bytes of one section, from objdump -s: each line is an address,
    four groups of up to 4 bytes in hex (each followed by a space), a space
    and the bytes as text."""
    data = bytearray()
    text = objdump(tool, "-s", "-j", section, path)
    for line in text.split(f"Contents of section {section}:", 1)[1].splitlines()[1:]:
        if not line.startswith(" "):
            break
        rest = line.lstrip().split(" ", 1)[1]
        data += bytes.fromhex(rest[:36].replace(" ", ""))
    return bytes(data)


def main():
    parser = argparse.ArgumentParser()
    for option in ("objdump", "program", "split"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    problems = []
    symbols = args.program + ".debug"
    program = sections(args.objdump, args.program)
    debug = [name for name in program if name.startswith(".debug")]

    if args.split == "1":
        if debug:
            problems.append(f"debug sections left in the program: {' '.join(debug)}")
        if "no symbols" not in objdump(args.objdump, "-t", args.program):
            problems.append("the program still has a symbol table")
        if not os.path.isfile(symbols):
            problems.append(f"no {os.path.basename(symbols)} beside the program")
        else:
            if ".debug_info" not in sections(args.objdump, symbols):
                problems.append(f"{os.path.basename(symbols)} has no .debug_info")
            if ".gnu_debuglink" not in program:
                problems.append("the program has no .gnu_debuglink")
            else:
                link = contents(args.objdump, args.program, ".gnu_debuglink")
                name = link.split(b"\0", 1)[0].decode()
                if name != os.path.basename(symbols):
                    problems.append(f".gnu_debuglink names {name!r}")
                crc = int.from_bytes(link[-4:], "little")
                with open(symbols, "rb") as f:
                    actual = zlib.crc32(f.read())
                if crc != actual:
                    problems.append(f".gnu_debuglink's CRC {crc:08x} is not the file's {actual:08x}")
    else:
        if ".debug_info" not in program:
            problems.append("a Debug program without its .debug_info")
        if ".gnu_debuglink" in program:
            problems.append("a Debug program with a .gnu_debuglink")
        if os.path.exists(symbols):
            problems.append(f"{os.path.basename(symbols)} beside a Debug program")

    name = os.path.basename(args.program)
    if problems:
        print(f"{args.program}:", *problems, sep="\n  ")
        return 1
    if args.split == "1":
        print(f"{name}: stripped ({os.path.getsize(args.program)} bytes), its symbols in "
              f"{os.path.basename(symbols)} ({os.path.getsize(symbols)} bytes), linked by CRC")
    else:
        print(f"{name}: a Debug build, its debug sections inside")
    return 0


if __name__ == "__main__":
    sys.exit(main())
