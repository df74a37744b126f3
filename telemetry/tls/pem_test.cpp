// The PEM reader: blocks, labels, header lines and bodies of every shape
// a trust file or a key file may take, decoded in place and one at a time.
#include "telemetry/tls/pem.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zt::tls {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The expected form of one decoded block. A row that gives only a label and DER leaves `headers`
// empty, and the table then demands that the block has no header lines.
struct Expected {
  std::string label;
  std::string der;
  Headers headers = {};
};

// One row of the table: `blocks` lists what must come out of `text`, in text order. An empty list
// means that nothing in the text may decode.
struct PemCase {
  const char* name;
  std::string text;
  std::vector<Expected> blocks;
};

// "hello world", "abc", "ab", "a" in base64.
constexpr const char* kHello = "aGVsbG8gd29ybGQ=";

// Every block of `text` as DecodePemBlocksInPlace finds it, in values of
// their own, with the header lines DecodeFirstPemBlock reads from where each
// block begins. Each block's DER must lie inside the decoded text.
std::vector<PemBlock> DecodeAll(const std::string& text) {
  // Decoding writes over its input, so it runs on a copy. `text` stays valid PEM, and offsets
  // found in `decoded` still fit it.
  std::string decoded = text;
  std::vector<PemBlock> blocks;
  DecodePemBlocksInPlace(decoded, [&](const PemBlockInPlace& block) {
    // An empty body is held to this too: its view must point into the text, since a default-made
    // view, with null data, would fail here.
    EXPECT_GE(block.der.data(), decoded.data());
    EXPECT_LE(block.der.data() + block.der.size(), decoded.data() + decoded.size());
    // The views die with `decoded` when this function returns, so label and DER are copied out.
    PemBlock owned{std::string(block.label), {}, std::string(block.der)};
    if (block.has_headers) {
      // The label stands right after "-----BEGIN " in the text as it was.
      const size_t begin = static_cast<size_t>(block.label.data() - decoded.data()) - 11;
      std::optional<PemBlock> first = DecodeFirstPemBlock(std::string_view(text).substr(begin));
      // DecodeFirstPemBlock passes over blocks it finds malformed and could return a later one, so
      // label and DER are compared before its headers are taken.
      EXPECT_TRUE(first && first->label == owned.label && first->der == owned.der);
      if (first) owned.headers = first->headers;
      EXPECT_FALSE(owned.headers.empty());
    }
    blocks.push_back(std::move(owned));
  });
  return blocks;
}

// Puts one line feed after `body`, so a body needs none of its own. Header lines go in `body` as
// well, with the blank line that ends them.
std::string Block(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

TEST(DecodePemBlocks, Table) {
  // Where a bad block stands before a good one, the row also shows that decoding goes on after the
  // bad one. "YWJjY===" has a length divisible by 4, yet its fifth symbol carries only 6 bits, too
  // few for a byte. "YW\nJj Y Q = =\n" without its blanks is "YWJjYQ==", which gives "abc" and
  // "a".
  const PemCase cases[] = {
      {"one block", Block("CERTIFICATE", kHello), {{"CERTIFICATE", "hello world"}}},
      {"text around and between blocks",
       "preamble\n" + Block("A", "YWJj") + "middle text\n" + Block("B", "YWI=") + "trailer",
       {{"A", "abc"}, {"B", "ab"}}},
      {"label with spaces", Block("RSA PRIVATE KEY", "YQ=="), {{"RSA PRIVATE KEY", "a"}}},
      {"body split over lines with blanks", Block("X", "aGVs bG8g\n\td29y\nbGQ="), {{"X", "hello world"}}},
      {"carriage returns", "-----BEGIN X-----\r\nYWJj\r\n-----END X-----\r\n", {{"X", "abc"}}},
      {"no final line feed", "-----BEGIN X-----\nYWJj\n-----END X-----", {{"X", "abc"}}},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", {{"X", ""}}},
      {"header lines",
       Block("RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info:  AES-128-CBC,00FF \n\nYWJj"),
       {{"RSA PRIVATE KEY", "abc", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00FF"}}}}},
      {"bad base64 character skipped", Block("BAD", "YW!j") + Block("GOOD", "YWJj"), {{"GOOD", "abc"}}},
      {"base64 missing padding skipped", Block("BAD", "YWI") + Block("GOOD", "YWJj"), {{"GOOD", "abc"}}},
      {"padding in the middle skipped", Block("BAD", "YQ==YWJj") + Block("GOOD", "YWJj"), {{"GOOD", "abc"}}},
      {"padding split by blanks", Block("X", "YW\nJj Y Q = =\n"), {{"X", "abca"}}},
      {"padding before a last symbol skipped",
       Block("BAD", "YW=j") + Block("GOOD", "YWI="),
       {{"GOOD", "ab"}}},
      {"three padding symbols skipped", Block("BAD", "YWJjY===") + Block("GOOD", "YQ=="), {{"GOOD", "a"}}},
      {"only padding skipped", Block("BAD", "====") + Block("GOOD", "YQ=="), {{"GOOD", "a"}}},
      {"mismatched END label skipped",
       "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATES-----\n" + Block("GOOD", "YWI="),
       {{"GOOD", "ab"}}},
      {"END line with trailing text skipped", "-----BEGIN X-----\nYWJj\n-----END X----- junk\n", {}},
      {"no END line", "-----BEGIN X-----\nYWJj\n", {}},
      {"BEGIN line without closing dashes", "-----BEGIN X\nYWJj\n-----END X-----\n", {}},
      {"BEGIN not at the start of a line", "text -----BEGIN X-----\nYWJj\n-----END X-----\n", {}},
      {"no block at all", "just some text\n", {}},
      {"empty text", "", {}},
      {"block inside a broken block is found",
       "-----BEGIN OUTER-----\n" + Block("INNER", "YWJj") + "-----END OTHER-----\n",
       {{"INNER", "abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PemBlock> got = DecodeAll(c.text);
    // Stops the test on a wrong count, as the loop below indexes both lists by the same `i`.
    ASSERT_EQ(got.size(), c.blocks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].label, c.blocks[i].label);
      EXPECT_EQ(got[i].der, c.blocks[i].der);
      EXPECT_EQ(got[i].headers, c.blocks[i].headers);
    }
  }
}

TEST(DecodePemBlocks, BinaryBodyRoundTrips) {
  // All 256 byte values, so sign handling in the decoder shows.
  std::string bytes;
  // The counter is an int because a char cannot reach 256, and the loop would not end.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  std::string body =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
      "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx\n"
      "cnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq\n"
      "q6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj\n"
      "5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  // 256 bytes are 85 groups of three and one byte over, so the body also ends in a padded group,
  // "/w==" for 0xFF.
  std::vector<PemBlock> got = DecodeAll(Block("BYTES", body));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].der, bytes);
}

TEST(DecodePemBlocks, BeginLinesWithoutEndDoNotHang) {
  // Each BEGIN line once looked for its END through the whole rest of the
  // text: a mangled trust file of 4 MB took minutes, one of 64 MiB days.
  constexpr size_t kJunkLines = 200'000;
  std::string junk;
  // Each round adds 18 + 5 = 23 bytes, about 4.6 MB in all.
  for (size_t i = 0; i < kJunkLines; ++i) junk += "-----BEGIN X-----\nYWJj\n";
  // Pairs of text and the label of its only good block, empty for none. The good block stands once
  // after the junk and once before it.
  const std::pair<std::string, std::string> cases[] = {
      {junk, ""}, {junk + Block("GOOD", "YWJj"), "GOOD"}, {Block("FIRST", "YWJj") + junk, "FIRST"}};
  for (const auto& [text, label] : cases) {
    SCOPED_TRACE(label);
    auto start = std::chrono::steady_clock::now();
    std::vector<PemBlock> got = DecodeAll(text);
    std::optional<PemBlock> first = DecodeFirstPemBlock(text);
    // One limit covers both decoders. It is checked only after they return, so a slow run fails
    // late and is not cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(got.size(), label.empty() ? 0u : 1u);
    // Must hold before `first` is dereferenced below.
    ASSERT_EQ(first.has_value(), !label.empty());
    if (!label.empty()) {
      EXPECT_EQ(got[0].label, label);
      EXPECT_EQ(got[0].der, "abc");
      EXPECT_EQ(first->label, label);
    }
  }
}

TEST(DecodeFirstPemBlock, FirstWellFormedBlockOnly) {
  std::string text = Block("BROKEN", "YW!j") + Block("FIRST", "YWJj") + Block("SECOND", "YWI=");
  std::optional<PemBlock> first = DecodeFirstPemBlock(text);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->label, "FIRST");
  EXPECT_EQ(first->der, "abc");
  EXPECT_FALSE(DecodeFirstPemBlock("no pem here").has_value());
  // A text whose only block is malformed gives no value, rather than a block with an empty body.
  EXPECT_FALSE(DecodeFirstPemBlock(Block("BROKEN", "YW!j")).has_value());
}

}  // namespace
}  // namespace zt::tls
