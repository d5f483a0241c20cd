"""How the workflow shows a name of a file that the command reads: a URL's
user and password and every value of its query become ***, the keys kept
(https://***@host/P1.bam?X-Amz-Signature=***), and each part of a
name##idx##index is shown so; any other name as it is.

The module has the same rule (cppext.redact_url), which the command uses for
its messages and records; the workflow runs in Snakemake's Python, which
cannot import the module, and has this copy. tests/redaction_cases.json holds
the cases that both must show alike."""

HIDDEN = "***"
# htslib's separator between a file's name and its index's.
INDEX_SEPARATOR = "##idx##"


def _scheme_length(name):
    """The length of "scheme://" at the start of `name`, 0 for a name that is
    not a URL (a local path may hold '@' and '?')."""
    if not name or not (name[0].isascii() and name[0].isalpha()):
        return 0
    i = 1
    while i < len(name) and ((name[i].isascii() and name[i].isalnum()) or name[i] in "+-."):
        i += 1
    return i + 3 if name[i:i + 3] == "://" else 0


def _hidden_query(query):
    """Every value of a query ("a=1&b=2" -> "a=***&b=***"); a part without
    '=' is a value as well."""
    parts = []
    for part in query.split("&"):
        if part:
            equals = part.find("=")
            part = (part[:equals + 1] if equals >= 0 else "") + HIDDEN
        parts.append(part)
    return "&".join(parts)


def _redact_one(name):
    authority_begin = _scheme_length(name)
    if authority_begin == 0:
        return name
    ends = [i for i in (name.find(c, authority_begin) for c in "/?#") if i >= 0]
    authority_end = min(ends, default=len(name))
    authority = name[authority_begin:authority_end]
    at = authority.rfind("@")
    shown = name[:authority_begin] + (HIDDEN + authority[at:] if at >= 0 else authority)
    query_begin = name.find("?", authority_end)
    query_begin = len(name) if query_begin < 0 else query_begin
    fragment_begin = name.find("#", query_begin)
    fragment_begin = len(name) if fragment_begin < 0 else fragment_begin
    shown += name[authority_end:query_begin]
    if query_begin < fragment_begin:
        shown += "?" + _hidden_query(name[query_begin + 1:fragment_begin])
    return shown + name[fragment_begin:]


def redact_url(name):
    """`name` as the workflow shows it (see above); every part between
    separators is treated alike."""
    return INDEX_SEPARATOR.join(_redact_one(part) for part in name.split(INDEX_SEPARATOR))


def shown_command_line(arguments):
    """A command line as a record keeps it: each argument, and the value of
    an --option=value, as redact_url shows it."""
    shown = []
    for argument in arguments:
        option, equals, value = argument.partition("=")
        shown.append(f"{option}={redact_url(value)}" if argument.startswith("--") and equals
                     else redact_url(argument))
    return shown
