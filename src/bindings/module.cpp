// The Python module _ozmi_core: the OcrEngine class with its extract method,
// and extract_text_cpp, which keeps one engine between calls.
//
// Every call holds the interpreter lock from entry to return, inference
// included; the lock is what serialises use of an engine and of the
// singleton. Exceptions map to Python as pybind11's default translation maps
// them (the engine's std::runtime_error and ONNX Runtime's Ort::Exception
// become RuntimeError with the same text), except that the text is decoded
// with undecodable bytes escaped: a message naming a file given as bytes, such
// as b"/tmp/\xff.png", arrives as "Cannot read image: /tmp/\xff.png" instead
// of a UnicodeDecodeError about the message itself.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/ocr_engine.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = "OZMI C++ OCR engine with ONNX Runtime backend";

constexpr const char* kClassDoc =
    "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n\n"
    "Args:\n"
    "    weights_dir (str): directory containing all .onnx and vocab.json files.\n";

constexpr const char* kExtractDoc =
    "Run the full OCR pipeline on an image file.\n\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
    "    save_annotated (bool): write annotated image alongside input.\n"
    "    annotated_path (str): custom path for annotated image.\n"
    "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise return "
    "list of strings.\n";

constexpr const char* kExtractTextCppDoc =
    "Run OCR using the module-level singleton engine.\n\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    weights_dir (str): directory containing model weights.\n"
    "    save_annotated (bool): write annotated image.\n"
    "    annotated_path (str): custom annotated image path.\n"
    "    lang (str): 'vi' or 'en'.\n"
    "    return_dict (bool): return structured dicts instead of plain strings.\n";

// Strict UTF-8 decoding of every byte, embedded zero bytes included. Invalid
// input raises the pending UnicodeDecodeError, e.g. "\xff" ->
// UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0.
py::str decode_utf8(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(text);
}

// Sets `type` as the pending Python error with `message` decoded as UTF-8,
// bytes that are not UTF-8 shown as \xNN escapes.
void set_error(PyObject* type, const char* message) {
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
  if (text == nullptr) return;  // the decoding's own error (out of memory) stays pending
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// The C++ exception types pybind11 maps by default, to the same Python
// types, with the message decoded by set_error. Python errors and pybind11's
// own exceptions are left to pybind11.
void translate_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::bad_alloc& e) {
    set_error(PyExc_MemoryError, e.what());
  } catch (const std::domain_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    set_error(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    set_error(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
  }
}

// Converts only once the pipeline has returned its whole list, so a failure
// in the pipeline never leaves a partial Python list behind. The result is
// always a list: of str, or of dicts whose keys are inserted in the order
// "text", "confidence", "box", e.g.
//   {"text": "Hello", "confidence": 0.75, "box": [(10, 20), (110, 20), (110, 50), (10, 50)]}
py::object to_python(const std::vector<ozmi::OcrResult>& results, bool return_dict) {
  py::list out;
  for (const ozmi::OcrResult& result : results) {
    if (!return_dict) {
      out.append(decode_utf8(result.text));
      continue;
    }
    py::dict entry;
    entry["text"] = decode_utf8(result.text);
    // Widened from float32: 0.9f shows as 0.8999999761581421, 0.75f as 0.75.
    entry["confidence"] = py::float_(static_cast<double>(result.confidence));
    py::list box;
    for (const cv::Point& point : result.box) {
      box.append(py::make_tuple(point.x, point.y));
    }
    entry["box"] = std::move(box);
    out.append(std::move(entry));
  }
  return std::move(out);
}

// The engine extract_text_cpp keeps between calls, with the weights_dir it
// was built from. Invariant: when `engine` is set, `weights_dir` holds exactly
// the bytes it was constructed with.
struct SingletonEngine {
  std::unique_ptr<ozmi::OcrEngine> engine;
  std::string weights_dir;

  // Reuses the engine for the same bytes; any other string, even another
  // spelling of the same directory ("w" and "w/"), builds a new engine and
  // drops the old one with every model it had loaded.
  ozmi::OcrEngine& for_weights(const std::string& dir) {
    if (engine && weights_dir == dir) {
      return *engine;
    }
    std::string dir_copy = dir;
    auto fresh = std::make_unique<ozmi::OcrEngine>(dir);  // may throw; the old engine stays in place
    engine = std::move(fresh);                              // destroys the old engine
    weights_dir = std::move(dir_copy);
    return *engine;
  }
};

}  // namespace

PYBIND11_MODULE(_ozmi_core, m) {
  m.doc() = kModuleDoc;
  py::register_local_exception_translator(translate_exception);

  py::class_<ozmi::OcrEngine>(m, "OcrEngine", kClassDoc)
      .def(py::init<const std::string&>(), py::arg("weights_dir"))
      .def(
          "extract",
          [](ozmi::OcrEngine& self, const std::string& filepath, const std::string& lang, bool save_annotated,
             const std::string& annotated_path, bool return_dict) -> py::object {
            return to_python(self.extract(filepath, lang, save_annotated, annotated_path), return_dict);
          },
          py::arg("filepath"), py::arg("lang") = "vi", py::arg("save_annotated") = false,
          py::arg("annotated_path") = "", py::arg("return_dict") = false, kExtractDoc);

  // The singleton lives in the function object's own capture rather than in a
  // C++ static: it dies when the module's namespace is cleared at interpreter
  // shutdown (with Python and ONNX Runtime still fully alive), instead of
  // during the process's static destructors, whose order against the
  // runtime's own statics is not ours to choose.
  auto singleton = std::make_shared<SingletonEngine>();
  m.def(
      "extract_text_cpp",
      [singleton](const std::string& filepath, const std::string& weights_dir, bool save_annotated,
                  const std::string& annotated_path, const std::string& lang, bool return_dict) -> py::object {
        ozmi::OcrEngine& engine = singleton->for_weights(weights_dir);
        return to_python(engine.extract(filepath, lang, save_annotated, annotated_path), return_dict);
      },
      py::arg("filepath"), py::arg("weights_dir"), py::arg("save_annotated") = false, py::arg("annotated_path") = "",
      py::arg("lang") = "vi", py::arg("return_dict") = false, kExtractTextCppDoc);
}
