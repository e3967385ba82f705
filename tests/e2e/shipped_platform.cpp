// The fake account platform in a process of its own, for the program exactly as it is shipped: that
// program finds its platform at its build's deployment address, over TLS it checks against the
// system's authorities, and keeps its account's tokens in the desktop's Secret Service, so the
// test gives it all three from outside (shipped_listen.test.mjs): this process, a certificate that names
// the deployment's host, and a refresh token.
//
//   kestro_shipped_platform <host> <folder>
//
// Makes a test authority whose server certificate also names <host>, and starts the platform with
// one user, kUserEmail, signed in on a fresh session; the platform answers cloud actions and
// Listen's transcriptions as platform_answers.h says. Then writes <folder>/authority.pem (the
// authority's certificate) and, last, <folder>/platform.json:
//   {"port": <its port on 127.0.0.1>, "refreshToken": "...", "userId": "..."}
// and serves until its standard input ends. Each line "requests" on its standard input is answered
// with one line on its standard output: the requests received so far, as a JSON array of
// "<method> <path>".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/json/json.h"
#include "tests/e2e/platform_answers.h"
#include "tests/support/fake_account_platform.h"
#include "tests/support/test_pki.h"

namespace {

constexpr const char* kUserEmail = "ada@example.com";

bool write_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <host> <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  auto pki = kestro::test_support::make_test_pki("Kestro Test Authority", argv[1]);
  if (!pki.ok()) {
    std::fprintf(stderr, "kestro_shipped_platform: %s\n", pki.error().c_str());
    return 1;
  }
  kestro::test_support::FakeAccountPlatform platform("sb_publishable_TEST0nly00000000000000000000000", *pki);
  kestro::e2e::answer_actions_and_transcriptions(platform);
  const auto user = platform.add_user(kUserEmail);
  const kestro::json::Value started{{"port", platform.server().port()},
                                    {"refreshToken", platform.issue_refresh_token(user)},
                                    {"userId", user.id}};
  if (!write_file(folder / "authority.pem", pki->ca_pem) ||
      !write_file(folder / "platform.json", kestro::json::write_compact(started))) {
    std::fprintf(stderr, "kestro_shipped_platform: could not write into %s\n", folder.c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "requests") continue;
    auto seen = kestro::json::Value::array();
    for (const auto& request : platform.requests()) seen.push_back(request.method + " " + request.path);
    std::cout << kestro::json::write_compact(seen) << std::endl;
  }
  platform.stop();
  return 0;
}
