#!/usr/bin/python3
"""Uploads a file into a slot of the device the way an engineer would script it with pymodbus.

The same register sequence as the panel: the erase set-up and its wait, each chunk of up to 240 bytes
with reg_arg and cmd_chunk and its wait, then the commit and its wait; every wait polls reg_cmd with
one-register reads, back to back, until it reads 0.

Prints one line: the bytes sent and the microseconds from the first write to the end of the commit wait.
"""

import argparse
import sys
import time

from pymodbus.client import ModbusSerialClient

# The device's registers and commands (as in protocol/registers.h).
REG_CMD = 2
REG_ARG = 3
REG_DATA = 10
CMD_CHUNK = 1
CMD_ERASE = 6
CMD_COMMIT = 8
ERASE_MODE = 1
CHUNK_BYTES = 240

WAIT_LIMIT_S = 10.0  # a device that stays busy or silent this long ends the script


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--slot", type=int, default=0)
    parser.add_argument("--address", type=int, default=50)
    parser.add_argument("--baud", type=int, default=115200)
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        data = f.read()
    size = len(data)
    high, low = size >> 16, size & 0xFFFF

    client = ModbusSerialClient(port=args.port, baudrate=args.baud, bytesize=8, parity="N", stopbits=1)
    # Debian's pymodbus 3.0.0 truncates a timeout given to the constructor to a whole number of seconds,
    # so 0.5 s would become 0 and every read would fail at once.
    client.params.timeout = 0.5
    if not client.connect():
        sys.exit(f"cannot open {args.port}")

    def write(reg, value):
        client.write_register(reg, value, slave=args.address)

    def wait_idle():
        deadline = time.monotonic() + WAIT_LIMIT_S
        while time.monotonic() < deadline:
            answer = client.read_holding_registers(REG_CMD, 1, slave=args.address)
            if not answer.isError() and answer.registers[0] == 0:
                return
        sys.exit("the device stayed busy or silent")

    start = time.perf_counter()
    for reg, value in ((REG_DATA, ERASE_MODE), (REG_DATA + 1, args.slot), (REG_DATA + 2, high),
                       (REG_DATA + 3, low), (REG_CMD, CMD_ERASE)):
        write(reg, value)
    wait_idle()

    for offset in range(0, size, CHUNK_BYTES):
        chunk = data[offset:offset + CHUNK_BYTES]
        padded = chunk + b"\0" * (len(chunk) % 2)
        words = [padded[i] | padded[i + 1] << 8 for i in range(0, len(padded), 2)]
        client.write_registers(REG_DATA, words, slave=args.address)
        write(REG_ARG, len(chunk))
        write(REG_CMD, CMD_CHUNK)
        wait_idle()

    for reg, value in ((REG_DATA, high), (REG_DATA + 1, low), (REG_ARG, args.slot), (REG_CMD, CMD_COMMIT)):
        write(reg, value)
    wait_idle()
    seconds = time.perf_counter() - start

    client.close()
    print(size, round(seconds * 1e6))


if __name__ == "__main__":
    main()
