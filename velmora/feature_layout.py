"""The feature rows the engine scores, rebuilt on the service side.

A service that learns from rewards must regress them on exactly the vectors
the engine multiplies with its posterior sample. `FeatureLayout` numbers the
columns as the engine does and writes the same doubles: the model one-hot,
the prompt one-hot, the query term and the relative latency, the last two in
the slot of the arm's model.
"""

from __future__ import annotations

import json
import math
import operator
from collections.abc import Iterable, Mapping
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from velmora import _numerics
from velmora.arm_records import ARM_KEYS, ArmFields, ArmInput, latency_by_id, read_arms
from velmora.value_checks import check_latency, check_optional_real


# What a column means, independent of where a layout puts it:
# ("model", model_name, model_provider), ("prompt", system_prompt),
# ("query", model_name, model_provider) or ("latency", model_name, model_provider).
ColumnKey = tuple[str, ...]


class ArmColumns(NamedTuple):
    """The four columns of one arm's row that can be non-zero."""

    model: int
    prompt: int
    query: int
    latency: int


def query_term(query_length: int | None) -> float:
    """The engine's query term: ln(max(`query_length`, 1)), or 0.0 without one.

    `query_length` is the caller's measure of the query, in characters or in
    tokens (whichever the service uses throughout), an integer from 0 to
    2**64 - 1 or None. The length is rounded to the nearest double and its
    logarithm taken by the engine's own correctly rounded ln, so the term is
    the engine's to the last bit. Like the engine, a negative or larger value
    raises `OverflowError` and a non-integer `TypeError`.
    """
    return _numerics.query_term(query_length)


def relative_latency(arm_latency: float | None, bandit_latency: float | None) -> float:
    """Arm latency over bandit latency, or 1.0 when either is missing or the
    bandit's is not above zero (a NaN included). Both in one unit of time."""
    if arm_latency is not None and bandit_latency is not None and bandit_latency > 0.0:
        return arm_latency / bandit_latency
    return 1.0


def relative_latencies(
    arms: Iterable[ArmFields], bandit_latency: float | None
) -> tuple[float, ...]:
    """Each arm's relative latency, in order, as the engine computes it (an
    arm sharing an id with later ones takes the last one's latency)."""
    fields = tuple(arms)
    latencies = latency_by_id(fields)
    return tuple([relative_latency(latencies[arm.arm_id], bandit_latency) for arm in fields])


def check_latencies(arms: Iterable[ArmFields], bandit_latency: float | None) -> None:
    """Refuse latencies the engine would take but score wrongly.

    Raises
    ------
    ValueError
        An arm latency that is negative or not finite, or a finite ratio of
        finite latencies that overflows a double (1e308 over 1e-308): the
        engine would score the arm null and every reward on it would be lost.
    """
    fields = tuple(arms)
    for k, arm in enumerate(fields):
        check_latency(arm.avg_latency_last_n, f"arms[{k}]['avg_latency_last_n']")
    for k, (arm, value) in enumerate(zip(fields, relative_latencies(fields, bandit_latency))):
        if math.isinf(value):
            raise ValueError(
                f"arms[{k}]['avg_latency_last_n'] {arm.avg_latency_last_n!r} over the bandit's "
                f"{bandit_latency!r} overflows a double; give both in a unit that keeps "
                "their ratio finite"
            )


def feature_width(arms: Iterable[ArmFields]) -> int:
    """W = 3 M + P for checked arms, without building their rows."""
    models, prompts = set(), set()
    for arm in arms:
        models.add(arm.model_key)
        prompts.add(arm.system_prompt)
    return 3 * len(models) + len(prompts)


def _json_constant(name: str) -> float:
    raise ValueError(f"the document holds {name}, which JSON has no form for")


def _document_parts(document: str | Mapping[str, Any] | list[Any]) -> tuple[object, object]:
    """The arms and the bandit latency of a sync document, in either form."""
    parsed: object
    if isinstance(document, str):
        parsed = json.loads(document, parse_constant=_json_constant)
    elif isinstance(document, (Mapping, list)):
        parsed = document
    else:
        raise TypeError(
            f"document must be JSON text, a mapping or a list, not {type(document).__name__}"
        )
    if isinstance(parsed, Mapping):
        return parsed.get("arms", []), parsed.get("avg_latency_last_n")
    if isinstance(parsed, list):  # the array form: arms are element 7
        latency = parsed[6] if len(parsed) > 6 else None
        return (parsed[7] if len(parsed) > 7 else []), latency
    raise ValueError(f"a sync document is an object or an array, not {type(parsed).__name__}")


def _arm_mapping(arm: object) -> object:
    # An arm may be written as an array of its values in document order.
    if isinstance(arm, list):
        return dict(zip(ARM_KEYS, arm))
    return arm


class FeatureLayout:
    """The columns of the engine's feature rows for one list of arms.

    W = 3 M + P columns, for M distinct model configurations
    (`model_name`, `model_provider`) and P distinct system prompts. Both are
    numbered by first appearance among the arms sorted by `arm_id` (a stable
    sort: arms with equal ids keep their order). An arm's row holds 1.0 at
    its model column m and at its prompt column M + p, the query term at
    M + P + m and its relative latency at 2M + P + m; zeros elsewhere.

    Parameters
    ----------
    arms : iterable of mappings
        The arms in document order, each with the keys of a sync document's
        arm: `arm_id`, `model_name`, `model_provider`, `system_prompt` and
        optionally `is_prompt_templated`, `is_active`, `avg_latency_last_n`.
    avg_latency_last_n : float or None
        The bandit's average latency, in the unit of the arms' latencies.

    Raises
    ------
    TypeError
        An arm or a value of the wrong kind.
    ValueError
        No arms, a missing key, or an id outside the signed 64-bit range.

    Notes
    -----
    Arms sharing an `arm_id` share their latency, as in the engine: every
    one of them gets the latency of the last arm with that id.
    """

    __slots__ = (
        "_arms",
        "_bandit_latency",
        "_num_models",
        "_num_prompts",
        "_arm_columns",
        "_relative",
        "_keys",
        "_static_rows",
        "_positions",
        "_query_columns",
    )

    def __init__(
        self, arms: Iterable[ArmInput], avg_latency_last_n: float | None = None
    ) -> None:
        self._arms = read_arms(arms)
        self._bandit_latency = check_optional_real(avg_latency_last_n, "avg_latency_last_n")

        model_columns: dict[tuple[str, str], int] = {}
        prompt_columns: dict[str, int] = {}
        for arm in sorted(self._arms, key=lambda a: a.arm_id):
            model_columns.setdefault(arm.model_key, len(model_columns))
            prompt_columns.setdefault(arm.system_prompt, len(prompt_columns))
        models, prompts = len(model_columns), len(prompt_columns)
        self._num_models, self._num_prompts = models, prompts

        self._arm_columns = tuple([
            ArmColumns(
                model=model_columns[arm.model_key],
                prompt=models + prompt_columns[arm.system_prompt],
                query=models + prompts + model_columns[arm.model_key],
                latency=2 * models + prompts + model_columns[arm.model_key],
            )
            for arm in self._arms
        ])
        self._relative = relative_latencies(self._arms, self._bandit_latency)

        keys: list[ColumnKey] = [("", "")] * (3 * models + prompts)
        for (name, provider), m in model_columns.items():
            keys[m] = ("model", name, provider)
            keys[models + prompts + m] = ("query", name, provider)
            keys[2 * models + prompts + m] = ("latency", name, provider)
        for prompt, p in prompt_columns.items():
            keys[models + p] = ("prompt", prompt)
        self._keys = tuple(keys)
        self._positions = {key: j for j, key in enumerate(keys)}

        static = np.zeros((len(self._arms), self.width))
        for k, (columns, latency) in enumerate(zip(self._arm_columns, self._relative)):
            static[k, columns.model] = 1.0
            static[k, columns.prompt] = 1.0
            static[k, columns.latency] = latency
        static.setflags(write=False)
        self._static_rows = static
        self._query_columns = np.array(
            [columns.query for columns in self._arm_columns], dtype=np.intp
        )
        self._query_columns.setflags(write=False)

    @classmethod
    def from_document(cls, document: str | Mapping[str, Any] | list[Any]) -> FeatureLayout:
        """The layout of a sync document's arms and bandit latency.

        Parameters
        ----------
        document : str, mapping or list
            The sync document as JSON text or parsed (a mapping for the
            object form, a list for the array form). Only `arms` and
            `avg_latency_last_n` are read; the rest is the engine's to check.
        """
        arms, latency = _document_parts(document)
        if not isinstance(arms, list):
            raise TypeError(f"the document's arms must be an array, not {type(arms).__name__}")
        return cls(
            [_arm_mapping(arm) for arm in arms],  # type: ignore[misc]
            check_optional_real(latency, "avg_latency_last_n"),
        )

    @property
    def width(self) -> int:
        """W = 3 M + P, the length of every row and the model's dimensions."""
        return 3 * self._num_models + self._num_prompts

    @property
    def num_models(self) -> int:
        """M, the number of distinct (`model_name`, `model_provider`) pairs."""
        return self._num_models

    @property
    def num_prompts(self) -> int:
        """P, the number of distinct system prompts."""
        return self._num_prompts

    @property
    def arms(self) -> tuple[ArmFields, ...]:
        """The checked arms, in document order."""
        return self._arms

    @property
    def arm_ids(self) -> tuple[int, ...]:
        """The `arm_id` of each arm, in document order."""
        return tuple([arm.arm_id for arm in self._arms])

    @property
    def avg_latency_last_n(self) -> float | None:
        """The bandit's average latency, in the unit of the arms' latencies."""
        return self._bandit_latency

    @property
    def relative_latencies(self) -> tuple[float, ...]:
        """Each arm's relative latency (dimensionless), in document order."""
        return self._relative

    @property
    def columns(self) -> tuple[str, ...]:
        """A readable name per column: `model:NAME/PROVIDER`, `prompt:P` (the
        prompt's column number), `query:NAME/PROVIDER`, `latency:NAME/PROVIDER`."""
        names = []
        prompt = 0
        for key in self._keys:
            if key[0] == "prompt":
                names.append(f"prompt:{prompt}")
                prompt += 1
            else:
                names.append(f"{key[0]}:{key[1]}/{key[2]}")
        return tuple(names)

    @property
    def column_keys(self) -> tuple[ColumnKey, ...]:
        """What each column means, as a tuple that `remap` matches on:
        ("model", name, provider), ("prompt", text), ("query", name, provider)
        or ("latency", name, provider)."""
        return self._keys

    def column_of(self, key: ColumnKey) -> int | None:
        """The column that means `key` (see `column_keys`), or None."""
        return self._positions.get(key)

    def row_from(self, layout: FeatureLayout, row: ArrayLike) -> NDArray[np.float64] | None:
        """A row of `layout` written in this layout's columns.

        Each non-zero entry moves to the column that means the same thing;
        the result is None when one of them has no such column here (the
        arm's model or prompt is gone). Rows keep their values, so a row of
        an earlier layout keeps the latency and query term it was scored with.

        Parameters
        ----------
        layout : FeatureLayout
            The layout `row` follows.
        row : array_like, shape (layout.width,)
            The row, for example a `Decision`'s `features`.

        Raises
        ------
        TypeError
            `layout` is not a `FeatureLayout`, or `row` holds no real numbers.
        ValueError
            `row` has another shape.
        """
        if not isinstance(layout, FeatureLayout):
            raise TypeError(f"layout must be a FeatureLayout, not {type(layout).__name__}")
        values = np.asarray(row)
        if values.dtype.kind not in "iuf":
            raise TypeError(f"row must hold real numbers, not {values.dtype}")
        values = values.astype(np.float64)
        if values.shape != (layout.width,):
            raise ValueError(f"row must have shape ({layout.width},), not {values.shape}")
        if layout is self:
            return values
        moved = np.zeros(self.width)
        for j in np.flatnonzero(values):
            target = self._positions.get(layout.column_keys[j])
            if target is None:
                return None
            moved[target] = values[j]
        return moved

    def _moved_rows(
        self, layout: FeatureLayout
    ) -> tuple[NDArray[np.float64], NDArray[np.intp], NDArray[np.bool_]]:
        """`layout`'s rows without the query term, in this layout's columns;
        where each arm's query term goes here; which arms can be placed."""
        if layout is self:
            return self._static_rows, self._query_columns, np.ones(len(self._arms), dtype=bool)
        target = np.array(
            [self._positions.get(key, -1) for key in layout.column_keys], dtype=np.intp
        )
        source = np.array(layout._arm_columns, dtype=np.intp).reshape(-1, 4)
        placeable = (target[source[:, 0]] >= 0) & (target[source[:, 1]] >= 0)
        moved = np.zeros((len(layout._arms), self.width))
        placed = np.flatnonzero(placeable)
        moved[placed, target[source[placed, 0]]] = 1.0
        moved[placed, target[source[placed, 1]]] = 1.0
        moved[placed, target[source[placed, 3]]] = np.asarray(layout._relative)[placed]
        # A column the arm has no entry in stays unused; -1 never gets written.
        return moved, target[source[:, 2]], placeable

    def rows_from(
        self, layout: FeatureLayout, arm_indices: ArrayLike, query_terms: ArrayLike
    ) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
        """Many rows of `layout`'s arms, written in this layout's columns.

        The rows `layout.row` gives for the arms at `arm_indices` with the
        query terms `query_terms` (see `query_term`), moved as `row_from`
        moves one row, all at once.

        Parameters
        ----------
        layout : FeatureLayout
            The layout the arm indices refer to.
        arm_indices : array_like of int, shape (n,)
            Arm positions in `layout`'s document order.
        query_terms : array_like of float, shape (n,)
            The query term each row was scored with.

        Returns
        -------
        rows : ndarray of float64, shape (kept, width)
            The rows that can be placed here, in order.
        kept : ndarray of bool, shape (n,)
            Which of the n rows were kept; False where the arm's model or
            prompt has no column here.
        """
        if not isinstance(layout, FeatureLayout):
            raise TypeError(f"layout must be a FeatureLayout, not {type(layout).__name__}")
        indices = np.asarray(arm_indices, dtype=np.intp).reshape(-1)
        terms = np.asarray(query_terms, dtype=np.float64).reshape(-1)
        if indices.shape != terms.shape:
            raise ValueError(
                f"{indices.shape[0]} arm indices but {terms.shape[0]} query terms"
            )
        if indices.size and not (0 <= indices.min() and indices.max() < len(layout._arms)):
            raise IndexError(f"an arm index is not below the {len(layout._arms)} arms")
        moved, query_columns, placeable = self._moved_rows(layout)
        kept = placeable[indices]
        if not kept.all():
            indices, terms = indices[kept], terms[kept]
        rows = np.take(moved, indices, axis=0)
        # One flat scatter: row k's query cell is k * width + its column.
        cells = np.arange(0, indices.shape[0] * self.width, self.width, dtype=np.intp)
        cells += np.take(query_columns, indices)
        rows.reshape(-1)[cells] = terms
        return rows, kept

    def _checked_index(self, arm_index: int) -> int:
        index = operator.index(arm_index)
        if not 0 <= index < len(self._arms):
            raise IndexError(f"arm_index {index} is not below the {len(self._arms)} arms")
        return index

    def arm_columns(self, arm_index: int) -> ArmColumns:
        """The model, prompt, query and latency columns of one arm's row."""
        return self._arm_columns[self._checked_index(arm_index)]

    def row(self, arm_index: int, query_length: int | None = None) -> NDArray[np.float64]:
        """The row the engine scores for one arm.

        Parameters
        ----------
        arm_index : int
            The arm's position in document order, from 0.
        query_length : int or None
            The caller's measure of the query, in characters or tokens; None
            when unknown (the query term is then 0.0).

        Returns
        -------
        ndarray of float64, shape (width,)
            A new array.
        """
        index = self._checked_index(arm_index)
        q = query_term(query_length)
        row: NDArray[np.float64] = self._static_rows[index].copy()
        row[self._arm_columns[index].query] = q
        return row

    def rows(self, query_length: int | None = None) -> NDArray[np.float64]:
        """Every arm's row, as `row` gives it.

        Returns
        -------
        ndarray of float64, shape (arms, width)
            A new array; row k belongs to the arm at index k.
        """
        q = query_term(query_length)
        rows = self._static_rows.copy()
        rows[np.arange(len(self._arms)), self._query_columns] = q
        return rows

    def __repr__(self) -> str:
        return (
            f"FeatureLayout({len(self._arms)} arms, {self._num_models} models, "
            f"{self._num_prompts} prompts, width {self.width})"
        )
