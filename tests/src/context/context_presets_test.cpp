/*
 * Checks the names that presets and their folders are given: which ids are valid, how unique names
 * are put together, and how a temporary folder next to a preset's folder is named and recognised
 * again. Generated names are fed back into the validator and the recogniser, so both sides have to
 * agree on one format. A manual clock and a local sequence make the parts of a name predictable.
 */
#include "src/context/context_presets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kestro::context::context_presets {
namespace {

TEST(PresetIds, ValidationTable) {
  struct Case {
    std::string id;
    bool valid;
  };
  // After the prefix, lower-case letters, digits and hyphens are accepted, and nothing at all is
  // accepted too. The length limit counts the prefix: 7 + 57 = 64 bytes pass.
  const Case cases[] = {
      {"preset-", true},
      {"preset-default", true},
      {"preset-123-456-7", true},
      {"preset-" + std::string(57, 'a'), true},   // 64 bytes
      {"preset-" + std::string(58, 'a'), false},  // 65 bytes
      {"preset", false},                          // 6 bytes
      {"Preset-1", false},
      {"preset-a_b", false},
      {"preset-\xC3\xA9", false},
      {"presets-1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const Status result = validate_preset_id(c.id);
    EXPECT_EQ(result.ok(), c.valid) << c.id;
    if (!result.ok()) {
      EXPECT_EQ(result.error(), kInvalidPresetId);
    }
  }
}

TEST(PresetIds, NamesOfOneNanosecondDifferInTheirSequence) {
  const time::ManualClock clock;  // never moves
  NameSequence names;
  const std::string first = unique_name(kPresetPrefix, names, clock);
  const std::string second = unique_name(kPresetPrefix, names, clock);
  const std::string expected_start = "preset-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(clock.wall().time_since_epoch().count()) + "-";
  ASSERT_TRUE(first.starts_with(expected_start)) << first;
  ASSERT_TRUE(second.starts_with(expected_start)) << second;
  // Compares the two counters with each other, so the test does not depend on the number a
  // sequence starts with.
  EXPECT_EQ(std::stoull(second.substr(expected_start.size())), std::stoull(first.substr(expected_start.size())) + 1);
  EXPECT_TRUE(validate_preset_id(first).ok());
  // The material and swap names share the counter.
  const std::string material = unique_name(kMaterialPrefix, names, clock);
  EXPECT_EQ(material.substr(material.rfind('-') + 1), std::to_string(std::stoull(second.substr(expected_start.size())) + 1));
}

TEST(PresetIds, ClockBeforeTheEpochGivesZeroNanoseconds) {
  const time::ManualClock clock(time::WallTime{std::chrono::seconds{-5}});
  NameSequence names;
  const std::string name = unique_name(kSwapPrefix, names, clock);
  EXPECT_TRUE(name.starts_with("swap-" + std::to_string(::getpid()) + "-0-")) << name;
}

TEST(SwapSiblings, MadeNamesAreRecognisedWithTheirKind) {
  NameSequence names;
  for (SwapKind kind : {SwapKind::kStaged, SwapKind::kBackup, SwapKind::kDeleted}) {
    // The trailing slash must not count as an empty last component: the sibling belongs beside
    // preset-a, not inside it.
    const auto sibling = temporary_sibling("/data/context-preset-materials/preset-a/", kind, names);
    ASSERT_TRUE(sibling.ok()) << sibling.error();
    EXPECT_EQ(sibling->parent_path(), "/data/context-preset-materials");
    const std::string name = sibling->filename().string();
    EXPECT_TRUE(name.starts_with(".preset-a-" + std::string(swap_kind_name(kind)) + "-swap-")) << name;
    EXPECT_EQ(swap_sibling(name), (SwapSibling{"preset-a", kind}));
  }
}

TEST(SwapSiblings, RecognitionTable) {
  struct Case {
    std::string_view name;
    std::optional<SwapSibling> expected;
  };
  // A name needs the leading dot, a kind word and the `-swap-` marker, and what follows the marker
  // is not checked. If markers occur twice the last one decides, so an id that itself looks like a
  // staged name is kept whole and the kind is backup. An empty id is recognised as well.
  const Case cases[] = {
      {"preset-a-backup-swap-1-2-3", std::nullopt},  // no leading dot
      {".preset-a-staged", std::nullopt},            // the word without the marker
      {".preset-staged-copy", std::nullopt},
      {".preset-a-staged-swap-1-2-3-backup-swap-4", SwapSibling{"preset-a-staged-swap-1-2-3", SwapKind::kBackup}},
      {".-deleted-swap-", SwapSibling{"", SwapKind::kDeleted}},
      {".x-staged-swap-anything", SwapSibling{"x", SwapKind::kStaged}},
  };
  for (const Case& c : cases) EXPECT_EQ(swap_sibling(c.name), c.expected) << c.name;
}

TEST(SwapSiblings, PathsWithoutParentOrName) {
  NameSequence names;
  EXPECT_EQ(temporary_sibling("/", SwapKind::kStaged, names).error(), kNoParentDirectory);
  EXPECT_EQ(temporary_sibling("", SwapKind::kStaged, names).error(), kNoParentDirectory);
  // Here a parent exists but no usable name: `..` is not a file name, and the byte FF is not valid
  // UTF-8.
  EXPECT_EQ(temporary_sibling("/data/..", SwapKind::kStaged, names).error(), kNoFileName);
  EXPECT_EQ(temporary_sibling("/data/\xFF", SwapKind::kStaged, names).error(), kNoFileName);
}

}  // namespace
}  // namespace kestro::context::context_presets
