// The host line stream: line ends, end of file and open failures.
#include "fmhost/utf8_ifstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rule_xml_support.h"

namespace {

using fmcc_test::TempFile;

// Stops on eof() or on a failed getline(), whichever the stream reports first, and does not keep
// the line of a failed call. An empty file thus gives no lines, and a lone line end gives one
// empty line.
std::vector<std::string> ReadAll(UTF8_ifstream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (!in.eof()) {
    if (!in.getline(line)) break;
    lines.push_back(line);
  }
  return lines;
}

TEST(Utf8Ifstream, LinesWithoutTheirEnds) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"newline", "a\nb c\n", {"a", "b c"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"last line without end", "a\nb", {"a", "b"}},
      {"empty lines kept", "a\n\n\nb\n", {"a", "", "", "b"}},
      {"byte-order mark dropped", "\xEF\xBB\xBF<x/>\n", {"<x/>"}},
      {"only a line end", "\n", {""}},
      {"empty file", "", {}},
      {"lone cr inside a line stays", "a\rb\n", {"a\rb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.content);
    UTF8_ifstream in;
    ASSERT_TRUE(in.open(f.path(), UTF8_ifstream::kRead,
                        UTF8_ifstream::kShareReadWrite));
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(c.lines, ReadAll(in));
    EXPECT_TRUE(in.eof());
    // The old text shows that a getline() past the end clears its argument as well as returning
    // false.
    std::string line = "old";
    EXPECT_FALSE(in.getline(line));
    EXPECT_EQ("", line);
    EXPECT_TRUE(in.fail());
    in.close();
    EXPECT_FALSE(in.is_open());
    EXPECT_FALSE(in.fail());
  }
}

TEST(Utf8Ifstream, OpenFailures) {
  TempFile existing("x\n");
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"empty name", ""},
      {"missing file", existing.path() + ".missing"},
      {"directory", "/tmp"},
  };
  // A directory needs its own case because open(2) accepts one for reading on Linux, so the stream
  // itself has to refuse it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UTF8_ifstream in;
    EXPECT_FALSE(
        in.open(c.path, UTF8_ifstream::kRead, UTF8_ifstream::kShareReadWrite));
    EXPECT_TRUE(in.fail());
    EXPECT_FALSE(in.is_open());
    // A loop on !eof() is therefore entered after a failed open; the false from getline() below is
    // what ends it.
    EXPECT_FALSE(in.eof());
    std::string line;
    EXPECT_FALSE(in.getline(line));
  }
}

TEST(Utf8Ifstream, ReopenReadsTheNewFileFromItsStart) {
  TempFile first("one\ntwo\n");
  TempFile second("three\n");
  UTF8_ifstream in;
  ASSERT_TRUE(in.open(first.path()));
  std::string line;
  ASSERT_TRUE(in.getline(line));
  // Line "two" is still unread here. Neither it nor the failed state of this open may show up
  // after the next successful one.
  EXPECT_FALSE(in.open(first.path() + ".missing"));
  EXPECT_TRUE(in.fail());
  ASSERT_TRUE(in.open(second.path()));
  EXPECT_EQ(std::vector<std::string>{"three"}, ReadAll(in));
}

}  // namespace
