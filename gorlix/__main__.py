"""python -m gorlix: the device inspector (see gorlix._inspect, or --help)."""

import sys

from gorlix._inspect import main

if __name__ == "__main__":
    sys.exit(main())
