"""`python -m cppext_tools`: the split-read counting command."""
from cppext_tools.count_split_reads import main

main()
