"""The fields of a sync document and of its arms, in one list.

Each record's fields are listed in declaration order, which is also the
order of the array form and the order in which missing required fields are
reported. The engine's reader table, the service half's arm records, the
writer's member order and the field tables of docs/sync-document.md are
checked against these lists by tests/test_document_schema.py; adding a field
means a row here plus the code that reads or writes it.

The exploration scale of each `optimization_mode` lives here too: the
engine's pull, the fuzz harness's expectation, the pull oracle and the NumPy
baseline are checked against it.
"""

from __future__ import annotations

from dataclasses import dataclass

# A default for a field that a document may leave out: a JSON value, or
# NO_VALUE for an optional number that is then simply unknown.
NO_VALUE = None


@dataclass(frozen=True, slots=True)
class DocumentField:
    """One member of a record, as a sync document writes it.

    Attributes
    ----------
    key : str
        The member's key in the object form.
    json_type : str
        The JSON the reader accepts, as the documentation words it.
    required : bool
        Whether a document must give it (the required ones come first).
    default : object
        What an absent optional field becomes: a JSON value (as Python
        decodes it), or NO_VALUE (None) for "no value". None when required.
    """

    key: str
    json_type: str
    required: bool
    default: object = NO_VALUE


def _required(key: str, json_type: str) -> DocumentField:
    return DocumentField(key, json_type, required=True)


def _optional(key: str, json_type: str, default: object) -> DocumentField:
    return DocumentField(key, json_type, required=False, default=default)


DOCUMENT_FIELDS: tuple[DocumentField, ...] = (
    _required("bandit_id", "integer, signed 64-bit"),
    _required("name", "string"),
    _required("theta", "array of numbers"),
    _required("cholesky", "array of numbers, or array of arrays of numbers"),
    _required("dimensions", "integer, 0 … 2^64 − 1"),
    _optional("optimization_mode", "string", "base"),
    _optional("avg_latency_last_n", "number or `null`", NO_VALUE),
    _optional("arms", "array of arms", []),
)

ARM_FIELDS: tuple[DocumentField, ...] = (
    _required("arm_id", "integer, signed 64-bit"),
    _required("model_name", "string"),
    _required("model_provider", "string"),
    _required("system_prompt", "string"),
    _optional("is_prompt_templated", "`true` or `false`", False),
    _optional("is_active", "`true` or `false`", True),
    _optional("avg_latency_last_n", "number or `null`", NO_VALUE),
)

DOCUMENT_KEYS: tuple[str, ...] = tuple(field.key for field in DOCUMENT_FIELDS)
ARM_KEYS: tuple[str, ...] = tuple(field.key for field in ARM_FIELDS)


def position(fields: tuple[DocumentField, ...], key: str) -> int:
    """The index of `key` in the array form of the record `fields` lists.

    Raises
    ------
    KeyError
        No field of the record has that key.
    """
    for index, field in enumerate(fields):
        if field.key == key:
            return index
    raise KeyError(key)


# The factor of the exploration term for each `optimization_mode`, compared
# byte for byte; every other text (the default "base" included) gives 1.0.
EXPLORATION_SCALES: dict[str, float] = {"maximize": 0.5, "explore": 1.5}
DEFAULT_EXPLORATION_SCALE = 1.0


def exploration_scale(optimization_mode: str) -> float:
    """The exploration scale s (dimensionless) of an `optimization_mode` text."""
    return EXPLORATION_SCALES.get(optimization_mode, DEFAULT_EXPLORATION_SCALE)
