// A loopback ingestion service for tests of the delivering error-reporting client: the HTTPS
// server, a DSN that points at it, client options that trust it, and a reader for the envelopes
// it received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "src/telemetry/sentry_client.h"
#include "tests/support/loopback_server.h"

namespace kestro::telemetry::testing {

inline constexpr std::string_view kPublicKey = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kEnvelopePath = "/api/42/envelope/";

struct ReceivedItem {
  json::Value header;
  json::Value payload;  // null for an attachment
  std::string bytes;    // the payload as sent
};

struct ReceivedEnvelope {
  json::Value header;
  std::vector<ReceivedItem> items;

  std::vector<ReceivedItem> of_type(std::string_view type) const {
    std::vector<ReceivedItem> out;
    for (const ReceivedItem& item : items) {
      if (item.header.value("type", "") == type) out.push_back(item);
    }
    return out;
  }
};

// Reads an envelope body: a header line, then per item a header line and a payload of exactly
// the header's "length" bytes followed by a line break.
inline ReceivedEnvelope read_envelope(std::string_view body) {
  ReceivedEnvelope envelope;
  auto line = [&body]() {
    const std::size_t end = body.find('\n');
    std::string_view text = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    return text;
  };
  envelope.header = json::parse(line()).value();
  while (!body.empty()) {
    ReceivedItem item;
    item.header = json::parse(line()).value();
    const auto length = item.header.at("length").get<std::size_t>();
    EXPECT_GE(body.size(), length + 1);
    item.bytes = std::string(body.substr(0, std::min(body.size(), length)));
    // An attachment's payload is the file as it is; every other item's is JSON.
    if (item.header.value("type", "") != "attachment") item.payload = json::parse(item.bytes).value();
    EXPECT_EQ(body.substr(length, 1), "\n");
    body.remove_prefix(std::min(body.size(), length + 1));
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

class IngestServer {
 public:
  IngestServer() { server.on("POST", std::string(kEnvelopePath), test_support::Reply::json(200, "{}")); }

  std::string dsn() const {
    return "https://" + std::string(kPublicKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
  }

  // Options that deliver here; short time-outs so that a fault fails a test instead of hanging it.
  SentryOptions options() const {
    SentryOptions options;
    options.dsn = dsn();
    options.release = "kestro@9.9.9";
    options.http.trusted_ca_pem = test_support::test_pki().ca_pem;
    options.http.connect_timeout = std::chrono::seconds{5};
    options.request_timeout = std::chrono::seconds{10};
    options.proxy = http::Proxy::kOff;
    options.shutdown_timeout = std::chrono::seconds{5};
    return options;
  }

  std::vector<ReceivedEnvelope> envelopes() const {
    std::vector<ReceivedEnvelope> out;
    for (const auto& request : server.requests()) out.push_back(read_envelope(request.body));
    return out;
  }

  // The payloads of every item of `type`, in the order they arrived.
  std::vector<json::Value> payloads(std::string_view type) const {
    std::vector<json::Value> out;
    for (const ReceivedEnvelope& envelope : envelopes()) {
      for (const ReceivedItem& item : envelope.of_type(type)) out.push_back(item.payload);
    }
    return out;
  }

  test_support::LoopbackServer server;
};

}  // namespace kestro::telemetry::testing
