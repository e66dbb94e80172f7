// PyRef: an owned (strong) reference to a Python object, released when the PyRef goes away.
// PyRef::steal adopts a new reference returned by the C API; PyRef::borrow takes an additional
// reference to a borrowed one. Must be used with the interpreter lock held, like every PyObject*.
#pragma once

#include <Python.h>

#include <utility>

namespace kesa::py {

class PyRef {
 public:
  PyRef() = default;
  // Adopts `object` (a new reference, possibly null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a new reference to the borrowed `object` (possibly null).
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace kesa::py
