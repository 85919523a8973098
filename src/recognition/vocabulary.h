// The Vietnamese token table, loaded from "vocab.json".
//
// Identifiers 0 to 3 are fixed ("<pad>", "<sos>", "<eos>", "<mask>"); entry i
// of the file's "chars" array becomes identifier 4 + i. With "chars" equal to
// ["a", "b", "c"], identifier 4 reads "a" and 6 reads "c".
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace ozmi {

class Vocabulary {
 public:
  // Reads {"chars": [...], "total_vocab_size": n}. Throws std::runtime_error
  // "Cannot open vocab file: <path>" when the file cannot be opened or is no
  // regular file (a FIFO, a device, a directory), and the
  // JSON library's own parse_error / type_error for malformed content.
  explicit Vocabulary(const std::string& path);

  // Text of one recognised sequence: everything up to and including the first
  // start identifier (1) is dropped, decoding stops at the first end
  // identifier (2) after it, and special or unknown identifiers are skipped.
  // With chars a, b, c: {5, 1, 4, 0, 5, 2, 6} -> "ab".
  std::string decode(const std::vector<int>& ids) const;

  const std::unordered_map<int, std::string>& id_to_token() const { return id_to_token_; }

  // The size the file declares, truncated to an integer; nothing checks it
  // against the table or the decoder.
  int total_vocab_size() const { return total_vocab_size_; }

 private:
  std::unordered_map<int, std::string> id_to_token_;
  int total_vocab_size_ = 0;
};

}  // namespace ozmi
