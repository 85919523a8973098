// The Vietnamese token table, loaded from "vocab.json".
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace ozmi {

class Vocabulary {
 public:
  explicit Vocabulary(const std::string& path);
  std::string decode(const std::vector<int>& ids) const;
};

}  // namespace ozmi
