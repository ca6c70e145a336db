"""Cancel events for loader tests that are never set: they count their
tests, and may change the tree at one of them."""


class CountingEvent:
    """A cancel event that is never set and counts its tests."""

    def __init__(self):
        self.calls = 0

    def is_set(self):
        self.calls += 1
        return False


class SwapAtEvent(CountingEvent):
    """A cancel event that is never set and calls `swap` at its nth test."""

    def __init__(self, n, swap):
        super().__init__()
        self.n, self.swap = n, swap

    def is_set(self):
        set_now = super().is_set()
        if self.calls == self.n:
            self.swap()
        return set_now
