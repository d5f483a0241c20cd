"""Command-line tools over the `_cppext` module: `cppext-count-split-reads`
(also `python -m cppext_tools`) counts the split reads of one sample's nodes,
with the rescue settings of `cppext_tools.settings`, and
`cppext_tools.node_reads` turns a node as a calling package keeps it into the
arguments of `Rescuer.calculate_sr`."""
from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("cppext")
except PackageNotFoundError:  # run from a checkout that was never installed
    __version__ = "unknown"
