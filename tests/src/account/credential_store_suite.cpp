/*
 * Runs one set of checks on the credential records, and on the sign-in operations built on them,
 * against each storage that storages_under_test returns. The code under test works through a
 * wrapper that can be told to fail for a given record, while preparation and cleaning use the
 * storage behind it directly. What was really stored is looked up by a separate route, so an error
 * in reading cannot hide one in writing. Faults are kept by record name and last until cleared, so
 * it matters whether they are set before or after a call.
 */
#include "tests/src/account/credential_store_suite.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/codec/uuid.h"
#include "src/account/errors.h"
#include "tests/src/account/secret_storage_fakes.h"

namespace kestro::platform::testing {
namespace {

// Two different owners in lower-case canonical form, because the tests compare them as text with
// what to_string() gives and with what is stored.
constexpr const char* kOwnerA = "0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de";
constexpr const char* kOwnerB = "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b";
// The list TearDown cleans up. A record that a test writes but that is missing here would stay
// behind in the storage.
const std::vector<std::string_view> kAllRecords = {kRefreshTokenRecord, kLocalHistoryOwnerRecord,
                                                   kLoginAttemptRecord, kSignedOutSupersededRecord,
                                                   kAccountDeletionRecord};

// Dereferences the parse result unchecked, so it is only for text known to be a valid UUID.
codec::Uuid uuid(const char* text) { return *codec::Uuid::parse(text); }

// Each test has a store of its own, under a service nobody else uses.
class CredentialStoreTest : public CredentialStoreSuite {
 protected:
  // Both handles lead to the same storage: faults wraps it for the code under test, storage
  // reaches it directly. The random UUID in the service name keeps runs apart, even when an
  // earlier one left records behind.
  void SetUp() override {
    storage = GetParam().open();
    faults = std::make_shared<FaultySecrets>(storage);
    service = "app.kestro.desktop.test-" + codec::Uuid::v4().to_simple_string() + ".auth.project.example";
  }
  // Goes past the fault wrapper, so faults a test left set cannot block the cleaning. Results are
  // ignored, as most tests write only some of the records.
  void TearDown() override {
    SystemCredentials clean(service, storage);
    for (std::string_view record : kAllRecords) (void)clean.remove(record);
  }

  // Makes a new object on each call, so whatever one call passes on to the next must have gone
  // through the storage.
  SystemCredentials store() const { return SystemCredentials(service, faults); }
  // Asks the storage by its own lookup and not through SystemCredentials, as an independent view
  // of what is there.
  std::optional<std::string> seen(std::string_view record) const {
    return GetParam().lookup(service, std::string(record));
  }
  // Prepares a record past the faults, so it works even while a write fault is set. A failing
  // ASSERT here ends only this helper, not the calling test.
  void put(std::string_view record, std::string_view text) const {
    ASSERT_TRUE(SystemCredentials(service, storage).write_verified(record, text).ok());
  }

  std::shared_ptr<SecretBackend> storage;
  std::shared_ptr<FaultySecrets> faults;
  std::string service;
};

TEST_P(CredentialStoreTest, RecordsAreWrittenReadReplacedAndRemoved) {
  const SystemCredentials credentials = store();
  // A missing record is a successful read with an empty optional, which callers must keep apart
  // from a failed read.
  auto missing = credentials.read(kRefreshTokenRecord);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(credentials.remove(kRefreshTokenRecord).ok()) << "a missing record counts as removed";

  // The non-ASCII letters show that the text comes back byte for byte. The second write below has
  // to replace the value, not add to it.
  ASSERT_TRUE(credentials.write_verified(kRefreshTokenRecord, "token-1 with ünïcode").ok());
  EXPECT_EQ(credentials.read(kRefreshTokenRecord)->value_or("<none>"), "token-1 with ünïcode");
  EXPECT_EQ(seen(kRefreshTokenRecord).value_or("<none>"), "token-1 with ünïcode");
  ASSERT_TRUE(credentials.write_verified(kRefreshTokenRecord, "token-2").ok());
  EXPECT_EQ(credentials.read(kRefreshTokenRecord)->value_or("<none>"), "token-2");
  EXPECT_EQ(seen(kRefreshTokenRecord).value_or("<none>"), "token-2");
  EXPECT_FALSE(seen(kLocalHistoryOwnerRecord).has_value()) << "records are kept apart by their name";

  ASSERT_TRUE(credentials.remove(kRefreshTokenRecord).ok());
  EXPECT_FALSE(credentials.read(kRefreshTokenRecord)->has_value());
  EXPECT_FALSE(seen(kRefreshTokenRecord).has_value());
}

TEST_P(CredentialStoreTest, StoresOfOtherServicesDoNotShareRecords) {
  ASSERT_TRUE(store().write_verified(kRefreshTokenRecord, "mine").ok());
  // The second name extends the first, so a storage that matched only the beginning of the name
  // would be caught. Nothing is written under it, so TearDown need not know it.
  const SystemCredentials other(service + ".other", faults);
  EXPECT_FALSE(other.read(kRefreshTokenRecord)->has_value());
}

TEST_P(CredentialStoreTest, FailuresOfTheStorageGiveTheirSentences) {
  struct Case {
    const char* what;
    // A pointer to member picks which of the wrapper's fault sets the case fills, so one loop
    // serves them all.
    std::set<std::string> FaultySecrets::*fault;
    const char* operation;  // "read", "write" or "remove"
    std::string_view error;
  };
  // A write is followed by a read-back, which gives it three more ways to fail: a read-back that
  // fails or finds nothing gives the "could not verify" sentence, and one that finds other text
  // gives "verification failed". Unavailable storage has one sentence for all three operations.
  const Case cases[] = {
      {"no storage, read", &FaultySecrets::unavailable, "read", kCredentialStorageUnavailable},
      {"no storage, write", &FaultySecrets::unavailable, "write", kCredentialStorageUnavailable},
      {"no storage, remove", &FaultySecrets::unavailable, "remove", kCredentialStorageUnavailable},
      {"read fails", &FaultySecrets::failing_reads, "read", kCouldNotReadCredential},
      {"write fails", &FaultySecrets::failing_writes, "write", kCouldNotSaveCredential},
      {"read-back fails", &FaultySecrets::failing_reads, "write", kCouldNotVerifyCredential},
      {"read-back finds nothing", &FaultySecrets::lost_writes, "write", kCouldNotVerifyCredential},
      {"read-back differs", &FaultySecrets::altered_writes, "write", kCredentialVerificationFailed},
      {"remove fails", &FaultySecrets::failing_erases, "remove", kCouldNotRemoveCredential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string operation = c.operation;
    // Each round starts from a known state: no record before a write, a stored one before a read
    // or remove, since a missing record would count as a success there. The fault is set only
    // afterwards and cleared at the end, or it would leak into the next case.
    ASSERT_TRUE(SystemCredentials(service, storage).remove(kRefreshTokenRecord).ok());
    if (operation != "write") put(kRefreshTokenRecord, "kept-secret");
    (faults.get()->*c.fault).insert(std::string(kRefreshTokenRecord));
    ::testing::internal::CaptureStderr();
    std::string error;
    if (operation == "read") {
      auto read = store().read(kRefreshTokenRecord);
      // The placeholder makes an unexpected success show up as a readable mismatch in the
      // comparison below.
      error = read.ok() ? "<ok>" : read.error();
    } else if (operation == "write") {
      auto written = store().write_verified(kRefreshTokenRecord, "new-secret");
      error = written.ok() ? "<ok>" : written.error();
    } else {
      auto removed = store().remove(kRefreshTokenRecord);
      error = removed.ok() ? "<ok>" : removed.error();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error);
    // Neither the stored secret nor the one being written may reach the log, whichever step
    // failed.
    EXPECT_EQ(log.find("kept-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("new-secret"), std::string::npos) << log;
    (faults.get()->*c.fault).clear();
  }
}

// The caller gets only the fixed sentence; the record's name and the storage's own text appear in
// the log, where the cause can be looked up.
TEST_P(CredentialStoreTest, AFailedRemovalIsLoggedWithTheRecordAndTheSystemsText) {
  put(kLoginAttemptRecord, "attempt-secret");
  faults->failing_erases.insert(std::string(kLoginAttemptRecord));
  ::testing::internal::CaptureStderr();
  auto removed = store().remove(kLoginAttemptRecord);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), kCouldNotRemoveCredential);
  EXPECT_NE(log.find("Credential removal failed (login-attempt): the secret storage said no"), std::string::npos)
      << log;
}

// The same kind of read fault gives another sentence here than for the sign-in records. The test
// only reads, because this fixed service name is not among what TearDown cleans.
TEST_P(CredentialStoreTest, TheOwnProviderKeyStoreHasItsOwnReadFailure) {
  const SystemCredentials byok("app.kestro.desktop.byok", faults);
  faults->failing_reads.insert("api-key");
  auto read = byok.read("api-key");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kByokReadFailed);
}

TEST_P(CredentialStoreTest, LocalHistoryOwnerNeedsARefreshTokenAndAUuid) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> owner;
    std::string expected;  // the UUID, "<none>" or the error
  };
  // An owner without a refresh token reads as no owner, not as an error. Only an owner that has a
  // token beside it and is not a UUID gives the invalid identity sentence.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, "<none>"},
      {"owner without a token", std::nullopt, kOwnerA, "<none>"},
      {"token without an owner", "token", std::nullopt, "<none>"},
      {"token and owner", "token", kOwnerA, kOwnerA},
      {"owner is not a UUID", "token", "not-a-uuid", std::string(kInvalidLocalIdentity)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the round before stored; otherwise the token of one case would still be there
    // for the next.
    ASSERT_TRUE(clear_auth_credentials(store()).ok());
    if (c.token) put(kRefreshTokenRecord, *c.token);
    if (c.owner) put(kLocalHistoryOwnerRecord, *c.owner);
    auto owner = read_local_history_owner(store());
    const std::string got = !owner.ok() ? owner.error() : *owner ? (*owner)->to_string() : "<none>";
    EXPECT_EQ(got, c.expected);
  }
}

TEST_P(CredentialStoreTest, SavingForTheStoredOwnerWritesOnlyTheToken) {
  put(kLocalHistoryOwnerRecord, kOwnerA);
  put(kRefreshTokenRecord, "old-token");
  // Makes any write of the owner record fail, so the successful save below proves that the record
  // was left alone.
  faults->failing_writes.insert(std::string(kLocalHistoryOwnerRecord));
  auto saved = save_session_credentials(store(), uuid(kOwnerA), "new-token");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(seen(kRefreshTokenRecord).value_or("<none>"), "new-token");

  // A failed token write answers "no", not an error, and the owner record stays.
  faults->failing_writes.insert(std::string(kRefreshTokenRecord));
  // The answer has two levels: ok with false means the token was not saved although nothing else
  // went wrong. The earlier "new-token" must still be there.
  saved = save_session_credentials(store(), uuid(kOwnerA), "newer-token");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(*saved);
  EXPECT_EQ(seen(kLocalHistoryOwnerRecord).value_or("<none>"), kOwnerA);
  EXPECT_EQ(seen(kRefreshTokenRecord).value_or("<none>"), "new-token");
}

TEST_P(CredentialStoreTest, SavingForANewOwnerReplacesOwnerAndTokenOrLeavesNoOwnerBehind) {
  put(kLocalHistoryOwnerRecord, kOwnerA);
  put(kRefreshTokenRecord, "token-a");
  auto saved = save_session_credentials(store(), uuid(kOwnerB), "token-b");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(seen(kLocalHistoryOwnerRecord).value_or("<none>"), kOwnerB);
  EXPECT_EQ(seen(kRefreshTokenRecord).value_or("<none>"), "token-b");

  // The token write fails for yet another owner: B's owner record is gone, so B's token is never
  // paired with the wrong account.
  faults->failing_writes.insert(std::string(kRefreshTokenRecord));
  // With a changed owner, a failed token write is an error, unlike for the stored owner, where it
  // is a successful "no".
  saved = save_session_credentials(store(), uuid(kOwnerA), "token-a2");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kCouldNotSaveCredential);
  EXPECT_FALSE(seen(kLocalHistoryOwnerRecord).has_value());

  // An unreadable owner record counts as another owner.
  faults->failing_writes.clear();
  put(kLocalHistoryOwnerRecord, kOwnerA);
  faults->failing_reads.insert(std::string(kLocalHistoryOwnerRecord));
  // The saved owner equals the stored one, but its record cannot be read, so the save takes the
  // replacing path and has to remove the old record first. The erase fault makes that step visible
  // as the removal sentence.
  faults->failing_erases.insert(std::string(kLocalHistoryOwnerRecord));
  saved = save_session_credentials(store(), uuid(kOwnerA), "token-a3");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kCouldNotRemoveCredential);
}

TEST_P(CredentialStoreTest, ClearingTriesEveryRecordAndAnswersTheFirstFailure) {
  for (std::string_view record :
       {kLocalHistoryOwnerRecord, kRefreshTokenRecord, kLoginAttemptRecord, kSignedOutSupersededRecord}) {
    put(record, "x");
  }
  put(kAccountDeletionRecord, "receipt");
  // Two records fail in different ways, which would give different sentences. The answer must be
  // the one for the refresh token, the earlier failure, while the owner and the login attempt are
  // still removed.
  faults->failing_erases.insert(std::string(kRefreshTokenRecord));
  faults->unavailable.insert(std::string(kSignedOutSupersededRecord));
  auto cleared = clear_auth_credentials(store());
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), kCouldNotRemoveCredential);
  EXPECT_FALSE(seen(kLocalHistoryOwnerRecord).has_value());
  EXPECT_TRUE(seen(kRefreshTokenRecord).has_value());
  EXPECT_FALSE(seen(kLoginAttemptRecord).has_value());
  EXPECT_TRUE(seen(kSignedOutSupersededRecord).has_value());
  EXPECT_EQ(seen(kAccountDeletionRecord).value_or("<none>"), "receipt") << "not an account-platform sign-in record";
}

TEST_P(CredentialStoreTest, ACallbackConsumesTheAttemptOnce) {
  const std::string attempt =
      R"({"provider":"google","owner":null,"verifier":"v-43","redirect":"kestro://auth/callback","expires_at":1900000000})";
  put(kLoginAttemptRecord, attempt);
  // The first call takes the attempt out of the storage, so the same callback given again finds
  // nothing and gets the "missing" sentence.
  auto consumed = consume_callback(store(), CallbackOutcome::code("code-1"));
  ASSERT_TRUE(consumed.ok()) << consumed.error();
  EXPECT_EQ(consumed->code, "code-1");
  EXPECT_EQ(consumed->attempt.provider.value_or("<none>"), "google");
  EXPECT_FALSE(consumed->attempt.owner.has_value());
  EXPECT_EQ(consumed->attempt.verifier, "v-43");
  EXPECT_EQ(consumed->attempt.expires_at, 1900000000u);
  // Comparing with the original text also checks that an absent owner is written as "owner":null
  // and not left out.
  EXPECT_EQ(json::to_compact(consumed->attempt), attempt) << "written back in the same order";
  auto again = consume_callback(store(), CallbackOutcome::code("code-1"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kLoginAttemptMissing);

  struct Case {
    const char* what;
    std::string stored;
    CallbackOutcome outcome;
    std::string error;
  };
  // Four attempts that cannot be parsed, and a valid one whose callback carries an error. That
  // error's text comes back unchanged, and the attempt is used up all the same.
  const Case cases[] = {
      {"not JSON", "{not json", CallbackOutcome::code("c"), std::string(kInvalidLoginAttempt)},
      {"trailing text", attempt + " x", CallbackOutcome::code("c"), std::string(kInvalidLoginAttempt)},
      {"owner not a UUID",
       R"({"owner":"nope","verifier":"v","redirect":"kestro://auth/callback","expires_at":1})",
       CallbackOutcome::code("c"), std::string(kInvalidLoginAttempt)},
      {"no verifier", R"({"redirect":"kestro://auth/callback","expires_at":1})", CallbackOutcome::code("c"),
       std::string(kInvalidLoginAttempt)},
      {"callback error", attempt, CallbackOutcome::error("LOGIN_CANCELLED"), "LOGIN_CANCELLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored anew in each round, because the call consumes the record even when it fails.
    put(kLoginAttemptRecord, c.stored);
    auto failed = consume_callback(store(), c.outcome);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_FALSE(seen(kLoginAttemptRecord).has_value()) << "removed before it is parsed or used";
  }
}

// Runs each TEST_P above once for each storage. storage_name supplies the last part of the test
// names, which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Storage, CredentialStoreTest, ::testing::ValuesIn(storages_under_test()), storage_name);

}  // namespace
}  // namespace kestro::platform::testing
