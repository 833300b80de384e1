"""The Orvex reference host: chat and skills pages in the browser (``python -m orvex_host``)."""

__version__ = "0.2.0"
