// The class BanditEngine: its docstrings, member tables and the heap type
// made from them once per process.
#include <string>

#include "python/bandit_engine_methods.hpp"
#include "python/py_bandit_engine.hpp"

namespace velmora::python {

namespace {

constexpr char class_doc_body[] =
    "Python-facing BanditEngine. Holds all Bayesian state for one bandit.\n"
    "\n"
    "Usage:\n"
    "    from velmora._engine import BanditEngine\n"
    "    engine = BanditEngine('{\"bandit_id\": 1, ...}')\n"
    "    result_json = engine.pull(query_length=100)";

constexpr char pull_doc[] =
    "pull($self, query_length=None, exclude_ids=None)\n--\n\n"
    "Pure math pull \xE2\x80\x94"
    " returns JSON string { arm_index, arm_id, scores }.";

constexpr char update_doc[] =
    "update_from_sync($self, bandit_json)\n--\n\n"
    "Update state from new sync response JSON.";

constexpr char arms_doc[] =
    "get_arms_json($self)\n--\n\n"
    "Get the arm metadata as JSON array string.";

PyMethodDef methods[] = {
    {"pull", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bandit_engine_pull)),
     METH_FASTCALL | METH_KEYWORDS, pull_doc},
    {"update_from_sync",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bandit_engine_update_from_sync)),
     METH_FASTCALL | METH_KEYWORDS, update_doc},
    {"get_arms_json", bandit_engine_get_arms_json, METH_NOARGS, arms_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"bandit_id", bandit_engine_get_bandit_id, nullptr, "Get the bandit ID.", nullptr},
    {"bandit_name", bandit_engine_get_bandit_name, nullptr, "Get the bandit name.", nullptr},
    {"dimensions", bandit_engine_get_dimensions, nullptr, "Get dimensions.", nullptr},
    {"num_arms", bandit_engine_get_num_arms, nullptr,
     "Get number of arms (all, including inactive).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* created_type = nullptr;  // set once, under the interpreter lock
std::string* class_doc = nullptr;      // the combined form the interpreter parses

}  // namespace

PyTypeObject* bandit_engine_type() {
    if (created_type != nullptr) return created_type;
    if (class_doc == nullptr) {
        class_doc = new std::string(std::string("BanditEngine") + "(bandit_json, seed=None)" +
                                    "\n--\n\n" + class_doc_body);
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc->c_str())},
        {Py_tp_new, reinterpret_cast<void*>(bandit_engine_new)},
        {Py_tp_methods, methods},
        {Py_tp_getset, properties},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(bandit_engine_dealloc)},
        {0, nullptr},
    };
    PyType_Spec definition = {
        "builtins.BanditEngine",
        static_cast<int>(sizeof(PyBanditEngine)),
        0,
        0,  // no flags: not a base type, not tracked by the cyclic collector
        slots,
    };
    PyObject* type = PyType_FromSpec(&definition);
    if (type == nullptr) return nullptr;
    if (created_type == nullptr) {
        created_type = reinterpret_cast<PyTypeObject*>(type);
    } else {
        Py_DECREF(type);
    }
    return created_type;
}

}  // namespace velmora::python
