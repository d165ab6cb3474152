"""Helpers of the engine's and the tools' tests: vectors, and the fields of
a database file read and written by name (the layout generated from the
engine's, quarnel._layout)."""

import struct

import numpy as np

import quarnel._layout as L


def vec(*values):
    return np.array(values, dtype=np.float32)


def header_field(path, name):
    """A field of the database header of the file at path, by name."""
    return read_field(path, 0, "HEADER", name)


# --- fields of the file, by name (the layout generated from the engine's) -----

def field(record, name):
    """(offset within the record, struct format) of a field of one of the
    records of quarnel._layout, e.g. field("NODE_RECORD", "flags")."""
    fields = getattr(L, record + "_FIELDS")
    code = getattr(L, record).format.lstrip("<")[fields.index(name)]
    return getattr(L, record + "_OFFSETS")[name], "<" + code


def read_field(path, at, record, name):
    """The field `name` of the record at offset `at` of the file."""
    offset, fmt = field(record, name)
    with open(path, "rb") as f:
        f.seek(at + offset)
        return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]


def write_field(path, at, record, name, value):
    """Overwrites the field `name` of the record at offset `at` of the file."""
    offset, fmt = field(record, name)
    with open(path, "r+b") as f:
        f.seek(at + offset)
        f.write(struct.pack(fmt, value))


def get_field(image, at, record, name):
    """The field `name` of the record at offset `at` of an in-memory image."""
    offset, fmt = field(record, name)
    return struct.unpack_from(fmt, image, at + offset)[0]


def put_field(image, at, record, name, value):
    offset, fmt = field(record, name)
    struct.pack_into(fmt, image, at + offset, value)
