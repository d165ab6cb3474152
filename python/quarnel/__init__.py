"""quarnel: the Python side of quarnel_core.

``quarnel.check`` reads and verifies database files without the extension
module (also as the ``quarnel-check`` command).
"""
