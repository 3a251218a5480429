"""python -m gorlix: the device inspector (see gorlix._cli, or --help)."""

import sys

from gorlix._cli import main

if __name__ == "__main__":
    sys.exit(main())
