#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "recognition/vocabulary.h"

namespace ozmi {
namespace {

namespace fs = std::filesystem;

// Each test writes its vocabulary files into a directory of its own.
class VocabularyTest : public ::testing::Test {
 protected:
  // The process number keeps test programs running side by side apart, and the test name keeps the
  // tests within one process apart. The directory has to exist before write() is called, since
  // opening an output stream creates a file but no directories.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("ozmi_vocab_" + std::to_string(getpid()) + "_" + info->name());
    fs::create_directories(dir_);
  }
  // Runs even when an assertion has ended the test body early, so a failing test leaves no files
  // behind.
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, ready for the Vocabulary constructor. Writing the same name again
  // replaces the earlier content, which the loop over declared sizes relies on.
  std::string write(const std::string& name, const std::string& content) const {
    const fs::path path = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so its content is complete before a Vocabulary reads it. Binary mode keeps the
    // bytes exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

// Selects the exception a case must raise: kOpen a std::runtime_error from outside the JSON
// library, kParse a json::parse_error, kType a json::type_error.
enum class Failure { kOpen, kParse, kType };

// A malformed file must fail the load (never give a partial or empty table).
// The JSON library's errors pass through as they are: which kind comes tells
// that the file was parsed as a whole before anything was read from it, and
// that "chars" and "total_vocab_size" are required with their types; their
// wording is the library's.
TEST_F(VocabularyTest, MalformedFilesFailTheLoad) {
  struct Case {
    const char* content;  // nullptr: no file at all
    Failure failure;
  };
  const Case cases[] = {
      {nullptr, Failure::kOpen},
      {R"({"chars": ["a"], )", Failure::kParse},
      {R"({"chars": ["a"], "total_vocab_size": 5} x)", Failure::kParse},  // trailing text
      {R"({"chars": ["a"], "total_vocab_size": 5 /* size */})", Failure::kParse},
      {"", Failure::kParse},
      {"\xff\xfe\x80", Failure::kParse},
      {R"(["a", "b"])", Failure::kType},
      {R"("abc")", Failure::kType},
      {"17", Failure::kType},
      {"{}", Failure::kType},
      {"null", Failure::kType},
      {R"({"total_vocab_size": 5})", Failure::kType},
      {R"({"chars": {"a": 1}, "total_vocab_size": 5})", Failure::kType},
      {R"({"chars": "abc", "total_vocab_size": 5})", Failure::kType},
      {R"({"chars": ["a", 1], "total_vocab_size": 5})", Failure::kType},
      {R"({"chars": ["a", null]})", Failure::kType},
      {R"({"chars": ["a"]})", Failure::kType},
      {R"({"chars": ["a"], "total_vocab_size": "5"})", Failure::kType},
      {R"({"chars": ["a"], "total_vocab_size": [5]})", Failure::kType},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    const std::string name = "vocab" + std::to_string(index++) + ".json";
    const std::string path = c.content ? write(name, c.content) : (dir_ / name).string();
    try {
      const Vocabulary vocabulary(path);
      ADD_FAILURE() << "loaded a malformed vocabulary";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(c.failure, Failure::kParse) << e.what();
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(c.failure, Failure::kType) << e.what();
    } catch (const std::runtime_error& e) {
      ASSERT_EQ(c.failure, Failure::kOpen) << e.what();
      EXPECT_EQ(std::string(e.what()), "Cannot open vocab file: " + path);
    }
  }
}

TEST_F(VocabularyTest, WhatIsNotARegularFileCannotBeOpened) {
  // A FIFO without a writer would block the open for ever.
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir_ / "folder.json").string();
  fs::create_directory(folder);
  for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
    try {
      const Vocabulary vocabulary(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open vocab file: " + path);
    }
  }
  // A link to a vocabulary file is one.
  const std::string real = write("real.json", R"({"chars": ["a"], "total_vocab_size": 5})");
  fs::create_symlink(real, dir_ / "link.json");
  EXPECT_EQ(Vocabulary((dir_ / "link.json").string()).decode({1, 4, 2}), "a");
}

// Comparing the whole map also shows that nothing else was added. The extra key "x" must be
// ignored, and the declared 7 here equals the 4 fixed identifiers plus 3 entries.
TEST_F(VocabularyTest, LoadsTheFixedIdentifiersThenTheEntriesInOrder) {
  const Vocabulary vocabulary(write("vocab.json", R"({"chars": ["a", "b", "c"], "total_vocab_size": 7, "x": 1})"));
  const std::unordered_map<int, std::string> expected{{0, "<pad>"}, {1, "<sos>"}, {2, "<eos>"}, {3, "<mask>"},
                                                      {4, "a"},     {5, "b"},     {6, "c"}};
  EXPECT_EQ(vocabulary.id_to_token(), expected);
  EXPECT_EQ(vocabulary.total_vocab_size(), 7);
}

TEST_F(VocabularyTest, DeclaredSizeIsReadAsAnIntegerAndCheckedAgainstNothing) {
  struct Case {
    const char* size;
    int expected;
  };
  // Fractions are cut toward zero, so -2.5 gives -2 and not -3, and booleans count as 1 and 0.
  // 4294967296 is 2^32, whose low 32 bits are all zero: plain narrowing would give 0, so this case
  // tells clamping from wrapping.
  const Case cases[] = {{"3.9", 3}, {"-2.5", -2}, {"true", 1}, {"false", 0}, {"1000", 1000},
                        // Beyond a 32-bit integer: held at its ends.
                        {"1e20", 2147483647}, {"-1e20", -2147483647 - 1}, {"4294967296", 2147483647},
                        {"-9223372036854775808", -2147483647 - 1}, {"2147483647", 2147483647}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Vocabulary vocabulary(
        write("vocab.json", std::string(R"({"chars": ["a", "b"], "total_vocab_size": )") + c.size + "}"));
    EXPECT_EQ(vocabulary.total_vocab_size(), c.expected);
    // 4 fixed identifiers plus "a" and "b", whatever size the file declares.
    EXPECT_EQ(vocabulary.id_to_token().size(), 6u);
  }
}

// The four fixed identifiers remain in the table, yet none of them produces text. In the first
// list 4 and 5 have no entry; the second has no start, so it is read from its beginning and pad,
// mask and 7 each add nothing.
TEST_F(VocabularyTest, AnEmptyTableDecodesEverythingToEmptyText) {
  const Vocabulary vocabulary(write("vocab.json", R"({"chars": [], "total_vocab_size": 0})"));
  EXPECT_EQ(vocabulary.id_to_token().size(), 4u);
  EXPECT_EQ(vocabulary.decode({1, 4, 5, 2}), "");
  EXPECT_EQ(vocabulary.decode({0, 3, 7}), "");
}

TEST_F(VocabularyTest, DecodesBetweenTheFirstStartAndTheNextEnd) {
  const Vocabulary vocabulary(write("vocab.json", R"({"chars": ["a", "b", "c"], "total_vocab_size": 7})"));
  struct Case {
    std::vector<int> ids;
    const char* text;
  };
  // Reading begins after the first 1, or at the front if there is none, and stops at the first 2
  // after that point. In {1, 4, 5, 2, 6} the 6 is never reached; in {2, 1, 6, 4} the 2 lies before
  // the start, so 6 and 4 give "ca".
  const Case cases[] = {
      {{1, 4, 5, 2, 6}, "ab"},
      {{4, 5}, "ab"},                // no start, no end
      {{1, 2}, ""},
      {{1, 0, 4, 3, 9}, "a"},        // pad, mask and 9 (no entry) skipped
      {{5, 1, 4}, "a"},              // everything up to the first start dropped
      {{2, 1, 6, 4}, "ca"},          // an end before the start does not stop
      {{1, 4, 1, 5, 2}, "ab"},       // a second start is skipped like pad
      {{1, 6, -1, 2, 2}, "c"},       // negative identifiers have no entry
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(vocabulary.decode(c.ids), c.text);
  }
}

TEST_F(VocabularyTest, EntriesAreEmittedWholeRepeatsKeepTheirOwnIdsAndSpecialTextsNeverAppear) {
  // 4 "ấ", 5 "<eos>" (never emitted, and no end of decoding), 6 "ấ", 7 "ng".
  const Vocabulary vocabulary(
      write("vocab.json", R"({"chars": ["ấ", "<eos>", "ấ", "ng"], "total_vocab_size": 8})"));
  EXPECT_EQ(vocabulary.id_to_token().at(6), "ấ");
  // Decoding goes by identifier, not by text: 5 adds nothing and decoding continues past it, 7
  // adds both letters of "ng", 6 repeats the text of 4, and 2 stops before the last 4.
  EXPECT_EQ(vocabulary.decode({1, 4, 5, 7, 6, 2, 4}), "ấngấ");
}

}  // namespace
}  // namespace ozmi
