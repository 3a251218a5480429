"""Mutants of tools/mutants.py written from the C++ and the README alone, without the tests or the table in view.

Each entry is the fields of one mutant: id, file (a path from the repository root), search (text that occurs
exactly once in that file), replace, bug (the real bug it stands for), and where needed stage ("asan" or
"valgrind") with tests (the test files that stage runs), or equivalent (why no test can tell it apart).
"""

INDEPENDENT = [
]
