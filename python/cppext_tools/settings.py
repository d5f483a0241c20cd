"""The rescue settings that `cppext-count-split-reads` takes, in one table:
the command's options, their help, the checks of their values and the
settings of a table's record all come from it, and the cohort workflow, which
runs in another Python, reads it from `cppext-count-split-reads
--list-settings` (JSON).

Each setting is given to the Rescuer through the `Options` setter of its
name. What the command leaves out: `soft_len` (it plays no part in
counting) and the files (`--bam`, `--reference` and `--index` are options
of their own)."""
from __future__ import annotations

import json
from dataclasses import dataclass

# What the module's setters take: C ints.
INT32_MIN, INT32_MAX = -(1 << 31), (1 << 31) - 1


@dataclass(frozen=True)
class Range:
    """The values an option allows, and how a message says it."""

    lowest: int | float
    highest: int | float
    # What a message adds after the range, in parentheses.
    note: str = ""

    def allows(self, value: int | float) -> bool:
        return self.lowest <= value <= self.highest  # false for a NaN

    def allowed(self) -> str:
        """The range as the message of a value outside it says it."""
        if isinstance(self.lowest, float):
            text = f"in [{self.lowest:g}, {self.highest:g}]"
        elif self.lowest == 0:
            text = f"0 or more (at most {self.highest})"
        else:
            text = f"an integer from {self.lowest} to {self.highest}"
        return f"{text} ({self.note})" if self.note else text

    def hint(self) -> str:
        """The range in the option's help: short, or nothing for every C int."""
        if isinstance(self.lowest, float):
            return f"in [{self.lowest:g}, {self.highest:g}]"
        if self.lowest == 0:
            return "0 or more"
        return ""


@dataclass(frozen=True)
class Setting:
    """One rescue setting. `name` is the Options setter that takes it, the key
    of the record's settings and of the workflow's config; --name with dashes
    is the command's option."""

    name: str
    type: type  # int or float
    # None: not given to the Rescuer unless the option is; `unset` says what that means.
    default: int | float | None
    help: str
    range: Range
    unset: str = ""

    @property
    def option(self) -> str:
        return "--" + self.name.replace("_", "-")

    def help_text(self) -> str:
        hint = self.range.hint()
        default = f"default {self.default}" if self.default is not None else f"default: {self.unset}"
        return f"{self.help}{', ' + hint if hint else ''} ({default})"

    def refusal(self, value: int | float | None) -> str | None:
        """Why the command refuses `value`, or None when it takes it."""
        if value is None or self.range.allows(value):
            return None
        return f"{self.option} must be {self.range.allowed()}, not {value}"

    def listed(self) -> dict:
        """What --list-settings prints of it."""
        return {"name": self.name, "option": self.option, "type": self.type.__name__, "default": self.default,
                "lowest": self.range.lowest, "highest": self.range.highest, "help": self.help_text()}


SETTINGS = (
    Setting("mapq", int, 20, "minimum mapping quality", Range(0, INT32_MAX)),
    Setting("identity", float, 0.9, "minimum clip identity", Range(0.0, 1.0)),
    Setting("mismatch", int, 3, "maximum clip mismatches", Range(0, INT32_MAX)),
    Setting("min_seq_align_len", int, 20, "clipped bases compared at least", Range(0, INT32_MAX)),
    Setting("average_read_depth", int, None, "stop counting a node at this many split reads",
            Range(INT32_MIN, INT32_MAX, "0 or less: stop at once"), unset="no limit"),
)


def listing() -> str:
    """The table as JSON, one object a setting, in the order of the options."""
    return json.dumps([setting.listed() for setting in SETTINGS], indent=2)
