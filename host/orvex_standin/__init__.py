"""Runnable stand-in for the Orvex host application (``python -m orvex_standin``)."""

__version__ = "0.1.0"
