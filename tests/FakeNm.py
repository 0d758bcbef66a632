#!/usr/bin/env python3
"""An nm that answers as the real one, and lists one more undefined symbol for one library.

Lets the symbol check be tried against a library that uses a host operation outside the contract.
Environment: BRENVIK_REAL_NM, the real nm; BRENVIK_EXTRA_UNDEFINED, the demangled symbol to add;
BRENVIK_EXTRA_FOR, the library that gets it.
"""
import os
import subprocess
import sys

args = sys.argv[1:]
result = subprocess.run([os.environ["BRENVIK_REAL_NM"], *args], capture_output=True, text=True)
sys.stdout.write(result.stdout)
sys.stderr.write(result.stderr)
if result.returncode == 0 and "--undefined-only" in args and args[-1] == os.environ["BRENVIK_EXTRA_FOR"]:
    sys.stdout.write("                 U " + os.environ["BRENVIK_EXTRA_UNDEFINED"] + "\n")
sys.exit(result.returncode)
