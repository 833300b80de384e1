"""The host's Discord connector: whom it hands messages on from, and how it
stops."""

from __future__ import annotations

import asyncio
import types

import pytest

from support.doubles import wait_until

from orvex_host.discord_link import DiscordConnector, split_text


async def test_discord_connector_hands_on_only_allowed_senders():
    connector = DiscordConnector("token", channels=[10], users=[20])
    received = []

    async def handler(text, metadata):
        received.append((text, metadata))

    connector.set_message_handler(handler)
    me = types.SimpleNamespace(id=1)
    client = types.SimpleNamespace(user=me)

    def message(channel, author, content="hi", bot=False):
        return types.SimpleNamespace(
            content=content, channel=types.SimpleNamespace(id=channel),
            author=types.SimpleNamespace(id=author, name="ann", display_name="Ann", bot=bot))

    for m in [message(10, 5), message(99, 20), message(99, 5), message(10, 1), message(10, 6, bot=True),
              message(10, 5, content="")]:
        await connector._incoming(client, m)
    assert received == [("hi", {"author_name": "ann", "author_display_name": "Ann", "channel_id": "10"}),
                        ("hi", {"author_name": "ann", "author_display_name": "Ann", "channel_id": "99"})]
    assert connector.is_configured and not DiscordConnector("token", [], []).is_configured
    assert split_text("a" * 4500) == ["a" * 2000, "a" * 2000, "a" * 500]
    assert split_text("line one\n" + "b" * 1995) == ["line one", "b" * 1995]


def _stopping_connector(run_client, close):
    """A connector whose discord.py client is ``close`` and ``run_client()``."""
    connector = DiscordConnector("token", channels=[10], users=[])
    connector._client = types.SimpleNamespace(close=close)
    connector._task = asyncio.create_task(run_client())
    connector.status = "connected as bot"
    return connector, connector._task


@pytest.mark.parametrize("cancelled_in, task_swallows", [("close", False), ("wait", False), ("wait", True)])
async def test_a_cancelled_discord_stop_keeps_its_own_cancellation(cancelled_in, task_swallows):
    """The caller of stop() is cancelled while the client closes or while its
    task winds down: asyncio hands that cancellation on to the task, which
    ends with a CancelledError or swallows it; either way the caller sees its
    cancellation, and the client's task is ended all the same."""
    winding_down, release = asyncio.Event(), asyncio.Event()

    async def run_client():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            winding_down.set()
        while not release.is_set():
            try:
                await release.wait()
            except asyncio.CancelledError:
                if not task_swallows:
                    raise

    async def close():
        if cancelled_in == "close":
            await asyncio.Event().wait()

    connector, client_task = _stopping_connector(run_client, close)
    await asyncio.sleep(0)
    reached = []

    async def caller():
        reached.append("stop")
        await connector.stop()
        reached.append("after stop")

    stopping = asyncio.create_task(caller())
    if cancelled_in == "wait":
        await wait_until(winding_down.is_set)       # stop() waits for the task it cancelled
    else:
        await asyncio.sleep(0.01)                   # stop() waits for the close
        assert not winding_down.is_set()
    stopping.cancel()
    await asyncio.sleep(0.01)
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(stopping, 5)
    await asyncio.wait_for(asyncio.gather(client_task, return_exceptions=True), 5)
    assert reached == ["stop"] and winding_down.is_set()
    assert connector.status == "stopped" and connector._task is None


@pytest.mark.parametrize("ending", ["cancelled", "failed"])
async def test_an_uncancelled_discord_stop_reports_only_a_failed_client(caplog, ending):
    async def run_client():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            if ending == "failed":
                raise ConnectionResetError("gateway gone") from None
            raise

    async def close():
        pass

    connector, client_task = _stopping_connector(run_client, close)
    await asyncio.sleep(0)
    await connector.stop()
    assert asyncio.current_task().cancelling() == 0 and client_task.done()
    assert connector.status == "stopped"
    reported = [(r.getMessage(), r.exc_info[0]) for r in caplog.records if r.name == "orvex.host.discord"]
    assert reported == ([("Discord client ended with an error", ConnectionResetError)] if ending == "failed"
                        else [])


async def test_discord_connector_closes_its_client_when_the_login_fails(monkeypatch, caplog):
    import discord

    clients = []

    class RefusedClient:
        user = None

        def __init__(self, **kwargs):
            self.closed = False
            clients.append(self)

        def event(self, handler):
            return handler

        async def start(self, token):
            raise discord.LoginFailure("Improper token has been passed.")

        async def close(self):
            self.closed = True

    monkeypatch.setattr(discord, "Client", RefusedClient)
    connector = DiscordConnector("bad-token", channels=[10], users=[])
    with pytest.raises(discord.LoginFailure, match="Improper token"):
        await connector.start()
    assert [c.closed for c in clients] == [True]
    assert connector.status == "failed" and connector._client is None and connector._task is None
    # The failure is the caller's to report (the host's status line says it), not logged here too.
    assert not [r for r in caplog.records if r.name == "orvex.host.discord"]
