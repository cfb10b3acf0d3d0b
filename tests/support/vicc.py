#!/usr/bin/python3
# A virtual smart card for the PC/SC tests: vsmartcard's VirtualICC (an ISO
# 7816 card) connected to the vpcd reader driver of the tests' own pcscd.
#   vicc.py <port>          the card is "in the reader" while this runs
#
# Debian's python3-virtualsmartcard needs three workarounds to run, all here:
#  1. Its install path: the package lies in /usr/lib/python3/site-packages/
#     virtualsmartcard/, a folder Debian's Python does not search.
#  2. Crypto vs Cryptodome: it imports PyCrypto's "Crypto" package; Debian's
#     python3-pycryptodome provides the same modules as "Cryptodome".
#  3. A Python 2 leftover: its card generators prompt through raw_input,
#     which Python 3 calls input.
import builtins
import logging
import socket
import importlib
import sys

sys.path.insert(0, "/usr/lib/python3/site-packages/virtualsmartcard")
import Cryptodome  # noqa: E402

sys.modules["Crypto"] = Cryptodome
for part in ("Cipher", "Hash", "Util", "PublicKey", "Random", "Protocol", "Signature"):
    sys.modules["Crypto." + part] = importlib.import_module("Cryptodome." + part)
builtins.raw_input = input

from virtualsmartcard.VirtualSmartcard import VirtualICC  # noqa: E402


class QuickAck:
    """The card's socket, acknowledging at once: vpcd writes each command's
    length and bytes apart, and with a delayed acknowledgement the bytes
    would wait 40 ms for it (most of an APDU's time)."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self, size):
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return self.sock.recv(size)

    def __getattr__(self, name):
        return getattr(self.sock, name)


# Quiet: a line per APDU costs more than the APDU.
card = VirtualICC(None, "iso7816", "127.0.0.1", int(sys.argv[1]), logginglevel=logging.WARNING)
card.sock = QuickAck(card.sock)
print("Connected to virtual PCD", flush=True)
card.run()
