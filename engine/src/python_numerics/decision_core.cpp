// velmora.Decision: one routing decision, made in one C call. The chosen
// arm is read from the pull result text on first need, and the scores and
// the feature row are built then by readers that velmora.decision hands
// over at import. A route pays for one small object.
#include "python_numerics/decision_core.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::python {

namespace {

struct DecisionCore {
    PyObject_HEAD
    PyObject* text;
    PyObject* published;  // a tuple: revision, document, layout
    PyObject* query_length;
    PyObject* owner;
    PyObject* decision_id;  // null: made from owner and serial when read
    unsigned long long serial;
    PyObject* scores;    // cache, null until read
    PyObject* features;  // cache, null until read
    PyObject* arm_index;  // cache, may be null
    PyObject* arm_id;     // cache, may be null
    char recorded;
};

// Numbers decisions made without an id of their own; with the owner's token
// it makes their ids unique. Changed only under the interpreter lock.
unsigned long long next_serial = 0;

// readers(decision) -> scores mapping, and -> feature row; set once by
// velmora.decision, under the interpreter lock.
PyObject* scores_reader = nullptr;
PyObject* features_reader = nullptr;

constexpr char kIndexKey[] = "{\"arm_index\":";
constexpr char kIdKey[] = ",\"arm_id\":";

// Reads a decimal integer at text[*at], optionally signed; false if there is none
// or it leaves the signed 64-bit range.
bool read_integer(const char* text, Py_ssize_t size, Py_ssize_t* at, bool may_be_negative,
                  long long* value) {
    Py_ssize_t i = *at;
    bool negative = false;
    if (may_be_negative && i < size && text[i] == '-') {
        negative = true;
        ++i;
    }
    const Py_ssize_t first = i;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    while (i < size && text[i] >= '0' && text[i] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
        ++i;
    }
    if (i == first || i - first > 20) return false;
    *at = i;
    *value = negative ? (magnitude == (std::uint64_t{1} << 63)
                             ? INT64_MIN
                             : -static_cast<long long>(magnitude))
                      : static_cast<long long>(magnitude);
    return true;
}

bool read_head(DecisionCore* self) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(self->text, &size);
    if (text == nullptr) return false;
    const Py_ssize_t index_key = sizeof kIndexKey - 1, id_key = sizeof kIdKey - 1;
    Py_ssize_t at = index_key;
    long long index = 0, id = 0;
    bool ok = size > index_key && std::memcmp(text, kIndexKey, static_cast<std::size_t>(index_key)) == 0 &&
              read_integer(text, size, &at, false, &index) && size - at > id_key &&
              std::memcmp(text + at, kIdKey, static_cast<std::size_t>(id_key)) == 0;
    if (ok) {
        at += id_key;
        ok = read_integer(text, size, &at, true, &id);
    }
    if (!ok) {
        PyErr_SetString(PyExc_ValueError, "not a pull result: it must start with {\"arm_index\":N,\"arm_id\":M");
        return false;
    }
    PyObject* index_object = PyLong_FromLongLong(index);
    if (index_object == nullptr) return false;
    PyObject* id_object = PyLong_FromLongLong(id);
    if (id_object == nullptr) {
        Py_DECREF(index_object);
        return false;
    }
    Py_XSETREF(self->arm_index, index_object);
    Py_XSETREF(self->arm_id, id_object);
    return true;
}

// A new decision of `type` (DecisionCore or a subtype) over borrowed fields.
PyObject* make_core(PyTypeObject* type, PyObject* text, PyObject* published, PyObject* query_length,
                    PyObject* owner, PyObject* decision_id) {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "text must be a pull result str, not %.100s",
                     Py_TYPE(text)->tp_name);
        return nullptr;
    }
    if (!PyTuple_Check(published) || PyTuple_GET_SIZE(published) < 3) {
        PyErr_SetString(PyExc_TypeError, "published must be a tuple (revision, document, layout)");
        return nullptr;
    }
    if (decision_id == Py_None) decision_id = nullptr;
    if (decision_id != nullptr && !PyUnicode_Check(decision_id)) {
        PyErr_Format(PyExc_TypeError, "decision_id must be a str, not %.100s",
                     Py_TYPE(decision_id)->tp_name);
        return nullptr;
    }
    auto* self = reinterpret_cast<DecisionCore*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->text = Py_NewRef(text);
    self->published = Py_NewRef(published);
    self->query_length = Py_NewRef(query_length);
    self->owner = Py_NewRef(owner);
    self->decision_id = Py_XNewRef(decision_id);
    self->serial = ++next_serial;
    return reinterpret_cast<PyObject*>(self);
}

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "DecisionCore takes no keyword arguments");
        return nullptr;
    }
    PyObject *text, *published, *query_length, *owner, *decision_id = nullptr;
    if (!PyArg_UnpackTuple(args, "DecisionCore", 4, 5, &text, &published, &query_length, &owner,
                           &decision_id)) {
        return nullptr;
    }
    return make_core(type, text, published, query_length, owner, decision_id);
}

void core_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<DecisionCore*>(object);
    PyTypeObject* type = Py_TYPE(object);
    Py_XDECREF(self->text);
    Py_XDECREF(self->published);
    Py_XDECREF(self->query_length);
    Py_XDECREF(self->owner);
    Py_XDECREF(self->decision_id);
    Py_XDECREF(self->scores);
    Py_XDECREF(self->features);
    Py_XDECREF(self->arm_index);
    Py_XDECREF(self->arm_id);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* get_arm_index(PyObject* object, void*) {
    auto* self = reinterpret_cast<DecisionCore*>(object);
    if (self->arm_index == nullptr && !read_head(self)) return nullptr;
    return Py_NewRef(self->arm_index);
}

PyObject* get_arm_id(PyObject* object, void*) {
    auto* self = reinterpret_cast<DecisionCore*>(object);
    if (self->arm_id == nullptr && !read_head(self)) return nullptr;
    return Py_NewRef(self->arm_id);
}

PyObject* get_revision(PyObject* object, void*) {
    return Py_NewRef(PyTuple_GET_ITEM(reinterpret_cast<DecisionCore*>(object)->published, 0));
}

PyObject* get_layout(PyObject* object, void*) {
    return Py_NewRef(PyTuple_GET_ITEM(reinterpret_cast<DecisionCore*>(object)->published, 2));
}

PyObject* get_decision_id(PyObject* object, void*) {
    auto* self = reinterpret_cast<DecisionCore*>(object);
    if (self->decision_id == nullptr) {
        self->decision_id = PyUnicode_FromFormat("%S-%llu", self->owner, self->serial);
        if (self->decision_id == nullptr) return nullptr;
    }
    return Py_NewRef(self->decision_id);
}

PyObject* get_query_length(PyObject* object, void*) {
    return Py_NewRef(reinterpret_cast<DecisionCore*>(object)->query_length);
}

PyObject* cached_read(PyObject* object, PyObject** cache, PyObject* reader, const char* what) {
    if (*cache == nullptr) {
        if (reader == nullptr) {
            PyErr_Format(PyExc_RuntimeError, "import velmora.decision before reading %s", what);
            return nullptr;
        }
        PyObject* value = PyObject_CallOneArg(reader, object);
        if (value == nullptr) return nullptr;
        if (*cache == nullptr) {
            *cache = value;
        } else {
            Py_DECREF(value);  // the reader ran Python code that filled it meanwhile
        }
    }
    return Py_NewRef(*cache);
}

PyObject* get_scores(PyObject* object, void*) {
    auto* self = reinterpret_cast<DecisionCore*>(object);
    return cached_read(object, &self->scores, scores_reader, "scores");
}

PyObject* get_features(PyObject* object, void*) {
    auto* self = reinterpret_cast<DecisionCore*>(object);
    return cached_read(object, &self->features, features_reader, "features");
}

PyObject* get_recorded(PyObject* object, void*) {
    return PyBool_FromLong(reinterpret_cast<DecisionCore*>(object)->recorded);
}

// A copy is the decision itself: a copy must not earn a second reward.
PyObject* decision_copy(PyObject* object, PyObject*) { return Py_NewRef(object); }

PyObject* decision_deepcopy(PyObject* object, PyObject*) { return Py_NewRef(object); }

// Unpickled, a decision has a new owner object: a stranger to every router.
PyObject* decision_reduce(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<DecisionCore*>(object);
    PyRef decision_id = PyRef::steal(get_decision_id(object, nullptr));
    if (!decision_id) return nullptr;
    PyRef published = PyRef::steal(Py_BuildValue("(OOO)", PyTuple_GET_ITEM(self->published, 0), Py_None,
                                                 PyTuple_GET_ITEM(self->published, 2)));
    if (!published) return nullptr;
    PyRef owner = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!owner) return nullptr;
    return Py_BuildValue("(O(OOOOO))", Py_TYPE(object), self->text, published.get(), self->query_length,
                         owner.get(), decision_id.get());
}

PyObject* decision_repr(PyObject* object) {
    PyRef arm_index = PyRef::steal(get_arm_index(object, nullptr));
    if (!arm_index) return nullptr;
    PyRef decision_id = PyRef::steal(get_decision_id(object, nullptr));
    if (!decision_id) return nullptr;
    auto* self = reinterpret_cast<DecisionCore*>(object);
    return PyUnicode_FromFormat("Decision(arm_id=%S, arm_index=%S, revision=%S, decision_id=%R)",
                                self->arm_id, arm_index.get(), PyTuple_GET_ITEM(self->published, 0),
                                decision_id.get());
}

PyMethodDef methods[] = {
    {"__copy__", decision_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", decision_deepcopy, METH_O, nullptr},
    {"__reduce__", decision_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"arm_index", get_arm_index, nullptr, "The chosen arm's position in the document's arms, from 0.", nullptr},
    {"arm_id", get_arm_id, nullptr, "The chosen arm's arm_id.", nullptr},
    {"revision", get_revision, nullptr, "The revision of the document the decision was made under.", nullptr},
    {"layout", get_layout, nullptr, "The layout the decision's features follow.", nullptr},
    {"query_length", get_query_length, nullptr, "The query length the pull was given, or None.", nullptr},
    {"decision_id", get_decision_id, nullptr, "The key a reward is filed under, unique to this decision.", nullptr},
    {"scores", get_scores, nullptr,
     "Every candidate arm's sampled score, by arm_id, read-only; NaN where the engine wrote null.", nullptr},
    {"features", get_features, nullptr,
     "The row the engine scored for the chosen arm, bit for bit, shape (width,), read-only.", nullptr},
    {"_recorded", get_recorded, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"_text", Py_T_OBJECT_EX, offsetof(DecisionCore, text), Py_READONLY, nullptr},
    {"_owner", Py_T_OBJECT_EX, offsetof(DecisionCore, owner), Py_READONLY, nullptr},
    {"_serial", Py_T_ULONGLONG, offsetof(DecisionCore, serial), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One routing decision; velmora.decision documents it.")},
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_repr, reinterpret_cast<void*>(decision_repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec decision_type_shape = {
    "velmora.decision.Decision",
    sizeof(DecisionCore),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

PyObject* decision_type = nullptr;  // set once, under the interpreter lock

PyObject* make_decision_core_type() {
    if (decision_type == nullptr) decision_type = PyType_FromSpec(&decision_type_shape);
    return Py_XNewRef(decision_type);
}

PyObject* set_decision_readers(PyObject*, PyObject* const* args, Py_ssize_t count) {
    if (count != 2 || !PyCallable_Check(args[0]) || !PyCallable_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "set_decision_readers(scores_of, features_of) takes two callables");
        return nullptr;
    }
    Py_XSETREF(scores_reader, Py_NewRef(args[0]));
    Py_XSETREF(features_reader, Py_NewRef(args[1]));
    Py_RETURN_NONE;
}

PyObject* mark_recorded(PyObject*, PyObject* const* args, Py_ssize_t count) {
    if (count != 1 || reinterpret_cast<PyObject*>(Py_TYPE(args[0])) != decision_type) {
        PyErr_SetString(PyExc_TypeError, "mark_recorded() takes one Decision");
        return nullptr;
    }
    auto* self = reinterpret_cast<DecisionCore*>(args[0]);
    if (self->recorded) Py_RETURN_FALSE;
    self->recorded = 1;
    Py_RETURN_TRUE;
}

PyObject* decide(PyObject*, PyObject* const* args, Py_ssize_t count) {
    if (count != 7) {
        PyErr_Format(PyExc_TypeError, "decide() takes 7 arguments (%zd given)", count);
        return nullptr;
    }
    PyObject *acquire = args[0], *release = args[1], *pull = args[2], *holder = args[3];
    PyObject *query_length = args[4], *excluded = args[5], *owner = args[6];
    if (decision_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the Decision type is not created yet");
        return nullptr;
    }
    static PyObject* published_name = nullptr;
    if (published_name == nullptr) {
        published_name = PyUnicode_InternFromString("_published");
        if (published_name == nullptr) return nullptr;
    }
    PyRef acquired = PyRef::steal(PyObject_CallNoArgs(acquire));
    if (!acquired) return nullptr;
    // From here the lock is held: every path releases it.
    PyRef published = PyRef::steal(PyObject_GetAttr(holder, published_name));
    PyRef text;
    if (published) {
        // Only what is given: the engine binds fewer arguments faster.
        PyObject* pull_args[] = {query_length, excluded};
        const std::size_t given = excluded != Py_None ? 2 : query_length != Py_None ? 1 : 0;
        text = PyRef::steal(PyObject_Vectorcall(pull, pull_args, given, nullptr));
    }
    PyObject* pending = PyErr_GetRaisedException();
    PyRef released = PyRef::steal(PyObject_CallNoArgs(release));
    if (pending != nullptr) {
        // The pull's (or the read's) failure wins over one of the release.
        PyErr_SetRaisedException(pending);
        return nullptr;
    }
    if (!released) return nullptr;
    return make_core(reinterpret_cast<PyTypeObject*>(decision_type), text.get(), published.get(),
                     query_length, owner, nullptr);
}

}  // namespace velmora::python
