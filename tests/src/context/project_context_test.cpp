/*
 * Pins down the JSON form of a project context and the summary derived from it. Text goes through
 * the strict reader, which either yields a full context, with defaults for absent keys, or stops
 * with an error that names the place. The result is written back and compared as text, so reading
 * and writing are checked together. The summary tests then change single fields of a default
 * context and check the `presetModified` flag and the exact reply.
 */
#include "src/context/project_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/temp_folder.h"

namespace kestro::context {
namespace {

std::string golden(std::string_view name) {
  return test_support::read_text(std::filesystem::path(test_support::source_dir()) / "tests/src/context/testdata" / name);
}

// Returns either the compact JSON or the error behind `error: `, so one table of strings covers
// both outcomes.
std::string read_back(std::string_view text) {
  auto context = json::from_text<ProjectContext>(text);
  if (!context.ok()) return "error: " + context.error();
  return json::to_compact(*context);
}

TEST(ProjectContextModel, EmptyObjectIsTheDefaultAndWritesAllEightKeys) {
  const auto context = json::from_text<ProjectContext>("{}");
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(*context, ProjectContext::default_context());
  EXPECT_EQ(json::to_pretty(*context), golden("default_context.json"));
  // The other direction: the golden text, with all keys written out, reads as the same context as
  // `{}`.
  EXPECT_EQ(json::from_text<ProjectContext>(golden("default_context.json")).value(), *context);
}

TEST(ProjectContextModel, ReadingTable) {
  // The keys from `language` on, with their default values. It starts with a comma, so an expected
  // text is built as its opening keys, then `job`, then this tail.
  const std::string defaults_tail =
      R"(,"language":"auto","responseLength":"balanced","materials":[],"presetId":null,"presetModified":false})";
  const std::string job = R"("job":{"link":"","description":"","prepared":null})";
  struct Case {
    std::string_view name;
    std::string text;
    // When empty, any error will do and the wording is not compared.
    std::string expected;
  };
  // Columns count from 1 and point at the start of the faulty part. In `{"mode":"Interview"}` the
  // brace is column 1, the key fills 2 to 7 and the colon is 8, so the value starts at 9. For a
  // repeated key it is the second key, at 16. The array form lists values in key order: missing
  // ones at the end take their defaults, while a ninth is an error. 18446744073709551615 is the
  // largest unsigned 64-bit number and must survive unrounded.
  const Case cases[] = {
      {"sales is call", R"({"mode":"sales"})", R"({"mode":"call","customInstructions":"",)" + job + defaults_tail},
      {"marketing is call", R"({"mode":"marketing"})", R"({"mode":"call","customInstructions":"",)" + job + defaults_tail},
      {"hiringInterview is interview", R"({"mode":"hiringInterview"})",
       R"({"mode":"interview","customInstructions":"",)" + job + defaults_tail},
      {"other capitals", R"({"mode":"Interview"})",
       "error: mode: unknown variant, expected one of `hiringInterview`, `interview`, `codingInterview`, `quizTest`, "
       "`call`, `marketing`, `sales` at line 1 column 9"},
      {"response length outside the list", R"({"responseLength":"long"})",
       "error: responseLength: unknown variant, expected one of `concise`, `balanced`, `detailed` at line 1 column 19"},
      {"repeated key", R"({"mode":"call","mode":"quizTest"})", "error: duplicate field `mode` at line 1 column 16"},
      {"unknown keys are dropped", R"({"customInstructions":"x","theme":"dark"})",
       R"({"mode":"interview","customInstructions":"x",)" + job + defaults_tail},
      {"null preset", R"({"presetId":null,"presetModified":true})",
       R"({"mode":"interview","customInstructions":"",)" + job +
           R"(,"language":"auto","responseLength":"balanced","materials":[],"presetId":null,"presetModified":true})"},
      {"instructions of the wrong type", R"({"customInstructions":5})", ""},
      {"preset flag of the wrong type", R"({"presetModified":"yes"})", ""},
      {"language of the wrong type", R"({"language":null})", ""},
      {"array form, shorter", R"(["quizTest","x"])", R"({"mode":"quizTest","customInstructions":"x",)" + job + defaults_tail},
      {"array form, too long", R"(["call","",{},"auto","balanced",[],null,false,1])", ""},
      {"material without size", R"({"materials":[{"id":"m","fileName":"f","mimeType":"t","localFileName":"m.txt"}]})",
       R"({"mode":"interview","customInstructions":"",)" + job +
           R"(,"language":"auto","responseLength":"balanced","materials":[{"id":"m","fileName":"f","mimeType":"t","localFileName":"m.txt","sizeBytes":0}],"presetId":null,"presetModified":false})"},
      {"material as an array", R"({"materials":[["m","f","t","m.txt",18446744073709551615]]})",
       R"({"mode":"interview","customInstructions":"",)" + job +
           R"(,"language":"auto","responseLength":"balanced","materials":[{"id":"m","fileName":"f","mimeType":"t","localFileName":"m.txt","sizeBytes":18446744073709551615}],"presetId":null,"presetModified":false})"},
      {"material without its stored name", R"({"materials":[{"id":"m","fileName":"f","mimeType":"t"}]})",
       "error: materials[0]: missing field `localFileName` at line 1 column 15"},
      {"material array of three", R"({"materials":[["m","f","t"]]})", ""},
      {"negative size", R"({"materials":[["m","f","t","l",-1]]})", ""},
  };
  for (const Case& c : cases) {
    const std::string got = read_back(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(got.starts_with("error: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // A value of the wrong kind is reported with the type that was expected, for the context as well
  // as for a nested material.
  EXPECT_NE(read_back("5").find("struct ProjectContext"), std::string::npos) << read_back("5");
  EXPECT_NE(read_back(R"({"materials":[5]})").find("struct ProjectMaterial"), std::string::npos);
}

TEST(ProjectContextModel, ModeAndLengthArgumentsReadAliases) {
  // Aliases work for a single value too, not only inside a context.
  EXPECT_EQ(json::from_value<ContextMode>(json::Value("sales")).value(), ContextMode::kCall);
  EXPECT_EQ(json::to_value(ContextMode::kCodingInterview), "codingInterview");
  // A mode is read by its name; its number in the enum is not accepted.
  EXPECT_FALSE(json::from_value<ContextMode>(json::Value(0)).ok());
  EXPECT_EQ(json::from_value<ResponseLength>(json::Value("detailed")).value(), ResponseLength::kDetailed);
}

// Without a preset, the flag is set when it was stored or when a counted field differs from the
// default. With a `presetId`, the stored flag alone decides.
TEST(ProjectContextSummary, PresetModifiedTable) {
  struct Case {
    std::string_view name;
    void (*change)(ProjectContext&);
    bool expected;
  };
  // Three changes do not count: a job description of white space only, where U+3000 is a wide
  // space, a prepared brief, and the repair mark.
  const Case cases[] = {
      {"defaults", [](ProjectContext&) {}, false},
      {"job description of spaces", [](ProjectContext& c) { c.job.description = " \u3000\n"; }, false},
      {"job brief only", [](ProjectContext& c) { c.job.prepared = PreparedJob{"h", 2, "b"}; }, false},
      {"repaired only", [](ProjectContext& c) { c.repaired = true; }, false},
      {"stored flag", [](ProjectContext& c) { c.presetModified = true; }, true},
      {"language en", [](ProjectContext& c) { c.language = "en"; }, true},
      {"one document", [](ProjectContext& c) { c.materials.push_back({"m", "f", "t", "m.txt", 1}); }, true},
      {"instructions", [](ProjectContext& c) { c.customInstructions = "be brief"; }, true},
      {"job link", [](ProjectContext& c) { c.job.link = "https://example.com/job"; }, true},
      {"mode", [](ProjectContext& c) { c.mode = ContextMode::kCall; }, true},
      {"length", [](ProjectContext& c) { c.responseLength = ResponseLength::kConcise; }, true},
      {"linked, own instructions, flag unset",
       [](ProjectContext& c) {
         c.presetId = "preset-1";
         // These instructions would set the flag if no preset were linked. Here they may come from
         // the preset, so the unset flag stands.
         c.customInstructions = "mine";
       },
       false},
      {"linked, flag set",
       [](ProjectContext& c) {
         c.presetId = "preset-1";
         c.presetModified = true;
       },
       true},
  };
  for (const Case& c : cases) {
    // A new default context for each case, so one change cannot carry over into the next.
    ProjectContext context;
    c.change(context);
    EXPECT_EQ(ProjectContextSummary::from(context).presetModified, c.expected) << c.name;
  }
}

TEST(ProjectContextSummary, CompactReplyWithLimitsAndMissingDocumentsOnlyWhenSet) {
  ProjectContext context;
  context.mode = ContextMode::kCall;
  context.materials.push_back({"material-1-2", "CV.pdf", "application/pdf", "material-1-2.pdf", 42});
  context.presetId = "preset-a";
  ProjectContextSummary summary = ProjectContextSummary::from(context);
  // Left without its closing brace, so that both replies can be built from it. The stored file
  // name `material-1-2.pdf` does not appear: the reply leaves `localFileName` out. The total limit
  // is five times the limit for one document, 5 × 5,242,880 = 26,214,400.
  const std::string start =
      R"({"mode":"call","customInstructions":"","job":{"link":"","description":"","prepared":null},"language":"auto",)"
      R"("responseLength":"balanced","materials":[{"id":"material-1-2","fileName":"CV.pdf","mimeType":"application/pdf",)"
      R"("sizeBytes":42}],"maxMaterials":5,"maxMaterialBytes":5242880,"maxTotalMaterialBytes":26214400,)"
      R"("maxInstructionsChars":5000,"maxJobDescriptionChars":10000,"presetId":"preset-a","presetModified":false)";
  // While `missingMaterials` is unset, its key is absent altogether, not written as null.
  EXPECT_EQ(json::to_compact(summary), start + "}");
  summary.missingMaterials = std::vector<MissingMaterial>{{"material-1-2", "CV.pdf"}};
  EXPECT_EQ(json::to_compact(summary), start + R"(,"missingMaterials":[{"id":"material-1-2","fileName":"CV.pdf"}]})");
}

}  // namespace
}  // namespace kestro::context
