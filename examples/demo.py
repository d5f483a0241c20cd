"""Parse a few CIGAR strings and print their records."""
from _cppext import cppext

for text in ["5S90M5S", "50M100N50M", "50M10I40M"]:
    print(text)
    print(cppext.parseCigar(text))
