"""A key that tells another thread when put_many has come to it, for tests that make a
thread act while a write call runs (imported by the tests, and by their child processes
with this folder on sys.path)."""


class Signal(str):
    """A key whose encoding (put_many takes its str()) sets `event`."""

    def __new__(cls, text, event):
        key = super().__new__(cls, text)
        key.event = event
        return key

    def __str__(self):
        self.event.set()
        return str.__str__(self)
