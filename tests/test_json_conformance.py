"""The JSON grammar of the reader, checked against a public corpus of parsing
cases (tests/data/json-test-suite): every file's text is read as the value of
a key that names no field of an otherwise valid document."""

import pathlib
import re

import pytest

from conftest import sync_json
from velmora import BanditEngine

CORPUS = pathlib.Path(__file__).parent / "data" / "json-test-suite" / "test_parsing"
READER_MESSAGE = re.compile(r".+ at line [1-9][0-9]* column [0-9]+", re.DOTALL)

# Not JSON text in any decoding: UTF-16 text, and a byte-order mark (which the
# reader refuses at the top level and which is no value inside a document).
I_FILES_REFUSED = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
}


def corpus(prefix):
    paths = sorted(CORPUS.glob(prefix + "*.json"))
    assert paths, f"no {prefix} files under {CORPUS}"
    return [pytest.param(path, id=path.name) for path in paths]


def embedded(text):
    # The file's text comes first and ends with a line feed, so a text that
    # stops inside a token cannot silently absorb the members after it: an
    # open string meets a raw control character, a cut literal or number
    # meets a blank. Under an unknown key a value is checked for syntax only,
    # so numbers out of range and unpaired surrogate escapes are accepted.
    return '{"x": ' + text + "\n," + sync_json()[1:]


def utf8_or_none(path):
    try:
        return path.read_bytes().decode("utf-8")
    except UnicodeDecodeError:
        return None


def refuses(text):
    with pytest.raises(ValueError) as caught:
        BanditEngine(embedded(text), seed=1)
    assert type(caught.value) is ValueError
    assert READER_MESSAGE.fullmatch(str(caught.value))


def test_corpus_is_complete():
    names = [path.name for path in CORPUS.iterdir()]
    assert len(names) == 318
    assert all(name[:2] in ("y_", "n_", "i_") for name in names)


@pytest.mark.parametrize("path", corpus("y_"))
def test_accepted_file(path):
    text = utf8_or_none(path)
    assert text is not None
    assert BanditEngine(embedded(text), seed=1).num_arms == 2


# No n_ file turns valid when embedded. One could only by being a value
# followed by more members, such as `1, "y": 2`, and none is.
@pytest.mark.parametrize("path", corpus("n_"))
def test_refused_file(path):
    text = utf8_or_none(path)
    if text is None:
        # Not UTF-8, so no str holds it; as Latin-1 every byte is a
        # character, and the grammar error of the file stays where it was.
        text = path.read_bytes().decode("latin-1")
    refuses(text)


@pytest.mark.parametrize("path", corpus("i_"))
def test_implementation_defined_file(path):
    raw = path.read_bytes()
    text = utf8_or_none(path)
    if text is None:
        # Lone surrogates from the undecodable bytes: the interpreter cannot
        # encode the str, before the reader sees anything.
        with pytest.raises(UnicodeEncodeError):
            BanditEngine(embedded(raw.decode("utf-8", "surrogateescape")), seed=1)
        text = raw.decode("latin-1")
    if path.name in I_FILES_REFUSED:
        refuses(text)
    else:
        assert BanditEngine(embedded(text), seed=1).num_arms == 2
