"""`python -m bench.compare`: the library comparison (bench/compare/run.py)."""

from bench.compare.run import main

main()
