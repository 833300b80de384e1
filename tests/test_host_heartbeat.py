"""The host's heartbeat service: it beats to every client, pauses, and
refuses intervals it cannot keep."""

from __future__ import annotations

import asyncio
import math

import pytest

from support.host_app import settings, skill_home  # noqa: F401  (fixtures)

from orvex_host.services import Heartbeat


async def test_heartbeat_beats_and_refuses_bad_intervals(settings):
    from orvex.gateway.sockhub import manager

    sent = []

    class Client:
        async def send_json(self, message):
            sent.append(message)

    client = Client()
    manager._connections.append(client)
    heartbeat = Heartbeat(60)
    try:
        for bad in (0, -1, math.nan, "5", None):
            with pytest.raises(ValueError):
                heartbeat.start(bad)
            assert (heartbeat.is_running, heartbeat.interval) == (False, 60)
        heartbeat.start(0.02)
        while len(sent) < 2:
            await asyncio.sleep(0.01)
        heartbeat.pause()
        paused_at = heartbeat.beats
        await asyncio.sleep(0.08)
        assert heartbeat.beats == paused_at
        heartbeat.stop()
    finally:
        heartbeat.stop()
        manager._connections.remove(client)
    assert sent[0]["type"] == "heartbeat" and sent[1]["beat"] == 2 and heartbeat.consecutive >= 2
