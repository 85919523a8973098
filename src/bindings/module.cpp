// The Python module _ozmi_core.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_ozmi_core, m) {
  m.doc() = "OZMI C++ OCR engine with ONNX Runtime backend";
}
