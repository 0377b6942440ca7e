"""The module velmora._engine and its class BanditEngine as Python sees them:
identity, attributes, docstrings, the shape of the class and its instances,
the read-only properties, construction forms, the sub-interpreter refusal
and the internal-error exception."""

import gc
import importlib
import json
import shutil
import subprocess
import sys
import weakref

import pytest

import velmora._engine as engine_module
from conftest import arm, sync_json
from failed_allocation import next_allocation_fails, pull_without_memory
from velmora._engine import BanditEngine

PROPERTY_NAMES = ["bandit_id", "bandit_name", "dimensions", "num_arms"]

CLASS_DOC = (
    "Python-facing BanditEngine. Holds all Bayesian state for one bandit.\n"
    "\n"
    "Usage:\n"
    "    from velmora._engine import BanditEngine\n"
    "    engine = BanditEngine('{\"bandit_id\": 1, ...}')\n"
    "    result_json = engine.pull(query_length=100)"
)


def pulls(engine, count=4, **kwargs):
    # Parsed, because the member order of "scores" carries no meaning.
    return [json.loads(engine.pull(**kwargs)) for _ in range(count)]


# --- the module --------------------------------------------------------------


def test_reimport_gives_the_same_module_and_class():
    first = sys.modules.pop("velmora._engine")
    try:
        again = importlib.import_module("velmora._engine")
        assert again is first
        assert again.BanditEngine is first.BanditEngine
    finally:
        sys.modules["velmora._engine"] = first


def test_module_doc_and_all():
    assert engine_module.__doc__ == "Python module entry point."
    assert type(engine_module.__all__) is list
    assert engine_module.__all__ == ["BanditEngine"]
    assert engine_module.__name__ == "velmora._engine"


def test_module_attributes_are_exactly_the_contract():
    contract = {"BanditEngine", "__all__", "__doc__"}
    # Set by module creation (__name__, __package__, __loader__, __spec__)
    # and by the extension loader (__file__).
    interpreter_added = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(engine_module)) == contract | interpreter_added


def test_package_reexports_the_same_class():
    import velmora

    assert velmora.BanditEngine is BanditEngine


# --- the class ---------------------------------------------------------------


def test_class_names():
    assert BanditEngine.__module__ == "builtins"
    assert BanditEngine.__name__ == "BanditEngine"
    assert BanditEngine.__qualname__ == "BanditEngine"
    assert BanditEngine.__bases__ == (object,)


def test_class_signature_and_doc():
    assert BanditEngine.__text_signature__ == "(bandit_json, seed=None)"
    assert BanditEngine.__doc__ == CLASS_DOC


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        (
            "pull",
            "($self, query_length=None, exclude_ids=None)",
            "Pure math pull \u2014 returns JSON string { arm_index, arm_id, scores }.",
        ),
        ("update_from_sync", "($self, bandit_json)", "Update state from new sync response JSON."),
        ("get_arms_json", "($self)", "Get the arm metadata as JSON array string."),
    ],
)
def test_method_signature_and_doc(name, signature, doc):
    method = getattr(BanditEngine, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize(
    "name, doc",
    [
        ("bandit_id", "Get the bandit ID."),
        ("bandit_name", "Get the bandit name."),
        ("dimensions", "Get dimensions."),
        ("num_arms", "Get number of arms (all, including inactive)."),
    ],
)
def test_property_doc(name, doc):
    assert BanditEngine.__dict__[name].__doc__ == doc


def test_public_members_are_exactly_the_contract():
    public = {name for name in dir(BanditEngine) if not name.startswith("_")}
    assert public == {"pull", "update_from_sync", "get_arms_json", *PROPERTY_NAMES}


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="is not an acceptable base type"):

        class Derived(BanditEngine):
            pass


def test_class_stays_mutable():
    BanditEngine.probe_attribute = 1
    try:
        assert BanditEngine.probe_attribute == 1
    finally:
        del BanditEngine.probe_attribute


# --- instances ---------------------------------------------------------------


def test_instance_has_no_dict_and_takes_no_attributes(engine):
    with pytest.raises(AttributeError):
        engine.__dict__
    with pytest.raises(AttributeError):
        engine.label = "x"
    assert not hasattr(engine, "label")


def test_instance_takes_no_weak_reference(engine):
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(engine)


def test_instance_is_not_tracked_by_the_cycle_collector(engine):
    assert not gc.is_tracked(engine)


@pytest.mark.parametrize("name", PROPERTY_NAMES)
def test_property_cannot_be_assigned_or_deleted(engine, name):
    before = getattr(engine, name)
    with pytest.raises(AttributeError):
        setattr(engine, name, 5)
    with pytest.raises(AttributeError):
        delattr(engine, name)
    assert getattr(engine, name) == before


@pytest.mark.parametrize("bandit_id", [-1, -(2**63), 2**63 - 1, 0])
def test_bandit_id_is_signed_64_bit(bandit_id):
    assert BanditEngine(sync_json(bandit_id=bandit_id)).bandit_id == bandit_id


def test_properties_report_the_document():
    arms = [arm(1, "small", "alpha", "A"), arm(2, "large", "beta", "B")]
    engine = BanditEngine(sync_json(arms, bandit_id=42, name="r\u00f6uter \u2603"))
    assert engine.bandit_id == 42
    assert engine.bandit_name == "r\u00f6uter \u2603"
    assert engine.dimensions == 8
    assert engine.num_arms == 2


@pytest.mark.parametrize("active", [[True, False, False], [False, False, False]])
def test_num_arms_counts_inactive_arms(active):
    arms = [arm(i + 1, prompt=f"P{i}", is_active=flag) for i, flag in enumerate(active)]
    assert BanditEngine(sync_json(arms)).num_arms == 3


# --- construction forms ------------------------------------------------------


@pytest.mark.parametrize(
    "build",
    [
        lambda doc: BanditEngine(doc, None),
        lambda doc: BanditEngine(bandit_json=doc, seed=None),
        lambda doc: BanditEngine(seed=None, bandit_json=doc),
        lambda doc: BanditEngine(doc, seed=None),
        lambda doc: BanditEngine(bandit_json=doc),
    ],
    ids=["positional-none", "keywords", "keywords-reversed", "mixed", "keyword-only-json"],
)
def test_construction_forms_are_equivalent(build):
    doc = sync_json()
    assert pulls(build(doc)) == pulls(BanditEngine(doc))


@pytest.mark.parametrize("flag, number", [(True, 1), (False, 0)])
def test_bool_seed_is_its_integer(flag, number):
    doc = sync_json()
    assert pulls(BanditEngine(doc, flag)) == pulls(BanditEngine(doc, number))


def test_seeds_select_different_sequences():
    doc = sync_json()
    assert pulls(BanditEngine(doc, 1)) != pulls(BanditEngine(doc, 0))


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("{}",), {}, ValueError),
        ((sync_json(arms=[]),), {}, ValueError),
        ((b"{}",), {}, TypeError),
        ((sync_json(), -1), {}, OverflowError),
        ((sync_json(),), {"colour": 1}, TypeError),
        ((), {}, TypeError),
    ],
    ids=["bad-document", "no-arms", "bytes", "negative-seed", "unknown-keyword", "missing"],
)
def test_failed_construction_leaves_no_instance(args, kwargs, error):
    # Every instance of a heap type holds a reference to its type. Earlier
    # tests' engines caught in reference cycles must not be collected midway.
    gc.collect()
    gc.disable()
    try:
        before = sys.getrefcount(BanditEngine)
        for _ in range(100):
            with pytest.raises(error):
                BanditEngine(*args, **kwargs)
        assert sys.getrefcount(BanditEngine) == before
        kept = BanditEngine(sync_json())
        assert sys.getrefcount(BanditEngine) == before + 1
        del kept
        assert sys.getrefcount(BanditEngine) == before
    finally:
        gc.enable()


# --- sub-interpreters --------------------------------------------------------


def run_in_legacy_subinterpreter(code):
    try:
        import _testcapi
    except ImportError:
        pytest.skip("this interpreter has no _testcapi to start a sub-interpreter")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi.run_in_subinterp is not available")
    return _testcapi.run_in_subinterp(code)


def test_import_from_a_subinterpreter_is_refused(tmp_path):
    report = tmp_path / "report.txt"
    code = f"""
import sys
sys.path[:] = {sys.path!r}
try:
    import velmora._engine
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
except BaseException as error:
    outcome = type(error).__name__ + ": " + str(error)
with open({str(report)!r}, "w") as out:
    out.write(outcome)
"""
    assert run_in_legacy_subinterpreter(code) == 0
    outcome = report.read_text()
    assert outcome.startswith("ImportError: ")
    assert "does not support sub-interpreters" in outcome
    # The main interpreter keeps its module.
    assert sys.modules["velmora._engine"] is engine_module
    assert BanditEngine(sync_json()).num_arms == 2


# --- the internal-error exception --------------------------------------------


def provoke_internal_error():
    engine = BanditEngine(sync_json(), seed=3)
    return engine, pull_without_memory(engine)


@pytest.fixture
def internal_error_type():
    return type(provoke_internal_error()[1])


def test_a_result_that_cannot_be_allocated_raises_the_internal_error(internal_error_type, capfd):
    engine, error = provoke_internal_error()
    assert type(error) is internal_error_type
    assert str(error) == "Python API call failed"
    assert "MemoryError" in capfd.readouterr().err
    # The failed pull drew its sample like any other.
    twin = BanditEngine(sync_json(), seed=3)
    twin.pull()
    assert engine.pull(100) == twin.pull(100)


def test_internal_error_type_identity(internal_error_type):
    assert internal_error_type.__bases__ == (BaseException,)
    assert not issubclass(internal_error_type, Exception)
    assert internal_error_type.__module__ == "velmora"
    assert internal_error_type.__name__ == "EngineInternalError"
    assert internal_error_type.__doc__
    assert not hasattr(engine_module, "EngineInternalError")


def test_internal_error_escapes_except_exception():
    engine = BanditEngine(sync_json())
    caught_by = None
    try:
        try:
            with next_allocation_fails():
                engine.pull()
        except Exception:
            caught_by = "Exception"
    except BaseException:
        caught_by = "BaseException"
    assert caught_by == "BaseException"


def test_internal_error_message_is_its_str():
    _, error = provoke_internal_error()
    assert len(error.args) == 1
    assert str(error) == error.args[0]
    assert str(error)


def test_engine_is_usable_after_an_internal_error():
    engine, _ = provoke_internal_error()
    assert engine.bandit_id == 1
    assert engine.num_arms == 2
    assert json.loads(engine.get_arms_json())[0]["arm_id"] == 1
    engine.update_from_sync(sync_json())
    result = json.loads(engine.pull())
    assert result["arm_id"] in (1, 2)


def test_internal_error_raised_by_caller_code_is_raised_anew(internal_error_type, capfd):
    original = internal_error_type("raised by a hook")

    class Hook:
        def __index__(self):
            raise original

    engine = BanditEngine(sync_json(), seed=3)
    with pytest.raises(internal_error_type) as caught:
        engine.pull(query_length=Hook())
    assert str(caught.value) == "raised by a hook"
    assert caught.value is not original
    assert "raised by a hook" in capfd.readouterr().err
    assert pulls(engine, 2) == pulls(BanditEngine(sync_json(), seed=3), 2)


def dynamic_symbols(*options, module=None):
    path = (module or engine_module).__file__
    result = subprocess.run(["nm", "-D", *options, path],
                            capture_output=True, text=True, check=True)
    return [line.split()[-1].split("@")[0] for line in result.stdout.splitlines() if line.strip()]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_only_the_init_function_is_exported_and_no_libm_transcendental_is_used():
    # The vendored math lives in namespaces of the core: nothing of it leaves
    # the shared object, and the C library's log, sin and cos, whose last
    # bits differ between CPUs, are not called at all.
    assert dynamic_symbols("--defined-only") == ["PyInit__engine"]
    imported = set(dynamic_symbols("--undefined-only"))
    assert not imported & {"log", "sin", "cos", "sincos", "exp", "pow"}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_the_numerics_module_exports_only_its_init_function_and_takes_the_cores_ln():
    import velmora._numerics as numerics

    assert dynamic_symbols("--defined-only", module=numerics) == ["PyInit__numerics"]
    assert not set(dynamic_symbols("--undefined-only", module=numerics)) & {"log", "logl"}
    assert numerics.ln(9170.0) == 9.12369256525051 == numerics.query_term(9170)
