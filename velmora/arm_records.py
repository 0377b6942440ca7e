"""The arms callers pass to the service-side helpers, read and checked once.

An arm is given as a mapping with the keys of an arm in a sync document
(`ArmRecord` spells them out for type checkers); keys that name no field are
ignored, as the engine ignores them. Reading gives `ArmFields`, the checked
values with the document's defaults filled in. Activity and latency are kept
per `arm_id` by the engine: the helpers here apply its rule for arms that
share an id.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import NotRequired, TypedDict

from velmora.value_checks import check_flag, check_int64, check_optional_real, check_text

# The order of the members of an arm in a sync document.
ARM_KEYS = (
    "arm_id",
    "model_name",
    "model_provider",
    "system_prompt",
    "is_prompt_templated",
    "is_active",
    "avg_latency_last_n",
)
_REQUIRED = ARM_KEYS[:4]


class ArmRecord(TypedDict):
    """One arm, as in the `arms` of a sync document."""

    arm_id: int
    model_name: str
    model_provider: str
    system_prompt: str
    is_prompt_templated: NotRequired[bool]
    is_active: NotRequired[bool]
    avg_latency_last_n: NotRequired[float | None]


@dataclass(frozen=True, slots=True)
class ArmFields:
    """The checked values of one arm, defaults filled in.

    `avg_latency_last_n` is in the caller's unit of time (the engine only
    divides it by the bandit's figure), or None when unknown. The engine
    takes any value; `sync_document` refuses a negative or non-finite one.
    """

    arm_id: int
    model_name: str
    model_provider: str
    system_prompt: str
    is_prompt_templated: bool = False
    is_active: bool = True
    avg_latency_last_n: float | None = None

    @property
    def model_key(self) -> tuple[str, str]:
        return (self.model_name, self.model_provider)

    def as_record(self) -> dict[str, object]:
        """The arm as the JSON object of a sync document, members in order."""
        return {
            "arm_id": self.arm_id,
            "model_name": self.model_name,
            "model_provider": self.model_provider,
            "system_prompt": self.system_prompt,
            "is_prompt_templated": self.is_prompt_templated,
            "is_active": self.is_active,
            "avg_latency_last_n": self.avg_latency_last_n,
        }


# An arm as callers may give it: a mapping, or the checked fields of a
# layout's `arms`.
ArmInput = Mapping[str, object] | ArmFields


def read_arm(record: object, position: int) -> ArmFields:
    """Check one arm mapping; `position` names it in messages."""
    where = f"arms[{position}]"
    if isinstance(record, ArmFields):
        return record
    if not isinstance(record, Mapping):
        raise TypeError(f"{where} must be a mapping, not {type(record).__name__}")
    for key in _REQUIRED:
        if key not in record:
            raise ValueError(f"{where} has no {key!r}")
    return ArmFields(
        arm_id=check_int64(record["arm_id"], f"{where}['arm_id']"),
        model_name=check_text(record["model_name"], f"{where}['model_name']"),
        model_provider=check_text(record["model_provider"], f"{where}['model_provider']"),
        system_prompt=check_text(record["system_prompt"], f"{where}['system_prompt']"),
        is_prompt_templated=check_flag(
            record.get("is_prompt_templated", False), f"{where}['is_prompt_templated']"
        ),
        is_active=check_flag(record.get("is_active", True), f"{where}['is_active']"),
        avg_latency_last_n=check_optional_real(
            record.get("avg_latency_last_n"), f"{where}['avg_latency_last_n']"
        ),
    )


def read_arms(arms: Iterable[ArmInput]) -> tuple[ArmFields, ...]:
    """Check every arm, in order; at least one is needed."""
    if isinstance(arms, (str, bytes, Mapping)):
        raise TypeError(f"arms must be a sequence of arm mappings, not {type(arms).__name__}")
    try:
        items = list(arms)
    except TypeError:
        raise TypeError(
            f"arms must be a sequence of arm mappings, not {type(arms).__name__}"
        ) from None
    if not items:
        raise ValueError("arms is empty: a bandit needs at least one arm")
    # Comprehensions, not generators: 3.12.1 crashes when a generator's frame
    # cannot be allocated.
    return tuple([read_arm(record, k) for k, record in enumerate(items)])


def latency_by_id(arms: Sequence[ArmFields]) -> dict[int, float | None]:
    """Each id's latency: that of the last arm with the id, value or none."""
    return {arm.arm_id: arm.avg_latency_last_n for arm in arms}


def active_ids(arms: Sequence[ArmFields]) -> frozenset[int]:
    """The ids of which at least one arm is active."""
    return frozenset([arm.arm_id for arm in arms if arm.is_active])
