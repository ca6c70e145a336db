"""Cancel events for loader tests: they count their tests, and are set from
one of them on, or never set and may change the tree at one of them."""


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


class SetFromEvent(CountingEvent):
    """A cancel event that reports itself set from its nth test on."""

    def __init__(self, n):
        super().__init__()
        self.n = n

    def is_set(self):
        super().is_set()
        return self.calls >= self.n
