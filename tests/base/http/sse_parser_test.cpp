#include "base/http/sse_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"

namespace kestro::http {
namespace {

using namespace std::string_view_literals;

struct Outcome {
  std::vector<SseEvent> events;
  std::optional<std::uint64_t> retry;
  bool error = false;
};

Outcome parse(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  Outcome outcome;
  for (std::string_view piece : pieces) {
    if (!parser.feed(piece, outcome.events)) {
      outcome.error = true;
      break;
    }
  }
  if (!outcome.error && !parser.finish()) outcome.error = true;
  outcome.retry = parser.retry();
  return outcome;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::string_view> split(std::string_view bytes, const nlohmann::json& chunking) {
  std::vector<std::string_view> pieces;
  if (chunking.contains("every")) {
    const auto size = chunking["every"].get<std::size_t>();
    for (std::size_t at = 0; at < bytes.size(); at += size) {
      pieces.push_back(bytes.substr(at, size));
    }
    return pieces;
  }
  std::size_t from = 0;
  for (const auto& cut : chunking["cuts"]) {
    const auto at = cut.get<std::size_t>();
    pieces.push_back(bytes.substr(from, at - from));
    from = at;
  }
  pieces.push_back(bytes.substr(from));
  return pieces;
}

std::vector<SseEvent> events_from(const nlohmann::json& list) {
  std::vector<SseEvent> events;
  for (const auto& item : list) {
    SseEvent event;
    event.event = item["event"].get<std::string>();
    event.data = item["data"].get<std::string>();
    if (!item["id"].is_null()) event.id = item["id"].get<std::string>();
    events.push_back(std::move(event));
  }
  return events;
}

std::optional<std::uint64_t> retry_from(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// The expected events come from an independent parser, run over the same streams cut into the
// same pieces (tools/sse-oracle).
TEST(SseParser, AgreesWithTheOracleOnEveryChunkingOfTheCorpus) {
  std::ifstream file(std::string(test_support::source_dir()) + "/tests/base/http/sse_cases.json");
  ASSERT_TRUE(file) << "sse_cases.json is missing";
  const nlohmann::json cases = nlohmann::json::parse(file)["cases"];
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string bytes = from_hex(c["input_hex"].get<std::string>());
    for (const auto& chunking : c["chunkings"]) {
      SCOPED_TRACE(c["name"].get<std::string>() + " " + chunking.dump());
      const Outcome outcome = parse(split(bytes, chunking));
      EXPECT_EQ(outcome.events, events_from(chunking.value("events", c["events"])));
      EXPECT_EQ(outcome.retry, retry_from(chunking.value("retry", c["retry"])));
      EXPECT_EQ(outcome.error, chunking.value("error", c["error"].get<bool>()));
    }
  }
}

TEST(SseParser, LoneCarriageReturnEndsALineAtOnce) {
  SseParser parser;
  std::vector<SseEvent> events;
  ASSERT_TRUE(parser.feed("data: a\r\r", events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "a");
  // The line feed that follows belongs to the CR before it, not to a new blank line.
  ASSERT_TRUE(parser.feed("\ndata: b\r", events));
  ASSERT_TRUE(parser.feed("\n\r\n", events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data, "b");
  EXPECT_TRUE(parser.finish());
}

TEST(SseParser, InvalidUtf8FailsTheStreamForGood) {
  SseParser parser;
  std::vector<SseEvent> events;
  ASSERT_TRUE(parser.feed("data: ok\n\n", events));
  auto failed = parser.feed("data: \xC3\x28\n\n", events);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "UTF8 error: invalid byte at offset 17");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(parser.feed("data: fine\n\n", events).error(), failed.error());
  EXPECT_EQ(parser.finish().error(), failed.error());
  EXPECT_EQ(events.size(), 1u);

  SseParser truncated;
  ASSERT_TRUE(truncated.feed("data: \xE2\x82", events));
  EXPECT_EQ(truncated.finish().error(), "UTF8 error: the stream ends inside a UTF-8 sequence");
}

TEST(SseParser, LastEventIdStaysInForceWhileRetryKeepsTheLastValidValue) {
  SseParser parser;
  std::vector<SseEvent> events;
  ASSERT_TRUE(parser.feed("retry: 3000\nid: 5\ndata: a\n\ndata: b\n\n", events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "5");
  EXPECT_EQ(events[1].id, std::nullopt);
  EXPECT_EQ(parser.last_event_id(), "5");
  // An id without data still sets the last id; an empty id clears it to the empty string.
  ASSERT_TRUE(parser.feed("id: 6\n\n", events));
  EXPECT_EQ(parser.last_event_id(), "6");
  ASSERT_TRUE(parser.feed("id\nretry: 99999999999999999999999\n\n", events));
  EXPECT_EQ(parser.last_event_id(), "");
  EXPECT_EQ(parser.retry(), 3000u);
}

// The last event id changes only when a blank line dispatches an event (also one without data),
// to the id its lines left in force; an event the stream never finished takes its id with it.
TEST(SseParser, TheLastEventIdChangesOnlyWhenAnEventIsDispatched) {
  struct Case {
    std::string_view stream;
    std::optional<std::string> last_id;
  };
  const Case cases[] = {
      {"id: 1\ndata: a\n\n", "1"},
      {"id: 1\n\n", "1"},
      {"id: 1\ndata: a\n\ndata: b\n\n", "1"},
      {"id: 1\nid: 2\ndata: a\n\n", "2"},
      {"id: 1\n\nid\n\n", ""},
      {"id: 1\n\nid: a\0b\n\n"sv, "1"},
      {"id: 1\n\nid: a\0b\ndata: x\n\n"sv, "1"},
      // Unfinished at the end of the stream: the event and its id are dropped.
      {"id: 1\ndata: a", std::nullopt},
      {"id: 1\ndata: a\n", std::nullopt},
      {"id: 1", std::nullopt},
      {"id: 1\n", std::nullopt},
      {"id: 1\ndata: a\n\nid: 2\ndata: b\n", "1"},
      {"id: 1\n\nid: 2\n", "1"},
      {"id: 1\r\n\r\nid: 2\r\ndata: b\r\n", "1"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.stream.size(), std::size_t{1}}) {
      SseParser parser;
      std::vector<SseEvent> events;
      for (std::size_t at = 0; at < c.stream.size(); at += piece) {
        ASSERT_TRUE(parser.feed(c.stream.substr(at, piece), events));
      }
      ASSERT_TRUE(parser.finish());
      EXPECT_EQ(parser.last_event_id(), c.last_id) << testing::PrintToString(std::string(c.stream)) << " in pieces of " << piece;
    }
  }

  // Before its blank line, an event's id is not yet the last one.
  SseParser parser;
  std::vector<SseEvent> events;
  ASSERT_TRUE(parser.feed("id: 1\ndata: a\n\nid: 2\ndata: b\n", events));
  EXPECT_EQ(parser.last_event_id(), "1");
  ASSERT_TRUE(parser.feed("\n", events));
  EXPECT_EQ(parser.last_event_id(), "2");
}

// Every reader discards comment lines, so bytes that are not UTF-8 there fail nothing; in any
// other line they fail the stream, wherever the pieces are cut.
TEST(SseParser, OnlyCommentLinesMayHoldBytesThatAreNotUtf8) {
  struct Case {
    std::string_view stream;
    std::vector<std::string> data;  // the events' data, when the stream reads
    std::optional<std::string> error;
  };
  const std::string bad_at_7 = "UTF8 error: invalid byte at offset 7";
  const Case cases[] = {
      {": keep\xFF" "alive\n\ndata: a\n\n", {"a"}, std::nullopt},
      {":\xC3\x28\r\ndata: a\r\n\r\n", {"a"}, std::nullopt},
      {"data: a\n:\xE2\x82\ndata: b\n\n", {"a\nb"}, std::nullopt},
      {"\xEF\xBB\xBF:\xFF\xFE\ndata: a\n\n", {"a"}, std::nullopt},
      {"data: a\n\n:\xF0\x9F", {"a"}, std::nullopt},
      {"data: a\n\n: \xED\xA0\x80\n", {"a"}, std::nullopt},
      // Fields, used or not, and a line that is no comment because it does not begin with ":".
      {"data: \xFF\n\n", {}, "UTF8 error: invalid byte at offset 6"},
      {"event:\xC3\x28\ndata: a\n\n", {}, bad_at_7},
      {"id: abc\xFF\ndata: a\n\n", {}, bad_at_7},
      {"other:\xC0\x80\n\n", {}, "UTF8 error: invalid byte at offset 6"},
      {" :\xFF\n\n", {}, "UTF8 error: invalid byte at offset 2"},
      {"data: \xE2\x82\n\n", {}, "UTF8 error: invalid byte at offset 8"},
      {"data: a\n\ndata: \xF0\x9F", {"a"}, "UTF8 error: the stream ends inside a UTF-8 sequence"},
      {"\xEF\xBB:\n", {}, "UTF8 error: invalid byte at offset 2"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.stream)) + " in pieces of " + std::to_string(piece));
      SseParser parser;
      std::vector<SseEvent> events;
      std::optional<std::string> error;
      for (std::size_t at = 0; at < c.stream.size() && !error; at += piece) {
        if (auto fed = parser.feed(c.stream.substr(at, piece), events); !fed.ok()) error = fed.error();
      }
      if (!error) {
        if (auto finished = parser.finish(); !finished.ok()) error = finished.error();
      }
      EXPECT_EQ(error, c.error);
      std::vector<std::string> data;
      for (const SseEvent& event : events) data.push_back(event.data);
      // A stream that fails before its end may have delivered the events of earlier pieces.
      if (!c.error || piece == c.stream.size()) {
        EXPECT_EQ(data, c.data);
      }
    }
  }
}

}  // namespace
}  // namespace kestro::http
