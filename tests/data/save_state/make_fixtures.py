#!/usr/bin/env python3
"""Writes the save-state fixtures: slot files with the smallest record of each layout.

v2.bin: the current layout (version 2, with history and resume thread), every sequence empty.
v1.bin: the older five-element layout (version 1).
empty_stacks.bin: the current layout with 32 threads whose stacks are empty (the smallest thread record,
66 bytes: a Nil return value and no stack slots), thread 3 sleeping at its entry.
Each is a 13-byte header (no date, empty texts), no thumbnail, then the record, its u32 length and "LUMS".
"""
import struct
import sys
from pathlib import Path

def prim():
    return struct.pack('<BBBBB', 0, 0, 0, 0, 0) + struct.pack('<21h', *([-1] * 6 + [0] * 9 + [1000, 1000] + [0] * 4)) + struct.pack('<I', 0)

def graph():
    return struct.pack('<hBBBB', 0, 100, 100, 100, 0) + struct.pack('<Q', 0) + struct.pack('<8h', *[0] * 8) + struct.pack('<IB', 0, 0)

def context(i):
    # id, stack (none), cursor, stack position, stack base, start address, return value Nil, state,
    # wait, sleep, exit, break
    state, sleep = (4, 250) if i == 3 else (0, 0)
    return (struct.pack('<IQQQQI', i, 0, 0x40 + i, 0, 0, 0x40 + i) + struct.pack('<I', 0) +
            struct.pack('<IQQBB', state, 0, sleep, 0, 0))

def record(version, legacy, threads=()):
    b = struct.pack('<H', version)
    b += struct.pack('<Q', 0)                 # colours
    b += struct.pack('<hQQ', 0, 0, 0)         # custom root, prims, ids
    b += struct.pack('<Q', 0)                 # graph buffers
    b += struct.pack('<QQ', 0, 0)             # text slots, read-text words
    b += struct.pack('<QQQB', 0, 0, 0, 0)     # parts entries, motions, free slots, free count
    b += struct.pack('<Q', 0)                 # gaiji
    b += struct.pack('<BIIIf', 0, 0, 0, 0, 0.0) + prim() + graph()      # dissolve 1
    b += struct.pack('<BIIIfB', 0, 0, 1, 0, 0.0, 0)                      # dissolve 2
    b += struct.pack('<HQ', 1, 0) + struct.pack('<HQ', 1, 0)             # music, sound effects
    b += struct.pack('<Q', 0)                 # globals
    b += struct.pack('<IBQ', 0, 0, len(threads)) + b''.join(threads)  # threads
    if not legacy:
        b += struct.pack('<Q', 0) + bytes(3) + bytes(1)  # history, pending entry, no resume thread
    return b

def slot_file(payload):
    return bytes(13) + payload + struct.pack('<I', len(payload)) + b'LUMS'

here = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
(here / 'v2.bin').write_bytes(slot_file(record(2, False)))
(here / 'v1.bin').write_bytes(slot_file(record(1, True)))
(here / 'empty_stacks.bin').write_bytes(slot_file(record(2, False, [context(i) for i in range(32)])))
