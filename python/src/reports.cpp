// Reports as log lines and failures as exceptions: the two ways the
// library speaks, turned into Python's.
#include "python/src/reports.h"

#include <pybind11/eval.h>

#include <cerrno>
#include <utility>

namespace py = pybind11;

namespace kivpy {
namespace {

// The callable that reports go to. Never released: a report may come while
// the interpreter shuts down.
py::object* reporter = nullptr;

// The exception classes, made once with the module and kept as long.
struct Classes {
  PyObject* base = nullptr;      // KivError
  PyObject* value = nullptr;     // KivValueError
  PyObject* os = nullptr;        // KivOSError
  PyObject* not_found = nullptr; // KivFileNotFoundError
  PyObject* permission = nullptr;
};
Classes classes;

// What each class adds to its built-in bases: an OSError's str() is the
// library's message, which it keeps as strerror (so that it survives
// pickling, whose arguments are errno, strerror and filename).
constexpr const char* kClasses = R"(
class KivError(Exception):
    """A failure of the library; str() is its message as the tool prints it."""

class KivValueError(KivError, ValueError):
    """A value given to the library was refused before any work."""

class KivOSError(KivError, OSError):
    """A system call failed on a file: errno and filename say which and why;
    str() and strerror are the library's message."""

    def __str__(self):
        return self.strerror if self.strerror is not None else OSError.__str__(self)

class KivFileNotFoundError(KivOSError, FileNotFoundError):
    """A file that does not exist (errno ENOENT)."""

class KivPermissionError(KivOSError, PermissionError):
    """A file that may not be read or written (errno EACCES or EPERM)."""

for _c in (KivError, KivValueError, KivOSError, KivFileNotFoundError, KivPermissionError):
    _c.__module__ = "kiv"
del _c
)";

PyObject* os_class(int errnum) {
  switch (errnum) {
  case ENOENT:
    return classes.not_found;
  case EACCES:
  case EPERM:
    return classes.permission;
  default:
    return classes.os;
  }
}

void raise(const Failure& e) {
  const py::str message = fs_str(e.what());
  switch (e.kind()) {
  case ERR_NO_MEMORY:
    PyErr_SetObject(PyExc_MemoryError, message.ptr());
    return;
  case ERR_BAD_ARGUMENT:
    PyErr_SetObject(classes.value, message.ptr());
    return;
  case ERR_SYSTEM: {
    PyObject* type = os_class(e.errnum());
    const py::object name =
        e.filename().empty() ? py::object(py::none()) : py::object(fs_str(e.filename().c_str()));
    PyObject* made = PyObject_CallFunction(type, "iOO", e.errnum(), message.ptr(), name.ptr());
    if (made) {
      PyErr_SetObject(type, made);
      Py_DECREF(made);
    }
    return;
  }
  case ERR_GENERAL:
    break;
  }
  PyErr_SetObject(classes.base, message.ptr());
}

void to_reporter(errReportLevel level, const std::string& line, bool forced) {
  const py::gil_scoped_acquire gil;
  try {
    if (reporter && !reporter->is_none())
      (*reporter)(static_cast<int>(level), fs_str(line.c_str()), forced);
  } catch (py::error_already_set& e) {
    // What the reporter raises cannot pass through the library.
    e.discard_as_unraisable("kiv report");
  }
}

} // namespace

py::str fs_str(const char* s) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(s));
}

CallReports::CallReports(int mode)
    : mode_(mode), was_(err_set_receiver(errReceiver{receive, this})) {}

CallReports::~CallReports() {
  err_set_receiver(was_);
  const std::lock_guard<std::mutex> hold(lock_);
  hand_on();
}

void CallReports::hand_on() {
  if (!line_.empty())
    to_reporter(level_, line_, mode_ == kReportForced);
  line_.clear();
}

void CallReports::receive(void* self, errReportLevel level, const char* text) {
  auto* c = static_cast<CallReports*>(self);
  const std::lock_guard<std::mutex> hold(c->lock_);
  if (level == ERR_INFO && c->mode_ == kReportWarnings)
    return;
  if (level != c->level_)
    c->hand_on();
  c->level_ = level;
  for (; *text; ++text) {
    if (*text == '\n')
      c->hand_on();
    else
      c->line_ += *text;
  }
}

py::object set_reporter(py::object f) {
  if (!reporter)
    reporter = new py::object(py::none());
  py::object old = *reporter;
  *reporter = std::move(f);
  return old;
}

Failure take_pending_error() {
  const char* m = err_get_error();
  const char* name = err_error_filename();
  Failure failure(m ? m : "The library failed without saying why.", err_error_kind(),
                  err_error_errno(), name ? name : "");
  err_clear_error();
  return failure;
}

void define_exceptions(py::module_& m) {
  py::exec(kClasses, m.attr("__dict__"));
  const auto keep = [&](const char* name) {
    py::object c = m.attr(name);
    return c.release().ptr();
  };
  classes = {keep("KivError"), keep("KivValueError"), keep("KivOSError"),
             keep("KivFileNotFoundError"), keep("KivPermissionError")};
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const Failure& e) {
      raise(e);
    }
  });
}

} // namespace kivpy
