#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (fuzz/corpus/<target>/).

The layouts are those described at the head of each *_fuzzer.cpp."""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack('<H', v & 0xffff)


def i32(v):
    return struct.pack('<i', v)


def i64(v):
    return struct.pack('<q', v)


def u32(v):
    return struct.pack('<I', v & 0xffffffff)


def u64(v):
    return struct.pack('<Q', v & 0xffffffffffffffff)


# format: size, format NUL, pool string NUL, arguments in order
# (int 4 bytes, long long 8, pointer selector 1: <16 first page, else string).
USER = 17  # selects the pool string


def fmt(size, f, user, *args):
    return u16(size) + f + b'\0' + user + b'\0' + b''.join(args)


FORMAT = {
    'numbers': fmt(256, b'%6lld|%-6d|%06d|%+d|% d', b'', i64(5), i32(5), i32(-5), i32(7),
                   i32(7)),
    'prefixes': fmt(64, b'%#llx %#X %#o %p %x %llx', b'', i64(255), i32(255), i32(8), i64(255),
                    i32(-1), i64(-1)),
    'strings': fmt(32, b'%-*s|%.*s|%5.1s|%s', b'ab', i32(-3), bytes([USER]), i32(2),
                   bytes([USER]), bytes([18]), bytes([0])),
    'memory': fmt(20, b'%.3M %0s %2b %-4.1b %3M %.9m', b'\x01\xab\xff', bytes([USER]),
                  bytes([USER]), i64(258), i64(65), bytes([USER]), bytes([1])),
    'chars': fmt(0x8005, b'%c%3c%-3c%5%%y%hd%hu%hhd%', b'', i32(65), i32(65), i32(65),
                 i32(0xffff), i32(0xffff), i32(1)),
    'long': fmt(1030, b'%9000d%*d', b'', i32(7), i32(-2147483648), i32(1)),
    'empty': fmt(0, b'', b''),
}
# Inputs found by longer runs, kept as found. binary_odd_precision:
# "%2.14b~\x01" of 0x2d25782325004000 into 133 bytes; 14 is no byte count, so
# the output is two value bytes, "~" and 1, and the print buffer's pass once
# took 14, clamped to those 4 bytes, for a valid precision of 4.
FORMAT_FOUND = {
    'binary_odd_precision': base64.b64decode(
        'hQAlMi4xNGJ+AQBQYgAAQAAlI3glLTQuMGIgJTNNc3wlLip2LjslLSpzfCA='),
}


# control: records (op, ...). 1 message: type, len16, payload; 2 read: count16;
# 3 tick; 4 relocation: module, section, address32; 5 time zone; 6 copy fault; 7 reopen;
# 8 allocation fault.
def msg(t, payload=b''):
    return bytes([1, t]) + u16(len(payload)) + payload


def read(count=300):
    return bytes([2]) + u16(count)


def raw(b):
    return bytes([0]) + u16(len(b)) + b


CONTROL = {
    'start_exit': read() + msg(0, i32(4242) + i32(0)) + read() + read() + msg(1) + read() +
    read(),
    'short_start': read() + msg(0, i32(1)) + msg(0, i32(1) + i32(0) + b'extra') + read() +
    msg(0, i32(2) + i32(0)) + read(),
    'framing': raw(b'\0\0\0') + msg(8, b'xyz') + msg(7, b'ab') + msg(3) + msg(15) +
    msg(0xff) + msg(14, b'z' * 71) + read(3) + read(),
    'relocation': bytes([4, 0, 0]) + u32(0x08049000) + bytes([4, 0, 1]) + u32(0x1000) +
    msg(9, b'\0' * 263) + read() + msg(0, i32(0) + i32(0)) + read() + read(),
    'tzinfo': bytes([5]) + i64(-3600) + bytes([64]) + b'Z' * 64 + bytes([4]) + b'tail' +
    bytes([5]) + i64(3600) + bytes([3]) + b'CET' + bytes([0]) + read(),
    'faults': bytes([6, 0]) + msg(0, i32(1) + i32(0)) + bytes([6, 1]) +
    msg(0, i32(1) + i32(0)) + read() + bytes([6, 0]) + read() + read(),
    'alloc_fault': bytes([8, 3]) + msg(0, i32(7) + i32(0)) + read() + read() + msg(1) + read(),
    'timers': read() + msg(0, i32(0) + i32(0)) + bytes([3, 15, 3, 15]) + read() + read() +
    bytes([7]) + read() + bytes([3, 5]) + read() + msg(1) + read(),
}


# relocation: variant, wrong index, wrong value, processes, then records:
# 0 module, section (top bit: near the fixture), address64; 1 raw len16 bytes; 2 START.
def reloc(module, section, address):
    return bytes([0, module, section]) + u64(address)


RELOCATION = {
    'right_image': bytes([0, 0, 0, 1]),
    'good_notes': bytes([0, 0, 0, 1]) + reloc(0, 0x80, 0) + bytes([2]),
    'bad_notes': bytes([1, 3, 0, 2]) + reloc(0, 0x80, 1) + bytes([2]),
    'cut_notes': bytes([2, 0, 0, 1]) + reloc(0, 0x80, 2) + bytes([1]) + u16(263) +
    b'h' * 263 + bytes([2]),
    'unmapped': bytes([0, 0, 0, 0]) + reloc(0, 0, 0x1000) + reloc(1, 1, 0x1234) + bytes([2]),
    'wraps': bytes([0, 0, 0, 0]) + reloc(0, 0, 0xfffffff0) + bytes([2]) + reloc(0, 0, 0x10),
}

# Flags (bits 0-2 boundaries to plan at, 3 exits, 4 no short jumps, 5 no
# call sites), boundaries (count, offsets), data words (count, each BASE
# plus the byte), then the text.
def patch(flags, text, bounds=(), words=()):
    return bytes([flags, len(bounds)]) + bytes(bounds) + bytes([len(words)]) + bytes(words) + text


PATCH = {
    'frame_pointer': patch(3 | 8, bytes([0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0xc9, 0xc3])),
    'main_realigns_stack': patch(2, bytes([0x8d, 0x4c, 0x24, 0x04, 0x83, 0xe4, 0xf0, 0xff, 0x71,
                                           0xfc, 0x55, 0x89, 0xe5, 0xc9, 0xc3])),
    'endbr32_thunk': patch(4, bytes([0xf3, 0x0f, 0x1e, 0xfb, 0x53, 0xe8, 0x10, 0, 0, 0, 0x81,
                                     0xc3, 0, 0x10, 0, 0, 0x5b, 0xc3])),
    'branches': patch(7, bytes([0x85, 0xc0, 0x74, 0x03, 0x40, 0xe3, 0x02, 0xe2, 0xfa, 0x0f, 0x85,
                                0xf0, 0xff, 0xff, 0xff, 0xeb, 0xee, 0xc3])),
    'indirect_calls': patch(5, bytes([0x89, 0xc1, 0xff, 0x14, 0x24, 0xff, 0x54, 0x24, 0x7c, 0x65,
                                      0xff, 0x15, 0x10, 0, 0, 0, 0x90, 0x90, 0xc3])),
    # f(x) = x + 3 then padding; g jumps into f's second instruction.
    'neighbour_rel8': patch(1 | 8, bytes([0x8b, 0x44, 0x24, 0x04, 0x40, 0x83, 0xc0, 0x02, 0xc3]) +
                            bytes([0xcc] * 7) + bytes([0x8b, 0x44, 0x24, 0x04, 0xeb, 0xee]),
                            bounds=(9, 16)),
    # g jumps through a table at DATA (two entries: and $1) whose second
    # entry is inside f.
    'neighbour_table': patch(1, bytes([0x8b, 0x44, 0x24, 0x04, 0x40, 0x83, 0xc0, 0x02, 0xc3]) +
                             bytes([0xcc] * 7) + bytes([0x8b, 0x4c, 0x24, 0x04, 0x83, 0xe1, 0x01,
                                                        0xff, 0x24, 0x8d]) +
                             bytes([0x00, 0xc0, 0x04, 0x08, 0xc3]),
                             bounds=(9, 16), words=(30, 4)),
    # regparm a*b+c and its padding: the entry's jump would meet the exit.
    'mix_reg': patch(1 | 8, bytes([0x0f, 0xaf, 0xc2, 0x53, 0x5b, 0x01, 0xc8, 0xc3, 0x8d, 0xb4,
                                   0x26, 0, 0, 0, 0, 0x90]), bounds=(8,)),
    # xor %eax,%eax; ret, then int3 padding.
    'two_bytes': patch(0, bytes([0x31, 0xc0, 0xc3]) + bytes([0xcc] * 13), bounds=(3,)),
    # Nine prefixes on call *0x7c(%esp).
    'nine_prefixes': patch(1 | 8, bytes([0x3e] * 9 + [0xff, 0x54, 0x24, 0x7c, 0x03, 0x44, 0x24,
                                                    0x04, 0xc3])),
    # clang's get-pc (call 1f; 1: pop %ebx; add: %ebx = 0 here) and a
    # switch of two entries read through it.
    'call_pop_switch': patch(1 | 8, bytes([0x53, 0xe8, 0, 0, 0, 0, 0x5b, 0x81, 0xc3]) +
                             u32(-(0x08049000 + 6)) +
                             bytes([0x8b, 0x4c, 0x24, 0x08, 0x83, 0xf9, 0x01, 0x77, 0x0b,
                                    0x8b, 0x84, 0x8b]) + u32(0x0804c000) +
                             bytes([0x01, 0xd8, 0xff, 0xe0, 0x5b, 0xc3]), words=(33, 33)),
    # A thunk called from two functions, no padding near it.
    'thunk_calls': patch(0, bytes([0x53, 0xe8, 0x1a, 0, 0, 0, 0x5b, 0xc3, 0xe8, 0x13, 0, 0, 0,
                                   0xe8, 0x0e, 0, 0, 0, 0xc3]) + bytes([0x40] * 13) +
                         bytes([0x8b, 0x1c, 0x24, 0xc3]), bounds=(8, 19, 32)),
}


def write(target, seeds):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)


# ring: four header words (selector byte, u32), a count of records (byte)
# and their 64 bytes each, then operations: 0 peek, 1 header word (byte,
# u32), 2 record word (u16, u32), 3 clock (byte ms), 4 a writer's record
# (u32 what), 5 a drain's pass, 6 a record checked (u32 what, byte sites).
def header(*words):
    out = b''
    for sel, value in (list(words) + [(8, 0)] * 4)[:4]:
        out += bytes([sel]) + u32(value)
    return out


def record(seq, what, key=0x1000):
    return u32(seq) + u32(what) + u32(key) + b'\0' * 52


ENTRY = 1 << 24


def write_rec(what=ENTRY):
    return bytes([4]) + u32(what)


RING = {
    'sound': header() + bytes([3]) + record(1, ENTRY) + record(2, ENTRY | 1) +
    record(3, 4 << 24 | 1) + bytes([5]) + write_rec() + write_rec(2 << 24) + bytes([5, 0, 0]),
    'head_far_ahead': header((0, 1000)) + bytes([2]) + record(1, ENTRY) + record(2, ENTRY) +
    bytes([5, 3, 200, 5]),
    'never_written': header((0, 8)) + bytes([0]) + bytes([0, 3, 150, 0, 3, 150, 0, 3, 150, 0]),
    'shape_changed': header((2, 0x80000000), (3, 0xfffffff0)) + bytes([1]) + record(1, ENTRY) +
    bytes([5]) + write_rec() + bytes([5]),
    'written_under': header() + bytes([0]) + write_rec() + write_rec() + bytes([2]) + u16(0) +
    u32(77) + bytes([5, 1, 0]) + u32(0xffffffff) + bytes([0, 6]) + u32(ENTRY | 3) +
    bytes([4]) + bytes([6]) + u32(0x40 << 24) + bytes([2]),
}

write('fuzz_format', {**FORMAT, **FORMAT_FOUND})
write('fuzz_control', CONTROL)
write('fuzz_relocation', RELOCATION)
write('fuzz_patch', PATCH)
write('fuzz_ring', RING)
