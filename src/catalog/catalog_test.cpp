/*
 * Tests the catalog from two sides. Some tests load the compiled-in document and hold it to tables
 * written out here, so a change to the verdict ids or their order has to be made in both places.
 * Others feed small documents to LoadCatalogFrom to pin how it treats duplicates, unknown keys,
 * nulls and malformed input. No test shares a catalog with another, so they can run in any order.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"

namespace kestralux {
namespace {

TEST(Catalog, LoadsTheCompiledInDocument) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->Schema, 1);
  EXPECT_FALSE(catalog->PageURL.empty());
  // The loop below compares by position, so this list fixes the order of the verdicts as well as
  // their ids.
  const std::vector<std::string> ids = {
      "sip-clean",         "sip-alg-detected",   "sip-rewritten-all-ports",
      "sip-blocked",       "udp-blocked",        "media-blocked",
      "quality-good",      "quality-fair",       "quality-poor",
      "sip-inconclusive",  "server-unreachable", "server-restarted",
      "nat-timeout-short", "qos-marks-lost",     "busy-line-poor"};
  // Has to stop the test on a mismatch, because the loop indexes Verdicts by the length of ids.
  ASSERT_EQ(catalog->Verdicts.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const Verdict& v = catalog->Verdicts[i];
    EXPECT_EQ(v.ID, ids[i]);
    // Catches a misspelt severity, which would otherwise load without an error.
    EXPECT_NE(SeverityRank(v.Severity), -1);
    for (const auto* text : {&v.Title, &v.Summary, &v.Explanation, &v.Action}) {
      EXPECT_FALSE(text->empty());
      EXPECT_EQ(text->find('@'), std::string::npos) << "unfilled setting in: " << *text;
    }
  }
}

TEST(Catalog, SeveritiesAreasAndLinksFollowTheTable) {
  struct Row {
    const char* id;
    const char* area;
    const char* severity;
    std::vector<std::string> kb;
  };
  // The slugs are compared as a list, so their order counts: sip-blocked names the firewall
  // article first, sip-alg-detected the router one.
  const Row rows[] = {
      {"sip-clean", "sip", "ok", {}},
      {"sip-alg-detected", "sip", "fail", {"router-configuration", "vesmar-firewall"}},
      {"sip-rewritten-all-ports", "sip", "fail", {"router-configuration", "vesmar-firewall"}},
      {"sip-blocked", "sip", "fail", {"vesmar-firewall", "router-configuration"}},
      {"udp-blocked", "sip", "fail", {"vesmar-firewall"}},
      {"media-blocked", "media", "fail", {"vesmar-firewall"}},
      {"quality-good", "media", "ok", {}},
      {"quality-fair", "media", "warn", {"router-configuration"}},
      {"quality-poor", "media", "fail", {"router-configuration"}},
      {"sip-inconclusive", "sip", "warn", {}},
      {"server-unreachable", "overall", "error", {}},
      {"nat-timeout-short", "nat", "warn", {"router-configuration"}},
      {"qos-marks-lost", "router", "warn", {"router-configuration"}},
      {"busy-line-poor", "router", "warn", {"router-configuration"}},
  };
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto [v, found] = catalog->Find(row.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(v.Area, row.area);
    EXPECT_EQ(v.Severity, row.severity);
    std::vector<std::string> slugs;
    for (const auto& link : v.KB) {
      slugs.push_back(link.Slug);
      EXPECT_FALSE(link.Label.empty());
    }
    EXPECT_EQ(slugs, row.kb);
  }
}

TEST(Catalog, SupportTextsCarryTheSupportNumber) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  for (const char* id : {"udp-blocked", "quality-poor", "sip-inconclusive", "server-unreachable",
                         "busy-line-poor"}) {
    SCOPED_TRACE(id);
    // An unknown id yields an empty Action, so with a non-empty number this also fails when the
    // verdict itself is gone.
    EXPECT_NE(catalog->Find(id).first.Action.find(build::kSupportPhone), std::string::npos);
  }
}

TEST(Catalog, FindIsExactAndCaseSensitive) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  // An unknown id, a wrong case, a trailing space and the empty string: no trimming or case
  // folding may turn one of them into a match.
  for (const char* id : {"not-measured", "Quality-Fair", "quality-fair ", ""}) {
    SCOPED_TRACE(id);
    auto [v, found] = catalog->Find(id);
    EXPECT_FALSE(found);
    EXPECT_TRUE(v.ID.empty() && v.Severity.empty() && v.Title.empty() && v.KB.empty());
    // The empty verdict ranks -1, so a caller that ignores the flag still cannot take a miss for
    // "ok", which is 0.
    EXPECT_EQ(SeverityRank(v.Severity), -1);
  }
}

TEST(Catalog, FindReturnsTheFirstOfDuplicateIds) {
  auto catalog = LoadCatalogFrom(R"({"schema":1,"pageUrl":"u","verdicts":[
      {"id":"a","title":"first"},{"id":"a","title":"second"}]})");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Find("a").first.Title, "first");
}

TEST(Catalog, SeverityRanks) {
  const std::pair<const char*, int> rows[] = {{"ok", 0},  {"warn", 1}, {"fail", 2},  {"error", 3},
                                              {"OK", -1}, {"", -1},    {"fatal", -1}};
  for (auto [severity, rank] : rows) EXPECT_EQ(SeverityRank(severity), rank) << severity;
}

TEST(Catalog, VerdictURLJoinsPageAndId) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->PageURL, build::kPageURL);
  EXPECT_EQ(VerdictURL(*catalog, "quality-fair"),
            std::string(build::kPageURL) + "#verdict-quality-fair");
}

TEST(Catalog, RejectsBadDocuments) {
  struct Row {
    const char* name;
    const char* document;
    const char* error;  // nullptr: any decoder message
  };
  // The first four rows parse well and fail only the final schema and page check. The rest fail
  // earlier, in the JSON library or in the object checks.
  const Row rows[] = {
      {"schema 2", R"({"schema":2,"pageUrl":"u","verdicts":[]})", "invalid verdict catalog"},
      {"no schema", R"({"pageUrl":"u"})", "invalid verdict catalog"},
      {"empty page", R"({"schema":1,"pageUrl":"","verdicts":[]})", "invalid verdict catalog"},
      {"no page", R"({"schema":1})", "invalid verdict catalog"},
      {"not json", "{\"schema\":1,", nullptr},
      {"schema as text", R"({"schema":"1","pageUrl":"u"})", nullptr},
      {"verdicts not a list", R"({"schema":1,"pageUrl":"u","verdicts":{}})", nullptr},
      {"verdict not an object", R"({"schema":1,"pageUrl":"u","verdicts":["a"]})",
       "verdict is not a JSON object"},
      {"note not an object", R"({"schema":1,"pageUrl":"u","notes":[1]})",
       "note is not a JSON object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto catalog = LoadCatalogFrom(row.document);
    // Must stop here on success, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(catalog);
    if (row.error) {
      EXPECT_EQ(catalog.error().message, row.error);
    } else {
      EXPECT_FALSE(catalog.error().message.empty());
      // Shows that the decoder refused the document, and not the final check.
      EXPECT_NE(catalog.error().message, "invalid verdict catalog");
    }
  }
}

TEST(Catalog, UnknownKeysAreIgnored) {
  // Puts one unknown key at the top level and one inside a verdict, since the two are read by
  // different code.
  auto catalog = LoadCatalogFrom(
      R"({"schema":1,"extra":[1,2],"pageUrl":"u","verdicts":[{"id":"x","colour":"red"}]})");
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->Find("x").second);
}

// A key set to null is a key left out: its field stays empty, its list has
// nothing in it.
TEST(Catalog, NullIsAMissingValue) {
  // The two adjacent literals join into one document.
  auto catalog =
      LoadCatalogFrom(R"({"schema":1,"pageUrl":"u","verdicts":[{"id":"x","title":null,"kb":null}],)"
                      R"("notes":[{"id":"n","action":null}]})");
  ASSERT_TRUE(catalog) << catalog.error().message;
  const auto [verdict, found] = catalog->Find("x");
  ASSERT_TRUE(found);
  EXPECT_EQ(verdict.Title, "");
  EXPECT_TRUE(verdict.KB.empty());
  ASSERT_EQ(catalog->Notes.size(), 1u);
  EXPECT_EQ(catalog->Notes[0].ID, "n");
  EXPECT_EQ(catalog->Notes[0].Action, "");

  // A null list has to be skipped before get_ref, which would throw on it as it does for any value
  // that is not an array.
  catalog = LoadCatalogFrom(R"({"schema":1,"pageUrl":"u","verdicts":null,"notes":null})");
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->Verdicts.empty());
  EXPECT_TRUE(catalog->Notes.empty());
}

}  // namespace
}  // namespace kestralux
