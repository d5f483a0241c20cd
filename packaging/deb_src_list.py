"""Print the build's own deb-src entries, in one-line form, for the Debian
suites given (those that packaging/sources.lock names).

The machine's apt configuration names its Debian mirror for binary packages
(and perhaps for one release only); the source builds read every suite they
need from that same mirror, with a private apt configuration that names the
suites itself and leaves the system's untouched. The mirror and its signing
keyring are taken from the machine's Debian entries (a suite ending in
-security from its security archive)."""
import glob
import re
import sys
from pathlib import Path

APT = Path("/etc/apt")
DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def one_line_entries():
    files = [APT / "sources.list", *sorted(Path(p) for p in glob.glob(str(APT / "sources.list.d" / "*.list")))]
    for path in files:
        if path.is_file():
            for line in path.read_text().splitlines():
                found = re.match(r"\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)$", line)
                if found:
                    options, uri, suite, _ = found.groups()
                    signed_by = re.search(r"signed-by=(\S+?)\]?(\s|$)", options or "")
                    yield uri, [suite], signed_by.group(1) if signed_by else None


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
            for uri in fields.get("uris", "").split():
                yield uri, fields.get("suites", "").split(), fields.get("signed-by")


def debian_mirrors():
    """The URI and keyring of the machine's Debian archive and of its security archive."""
    archive = security = None
    for uri, suites, signed_by in [*one_line_entries(), *deb822_entries()]:
        entry = uri.rstrip("/"), signed_by or DEBIAN_KEYRING
        if security is None and any(suite.endswith("-security") for suite in suites):
            security = entry
        elif archive is None and any(re.fullmatch(r"[a-z]+(-updates)?", suite) for suite in suites):
            archive = entry
    if archive is None:
        sys.exit(f"no Debian archive is named in {APT}: the libraries' sources come from its mirror")
    return archive, security or (archive[0] + "-security", archive[1])


def main(suites):
    archive, security = debian_mirrors()
    for suite in sorted(set(suites)):
        uri, keyring = security if suite.endswith("-security") else archive
        print(f"deb-src [signed-by={keyring}] {uri} {suite} main")


if __name__ == "__main__":
    main(sys.argv[1:])
