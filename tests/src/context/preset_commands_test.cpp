/*
 * Runs the preset commands through the command harness, either as direct calls with typed
 * arguments or by name with JSON or raw bodies as the router receives them. The tests check what
 * is refused before any work is queued, which error wins when several apply, and what each reply
 * shows. Changes are followed through the replies and the stored files. Between hold and release
 * the shared sequence is busy, which lets a test queue several commands and see the order in which
 * they take effect.
 */
#include "src/context/preset_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "src/context/project_context_store.h"
#include "tests/src/context/command_harness.h"

namespace kestro::context {
namespace {

namespace fs = std::filesystem;
namespace cp = context_presets;

class PresetCommands : public testing::CommandHarness {
 protected:
  // The reply lists the whole library, so the new preset is found by its name; names must
  // therefore differ within a test. An empty id means it was not in the list.
  std::string create(std::string name) {
    const auto list = run(cp::context_preset_create_empty(context(), name));
    EXPECT_TRUE(list.ok());
    for (const auto& s : *list) {
      if (s.name == name) return s.id;
    }
    return {};
  }
  std::set<std::string> ids() {
    std::set<std::string> out;
    const auto list = run(cp::context_presets_list(context()));
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return out;
    for (const auto& s : *list) out.insert(s.id);
    return out;
  }
};

TEST_F(PresetCommands, ArgumentErrorsReplyAtOnceWhileTheSequenceIsBusy) {
  // A command that waited for its turn could not reply before release, so these replies prove that
  // the arguments are checked earlier.
  hold();
  EXPECT_FALSE(call("context_preset_rename", {{"name", "x"}}).ok);
  EXPECT_FALSE(call("context_preset_apply", {{"presetId", "preset-default"}}).ok);
  EXPECT_FALSE(call("context_preset_set_mode", {{"presetId", "preset-default"}, {"mode", "chat"}}).ok);
  EXPECT_FALSE(call("context_preset_duplicate", {{"presetId", "preset-default"}, {"sourceContextId", 5}}).ok);
  EXPECT_FALSE(call("context_preset_set_job", {{"presetId", "preset-default"}, {"job", "text"}}).ok);
  release();
  // The mode "hiringInterview" gets past the argument check, unlike "chat" above: the error is
  // about the preset, not the mode.
  const app::Outcome alias = call("context_preset_set_mode", {{"presetId", "preset-default"}, {"mode", "hiringInterview"}});
  EXPECT_FALSE(alias.ok);
  EXPECT_EQ(alias.value, "The default preset cannot be modified");
}

TEST_F(PresetCommands, DuplicateWithAndWithoutASourceProject) {
  const std::string id = create("Base");
  ASSERT_TRUE(run(cp::context_preset_set_instructions(context(), id, "preset text")).ok());

  // A missing source and a null one must behave alike: the preset itself is copied.
  for (const bool null_source : {false, true}) {
    json::Value args = {{"presetId", id}};
    if (null_source) args["sourceContextId"] = nullptr;
    const auto before = ids();
    const app::Outcome reply = call("context_preset_duplicate", args);
    ASSERT_TRUE(reply.ok) << reply.value;
    std::vector<std::string> added;
    for (const auto& s : reply.value) {
      // The reply holds the whole library and no mark for the new entry, so the copy is the id
      // that was not there before.
      if (!before.contains(s["id"].get<std::string>())) added.push_back(s["id"].get<std::string>());
    }
    ASSERT_EQ(added.size(), 1u);
    // Setting the mode serves as a way to read the copy, since the reply carries its content.
    const auto copy = run(cp::context_preset_set_mode(context(), added[0], ContextMode::kCall));
    EXPECT_EQ(copy->customInstructions, "preset text");
  }
  // An empty source id is a project id, and an invalid one: nothing is created.
  const auto before = ids();
  const app::Outcome empty = call("context_preset_duplicate", {{"presetId", id}, {"sourceContextId", ""}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "Invalid project identifier");
  EXPECT_EQ(ids(), before);

  // A project linked to the preset with changes of its own: the copy holds its content and documents.
  ASSERT_TRUE(run(cp::context_preset_apply(context(), id, "proj")).ok());
  ASSERT_TRUE(run(project_context_add_material(context(), {true, "mine", {{"x-project-id", "proj"}, {"x-file-name", "mine.txt"}}})).ok());
  ASSERT_TRUE(run(project_context_set_instructions(context(), "proj", "project text")).ok());
  const app::Outcome from_project = call("context_preset_duplicate", {{"presetId", id}, {"sourceContextId", "proj"}});
  ASSERT_TRUE(from_project.ok) << from_project.value;
  std::string copy_id;
  for (const auto& s : from_project.value) {
    // The ids in before are still current, because the refused call created nothing.
    if (!before.contains(s["id"].get<std::string>())) copy_id = s["id"];
  }
  ASSERT_FALSE(copy_id.empty()) << from_project.value;
  const auto copy = run(cp::context_preset_set_language(context(), copy_id, "de"));
  EXPECT_EQ(copy->customInstructions, "project text");
  ASSERT_EQ(copy->materials.size(), 1u);
  EXPECT_EQ(copy->materials[0].fileName, "mine.txt");
}

TEST_F(PresetCommands, ApplyAndSaveCurrent) {
  const std::string id = create("Linked");
  // Both ids are invalid, and the error names the project: its id is checked first.
  const app::Outcome both_bad = call("context_preset_apply", {{"presetId", "bad"}, {"targetContextId", "a/b"}});
  EXPECT_EQ(both_bad.value, "Invalid project identifier");

  // A project without a context file becomes linked.
  const auto applied = run(cp::context_preset_apply(context(), id, "fresh"));
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied->presetId, id);
  EXPECT_EQ(stored("fresh").presetId, id);

  // Saving a project that links no preset replies with its summary and saves nothing.
  ASSERT_TRUE(run(project_context_set_instructions(context(), "own", "mine")).ok());
  // Comparing the whole file before and after shows that nothing was saved, not even a new time.
  const std::string presets_file = test_support::read_text(data() / "context-presets.json");
  const auto saved = run(cp::context_preset_save_current(context(), "own"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->customInstructions, "mine");
  EXPECT_EQ(test_support::read_text(data() / "context-presets.json"), presets_file);

  // Deleting the preset a project is linked to leaves the project alone.
  ASSERT_TRUE(run(cp::context_preset_delete(context(), id)).ok());
  EXPECT_EQ(stored("fresh").presetId, id);
}

TEST_F(PresetCommands, ContentEditsReplyWithTheLinkedView) {
  const std::string id = create("Edit");
  const auto reply = run(cp::context_preset_set_instructions(context(), id, std::string(5000, 'x') + ""));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->presetId, id);
  EXPECT_FALSE(reply->presetModified);
  EXPECT_FALSE(reply->missingMaterials.has_value());
  // 5000 characters of non-ASCII text pass; 5001 with a trailing space do not.
  std::string accented;
  // é takes two bytes, so this text is 10,000 bytes but 5000 characters: the limit counts
  // characters. The extra space below is counted before trimming.
  for (int i = 0; i < 5000; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(run(cp::context_preset_set_instructions(context(), id, accented)).ok());
  EXPECT_EQ(run(cp::context_preset_set_instructions(context(), id, accented + " ")).error(),
            "Custom instructions are limited to 5000 characters");
  EXPECT_EQ(run(cp::context_preset_set_language(context(), id, "e")).error(), "Choose a supported context language");
  // This id is well formed but belongs to no preset, which gives a different error from a
  // malformed one.
  EXPECT_EQ(run(cp::context_preset_set_mode(context(), "preset-1-1-1", ContextMode::kCall)).error(),
            "The context preset no longer exists");
}

TEST_F(PresetCommands, UploadChecksInOrder) {
  const std::string id = create("Docs");
  auto send = [&](framework::Headers headers, bool raw = true, std::string body = "hello") {
    return run(cp::context_preset_add_material(context(), {raw, std::move(body), std::move(headers)}));
  };
  // Each call has one more header or condition right than some earlier one, so the errors show the
  // order: headers present, ASCII, binary body, file format, form of the id, default preset. The
  // unknown preset with a.exe gets the format error, so the format is checked before the preset is
  // looked up.
  EXPECT_EQ(send({}).error(), "Missing context preset identifier");
  EXPECT_EQ(send({{"x-preset-id", id}}).error(), "Missing document file name");
  EXPECT_EQ(send({{"x-preset-id", id + "\x7F"}, {"x-file-name", "a.txt"}}).error(), "Upload headers must be ASCII text");
  EXPECT_EQ(send({{"x-preset-id", id}, {"x-file-name", "a.txt"}}, false).error(), "Document body must be binary");
  EXPECT_EQ(send({{"x-preset-id", "preset-1-1-1"}, {"x-file-name", "a.exe"}}).error(),
            "Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON");
  // The id is not trimmed, so a trailing space makes it invalid. An empty header counts as present
  // and gets this error too, not the one for a missing header.
  EXPECT_EQ(send({{"x-preset-id", id + " "}, {"x-file-name", "a.txt"}}).error(), "Invalid context preset identifier");
  EXPECT_EQ(send({{"x-preset-id", ""}, {"x-file-name", "a.txt"}}).error(), "Invalid context preset identifier");
  EXPECT_EQ(send({{"x-preset-id", "preset-default"}, {"x-file-name", "a.txt"}}).error(), "The default preset cannot be modified");
  // %C3%A9 decodes to é and %20 to a space, while the last percent sign has no two hex digits
  // after it and stays as it is.
  const auto added = send({{"x-preset-id", id}, {"x-file-name", "r%C3%A9sum%C3%A9%20100%.txt"}});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->materials.at(0).fileName, "r\xC3\xA9sum\xC3\xA9 100%.txt");

  // Through the router: the raw body with its headers.
  const app::Outcome routed = upload("context_preset_add_material", {{"X-Preset-Id", id}, {"x-file-name", "b.txt"}}, "two");
  ASSERT_TRUE(routed.ok) << routed.value;
  EXPECT_EQ(routed.value["materials"].size(), 2u);
  // A JSON call carries no upload headers, so the missing id is reported before the wrong kind of
  // body.
  const app::Outcome json_body = call("context_preset_add_material", json::Value::object());
  EXPECT_FALSE(json_body.ok);
  EXPECT_EQ(json_body.value, "Missing context preset identifier");

  const std::string removed_id = added->materials.at(0).id;
  const auto removed = run(cp::context_preset_remove_material(context(), id, removed_id));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->materials.size(), 1u);
}

TEST_F(PresetCommands, CommandsTakeEffectInTheOrderTheyAsked) {
  const std::string id = create("Order");
  hold();
  // All three are queued while the sequence is held, so none can have run before the last was
  // started.
  auto upload = start(cp::context_preset_add_material(context(), {true, "x", {{"x-preset-id", id}, {"x-file-name", "a.txt"}}}));
  auto mode = start(cp::context_preset_set_mode(context(), id, ContextMode::kCall));
  auto list = start(cp::context_presets_list(context()));
  release();
  // The upload still sees the old mode, the mode change already sees the document, and the list
  // holds the built-in preset and this one.
  EXPECT_EQ(finish(upload)->mode, ContextMode::kInterview);
  const auto changed = finish(mode);
  EXPECT_EQ(changed->mode, ContextMode::kCall);
  EXPECT_EQ(changed->materials.size(), 1u);
  EXPECT_EQ(finish(list)->size(), 2u);
}

}  // namespace
}  // namespace kestro::context
