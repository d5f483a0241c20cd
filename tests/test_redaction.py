"""The rule that hides a URL's secrets wherever the module shows a name."""
import json
from pathlib import Path

import pytest

from _cppext import cppext

CASES = json.loads((Path(__file__).parent / "redaction_cases.json").read_text())


@pytest.mark.parametrize("case", CASES, ids=[c["name"][:40] or "empty" for c in CASES])
def test_redact_url(case):
    assert cppext.redact_url(case["name"]) == case["shown"]
