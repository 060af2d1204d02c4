"""Build hook: a wheel that carries libtavrik.so is tagged for this platform, not py3-none-any.

The package metadata lives in pyproject.toml. Copy the library into tavrik/ before building to
ship it with the package; without it the wheel stays pure Python and finds the library at run
time (TAVRIK_LIBRARY, the build tree or the system library path).
"""

from pathlib import Path

from setuptools import setup

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building a wheel needs wheel; a plain install does not
    bdist_wheel = None

BUNDLES_LIBRARY = any((Path(__file__).resolve().parent / "tavrik").glob("libtavrik.so*"))

cmdclass = {}
if bdist_wheel is not None and BUNDLES_LIBRARY:

    class PlatformWheel(bdist_wheel):
        """Native code inside, but no Python extension: any Python 3, this platform only."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            platform = super().get_tag()[2]
            return "py3", "none", platform

    cmdclass["bdist_wheel"] = PlatformWheel

setup(cmdclass=cmdclass)
