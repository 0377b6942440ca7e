"""Stand-ins that tests pass to the engine, and the process memory reading."""

import os

PAGE = os.sysconf("SC_PAGE_SIZE")


class Index:
    """An integer only through __index__. An exception given as the value is
    raised there instead, without the traceback of an earlier raise (which
    would keep that call's frames alive)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value.with_traceback(None)
        return self.value


class IdSequence:
    """A sequence of ids that is not a list: it has __len__ and __getitem__."""

    def __init__(self, *ids):
        self.ids = ids

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, position):
        return self.ids[position]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE
