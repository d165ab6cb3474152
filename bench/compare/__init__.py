"""quarnel_core against hnswlib, FAISS and usearch: `python -m bench.compare`
(through bench/run_compare.sh, which makes the environment), and the studies
beside it: `bench.compare.seed_spread`, `bench.compare.thread_ceiling`."""
