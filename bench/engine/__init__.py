"""The engine alone, for its developers: the index's build rate and QPS
(`bench.engine.index_bench`), `ContextManager.observe` (`bench.engine.observe`),
two builds of the module searching the same files (`bench.engine.search_order`)."""
