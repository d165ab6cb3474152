"""The parts of the LangGraph store (``quarnel.langgraph``), one job each:
filters (values and namespaces compared as ``InMemoryStore`` compares
them), records (an item as memory records: keys, metadata, reading one
back), plan (a batch checked and sorted out before anything is embedded or
written, and its writes worked out). Internal: import ``quarnel.langgraph``.
"""
