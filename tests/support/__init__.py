"""Shared helpers for the Orvex test suite.

- ``support.servers``: run an ASGI app under uvicorn on an ephemeral port.
- ``support.doubles``: in-memory stand-ins for the socket and the host services.
- ``support.anthropic_service``: a scripted fake of the Anthropic Messages API.
- ``support.deskhand``: the computer-use agent's executor double and system prompt.
- ``support.host_app``: fixtures for the reference host run in-process.
"""
