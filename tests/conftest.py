"""Shared fixtures; the documents themselves come from sync_documents."""

import pytest
from sync_documents import arm, identity, sync_doc, sync_json

from velmora import BanditEngine

__all__ = ["arm", "identity", "sync_doc", "sync_json", "engine"]


@pytest.fixture
def engine():
    return BanditEngine(sync_json(), seed=7)
