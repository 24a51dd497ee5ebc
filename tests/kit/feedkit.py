"""What the market-data feed tests share: a feed made from a login reply and
pointed at a peer, and the module's log writer kept in memory.

    feed = new_feed(HomeFeed, "homefeed", peer)
    lines = record_logs(monkeypatch, kestrel.quote.homefeed)
"""
from kestrel.kestrel import UserSettings
from kit.login import login_reply


class LogLines:
    """A log writer stand-in: every line into one list."""

    def __init__(self, got):
        self.got = got

    def log(self, text):
        self.got.append(text)

    def close(self):
        pass


def record_logs(monkeypatch, module):
    """Replaces `module`'s BackgroundLogger; returns the list its lines go to."""
    got = []
    monkeypatch.setattr(module, "BackgroundLogger", lambda directory, log_file_name: LogLines(got))
    return got


def new_feed(cls, name, peer=None, **reply):
    """A feed of class `cls` with settings from a login reply, its server
    `name` at `peer` (a peer or an address), recording its errors (not
    started)."""
    f = cls()
    f.errors = []
    f.on_error = f.errors.append
    f._usersettings = UserSettings(login_reply(tcp={name: peer} if peer is not None else None, **reply))
    return f
