"""`python -m bench.memory`: the memory layer against chromadb (bench/memory/run.py)."""

from bench.memory.run import main

main()
