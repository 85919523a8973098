#include "recognition/vocabulary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/file_checks.h"

namespace ozmi {
namespace {

constexpr int kStartId = 1;
constexpr int kEndId = 2;
constexpr int kFirstSymbolId = 4;

// The texts of identifiers 0..3. A "chars" entry equal to one of them is
// accepted but never emitted, because decoding filters by text, not by id.
const std::array<const char*, kFirstSymbolId> kSpecialTokens = {"<pad>", "<sos>", "<eos>", "<mask>"};

bool is_special(const std::string& token) {
  return std::any_of(kSpecialTokens.begin(), kSpecialTokens.end(),
                     [&token](const char* special) { return token == special; });
}

// The declared size as a 32-bit integer. Numbers beyond its range are held at
// its ends (1e20 -> 2147483647, -1e20 -> -2147483648): converting such a
// float straight to int is undefined, and nothing reads the value, so a file
// that says too much still loads. Non-numbers get the library's type error.
int read_size(const nlohmann::json& value) {
  constexpr auto lowest = static_cast<double>(std::numeric_limits<int>::min());
  constexpr auto highest = static_cast<double>(std::numeric_limits<int>::max());
  if (value.is_number_float()) {
    return static_cast<int>(std::clamp(std::trunc(value.get<double>()), lowest, highest));
  }
  if (value.is_number_unsigned()) {
    return static_cast<int>(std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int>::max()));
  }
  if (value.is_number_integer()) {
    return static_cast<int>(std::clamp<int64_t>(value.get<int64_t>(), std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
  }
  return value.get<int>();
}

}  // namespace

Vocabulary::Vocabulary(const std::string& path) {
  // Opening a FIFO would wait for a writer for ever: only a regular file (or a
  // link to one) is opened, anything else is a file that cannot be opened.
  if (path_kind(path) != PathKind::kRegular) throw std::runtime_error("Cannot open vocab file: " + printable(path));
  std::ifstream file(path);
  if (!file.is_open()) throw std::runtime_error("Cannot open vocab file: " + printable(path));

  // Errors are the JSON library's own: parse_error 101 for bad syntax or
  // trailing text, type_error 305 when the top level is neither an object nor
  // null, type_error 302 for a missing or mistyped key. The document is kept
  // non-const on purpose: operator[] on a missing key then yields null (and a
  // null document becomes an object), so a missing "chars" reports
  // "type must be array, but is null".
  nlohmann::json doc = nlohmann::json::parse(file);
  const auto chars = doc["chars"].get<std::vector<std::string>>();
  // A fractional size is truncated (3.9 -> 3); true and false read as 1 and 0.
  total_vocab_size_ = read_size(doc["total_vocab_size"]);

  id_to_token_.reserve(chars.size() + kSpecialTokens.size());
  for (size_t id = 0; id < kSpecialTokens.size(); ++id) id_to_token_.emplace(static_cast<int>(id), kSpecialTokens[id]);
  for (size_t i = 0; i < chars.size(); ++i) id_to_token_.emplace(kFirstSymbolId + static_cast<int>(i), chars[i]);
}

std::string Vocabulary::decode(const std::vector<int>& ids) const {
  const auto first_start = std::find(ids.begin(), ids.end(), kStartId);
  const auto begin = first_start == ids.end() ? ids.begin() : first_start + 1;
  const auto end = std::find(begin, ids.end(), kEndId);

  std::string text;
  for (auto it = begin; it != end; ++it) {
    const auto entry = id_to_token_.find(*it);
    if (entry == id_to_token_.end() || is_special(entry->second)) continue;
    text += entry->second;
  }
  return text;
}

}  // namespace ozmi
