/*
 * Prepares a project for capture answers and puts together the context text of an own-key answer.
 * Preparation loads the project's documents through the shared material cache on a blocking worker
 * and, off the cloud road, builds a session from the mode prompt, the provider and those
 * documents. Two things are kept between calls: the mode prompts behind their own lock, and one
 * prepared session in the runtime. The mode-prompt lock is released before the preparation lock is
 * taken, so the two are not held together here.
 */
#include "src/capture_answers/session_preparation.h"

#include <map>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/json/json.h"
#include "base/text/unicode.h"
#include "src/capture_answers/autopilot_commands.h"
#include "src/capture_answers/capture_prompts.h"
#include "src/capture_answers/completion_request.h"
#include "src/capture_answers/errors.h"
#include "src/context/project_context_store.h"
#include "src/documents/material_cache.h"
#include "src/documents/material_retrieval.h"

namespace kestro::capture_answers {
namespace {

// The documents of the context into the document cache (the parsed documents are not kept here),
// then those whose stored files are gone.
Result<std::vector<MissingMaterial>> warm_documents(const context::ResolvedProjectContext& resolved,
                                                   documents::MaterialCache& cache) {
  KESTRO_TRY(documents::session_context(resolved.context, resolved.documents_directory, cache));
  std::vector<MissingMaterial> missing;
  for (context::MissingMaterial& gone : context::project_context::missing_materials(resolved.context, resolved.documents_directory)) {
    missing.push_back(MissingMaterial{std::move(gone.id), std::move(gone.fileName)});
  }
  return missing;
}

// A reply that is a JSON object of strings.
Result<std::map<std::string, std::string>> read_mode_prompts(const json::Value& reply) {
  if (!reply.is_object()) return Err(std::string(kInvalidPlatformResponse));
  std::map<std::string, std::string> prompts;
  for (const auto& [name, prompt] : reply.items()) {
    // One entry that is not a string refuses the whole reply, so a partly read set of prompts does
    // not reach the cache.
    if (!prompt.is_string()) return Err(std::string(kInvalidPlatformResponse));
    prompts.emplace(name, prompt.get<std::string>());
  }
  return prompts;
}

// The cached prompts while they are younger than 300 s, else fetched (under the mode-prompt lock,
// released at the end on every path).
asio::awaitable<Result<std::map<std::string, std::string>>> mode_prompts(AutopilotContext context) {
  // The lock is held across the fetch: callers that arrive meanwhile wait here and then find the
  // fresh prompts instead of sending a request of their own.
  auto locking = context.store->mode_prompts().lock();
  auto cache = co_await std::move(locking);
  // Read once the lock is held, so that the time spent waiting counts towards the age. On the
  // monotonic clock a change of the wall clock neither ages nor renews the prompts.
  const std::chrono::nanoseconds now = context.clock->monotonic();
  // An empty checked_at means nothing was fetched yet. The age is cut to whole seconds: 299.9 s
  // counts as 299 and is served from the cache, 300 s fetches again.
  if (cache->checked_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *cache->checked_at) < kModePromptLifetime) {
    co_return cache->prompts;
  }
  auto fetching = context.host->platform_get(std::string(kModePromptsPath));
  auto fetched = co_await std::move(fetching);
  json::Value body = KESTRO_CO_TRY(std::move(fetched));
  std::map<std::string, std::string> prompts = KESTRO_CO_TRY(read_mode_prompts(body));
  // A failed fetch does not get here, so the next caller tries again. The time is from before the
  // request: after a reply that took 2 s the prompts last about 298 s more.
  cache->checked_at = now;
  cache->prompts = prompts;
  co_return prompts;
}

// Steps after the scope missed the cache: the documents into the cache, the output language, the
// mode text and the system prompt.
Result<PreparedSession> build_session(const context::ResolvedProjectContext& resolved,
                                      const ai::ResolvedAiProvider& provider, const AutopilotProfile& profile,
                                      const std::string& mode_prompt, documents::MaterialCache& cache) {
  const documents::SessionContext loaded = KESTRO_TRY(documents::session_context(resolved.context, resolved.documents_directory, cache));
  const std::string resolved_language = context::project_context::resolved_output_language(resolved.context.language);
  const std::string language = provider_output_language(resolved.context.language, resolved_language, provider);
  PreparedSession session;
  session.system_prompt = initialization_prompt(profile, mode_text(mode_prompt, loaded.custom_instructions), language);
  session.output_language = language;
  session.response_length = resolved.context.responseLength;
  session.mode = resolved.context.mode;
  return session;
}

}  // namespace

// Both headings are written even when the part below them is empty, and no line break follows the
// instructions.
std::string mode_text(std::string_view mode_prompt, std::string_view instructions) {
  std::string out = "BUILT-IN CONTEXT MODE:\n";
  out += mode_prompt;
  out += "\n\nUSER INSTRUCTIONS:\n";
  out += instructions;
  return out;
}

// The mode prompt is not an input of the scope hash, so without comparing its text a changed
// platform prompt would go unnoticed. The result is a copy and stays usable after the runtime lock
// is released.
std::optional<PreparedSession> cached_preparation(const AutopilotRuntime& runtime, std::uint64_t scope_hash,
                                                  std::string_view mode_prompt) {
  if (!runtime.prepared_session || runtime.prepared_scope_hash != scope_hash ||
      runtime.prepared_mode_prompt != mode_prompt) {
    return std::nullopt;
  }
  return runtime.prepared_session;
}

asio::awaitable<Result<AutopilotStatus>> autopilot_prepare(AutopilotContext context, std::string project_id) {
  auto resolving = context.host->resolve_project_context(project_id);
  auto resolved_result = co_await std::move(resolving);
  auto resolved = KESTRO_CO_TRY(std::move(resolved_result));
  auto warm = [documents = std::move(resolved), cache = context.materials] { return warm_documents(documents, *cache); };
  auto warmed = co_await async::run_blocking(std::move(warm));
  std::vector<MissingMaterial> missing = KESTRO_CO_TRY(std::move(warmed));

  auto road = [host = context.host] { return host->uses_cloud(); };
  auto cloud_result = co_await async::run_blocking(std::move(road));
  auto cloud = KESTRO_CO_TRY(std::move(cloud_result));
  // On the cloud road neither the mode prompts nor a provider is needed. Otherwise a failed build
  // fails the whole call; the session itself is dropped here because prepare_session has already
  // kept it in the runtime.
  if (!cloud) {
    auto preparing = prepare_session(context, project_id);
    auto prepared = co_await std::move(preparing);
    KESTRO_CO_TRY(std::move(prepared));
  }
  auto reading = autopilot_status(context);
  auto built = co_await std::move(reading);
  AutopilotStatus status = KESTRO_CO_TRY(std::move(built));
  status.missing_materials = std::move(missing);
  co_return status;
}

asio::awaitable<Result<ai::ResolvedAiProvider>> active_provider_configuration(AutopilotContext context) {
  auto resolve = [host = context.host] { return host->active_provider_configuration(); };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  co_return resolved;
}

asio::awaitable<Result<PreparedSession>> prepare_session(AutopilotContext context, std::string project_id) {
  // 1. The built-in mode prompts.
  auto fetching = mode_prompts(context);
  auto fetched = co_await std::move(fetching);
  const std::map<std::string, std::string> prompts = KESTRO_CO_TRY(std::move(fetched));

  // 2. One preparation at a time.
  auto locking = context.store->preparation_lock().lock();
  // Held to the end of the coroutine: a second call for the same scope waits here and then finds
  // the session the first one kept. The context and provider are read after the wait, so they are
  // not left over from before it.
  auto held = co_await std::move(locking);

  // 3. The effective context; 4. the provider.
  auto resolving = context.host->resolve_project_context(project_id);
  auto resolved_read = co_await std::move(resolving);
  const context::ResolvedProjectContext resolved = KESTRO_CO_TRY(std::move(resolved_read));
  auto providing = active_provider_configuration(context);
  auto provided = co_await std::move(providing);
  const ai::ResolvedAiProvider provider = KESTRO_CO_TRY(std::move(provided));

  // 5. The prompt of the context's mode.
  const json::Value mode_name = json::to_value(resolved.context.mode);
  if (!mode_name.is_string()) co_return Err(std::string(kInvalidContextMode));
  // The mode's JSON name is the key into the platform's prompts, so the two spellings have to
  // agree.
  const auto found = prompts.find(mode_name.get<std::string>());
  if (found == prompts.end() || text::is_blank(found->second)) co_return Err(std::string(kModePromptUnavailable));
  const std::string mode_prompt = found->second;

  // 6. The session's profile: the defaults with the provider's label and model.
  AutopilotProfile profile = default_profile();
  // The profile goes into the scope hash below, so that a change of provider or model leads to a
  // new session instead of the kept one.
  profile.model = std::string(ai::label(provider.provider)) + ":" + provider.model;

  // 7. The kept preparation, when the scope is unchanged.
  const std::uint64_t scope = scope_hash(profile, project_id, context::project_context::context_hash(resolved.context));
  const auto cached = context.store->with_runtime(
      [&](AutopilotRuntime& runtime) { return cached_preparation(runtime, scope, mode_prompt); });
  if (cached) co_return *cached;

  // 8.–11. Documents, output language, mode text and system prompt.
  auto build = [resolved, provider, profile, mode_prompt, cache = context.materials] {
    return build_session(resolved, provider, profile, mode_prompt, *cache);
  };
  auto built = co_await async::run_blocking(std::move(build));
  PreparedSession session = KESTRO_CO_TRY(std::move(built));

  // 12. Kept for the next preparation of this scope.
  context.store->with_runtime([&](AutopilotRuntime& runtime) {
    // The three values change within one runtime call, so that a session is not seen beside
    // another scope's hash. There is one place for them: preparing project A, then B, then A again
    // builds three times.
    runtime.prepared_session = session;
    runtime.prepared_scope_hash = scope;
    runtime.prepared_mode_prompt = mode_prompt;
  });
  co_return session;
}

Result<std::string> project_answer_context(const context::ResolvedProjectContext& resolved, std::string_view query,
                                           std::string_view lead, documents::MaterialCache& cache) {
  const std::string job = resolved.context.job.prompt(resolved.context.mode, query);
  const documents::SessionContext loaded = KESTRO_TRY(documents::session_context(resolved.context, resolved.documents_directory, cache));
  // The budget limits only the choice of excerpts. The lead, the job block and the heading come on
  // top of it, so the whole text can be longer than 6000 bytes.
  const std::vector<documents::Excerpt> excerpts = documents::material_retrieval::select(loaded.documents, query, kAnswerExcerptBudget);
  std::string out(lead);
  out += "\n\n";
  out += job;
  out += "\n\n";
  out += kExcerptsHeading;
  out += '\n';
  out += json::to_compact(excerpts);
  return out;
}

}  // namespace kestro::capture_answers
