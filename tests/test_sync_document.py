"""Reading the sync document, as seen from Python: the accepted record forms
and defaults, every error text with its line and column, the nesting limit,
and the skipping of values under keys that name no field."""

import json

import pytest

from conftest import sync_json
from velmora import BanditEngine

# One arm with one model and one prompt: the feature width is 4.
ARM = '{"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"s"}'
ZEROS_4X4 = "[" + ",".join(["0"] * 16) + "]"
IDENTITY_4X4 = "[" + ",".join("1" if i % 5 == 0 else "0" for i in range(16)) + "]"


def read_error(text):
    """The message of the reader's ValueError (exactly ValueError, not a subclass)."""
    with pytest.raises(ValueError) as caught:
        BanditEngine(text, seed=1)
    assert type(caught.value) is ValueError
    return str(caught.value)


def members(**values):
    """A one-arm document whose members are raw JSON texts; None leaves a key out."""
    fields = {
        "bandit_id": "1",
        "name": '"b"',
        "theta": "[0,0,0,0]",
        "cholesky": IDENTITY_4X4,
        "dimensions": "4",
        "arms": f"[{ARM}]",
    }
    fields.update(values)
    return "{" + ",".join(f'"{k}":{v}' for k, v in fields.items() if v is not None) + "}"


def after_member(key, raw_value, document=None):
    """`document` with `"key": raw_value` inserted as its first member."""
    document = document or sync_json()
    assert document.startswith("{")
    return "{" + json.dumps(key) + ":" + raw_value + "," + document[1:]


def observed(engine):
    return (
        engine.bandit_id,
        engine.bandit_name,
        engine.dimensions,
        engine.num_arms,
        json.loads(engine.get_arms_json()),
        json.loads(engine.pull()),
    )


def only_score(engine):
    (score,) = json.loads(engine.pull())["scores"].values()
    return score


# --------------------------------------------------------------- error texts

SYNTAX_ERRORS = [
    # end of text
    ('', 'EOF while parsing a value at line 1 column 0'),
    ('   ', 'EOF while parsing a value at line 1 column 3'),
    (' \n\t', 'EOF while parsing a value at line 2 column 1'),
    ('{', 'EOF while parsing an object at line 1 column 1'),
    ('[', 'EOF while parsing a list at line 1 column 1'),
    ('{"bandit_id"', 'EOF while parsing an object at line 1 column 12'),
    ('{"bandit_id" ', 'EOF while parsing an object at line 1 column 13'),
    ('{"bandit_id":', 'EOF while parsing a value at line 1 column 13'),
    ('{"bandit_id":1', 'EOF while parsing an object at line 1 column 14'),
    ('{"bandit_id":1,', 'EOF while parsing a value at line 1 column 15'),
    ('{"bandit_id":1,\n', 'EOF while parsing a value at line 2 column 0'),
    ('{"band', 'EOF while parsing a string at line 1 column 6'),
    ('[1', 'EOF while parsing a list at line 1 column 2'),
    ('[1,', 'EOF while parsing a value at line 1 column 3'),
    ('[1,"b",[],[],0', 'EOF while parsing a list at line 1 column 14'),
    ('[1,"b",[],[],0,"base",null,[]', 'EOF while parsing a list at line 1 column 29'),
    ('{"theta":[', 'EOF while parsing a list at line 1 column 10'),
    ('{"theta":[1', 'EOF while parsing a list at line 1 column 11'),
    ('{"theta":[1,', 'EOF while parsing a value at line 1 column 12'),
    ('{"cholesky":[[1', 'EOF while parsing a list at line 1 column 15'),
    ('{"cholesky":[[1,', 'EOF while parsing a value at line 1 column 16'),
    ('{"cholesky":[{"a"', 'EOF while parsing an object at line 1 column 17'),
    ('{"arms":[{', 'EOF while parsing an object at line 1 column 10'),
    ('{"arms":[[1', 'EOF while parsing a list at line 1 column 11'),
    ('{"x":{', 'EOF while parsing an object at line 1 column 6'),
    ('{"x":{"a":1', 'EOF while parsing an object at line 1 column 11'),
    ('{"x":[[]', 'EOF while parsing a list at line 1 column 8'),
    ('{"x":"ab', 'EOF while parsing a string at line 1 column 8'),
    ('{"name":"ab\\', 'EOF while parsing a string at line 1 column 12'),
    ('{"name":"\\u12', 'EOF while parsing a string at line 1 column 13'),
    ('{"name":"\\ud800', 'EOF while parsing a string at line 1 column 15'),
    ('{"name":"\\ud800\\', 'EOF while parsing a string at line 1 column 16'),
    ('{"x":"\\u1', 'EOF while parsing a string at line 1 column 9'),
    ('{"name":nu', 'EOF while parsing a value at line 1 column 10'),
    ('{"x":fal', 'EOF while parsing a value at line 1 column 8'),
    ('{"avg_latency_last_n":n', 'EOF while parsing a value at line 1 column 23'),
    ('{"arms":[{"is_active":tr', 'EOF while parsing a value at line 1 column 24'),
    ('{"cholesky":[[nul', 'EOF while parsing a value at line 1 column 17'),
    # structure
    ('{"bandit_id" 1}', 'expected `:` at line 1 column 14'),
    ('{"bandit_id"}', 'expected `:` at line 1 column 13'),
    ('{"x":{"a" 1}}', 'expected `:` at line 1 column 11'),
    ('{"bandit_id":1 "name":"b"}', 'expected `,` or `}` at line 1 column 16'),
    ('{"bandit_id":1]', 'expected `,` or `}` at line 1 column 15'),
    ('{"x":{"a":1 "b":2}}', 'expected `,` or `}` at line 1 column 13'),
    ('{"arms":[{"arm_id":1;', 'expected `,` or `}` at line 1 column 21'),
    ('[1 "b"]', 'expected `,` or `]` at line 1 column 4'),
    ('{"theta":[1 2]}', 'expected `,` or `]` at line 1 column 13'),
    ('{"cholesky":[1 2]}', 'expected `,` or `]` at line 1 column 16'),
    ('{"x":[1}', 'expected `,` or `]` at line 1 column 8'),
    ('{1:1}', 'key must be a string at line 1 column 2'),
    ('{,', 'key must be a string at line 1 column 2'),
    ('{"bandit_id":1,2:1}', 'key must be a string at line 1 column 16'),
    ('{"x":{1:1}}', 'key must be a string at line 1 column 7'),
    ('{"x":{"a":1,2:1}}', 'key must be a string at line 1 column 13'),
    ('{"arms":[{1:1}]}', 'key must be a string at line 1 column 11'),
    ('{"cholesky":[{1:1}]}', 'key must be a string at line 1 column 15'),
    ('{"bandit_id":1,}', 'trailing comma at line 1 column 16'),
    ('{"bandit_id":1, \n}', 'trailing comma at line 2 column 1'),
    ('[1,"b",]', 'trailing comma at line 1 column 8'),
    ('{"theta":[1,]}', 'trailing comma at line 1 column 13'),
    ('{"cholesky":[[1,]]}', 'trailing comma at line 1 column 17'),
    ('{"arms":[{"arm_id":1,}]}', 'trailing comma at line 1 column 22'),
    ('{"arms":[[1,]]}', 'trailing comma at line 1 column 13'),
    ('{"x":[1,]}', 'trailing comma at line 1 column 9'),
    ('{"x":{"a":1,}}', 'trailing comma at line 1 column 13'),
    ('[1,"b",[],[],0,]', 'trailing comma at line 1 column 16'),
    ('[1,"b",[],[],0,"m",null,[],]', 'trailing comma at line 1 column 28'),
    ('[1,"b",[],[],0] x', 'trailing characters at line 1 column 17'),
    ('[1,"b",[],[],0],', 'trailing characters at line 1 column 16'),
    ('[1,"b",[],[],0]\n[]', 'trailing characters at line 2 column 1'),
    ('[1,"b",[],[],0,"m",null,[],5]', 'trailing characters at line 1 column 28'),
    ('[1,"b",[],[],0,"m",null,[], {}]', 'trailing characters at line 1 column 29'),
    # literals
    ('{"name":nul}', 'expected ident at line 1 column 12'),
    ('{"name":trUe}', 'expected ident at line 1 column 11'),
    ('{"bandit_id":nil}', 'expected ident at line 1 column 15'),
    ('{"avg_latency_last_n":nan}', 'expected ident at line 1 column 24'),
    ('{"arms":[{"is_active":ture}]}', 'expected ident at line 1 column 24'),
    ('{"x":fals}', 'expected ident at line 1 column 10'),
    ('{"cholesky":[[NaN]]}', 'expected value at line 1 column 15'),
    ('{"cholesky":[n ull]}', 'expected ident at line 1 column 15'),
    # values that cannot start
    ('x', 'expected value at line 1 column 1'),
    ('  x', 'expected value at line 1 column 3'),
    (']', 'expected value at line 1 column 1'),
    ('{"bandit_id":}', 'expected value at line 1 column 14'),
    ('{"bandit_id":+1}', 'expected value at line 1 column 14'),
    ('{"bandit_id":.5}', 'expected value at line 1 column 14'),
    ('{"name":\'b\'}', 'expected value at line 1 column 9'),
    ('{"theta":[,]}', 'expected value at line 1 column 11'),
    ('{"dimensions":Infinity}', 'expected value at line 1 column 15'),
    ('{"avg_latency_last_n":NaN}', 'expected value at line 1 column 23'),
    ('{"arms":[x]}', 'expected value at line 1 column 10'),
    ('{"x":}', 'expected value at line 1 column 6'),
    ('{"x":[,]}', 'expected value at line 1 column 7'),
    ('{"x":{"a":}}', 'expected value at line 1 column 11'),
    # numbers
    ('{"bandit_id":01}', 'invalid number at line 1 column 15'),
    ('{"bandit_id":-}', 'invalid number at line 1 column 15'),
    ('{"bandit_id":-a}', 'invalid number at line 1 column 15'),
    ('{"bandit_id":1.}', 'invalid number at line 1 column 16'),
    ('{"bandit_id":1.e3}', 'invalid number at line 1 column 16'),
    ('{"bandit_id":1e}', 'invalid number at line 1 column 16'),
    ('{"bandit_id":1e+}', 'invalid number at line 1 column 17'),
    ('{"dimensions":-05}', 'invalid number at line 1 column 17'),
    ('{"theta":[00]}', 'invalid number at line 1 column 12'),
    ('{"theta":[-]}', 'invalid number at line 1 column 12'),
    ('{"cholesky":[1.5e]}', 'invalid number at line 1 column 18'),
    ('{"avg_latency_last_n":2.x}', 'invalid number at line 1 column 25'),
    ('{"x":-01}', 'invalid number at line 1 column 8'),
    ('{"x":[1e-]}', 'invalid number at line 1 column 10'),
    # A text cut off inside a number ends where a value was still expected,
    # as one cut off inside a literal does, for every reader of numbers.
    ('{"bandit_id":-', 'EOF while parsing a value at line 1 column 14'),
    ('{"bandit_id":1.', 'EOF while parsing a value at line 1 column 15'),
    ('{"bandit_id":1e', 'EOF while parsing a value at line 1 column 15'),
    ('{"bandit_id":1E+', 'EOF while parsing a value at line 1 column 16'),
    ('{"dimensions":-0.', 'EOF while parsing a value at line 1 column 17'),
    ('{"name":-', 'EOF while parsing a value at line 1 column 9'),
    ('{"name":2e-', 'EOF while parsing a value at line 1 column 11'),
    ('{"theta":[0,1e-', 'EOF while parsing a value at line 1 column 15'),
    ('{"cholesky":[[0.', 'EOF while parsing a value at line 1 column 16'),
    ('{"cholesky":[{"a":-', 'EOF while parsing a value at line 1 column 19'),
    ('{"avg_latency_last_n":-', 'EOF while parsing a value at line 1 column 23'),
    ('{"arms":[[1,"m","p","s",false,true,2.', 'EOF while parsing a value at line 1 column 37'),
    ('{"arms":[{"arm_id":7e', 'EOF while parsing a value at line 1 column 21'),
    ('[-', 'EOF while parsing a value at line 1 column 2'),
    ('[1,"b",[],[],1E', 'EOF while parsing a value at line 1 column 15'),
    ('-', 'EOF while parsing a value at line 1 column 1'),
    ('{"x":1.', 'EOF while parsing a value at line 1 column 7'),
    ('{"x":[{"y":[1.5e+', 'EOF while parsing a value at line 1 column 17'),
    ('{"x":-', 'EOF while parsing a value at line 1 column 6'),
    ('{"bandit_id":1e400}', 'number out of range at line 1 column 18'),
    ('{"theta":[1e309]}', 'number out of range at line 1 column 15'),
    ('{"theta":[-1.8e308,0]}', 'number out of range at line 1 column 18'),
    ('{"theta":[1.7976931348623159e308]}', 'number out of range at line 1 column 32'),
    ('{"cholesky":[[1e999]]}', 'number out of range at line 1 column 19'),
    ('{"avg_latency_last_n":1' + "0" * 400 + '}',
     'number out of range at line 1 column 423'),
    ('{"dimensions":-1e400}', 'number out of range at line 1 column 20'),
    # strings
    ('{"name":"\\x"}', 'invalid escape at line 1 column 11'),
    ('{"name":"\\U0041"}', 'invalid escape at line 1 column 11'),
    ('{"name":"\\u12G4"}', 'invalid escape at line 1 column 14'),
    ('{"x":"\\a"}', 'invalid escape at line 1 column 8'),
    ('{"x":"\\uZ"}', 'invalid escape at line 1 column 9'),
    ('{"cholesky":["\\v"]}', 'invalid escape at line 1 column 16'),
    ('{"cholesky":{"\\u00g0":1}}', 'invalid escape at line 1 column 19'),
    ('{"name":"a\tb"}', 'control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11'),
    ('{"name":"a\nb"}', 'control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0'),
    ('{"x":"\x00"}', 'control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7'),
    ('{"\x1f":1}', 'control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3'),
    ('{"cholesky":["\r"]}', 'control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15'),
    ('{"name":"\\udc00"}', 'lone leading surrogate in hex escape at line 1 column 15'),
    ('{"name":"\\uDFFF"}', 'lone leading surrogate in hex escape at line 1 column 15'),
    ('{"name":"\\ud800\\ud800"}', 'lone leading surrogate in hex escape at line 1 column 21'),
    ('{"name":"\\ud800\\u0041"}', 'lone leading surrogate in hex escape at line 1 column 21'),
    ('{"\\udfff":1}', 'lone leading surrogate in hex escape at line 1 column 8'),
    ('{"bandit_id":"\\udc00"}', 'lone leading surrogate in hex escape at line 1 column 20'),
    ('{"cholesky":["\\udc00"]}', 'lone leading surrogate in hex escape at line 1 column 20'),
    ('{"name":"\\ud800x"}', 'unexpected end of hex escape at line 1 column 16'),
    ('{"name":"\\ud800"}', 'unexpected end of hex escape at line 1 column 16'),
    ('{"name":"\\ud800\\n"}', 'unexpected end of hex escape at line 1 column 17'),
    ('{"arms":[{"model_name":"\\udbff \\udc00"}]}', 'unexpected end of hex escape at line 1 column 31'),
    ('{"cholesky":[{"\\ud800":1}]}', 'unexpected end of hex escape at line 1 column 22'),
]

VALUE_ERRORS = [
    # document
    ('null', 'invalid type: null, expected struct BanditSync at line 1 column 4'),
    (' true ', 'invalid type: boolean `true`, expected struct BanditSync at line 1 column 5'),
    ('false', 'invalid type: boolean `false`, expected struct BanditSync at line 1 column 5'),
    ('42', 'invalid type: integer `42`, expected struct BanditSync at line 1 column 2'),
    ('-7', 'invalid type: integer `-7`, expected struct BanditSync at line 1 column 2'),
    ('-1.5', 'invalid type: floating point `-1.5`, expected struct BanditSync at line 1 column 4'),
    ('"x"', 'invalid type: string "x", expected struct BanditSync at line 1 column 3'),
    # signed integers
    ('{"bandit_id":1.0}', 'invalid type: floating point `1.0`, expected i64 at line 1 column 16'),
    ('{"bandit_id":-0}', 'invalid type: floating point `-0.0`, expected i64 at line 1 column 15'),
    ('{"bandit_id":1e3}', 'invalid type: floating point `1000.0`, expected i64 at line 1 column 16'),
    ('{"bandit_id":"1"}', 'invalid type: string "1", expected i64 at line 1 column 16'),
    ('{"bandit_id":null}', 'invalid type: null, expected i64 at line 1 column 17'),
    ('{"bandit_id":true}', 'invalid type: boolean `true`, expected i64 at line 1 column 17'),
    ('{"bandit_id":[1]}', 'invalid type: sequence, expected i64 at line 1 column 13'),
    ('{"bandit_id": {}}', 'invalid type: map, expected i64 at line 1 column 14'),
    ('{"bandit_id":9223372036854775808}', 'invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32'),
    ('{"bandit_id":18446744073709551615}', 'invalid value: integer `18446744073709551615`, expected i64 at line 1 column 33'),
    ('{"bandit_id":18446744073709551616}', 'invalid type: floating point `1.8446744073709552e+19`, expected i64 at line 1 column 33'),
    ('{"bandit_id":-9223372036854775809}', 'invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 33'),
    ('{"arms":[{"arm_id":"7"}]}', 'invalid type: string "7", expected i64 at line 1 column 22'),
    ('{"arms":[{"arm_id":2.5}]}', 'invalid type: floating point `2.5`, expected i64 at line 1 column 22'),
    ('{"arms":[[9223372036854775808]]}', 'invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29'),
    ('{"arms":[{"arm_id":null}]}', 'invalid type: null, expected i64 at line 1 column 23'),
    # unsigned size
    ('{"dimensions":-1}', 'invalid value: integer `-1`, expected usize at line 1 column 16'),
    ('{"dimensions":-9223372036854775808}', 'invalid value: integer `-9223372036854775808`, expected usize at line 1 column 34'),
    ('{"dimensions":-9223372036854775809}', 'invalid type: floating point `-9.223372036854776e+18`, expected usize at line 1 column 34'),
    ('{"dimensions":18446744073709551616}', 'invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 34'),
    ('{"dimensions":2.0}', 'invalid type: floating point `2.0`, expected usize at line 1 column 17'),
    ('{"dimensions":-0}', 'invalid type: floating point `-0.0`, expected usize at line 1 column 16'),
    ('{"dimensions":"2"}', 'invalid type: string "2", expected usize at line 1 column 17'),
    ('{"dimensions":false}', 'invalid type: boolean `false`, expected usize at line 1 column 19'),
    ('{"dimensions":null}', 'invalid type: null, expected usize at line 1 column 18'),
    ('{"dimensions":[]}', 'invalid type: sequence, expected usize at line 1 column 14'),
    # doubles
    ('{"theta":["1"]}', 'invalid type: string "1", expected f64 at line 1 column 13'),
    ('{"theta":[null]}', 'invalid type: null, expected f64 at line 1 column 14'),
    ('{"theta":[1,false]}', 'invalid type: boolean `false`, expected f64 at line 1 column 17'),
    ('{"theta":[1,[2]]}', 'invalid type: sequence, expected f64 at line 1 column 12'),
    ('{"theta":[ {}]}', 'invalid type: map, expected f64 at line 1 column 11'),
    ('{"avg_latency_last_n":"150"}', 'invalid type: string "150", expected f64 at line 1 column 27'),
    ('{"avg_latency_last_n":true}', 'invalid type: boolean `true`, expected f64 at line 1 column 26'),
    ('{"avg_latency_last_n":[1]}', 'invalid type: sequence, expected f64 at line 1 column 22'),
    ('{"arms":[{"avg_latency_last_n":{}}]}', 'invalid type: map, expected f64 at line 1 column 31'),
    ('{"arms":[[1,"m","p","s",false,true,"fast"]]}', 'invalid type: string "fast", expected f64 at line 1 column 41'),
    # strings
    ('{"name":5}', 'invalid type: integer `5`, expected a string at line 1 column 9'),
    ('{"name":-2.5}', 'invalid type: floating point `-2.5`, expected a string at line 1 column 12'),
    ('{"name":null}', 'invalid type: null, expected a string at line 1 column 12'),
    ('{"name":false}', 'invalid type: boolean `false`, expected a string at line 1 column 13'),
    ('{"name":["b"]}', 'invalid type: sequence, expected a string at line 1 column 8'),
    ('{"name":{"b":1}}', 'invalid type: map, expected a string at line 1 column 8'),
    ('{"optimization_mode":null}', 'invalid type: null, expected a string at line 1 column 25'),
    ('{"optimization_mode":1}', 'invalid type: integer `1`, expected a string at line 1 column 22'),
    ('{"arms":[{"model_name":1}]}', 'invalid type: integer `1`, expected a string at line 1 column 24'),
    ('{"arms":[{"model_provider":null}]}', 'invalid type: null, expected a string at line 1 column 31'),
    ('{"arms":[{"system_prompt":[]}]}', 'invalid type: sequence, expected a string at line 1 column 26'),
    ('{"arms":[[1,true]]}', 'invalid type: boolean `true`, expected a string at line 1 column 16'),
    # booleans
    ('{"arms":[{"is_active":1}]}', 'invalid type: integer `1`, expected a boolean at line 1 column 23'),
    ('{"arms":[{"is_active":null}]}', 'invalid type: null, expected a boolean at line 1 column 26'),
    ('{"arms":[{"is_active":"true"}]}', 'invalid type: string "true", expected a boolean at line 1 column 28'),
    ('{"arms":[{"is_prompt_templated":0.0}]}', 'invalid type: floating point `0.0`, expected a boolean at line 1 column 35'),
    ('{"arms":[{"is_prompt_templated":{}}]}', 'invalid type: map, expected a boolean at line 1 column 32'),
    # sequences
    ('{"theta":{}}', 'invalid type: map, expected a sequence at line 1 column 9'),
    ('{"theta":1}', 'invalid type: integer `1`, expected a sequence at line 1 column 10'),
    ('{"theta":null}', 'invalid type: null, expected a sequence at line 1 column 13'),
    ('{"theta":"[]"}', 'invalid type: string "[]", expected a sequence at line 1 column 13'),
    ('{"arms":{}}', 'invalid type: map, expected a sequence at line 1 column 8'),
    ('{"arms":null}', 'invalid type: null, expected a sequence at line 1 column 12'),
    ('{"arms":0.5}', 'invalid type: floating point `0.5`, expected a sequence at line 1 column 11'),
    # arm records
    ('{"arms":[5]}', 'invalid type: integer `5`, expected struct ArmSync at line 1 column 10'),
    ('{"arms":[null]}', 'invalid type: null, expected struct ArmSync at line 1 column 13'),
    ('{"arms":["a"]}', 'invalid type: string "a", expected struct ArmSync at line 1 column 12'),
    ('{"arms":[{"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"s"}, true]}', 'invalid type: boolean `true`, expected struct ArmSync at line 1 column 85'),
]

RECORD_ERRORS = [
    # missing fields
    ('{}', 'missing field `bandit_id` at line 1 column 2'),
    ('{"x":1}', 'missing field `bandit_id` at line 1 column 7'),
    ('{"Bandit_id":1}', 'missing field `bandit_id` at line 1 column 15'),
    ('{"bandit_id":1}', 'missing field `name` at line 1 column 15'),
    ('{"bandit_id":1,"name":"b"}', 'missing field `theta` at line 1 column 26'),
    ('{"dimensions":0,"cholesky":[],"theta":[],"bandit_id":1}', 'missing field `name` at line 1 column 55'),
    ('{"bandit_id":1,"name":"b","theta":[],"dimensions":0,"arms":[]}', 'missing field `cholesky` at line 1 column 62'),
    ('{"bandit_id":1,"name":"b","theta":[],"cholesky":[] }', 'missing field `dimensions` at line 1 column 52'),
    ('{\n  "bandit_id": 1\n}', 'missing field `name` at line 3 column 1'),
    ('{"arms":[{}]}', 'missing field `arm_id` at line 1 column 11'),
    ('{"arms":[{"arm_id":1}]}', 'missing field `model_name` at line 1 column 21'),
    ('{"arms":[{"arm_id":1,"model_name":"m"}]}', 'missing field `model_provider` at line 1 column 38'),
    ('{"arms":[{"arm_id":1,"model_name":"m","model_provider":"p","is_active":true}]}', 'missing field `system_prompt` at line 1 column 76'),
    ('{"arms":[{"system_prompt":"s","model_provider":"p","model_name":"m"}]}', 'missing field `arm_id` at line 1 column 68'),
    # array form lengths
    ('[]', 'invalid length 0, expected struct BanditSync with 8 elements at line 1 column 2'),
    ('[ 1 ]', 'invalid length 1, expected struct BanditSync with 8 elements at line 1 column 5'),
    ('[1,"b"]', 'invalid length 2, expected struct BanditSync with 8 elements at line 1 column 7'),
    ('[1,"b",[]]', 'invalid length 3, expected struct BanditSync with 8 elements at line 1 column 10'),
    ('[1,"b",[],[] ]', 'invalid length 4, expected struct BanditSync with 8 elements at line 1 column 14'),
    ('{"arms":[[]]}', 'invalid length 0, expected struct ArmSync with 7 elements at line 1 column 11'),
    ('{"arms":[[1,"m","p"]]}', 'invalid length 3, expected struct ArmSync with 7 elements at line 1 column 20'),
    ('{"arms":[[1,"m","p" \n]]}', 'invalid length 3, expected struct ArmSync with 7 elements at line 2 column 1'),
    ('{"arms":[[1,"m","p","s",false,true,null,8]]}', 'trailing characters at line 1 column 41'),
    ('{"arms":[[1,"m","p","s",false,true,null, "x"]]}', 'trailing characters at line 1 column 42'),
    ('{"arms":[[1,"m","p","s",false,true,null,]]}', 'trailing comma at line 1 column 41'),
    # duplicates
    ('{"theta":[],"theta":[]}', 'duplicate field `theta` at line 1 column 19'),
    ('{"theta":[],"theta"}', 'duplicate field `theta` at line 1 column 20'),
    ('{"theta":[],"theta"  :[]}', 'duplicate field `theta` at line 1 column 21'),
    ('{"theta":[],"theta"\n}', 'duplicate field `theta` at line 2 column 1'),
    ('{"theta":[],"theta":[1,}', 'duplicate field `theta` at line 1 column 19'),
    ('{"theta":[],"theta":', 'duplicate field `theta` at line 1 column 19'),
    ('{"theta":[],"theta"', 'duplicate field `theta` at line 1 column 19'),
    ('{"theta":[],"theta" ,', 'duplicate field `theta` at line 1 column 20'),
    ('{"name":"b","x":1,"x":2,"name":"c"}', 'duplicate field `name` at line 1 column 30'),
    ('{"b\\u0061ndit_id":1,"bandit_id":2}', 'duplicate field `bandit_id` at line 1 column 31'),
    ('{"avg_latency_last_n":null,"avg_latency_last_n":1}', 'duplicate field `avg_latency_last_n` at line 1 column 47'),
    ('{"cholesky":[],"cholesky":null}', 'duplicate field `cholesky` at line 1 column 25'),
    ('{"arms":[],"arms":[]}', 'duplicate field `arms` at line 1 column 17'),
    ('{"optimization_mode":"base","optimization_mode":"base"}', 'duplicate field `optimization_mode` at line 1 column 47'),
    ('{"arms":[{"arm_id":1,"arm_id":1}]}', 'duplicate field `arm_id` at line 1 column 29'),
    ('{"arms":[{"is_active":true,"is_active"}]}', 'duplicate field `is_active` at line 1 column 39'),
    ('{"arms":[{"avg_latency_last_n":null,"avg_latency_last_n":null}]}', 'duplicate field `avg_latency_last_n` at line 1 column 56'),
    # cholesky of neither shape: object form
    ('{"cholesky":null}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 17'),
    ('{"cholesky":null ,"x":1}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 17'),
    ('{"cholesky": {} \n}', 'data did not match any variant of untagged enum FlatOrNested at line 2 column 1'),
    ('{"cholesky":5 ', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 14'),
    ('{"cholesky":"x"}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 16'),
    ('{"cholesky":[1,[2]]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 20'),
    ('{"cholesky":[[1],2]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 20'),
    ('{"cholesky":[[],1]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 19'),
    ('{"cholesky":[[[1]]]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 20'),
    ('{"cholesky":[[1,"2"]]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 22'),
    ('{"cholesky":[true]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 19'),
    ('{"cholesky":[[null]]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 21'),
    ('{"cholesky":[{}]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 17'),
    ('{"cholesky":[[{"a":1}]]}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 24'),
    ('{"cholesky":{"0":[1]}}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 22'),
    # array form
    ('[1,"b",[],null]', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 15'),
    ('[1,"b",[],null \n]', 'data did not match any variant of untagged enum FlatOrNested at line 2 column 1'),
    ('[1,"b",[],null , 0]', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 17'),
    ('[1,"b",[],[[1],2],0]', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 18'),
    ('[1,"b",[],null x', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 15'),
    ('[1,"b",[],{}', 'data did not match any variant of untagged enum FlatOrNested at line 1 column 12'),
]

# Line feeds start a line; carriage returns and multi-byte characters are
# counted as bytes of their line.
ACROSS_LINES_AND_BYTES = [
    ('{\n  "name": "Zürich",\n  "bandit_id": 1.5\n}', 'invalid type: floating point `1.5`, expected i64 at line 3 column 18'),
    ('{"name": "Müller ☃", "bandit_id": true}', 'invalid type: boolean `true`, expected i64 at line 1 column 41'),
    ('{"é":1,"bandit_id":"ß"}', 'invalid type: string "ß", expected i64 at line 1 column 24'),
    ('[\n 7,\n "日本語", [], [],\n -3\n]', 'invalid value: integer `-3`, expected usize at line 4 column 3'),
    ('{"name": "ñ",\n "bandit_id": 1, "theta": [], "cholesky": [], "x": "€"}', 'missing field `dimensions` at line 2 column 57'),
    ('{"name":"😀","theta":[],"theta":[]}', 'duplicate field `theta` at line 1 column 33'),
    ('{\r\n"bandit_id": null\r\n}', 'invalid type: null, expected i64 at line 2 column 17'),
    ('{\r"bandit_id": null}', 'invalid type: null, expected i64 at line 1 column 19'),
    ('{"bandit_id":1,\r\n"name":"b"\r\n}', 'missing field `theta` at line 3 column 1'),
    ('{\n"x": 1,\n"name": "a\nb"}', 'control character (\\u0000-\\u001F) found while parsing a string at line 4 column 0'),
    ('{"name":"a\r\nb"}', 'control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11'),
    ('{"x": "→", "cholesky": [1, [2]]\n\n}', 'data did not match any variant of untagged enum FlatOrNested at line 3 column 1'),
    ('[1, "ü",\n [], {"é": 1} \t, 0]', 'data did not match any variant of untagged enum FlatOrNested at line 2 column 18'),
    ('{"arms": [\n  {"arm_id": 1, "model_name": "m", "model_provider": "p", "system_prompt": "s"},\n  {"arm_id": 2, "model_name": "m", "model_provider": "p", "system_prompt": "s"},\n  {"arm_id": 3, "model_name": "ü", "model_provider": "p"}\n]}', 'missing field `system_prompt` at line 4 column 58'),
    ('{"x": ["ö",\n  "ä", 1.]}', 'invalid number at line 2 column 11'),
    ('{"x": "ö\\q"}', 'invalid escape at line 1 column 11'),
    ('{\n"name": "\\udd1e"}', 'lone leading surrogate in hex escape at line 2 column 15'),
    ('{"x": ["☃", {"k": 1}\n\n,]', 'trailing comma at line 3 column 2'),
]

# The offending character is not ASCII: the position is past all its bytes.
WIDE_OFFENDING_CHARACTER = [
    ('\ufeff{}', 'expected value at line 1 column 1'),
    ('é', 'expected value at line 1 column 1'),
    ('{"bandit_id":é}', 'expected value at line 1 column 14'),
    ('{é:1}', 'key must be a string at line 1 column 2'),
    ('{"x":1 é}', 'expected `,` or `}` at line 1 column 8'),
    ('{"theta":[1 é]}', 'expected `,` or `]` at line 1 column 13'),
    ('{"name" é}', 'expected `:` at line 1 column 9'),
    ('{"name":tré}', 'expected ident at line 1 column 11'),
    ('{"bandit_id":-é}', 'invalid number at line 1 column 15'),
    ('{"x":1.é}', 'invalid number at line 1 column 8'),
    ('{"name":"\\é"}', 'invalid escape at line 1 column 11'),
    ('{"name":"\\u12é4"}', 'invalid escape at line 1 column 14'),
    ('{"name":"\\ud800☃"}', 'unexpected end of hex escape at line 1 column 16'),
    ('[1,"b",[],[],0] ☃', 'trailing characters at line 1 column 17'),
    ('{"arms":[[1,"m","p","s",false,true,null,€]]}', 'trailing characters at line 1 column 41'),
]


@pytest.mark.parametrize(
    "text, message", SYNTAX_ERRORS + VALUE_ERRORS + RECORD_ERRORS + ACROSS_LINES_AND_BYTES
)
def test_reader_error_text_and_position(text, message):
    assert read_error(text) == message


# The reader examines bytes: a syntax error at a multi-byte character is
# reported one byte past its first byte, where the reader stands.
@pytest.mark.parametrize("text, message", WIDE_OFFENDING_CHARACTER)
def test_error_past_a_multibyte_offending_character(text, message):
    assert read_error(text) == message


@pytest.mark.parametrize(
    "number, shown",
    [
        ("1.0", "1.0"),
        ("-0.0", "-0.0"),
        ("1E3", "1000.0"),
        ("2.5e+2", "250.0"),
        ("100e-2", "1.0"),
        ("0.1", "0.1"),
        ("0.30000000000000004", "0.30000000000000004"),
        ("123.5", "123.5"),
        ("-0.001", "-0.001"),
        ("0.00001", "0.00001"),
        ("1e-5", "0.00001"),
        ("0.000012", "0.000012"),
        ("1e-6", "1e-6"),
        ("0.0000015", "1.5e-6"),
        ("1.5e-7", "1.5e-7"),
        ("1e15", "1000000000000000.0"),
        ("999999999999999.9", "999999999999999.9"),
        ("1e16", "1e+16"),
        ("1.5e16", "1.5e+16"),
        ("-1.25e20", "-1.25e+20"),
        ("18446744073709551616", "1.8446744073709552e+19"),
        ("-18446744073709551617", "-1.8446744073709552e+19"),
        ("1.7976931348623157e308", "1.7976931348623157e+308"),
        ("5e-324", "5e-324"),
        ("3e-324", "5e-324"),
        # Too small for a double: zero of the number's sign.
        ("2e-324", "0.0"),
        ("1e-400", "0.0"),
        ("-1e-400", "-0.0"),
    ],
)
def test_found_floating_point_is_shortest_round_trip(number, shown):
    text = '{"bandit_id":' + number + "}"
    column = len(text) - 1
    assert read_error(text) == (
        f"invalid type: floating point `{shown}`, expected i64 at line 1 column {column}"
    )


@pytest.mark.parametrize(
    "literal, shown",
    [
        ('""', '""'),
        (r'"a\"b\\c"', r'"a\"b\\c"'),
        (r'"\n\r\t"', r'"\n\r\t"'),
        ('"it\'s / ok"', '"it\'s / ok"'),
        (r'"\u001f\u0001\b\f"', r'"\u{1f}\u{1}\u{8}\u{c}"'),
        (r'"\u0000"', r'"\u{0}"'),
        (r'"\u007f"', r'"\u{7f}"'),
        (r'"\/"', '"/"'),
        (r'"caf\u00e9 \ud83d\ude00"', '"café 😀"'),
        ('"Grüße ☃"', '"Grüße ☃"'),
    ],
)
def test_found_string_is_quoted_with_escapes(literal, shown):
    text = '{"bandit_id":' + literal + "}"
    column = len(text.encode()) - 1
    assert read_error(text) == (
        f"invalid type: string {shown}, expected i64 at line 1 column {column}"
    )


@pytest.mark.parametrize(
    "text",
    [
        "",
        '{"bandit_id":1.0}',
        '{"theta":[],"theta"}',
        '[1,"b",[],null]',
        '{"arms":[{}]}',
        '{"name":"\\ud800x"}',
    ],
)
def test_update_reports_the_same_error_and_keeps_the_engine(text):
    engine = BanditEngine(sync_json(bandit_id=5), seed=1)
    message = read_error(text)
    with pytest.raises(ValueError) as caught:
        engine.update_from_sync(text)
    assert str(caught.value) == message
    assert engine.bandit_id == 5


# ---------------------------------------------------------- successful reads

ARRAY_ARM = '[1,"m","p","s"]'


@pytest.mark.parametrize(
    "text",
    [
        f'[-42,"router",[0,0,0,0],{IDENTITY_4X4},4,"base",null,[{ARM}]]',
        f'[-42,"router",[0,0,0,0],{IDENTITY_4X4},4,"base",null,[{ARRAY_ARM}]]',
        members(bandit_id="-42", name='"router"', arms=f"[{ARRAY_ARM}]"),
        members(bandit_id="-42", name='"router"', arms='[[1,"m","p","s",false]]'),
        members(bandit_id="-42", name='"router"', arms='[[1,"m","p","s",false,true]]'),
        members(bandit_id="-42", name='"router"', arms='[[1,"m","p","s",false,true,null]]'),
        # Members in another order, and blanks of every kind between tokens.
        ' \t\r\n{ "arms" : [ ' + ARM + ' ] ,\r\n\t"dimensions" : 4 , "cholesky" : '
        + IDENTITY_4X4 + ' , "theta" : [ 0 , 0 , 0 , 0 ] , "name" : "router" ,'
        ' "bandit_id" : -42 } \n',
    ],
)
def test_record_forms_read_alike(text):
    reference = BanditEngine(members(bandit_id="-42", name='"router"'), seed=3)
    engine = BanditEngine(text, seed=3)
    assert observed(engine) == observed(reference)
    assert (engine.bandit_id, engine.bandit_name, engine.dimensions, engine.num_arms) == (
        -42, "router", 4, 1
    )
    assert json.loads(engine.get_arms_json()) == [
        {
            "arm_id": 1,
            "model_name": "m",
            "model_provider": "p",
            "system_prompt": "s",
            "is_active": True,
            "avg_latency_last_n": None,
        }
    ]


@pytest.mark.parametrize(
    "text",
    [
        '{"bandit_id":1,"name":"b","theta":[],"cholesky":[],"dimensions":0}',
        '{"bandit_id":1,"name":"b","theta":[],"cholesky":[],"dimensions":0,"arms":[]}',
        '[1,"b",[],[],0]',
        '[1,"b",[],[],0,"explore"]',
        '[1,"b",[],[],0,"base",null]',
        '[1,"b",[],[],0,"base",2.5,[]] \r\n',
        # Keys are compared byte for byte: these name no field.
        members(arms=None, Arms=f"[{ARM}]"),
        members(arms=None, **{"arms ": f"[{ARM}]"}),
    ],
)
def test_documents_without_arms_are_read_then_refused(text):
    # The reader accepts these; only the engine's own check refuses them.
    assert read_error(text) == "No arms in sync response"


def test_arm_defaults_and_latencies():
    arms = [
        '{"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"s"}',
        '{"arm_id":2,"model_name":"m","model_provider":"p","system_prompt":"s",'
        '"is_active":false,"avg_latency_last_n":null}',
        '{"arm_id":3,"model_name":"m","model_provider":"p","system_prompt":"s",'
        '"is_prompt_templated":true,"is_active":true,"avg_latency_last_n":150}',
        '[4,"m","p","s",true,false,12.5]',
    ]
    engine = BanditEngine(members(arms="[" + ",".join(arms) + "]"), seed=1)
    exported = json.loads(engine.get_arms_json())
    assert [(a["arm_id"], a["is_active"], a["avg_latency_last_n"]) for a in exported] == [
        (1, True, None),
        (2, False, None),
        (3, True, 150.0),
        (4, False, 12.5),
    ]


@pytest.mark.parametrize(
    "bandit_latency, arm_latency, relative",
    [
        (None, "300", 1.0),
        ("null", "300", 1.0),
        ("150", "300", 2.0),
        ("150.0", "3e2", 2.0),
        ("150", "null", 1.0),
        ("150", None, 1.0),
    ],
)
def test_latencies_reach_the_latency_column(bandit_latency, arm_latency, relative):
    arm = '{"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"s"'
    if arm_latency is not None:
        arm += ',"avg_latency_last_n":' + arm_latency
    text = members(
        theta="[0,0,0,1]", cholesky=ZEROS_4X4, avg_latency_last_n=bandit_latency,
        arms="[" + arm + "}]",
    )
    # With a zero spread the score is the arm's latency column alone.
    assert only_score(BanditEngine(text, seed=1)) == relative


@pytest.mark.parametrize(
    "theta, score",
    [
        ("[1,-2,0.5,4]", 3.0),
        ("[1.0,-2.0,0.5,4e0]", 3.0),
        ("[-0,1e-400,7,-1]", -1.0),
        ("[0.5,0.25,3,18446744073709551616]", 2.0**64),
    ],
)
def test_theta_entries_are_read_as_doubles(theta, score):
    # Features of the arm without a query: 1, 1, 0, 1.
    engine = BanditEngine(members(theta=theta, cholesky=ZEROS_4X4), seed=1)
    assert only_score(engine) == score


LOWER = [[1, 0, 0, 0], [0.5, 2, 0, 0], [-1, 0.25, 3, 0], [4, -2, 1.5, 0.125]]
LOWER_FLAT = [x for row in LOWER for x in row]


@pytest.mark.parametrize(
    "cholesky",
    [
        json.dumps(LOWER),
        # Rows may be ragged or empty; only the order of the numbers counts.
        json.dumps([LOWER_FLAT[:1], [], LOWER_FLAT[1:7], LOWER_FLAT[7:], []]),
        json.dumps([LOWER_FLAT]),
        "[[1,0,0,0],[0.5,2,0,0],[-1,0.25,3,0],[4,-2,1.5,0.125]]".replace("0,", "0e0,"),
        "[[1,1e-400,0,0],[0.5,2,0,0],[-1,0.25,3,0],[4,-2,1.5,0.125]]",
    ],
)
def test_nested_cholesky_reads_as_its_rows_in_order(cholesky):
    flat = BanditEngine(members(cholesky=json.dumps(LOWER_FLAT)), seed=11)
    nested = BanditEngine(members(cholesky=cholesky), seed=11)
    for _ in range(3):
        assert json.loads(nested.pull()) == json.loads(flat.pull())


@pytest.mark.parametrize("cholesky", ["[]", "[[]]", "[[], []]", " [ [ ] ] "])
def test_empty_cholesky_shapes_are_read_as_no_entries(cholesky):
    # Read, then refused by the engine: no pull can use an empty factor.
    with pytest.raises(ValueError) as caught:
        BanditEngine(members(cholesky=cholesky), seed=1)
    assert str(caught.value) == "cholesky has 0 entries, dimensions 4 needs 16"


def test_optimization_mode_absent_behaves_as_base():
    absent = BanditEngine(members(), seed=5)
    base = BanditEngine(members(optimization_mode='"base"'), seed=5)
    explore = BanditEngine(members(optimization_mode='"explore"'), seed=5)
    assert only_score(absent) == only_score(base) != only_score(explore)


def test_unknown_keys_may_repeat_with_any_values():
    text = members(x="1", y='{"x":[1,{"x":null}]}')
    text = after_member("x", "[true, false, null]", after_member("x", '"again"', text))
    engine = BanditEngine(text, seed=1)
    assert (engine.bandit_id, engine.num_arms) == (1, 1)


def test_keys_are_compared_after_decoding_escapes():
    text = (
        r'{"b\u0061ndit_id":5,"n\u0061me":"caf\u00e9","\u0074heta":[0,0,0,0],'
        r'"ch\u006flesky":' + IDENTITY_4X4 + r',"dimensions":4,"\u0061rms":[{"arm_\u0069d":9,'
        r'"model_name":"m","model_provider":"p","system_prompt":"s"}]}'
    )
    engine = BanditEngine(text, seed=1)
    assert (engine.bandit_id, engine.bandit_name) == (5, "café")
    assert json.loads(engine.get_arms_json())[0]["arm_id"] == 9
    engine.pull()


@pytest.mark.parametrize(
    "bandit_id, arm_id",
    [
        ("-9223372036854775808", "9223372036854775807"),
        ("9223372036854775807", "-9223372036854775808"),
        ("0", "-5"),
    ],
)
def test_signed_integers_are_reported_exactly(bandit_id, arm_id):
    arm = f'[{arm_id},"m","p","s"]'
    engine = BanditEngine(members(bandit_id=bandit_id, arms=f"[{arm}]"), seed=1)
    assert engine.bandit_id == int(bandit_id)
    assert json.loads(engine.get_arms_json())[0]["arm_id"] == int(arm_id)
    assert json.loads(engine.pull())["arm_id"] == int(arm_id)


def test_dimensions_are_reported_exactly():
    assert BanditEngine(members(), seed=1).dimensions == 4
    # Other values are read exactly, then refused for not being the width.
    for dimensions in [0, 1, 5, 18446744073709551615]:
        with pytest.raises(ValueError) as caught:
            BanditEngine(members(dimensions=str(dimensions)), seed=1)
        assert str(caught.value) == f"dimensions {dimensions} do not match the feature width 4"


@pytest.mark.parametrize(
    "literal, text",
    [
        ('""', ""),
        (r'"a\"b\\c\/\b\f\n\r\t"', 'a"b\\c/\b\f\n\r\t'),
        (r'"\u0000\u001f\u007f"', "\x00\x1f\x7f"),
        (r'"caf\u00E9 \ud83d\ude00 \uFFFF"', "café 😀 \uffff"),
        ('"Grüße ☃ 😀"', "Grüße ☃ 😀"),
        ('"\x7f"', "\x7f"),
    ],
)
def test_string_values_are_decoded(literal, text):
    engine = BanditEngine(members(name=literal), seed=1)
    assert engine.bandit_name == text


# ------------------------------------------------------ nesting and skipping

PREFIX_OBJECT = '{"bandit_id":1,"name":"b","theta":[],"cholesky":'
PREFIX_ARRAY = '[1,"b",[],'
FLAT_OR_NESTED = "data did not match any variant of untagged enum FlatOrNested"


@pytest.mark.parametrize("prefix, after", [(PREFIX_OBJECT, ',"dimensions":0}'), (PREFIX_ARRAY, ",0]")])
def test_cholesky_may_open_arrays_up_to_the_limit(prefix, after):
    # The document and 126 arrays: 127 open at once. Too deep for either
    # shape, but within the limit, so the shape error is the one reported.
    value = "[" * 126 + "]" * 126
    column = len(prefix) + len(value) + (1 if prefix == PREFIX_ARRAY else 0)
    assert read_error(prefix + value + after) == (
        f"{FLAT_OR_NESTED} at line 1 column {column}"
    )


@pytest.mark.parametrize("prefix", [PREFIX_OBJECT, PREFIX_ARRAY])
def test_cholesky_one_array_over_the_limit(prefix):
    text = prefix + "[" * 127 + "]" * 127 + ',"dimensions":0}'
    assert read_error(text) == (
        f"recursion limit exceeded at line 1 column {len(prefix) + 127}"
    )


def test_cholesky_objects_count_towards_the_limit():
    at_limit = "[" + '{"a":' * 125 + "1" + "}" * 125 + "]"
    assert read_error(PREFIX_OBJECT + at_limit + "}") == (
        f"{FLAT_OR_NESTED} at line 1 column {len(PREFIX_OBJECT) + len(at_limit) + 1}"
    )
    over = "[" + '{"a":' * 125 + "{"
    assert read_error(PREFIX_OBJECT + over + '"a":1') == (
        f"recursion limit exceeded at line 1 column {len(PREFIX_OBJECT) + len(over)}"
    )


@pytest.mark.parametrize("depth", [127, 128, 1_000, 1_000_000,
                                   pytest.param(10_000_000, marks=pytest.mark.slow)])
def test_unknown_key_arrays_nest_without_limit(depth):
    text = after_member("x", "[" * depth + "]" * depth)
    assert BanditEngine(text, seed=1).num_arms == 2


def test_unknown_key_objects_nest_without_limit():
    depth = 1_000_000
    text = after_member("x", '{"a":' * depth + "[]" + "}" * depth)
    assert BanditEngine(text, seed=1).num_arms == 2


def test_unknown_key_nesting_inside_an_arm():
    deep = "[" * 100_000 + "]" * 100_000
    arm = '{"x":' + deep + ',"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"s"}'
    assert BanditEngine(members(arms=f"[{arm}]"), seed=1).num_arms == 1


@pytest.mark.parametrize("depth", [1_000_000, pytest.param(10_000_000, marks=pytest.mark.slow)])
def test_unbalanced_deep_value_under_unknown_key(depth):
    closed_too_early = '{"x":' + "[" * depth + "]" * (depth - 1) + "}"
    assert read_error(closed_too_early) == (
        f"expected `,` or `]` at line 1 column {len(closed_too_early)}"
    )
    never_closed = '{"x":' + "[" * depth
    assert read_error(never_closed) == (
        f"EOF while parsing a list at line 1 column {len(never_closed)}"
    )


@pytest.mark.parametrize(
    "value",
    [
        "1e400",
        "-1e400",
        "[1e999999999999999999]",
        "123456789012345678901234567890",
        r'"\udc00"',
        r'"\ud800"',
        r'"\ud800\u0041"',
        r'{"\udfff":"\ud800x"}',
    ],
)
def test_unknown_key_values_are_checked_for_syntax_only(value):
    assert BanditEngine(after_member("x", value), seed=1).num_arms == 2


@pytest.mark.parametrize(
    "member, message",
    [
        ('"name":"\\udc00"', "lone leading surrogate in hex escape at line 1 column 15"),
        ('"name":"\\ud800"', "unexpected end of hex escape at line 1 column 16"),
        ('"theta":[1e400]', "number out of range at line 1 column 15"),
        ('"avg_latency_last_n":-1e400', "number out of range at line 1 column 28"),
    ],
)
def test_known_fields_check_what_unknown_keys_skip(member, message):
    assert read_error("{" + member + "}") == message
