"""Provoking the engine's internal error from Python.

No document can put the engine in a state that breaks its invariants, but
the interpreter can fail to allocate a pull's result str: the engine reports
that as its internal error (after printing the MemoryError), by design. The
CPython test module's allocation hooks make exactly that happen.
"""

import contextlib
import unittest

try:
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testcapi = None


@contextlib.contextmanager
def next_allocation_fails():
    if _testcapi is None:
        raise unittest.SkipTest("needs the interpreter's _testcapi module")
    _testcapi.set_nomemory(0, 1)
    try:
        yield
    finally:
        _testcapi.remove_mem_hooks()


def pull_without_memory(engine):
    """Runs `engine.pull()` while the interpreter's next allocation fails and
    returns what it raised. A pull without arguments allocates nothing
    before its result."""
    try:
        with next_allocation_fails():
            engine.pull()
    except BaseException as error:  # the internal error is no Exception
        return error
    raise AssertionError("the pull did not fail")


@contextlib.contextmanager
def allocation_fails(number):
    """Only the `number`-th allocation of the interpreter from here fails (0
    is the next one); the others succeed."""
    if _testcapi is None:
        raise unittest.SkipTest("needs the interpreter's _testcapi module")
    _testcapi.set_nomemory(number, number + 1)
    try:
        yield
    finally:
        _testcapi.remove_mem_hooks()
