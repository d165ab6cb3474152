// The keyword index's tokeniser at its edges (empty texts, long runs,
// joiners at the ends, digit groups, scripts without spaces, code points of
// every width) and the index: a bulk build on many threads equals additions
// one by one, removals and filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/keyword_index.h"

namespace quarnel::text {
namespace {

// The 4 is the width of a char32_t in bytes. The empty second part means that no case-folded text
// is given.
TextInput input(const std::u32string& s) { return {{s.data(), s.size(), 4}, {}}; }

std::vector<std::u32string> terms_of(const std::u32string& s) { return Scanner().terms(input(s)); }

// Terms are compared in order: a joined token comes first as a whole, then its pieces, as in
// "a@b", "a", "b".
struct Case {
  std::u32string text;
  std::vector<std::u32string> terms;
};

class TokenizerEdges : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizerEdges, GivesTheseTerms) { EXPECT_EQ(terms_of(GetParam().text), GetParam().terms); }

// A token that is a single piece is listed once, so "abc" gives one term and not two. In a run of
// capitals the split falls before the last one when a small letter follows: "HTTPServer" gives
// "http" and "server". In "1,000.5" the group comma is dropped and the point between digits stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerEdges,
    ::testing::Values(
        Case{U"", {}}, Case{U" \t\n", {}}, Case{U"-./:@,", {}}, Case{U"_", {U"_"}},
        // Joiners at the ends bind nothing.
        Case{U"-abc-", {U"abc"}}, Case{U".x.", {U"x"}}, Case{U"@a@b@", {U"a@b", U"a", U"b"}},
        Case{U"a-", {U"a"}}, Case{U"-", {}}, Case{U"a--b", {U"a", U"b"}},
        Case{U"a_", {U"a_", U"a"}}, Case{U"_A", {U"_a", U"a"}},
        // Digit groups: a digit before, exactly three after.
        Case{U"1,000", {U"1000"}}, Case{U"1,000,000", {U"1000000"}}, Case{U",100", {U"100"}},
        Case{U"1,00", {U"1", U"00"}}, Case{U"1,0000", {U"1", U"0000"}},
        Case{U"1,000.5", {U"1000.5"}}, Case{U"12,345,", {U"12345"}}, Case{U"x,000", {U"x", U"000"}},
        Case{U"3.14", {U"3.14"}}, Case{U"v1.2", {U"v1.2"}}, Case{U"1.a", {U"1.a", U"1", U"a"}},
        // Case changes.
        Case{U"ABc", {U"abc", U"a", U"bc"}}, Case{U"aBC", {U"abc", U"a", U"bc"}},
        Case{U"HTTPServer", {U"httpserver", U"http", U"server"}},
        Case{U"x.getUser", {U"x.getuser", U"x", U"getuser", U"get", U"user"}},
        // Code points no caller registered are no word characters.
        Case{U"a\u00e9b", {U"a", U"b"}}));

TEST(Tokenizer, RegisteredScriptsWithoutSpacesAreOneTokenPerRun) {
  // The table is shared by the whole process, so these registrations outlast this test and later
  // tests in the same run see them.
  for (char32_t c : {U'中', U'文', U'字', U'日', U'本'}) CharClasses::shared().set(c, kAlnum);
  EXPECT_EQ(terms_of(U"中文字 日本"), (std::vector<std::u32string>{U"中文字", U"日本"}));
  // Digits followed by registered characters do not split, so "4821中文" stays one piece.
  EXPECT_EQ(terms_of(U"PRJ-4821中文"),
            (std::vector<std::u32string>{U"prj-4821中文", U"prj", U"4821中文"}));
  // The ideographic full stop was not registered and therefore separates.
  EXPECT_EQ(terms_of(U"中文。日本"), (std::vector<std::u32string>{U"中文", U"日本"}));
}

TEST(Tokenizer, LongRunsAreOneTermAndKeysDependOnEveryCharacter) {
  std::u32string run(200000, U'a');
  auto terms = terms_of(run);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].size(), run.size());
  std::u32string other = run;
  // The changed character lies deep in the run, so a key computed from just a prefix or the length
  // would come out equal and fail the test.
  other[123456] = U'b';
  std::vector<uint64_t> a, b;
  Scanner().append_keys(input(run), a);
  Scanner().append_keys(input(other), b);
  EXPECT_NE(a, b);
  // A long run of joined pieces gives each piece.
  std::u32string joined;
  for (int i = 0; i < 5000; ++i) joined += U"ab-";
  // One term for the whole token and 5000 for its pieces. Equal pieces are not merged, and the
  // last joiner binds nothing.
  EXPECT_EQ(terms_of(joined).size(), 5001u);
}

TEST(Tokenizer, EveryWidthAndAGivenFoldGiveTheSameKeys) {
  const std::string narrow = "Ticket PRJ-4821: getUserName 1,000";
  const std::u16string mid(narrow.begin(), narrow.end());
  const std::u32string wide(narrow.begin(), narrow.end());
  // Folded by hand for ASCII only. The unfolded text is passed along with it, because the splits
  // in "getUserName" depend on the capitals.
  std::u32string lower = wide;
  for (auto& c : lower) c = (c >= U'A' && c <= U'Z') ? c + 32 : c;
  std::vector<uint64_t> k1, k2, k4, kf;
  Scanner s;
  s.append_keys({{narrow.data(), narrow.size(), 1}, {}}, k1);
  s.append_keys({{mid.data(), mid.size(), 2}, {}}, k2);
  s.append_keys({{wide.data(), wide.size(), 4}, {}}, k4);
  s.append_keys({{wide.data(), wide.size(), 4}, {lower.data(), lower.size(), 4}}, kf);
  // One key for "ticket", three for "prj-4821" and its pieces, four for "getusername" and its
  // pieces, and one for "1000".
  EXPECT_EQ(k1.size(), 9u);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(k1, k4);
  EXPECT_EQ(k1, kf);
  // A fold must be as long as its text, and a width of 3 is refused below.
  EXPECT_THROW(check_input({{wide.data(), wide.size(), 4}, {lower.data(), 3, 4}}),
               std::invalid_argument);
  EXPECT_THROW(check_input({{wide.data(), wide.size(), 3}, {}}), std::invalid_argument);
}

// A fixed nonzero seed makes the xorshift sequence, and so the texts, the same in each run. Texts
// hold 0 to 6 words, so empty ones and repeated words both occur.
std::vector<std::u32string> corpus(size_t n) {
  const std::u32string words[] = {U"alpha", U"beta", U"PRJ-4821", U"getUserName", U"1,000",
                                  U"the", U"v2.0.1", U"snake_case", U"中文"};
  std::vector<std::u32string> out;
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    std::u32string t;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (uint64_t w = x % 7; w > 0; --w) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      t += words[x % 9];
      t += U' ';
    }
    out.push_back(t);
  }
  return out;
}

TEST(KeywordIndex, ABuildOnManyThreadsEqualsAdditionsOneByOne) {
  const auto texts = corpus(3000);
  std::vector<int64_t> ids;
  std::vector<TextInput> inputs;
  for (size_t i = 0; i < texts.size(); ++i) {
    // 7919 and 3001 share no factor, so the ids are distinct. They run out of order between -1500
    // and 1500, starting with -1500 and 417, so slots cannot be mistaken for ids.
    ids.push_back(static_cast<int64_t>(i * 7919 % 3001) - 1500);
    inputs.push_back(input(texts[i]));
  }
  KeywordIndex bulk(1.2, 0.75), single(1.2, 0.75);
  bulk.build(ids, inputs, 4, 64);
  // Thresholds far above the 3000 texts, so that the merge() after the loop does the folding and
  // the finished arrays can be compared one to one.
  const MergePolicy never{1 << 30, 1, 1 << 30};
  for (size_t i = 0; i < texts.size(); ++i) single.add(ids[i], inputs[i], never);
  single.merge();
  EXPECT_EQ(bulk.keys(), single.keys());
  EXPECT_EQ(bulk.ptr(), single.ptr());
  EXPECT_EQ(bulk.posting_slots(), single.posting_slots());
  EXPECT_EQ(bulk.posting_tfs(), single.posting_tfs());
  EXPECT_EQ(bulk.lengths(), single.lengths());
  // Compares ids and scores together, in order, so a different ranking of ties would fail as well.
  for (const std::u32string q : {U"alpha prj", U"the", U"1000 name", U"中文 beta"}) {
    EXPECT_EQ(bulk.search(input(q), 20, nullptr, 0, false),
              single.search(input(q), 20, nullptr, 0, false));
  }
}

TEST(KeywordIndex, RemovalsAndFiltersLeaveOnlyWhatIsAsked) {
  KeywordIndex index(1.2, 0.75);
  const std::u32string a = U"PRJ-4821 login", b = U"PRJ-4822 billing", c = U"PRJ-4821 again";
  index.build({10, 11, 12}, {input(a), input(b), input(c)}, 1, 1 << 18);
  EXPECT_THROW(index.build({1, 2, 1}, {input(a), input(b), input(c)}, 1, 1), std::invalid_argument);
  // The build with the repeated id 1 was refused without touching the three documents already
  // there.
  EXPECT_EQ(index.size(), 3);
  const MergePolicy policy;
  EXPECT_TRUE(index.remove(10, policy));
  EXPECT_FALSE(index.remove(10, policy));
  // The query gives "prj-4821", "prj" and "4821". Document 12 has all three and ranks before 11;
  // document 10 would match as well but was removed.
  auto hits = index.search(input(U"prj-4821"), 5, nullptr, 0, false);
  ASSERT_EQ(hits.size(), 2u);  // 11 by the piece "prj" only
  EXPECT_EQ(hits[0].first, 12);
  EXPECT_EQ(hits[1].first, 11);
  const int64_t allowed[] = {11};
  hits = index.search(input(U"prj"), 5, allowed, 1, true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 11);
  // With the last argument true, a list of length 0 allows nothing. The earlier searches pass
  // false to search without a filter.
  EXPECT_TRUE(index.search(input(U"prj"), 5, allowed, 0, true).empty());
  // Id 11 is still in the index, and adding does not replace a document.
  EXPECT_THROW(index.add(11, input(a), policy), std::invalid_argument);
}

}  // namespace
}  // namespace quarnel::text
