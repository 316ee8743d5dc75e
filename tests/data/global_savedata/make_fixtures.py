#!/usr/bin/env python3
"""Writes the global save data fixtures of this folder, one per record version, byte by byte and
independently of the engine's encoder (tests/engine/subsystem/global_savedata_test.cpp loads them and
expects the engine to write the same bytes back).

v1.bin: GlobalSaveDataV1 + trailer (u32 record length, "LUMG")."""
import os
import struct

def u8(v): return struct.pack('<B', v)
def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def i32(v): return struct.pack('<i', v)
def u64(v): return struct.pack('<Q', v)
def f32(v): return struct.pack('<f', v)
def string(s):
    b = s.encode('utf-8')
    return u64(len(b)) + b

# Script values: u32 tag, then the payload.
def nil(): return u32(0)
def true(): return u32(1)
def int_(v): return u32(2) + i32(v)
def float_(v): return u32(3) + f32(v)
def str_(s): return u32(4) + string(s)
def const_str(s, off): return u32(5) + string(s) + u32(off)
def table(entries, count, next_index):
    out = u32(6) + u64(len(entries))
    for k, v in entries:
        out += i32(k) + v
    return out + u32(count) + u32(next_index)

def v1():
    values = [
        int_(42),
        float_(0.5),
        str_('セーブ'),
        table([(1, table([(2, const_str('既読', 4096))], 1, 3))], 1, 2),
        true(),
        nil(),
    ]
    flags = [(0, 0x81), (3, 0x10), (255, 0xFF)]
    words = [0] * 262144
    words[0] = 0x5
    words[128] = 0x80000000
    words[-1] = 1
    rec = u16(1) + u16(2) + u16(len(values))
    rec += u64(len(values)) + b''.join(values)
    rec += u64(len(flags)) + b''.join(u8(k) + u8(v) for k, v in flags)
    rec += u64(len(words)) + b''.join(u32(w) for w in words)
    rec += u32(20) + u32(15)      # thumbnail size
    rec += i32(2) + i32(1)        # cursor id, window mode
    rec += u8(0) + u8(0)          # window mode flag, exit mode
    rec += i32(-3)                # font id
    rec += string('MS Mincho')    # custom font name
    return rec + u32(len(rec)) + b'LUMG'

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, 'v1.bin'), 'wb') as f:
    f.write(v1())
