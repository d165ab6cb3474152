"""Settings shared by every Python test. The fixtures live in each folder's
conftest.py; helpers that are not fixtures in engine_support.py and
memory/memory_support.py."""


def pytest_configure(config):
    # LangChain's standard test suites declare their async tests without an
    # asyncio mark: they rely on pytest-asyncio's auto mode, as LangChain's own
    # packages configure it. Only async tests are affected by the mode.
    if config.pluginmanager.hasplugin("asyncio") and config.getoption("asyncio_mode", None) is None:
        config.option.asyncio_mode = "auto"
