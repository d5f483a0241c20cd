"""Print deb-src entries for the machine's Debian suites, in one-line form.

The machine's apt configuration names its Debian mirror for binary packages
only; the dependency build reads sources from the same mirror with a private
apt configuration, leaving the system's untouched."""
import glob
import re
import sys
from pathlib import Path

APT = Path("/etc/apt")


def one_line_entries():
    files = [APT / "sources.list", *sorted(Path(p) for p in glob.glob(str(APT / "sources.list.d" / "*.list")))]
    for path in files:
        if path.is_file():
            for line in path.read_text().splitlines():
                found = re.match(r"\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)$", line)
                if found:
                    options, uri, suite, components = found.groups()
                    yield options or "", uri, [suite], components.split()


def deb822_entries():
    for path in sorted(Path(p) for p in glob.glob(str(APT / "sources.list.d" / "*.sources"))):
        for stanza in re.split(r"\n\s*\n", path.read_text()):
            fields = {}
            for line in stanza.splitlines():
                found = re.match(r"([A-Za-z-]+):\s*(.*)$", line)
                if found and not line.startswith("#"):
                    fields[found.group(1).lower()] = found.group(2).strip()
            if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes") == "no":
                continue
            options = f"[signed-by={fields['signed-by']}] " if "signed-by" in fields else ""
            for uri in fields.get("uris", "").split():
                yield options, uri, fields.get("suites", "").split(), fields.get("components", "").split()


def main(release):
    lines = set()
    for options, uri, suites, components in [*one_line_entries(), *deb822_entries()]:
        for suite in suites:
            if re.fullmatch(rf"{re.escape(release)}(-[a-z]+)?", suite):
                lines.add(f"deb-src {options}{uri} {suite} {' '.join(components)}")
    if not lines:
        sys.exit(f"no Debian {release} entry in {APT}: the libraries' sources come from that release")
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main(sys.argv[1])
