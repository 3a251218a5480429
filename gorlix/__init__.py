"""gorlix: native modules for games and multimedia.

Submodules are imported on demand (``import gorlix.controller``); importing the
package itself loads none of them, so a module that cannot load leaves the
others usable.
"""

__version__ = "0.1.0"
