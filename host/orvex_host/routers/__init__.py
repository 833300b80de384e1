"""The host's HTTP and WebSocket routes, one router per area.

Every router is included with ``require_access`` as its dependency (see
``orvex_host.app``): no route answers without the launch's token.
"""
