"""The memory layer (quarnel.Memory): against chromadb (`python -m
bench.memory`, through bench/run_memory.sh), the MCP server's latency
(`bench.memory.mcp_latency`) and retrieval quality (`bench.memory.retrieval_quality`)."""
