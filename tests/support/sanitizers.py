"""Whether the tests run under the AddressSanitizer runtime (scripts/sanitize)."""

import ctypes

import pytest


def _address_sanitizer_loaded():
    # The runtime is preloaded into the interpreter, so its entry point is in
    # the global symbol scope; its children inherit the preload.
    try:
        return hasattr(ctypes.CDLL(None), "__asan_init")
    except OSError:
        return False


ADDRESS_SANITIZER = _address_sanitizer_loaded()

# AddressSanitizer reserves terabytes of shadow memory at start-up, which an
# RLIMIT_AS cap forbids; tests that cap the address space cannot run under it.
caps_address_space = pytest.mark.skipif(
    ADDRESS_SANITIZER, reason="sets RLIMIT_AS, which AddressSanitizer cannot run under (it cannot map its shadow memory)"
)
