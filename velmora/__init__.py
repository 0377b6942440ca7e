"""Routing decisions among language-model configurations by Thompson sampling."""

from velmora._engine import BanditEngine

__all__ = ["BanditEngine"]
