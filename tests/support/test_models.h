// Where the tests find the tiny models that fixtures/build_models.py writes.
#pragma once

#include <string>

namespace ozmi::test {

inline std::string model_path(const std::string& file) { return std::string(OZMI_TEST_MODELS_DIR) + "/" + file; }

}  // namespace ozmi::test
