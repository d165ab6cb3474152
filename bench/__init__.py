"""The benchmarks, run from the repository root as modules: `python -m
bench.compare`, `python -m bench.memory`, `python -m bench.compare.seed_spread`
and so on (bench/README.md lists them). Nothing here asserts a speed."""
