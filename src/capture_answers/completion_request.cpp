/*
 * Builds the requests for several AI vendors from one common set of inputs. The resolved provider
 * and model first select an API, which decides the endpoint and which body builder fits. The chat
 * builders share the response format, token limit and provider options, while the Responses and
 * Interactions builders lay out their own keys. Effort names are translated per vendor on the way,
 * since the vendors don't accept the same words. The two hashes at the end identify a system
 * prompt for vendor caching and a prepared session for reuse.
 */
#include "src/capture_answers/completion_request.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/codec/base64.h"
#include "base/codec/siphash.h"
#include "src/capture_answers/capture_profile.h"

namespace kestro::capture_answers {
namespace {

using ai::AiProvider;

// Model ids are compared byte-wise and case-sensitively; a prefix needs an id at least as long.
bool has_part(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string data_url(std::string_view png) { return "data:image/png;base64," + codec::base64_encode(png); }

// For this one model the chat body carries text only; the screenshot is left out without an error.
bool drops_screenshot(const ai::ResolvedAiProvider& resolved) {
  return resolved.provider == AiProvider::kGroq && resolved.model == "openai/gpt-oss-20b";
}

// Prefix matching lets "gpt-5.4-mini" and "o3-mini" in, while "gpt-4o" stays out.
bool openai_effort_family(std::string_view model) {
  return model.starts_with("gpt-5") || model.starts_with("o1") || model.starts_with("o3") ||
         model.starts_with("o4");
}

// What Gemini is asked to think for a requested effort.
std::string gemini_thinking_level(std::string_view effort, std::string_view model) {
  // Only "minimal" needs translating; other efforts pass through unchanged.
  if (effort != "minimal") return std::string(effort);
  // The shortest prefix tested below, "gemini-2.5", has 10 characters, so a shorter id can't match
  // any of them.
  if (model.size() < 10) return "minimal";
  if (model.starts_with("gemini-3.7") || model.starts_with("gemini-3.1-pro") || model.starts_with("gemini-3-pro")) {
    return "low";
  }
  // "gemini-2.5-flash-lite" keeps "minimal", while "gemini-2.5-flash" and "gemini-2.5-pro" become
  // "low".
  if (model.starts_with("gemini-2.5")) return has_part(model, "flash-lite") ? "minimal" : "low";
  return "minimal";
}

// The limit's key differs by vendor. Gemini and Alibaba get none here, so a chat body for Alibaba
// goes out without a token limit.
void add_token_limit(const ai::ResolvedAiProvider& resolved, std::uint32_t max_output_tokens, json::Value& body) {
  switch (resolved.provider) {
    case AiProvider::kGroq:
    case AiProvider::kOpenAi:
      body["max_completion_tokens"] = max_output_tokens;
      break;
    case AiProvider::kOpenRouter:
      body["max_tokens"] = max_output_tokens;
      break;
    case AiProvider::kGemini:
    case AiProvider::kAlibaba:
      break;
  }
}

// `content` may be a plain string or an array of parts; the chat builders use both forms.
json::Value message(std::string_view role, json::Value content) {
  json::Value out = json::Value::object();
  out["role"] = role;
  out["content"] = std::move(content);
  return out;
}

// The type is a parameter because the APIs name it differently: "text" for chat and Interactions,
// "input_text" for Responses.
json::Value text_part(std::string_view type, std::string_view text) {
  json::Value out = json::Value::object();
  out["type"] = type;
  out["text"] = text;
  return out;
}

}  // namespace

CompletionApi completion_api_for(const ai::ResolvedAiProvider& resolved) {
  // Both conditions matter: a "gpt-5.6" model reached through another provider stays on chat
  // completions.
  if (resolved.provider == AiProvider::kOpenAi && resolved.model.starts_with("gpt-5.6")) {
    return CompletionApi::kOpenAiResponses;
  }
  if (resolved.provider == AiProvider::kGemini) return CompletionApi::kGeminiInteractions;
  return CompletionApi::kChatCompletions;
}

std::string completion_endpoint(CompletionApi api, const ai::ResolvedAiProvider& resolved,
                                const ai::VendorHosts& hosts) {
  switch (api) {
    case CompletionApi::kOpenAiResponses:
      return hosts.openai + "/v1/responses";
    case CompletionApi::kGeminiInteractions:
      return hosts.gemini + "/v1beta/interactions";
    case CompletionApi::kChatCompletions:
      break;
  }
  // Chat completions are served by more than one vendor, so this address depends on the resolved
  // provider and not on the API alone.
  return ai::chat_endpoint(resolved, hosts);
}

json::Value ai_request_body(const ai::ResolvedAiProvider& resolved, const CompletionRequest& request) {
  json::Value user = json::Value::array();
  user.push_back(text_part("text", request.user_prompt));
  if (request.screenshot && !drops_screenshot(resolved)) {
    json::Value image = json::Value::object();
    image["type"] = "image_url";
    // Chat wraps the data URL in an object under "url"; the Responses body below takes the same
    // URL as a bare string.
    image["image_url"] = json::Value{{"url", data_url(*request.screenshot)}};
    user.push_back(std::move(image));
  }
  json::Value body = json::Value::object();
  body["model"] = resolved.model;
  body["messages"] = json::Value::array({message("system", request.system_prompt), message("user", std::move(user))});
  body["response_format"] = chat_response_format(resolved, ai::StructuredResponseContract::kCaptureAnswer);
  add_token_limit(resolved, request.max_output_tokens, body);
  apply_provider_json_options(resolved, request.system_prompt, request.reasoning_effort, body);
  return body;
}

json::Value prose_finalization_chat_body(const ai::ResolvedAiProvider& resolved, std::string_view system_prompt,
                                         std::string_view user_prompt, std::uint32_t max_output_tokens,
                                         std::string_view reasoning_effort) {
  json::Value body = json::Value::object();
  body["model"] = resolved.model;
  body["messages"] = json::Value::array({message("system", system_prompt), message("user", user_prompt)});
  body["response_format"] = chat_response_format(resolved, ai::StructuredResponseContract::kProseFinalization);
  add_token_limit(resolved, max_output_tokens, body);
  apply_provider_json_options(resolved, system_prompt, reasoning_effort, body);
  return body;
}

json::Value openai_responses_request_body(const ai::ResolvedAiProvider& resolved, const CompletionRequest& request) {
  // Requests routed by completion_api_for have a value here: their "gpt-5.6" prefix falls within
  // the "gpt-5" effort family. "minimal" arrives as "none". The value is dereferenced further
  // down, so it must be present.
  const auto effort = provider_reasoning_effort(resolved, request.reasoning_effort);
  if (resolved.provider != AiProvider::kOpenAi) {
    contract_broken("Responses API is only selected for supported providers");
  }
  if (!effort) {
    contract_broken("GPT-5.6 Responses requests must set reasoning effort");
  }
  json::Value system_text = text_part("input_text", request.system_prompt);
  // The breakpoint sits on the system text, ahead of the user's text and image, so the part that
  // repeats between requests can be cached without the part that changes.
  system_text["prompt_cache_breakpoint"] = json::Value{{"mode", "explicit"}};
  json::Value user = json::Value::array({text_part("input_text", request.user_prompt)});
  if (request.screenshot) {
    json::Value image = json::Value::object();
    image["type"] = "input_image";
    image["image_url"] = data_url(*request.screenshot);
    image["detail"] = "high";
    user.push_back(std::move(image));
  }
  json::Value format = json::Value::object();
  format["type"] = "json_schema";
  format["name"] = ai::contract_name(ai::StructuredResponseContract::kCaptureAnswer);
  format["strict"] = true;
  format["schema"] = ai::capture_response_schema();
  json::Value text = json::Value::object();
  text["format"] = std::move(format);
  text["verbosity"] = "low";

  json::Value body = json::Value::object();
  body["model"] = resolved.model;
  body["input"] = json::Value::array(
      {message("system", json::Value::array({std::move(system_text)})), message("user", std::move(user))});
  body["max_output_tokens"] = request.max_output_tokens;
  body["reasoning"] = json::Value{{"effort", *effort}};
  body["text"] = std::move(text);
  // Derived from the system prompt alone, so requests that differ only in user text or screenshot
  // share a key.
  body["prompt_cache_key"] = stable_prompt_cache_key(request.system_prompt);
  json::Value cache_options = json::Value::object();
  cache_options["mode"] = "explicit";
  cache_options["ttl"] = "30m";
  body["prompt_cache_options"] = std::move(cache_options);
  body["store"] = false;
  return body;
}

// The caller supplies the schema here, whereas the Responses builder is fixed to the capture
// answer's.
json::Value gemini_interactions_request_body(const ai::ResolvedAiProvider& resolved, const CompletionRequest& request,
                                             json::Value schema) {
  if (resolved.provider != AiProvider::kGemini) {
    contract_broken("Interactions API is only selected for Gemini");
  }
  json::Value input = json::Value::array({text_part("text", request.user_prompt)});
  if (request.screenshot) {
    json::Value image = json::Value::object();
    image["type"] = "image";
    image["mime_type"] = "image/png";
    // Raw base64 without the "data:" prefix, since the MIME type travels in its own key.
    image["data"] = codec::base64_encode(*request.screenshot);
    input.push_back(std::move(image));
  }
  json::Value generation = json::Value::object();
  generation["max_output_tokens"] = request.max_output_tokens;
  generation["thinking_level"] = gemini_thinking_level(request.reasoning_effort, resolved.model);
  json::Value format = json::Value::object();
  format["type"] = "text";
  format["mime_type"] = "application/json";
  format["schema"] = std::move(schema);

  json::Value body = json::Value::object();
  body["model"] = resolved.model;
  body["system_instruction"] = request.system_prompt;
  body["input"] = std::move(input);
  body["generation_config"] = std::move(generation);
  body["response_format"] = std::move(format);
  body["store"] = false;
  return body;
}

json::Value chat_response_format(const ai::ResolvedAiProvider& resolved, ai::StructuredResponseContract contract) {
  json::Value out = json::Value::object();
  // Without strict schema support the contract goes unused in the format, so the body asks only
  // for some JSON object and doesn't state its shape.
  if (!resolved.structured_output) {
    out["type"] = "json_object";
    return out;
  }
  json::Value schema = json::Value::object();
  schema["name"] = ai::contract_name(contract);
  schema["strict"] = true;
  schema["schema"] = ai::contract_schema(contract);
  out["type"] = "json_schema";
  out["json_schema"] = std::move(schema);
  return out;
}

void apply_provider_json_options(const ai::ResolvedAiProvider& resolved, std::string_view system_prompt,
                                 std::string_view reasoning_effort, json::Value& body) {
  const std::string_view model = resolved.model;
  switch (resolved.provider) {
    case AiProvider::kGroq:
      body["temperature"] = 0;
      body["service_tier"] = "on_demand";
      break;
    case AiProvider::kOpenAi:
      body["prompt_cache_key"] = stable_prompt_cache_key(system_prompt);
      break;
    case AiProvider::kOpenRouter: {
      json::Value routing = json::Value::object();
      routing["require_parameters"] = true;
      routing["sort"] = "throughput";
      body["provider"] = std::move(routing);
      // The dot is part of the prefix: "qwen/qwen3.5-plus" matches, "qwen/qwen3-32b" doesn't. Ids
      // containing "thinking" keep their reasoning.
      if (model.starts_with("qwen/qwen3.") && !has_part(model, "thinking")) {
        body["reasoning"] = json::Value{{"effort", "none"}};
      }
      break;
    }
    case AiProvider::kGemini:
      // Returns instead of breaking, so the shared effort step after the switch is skipped as
      // well.
      return;
    case AiProvider::kAlibaba:
      break;
  }
  // Adds the key only for Groq and the OpenAI effort family; the mapping yields nothing for
  // OpenRouter and Alibaba, which use their own switches instead.
  if (const auto effort = provider_reasoning_effort(resolved, reasoning_effort)) body["reasoning_effort"] = *effort;
  // This prefix has no dot, so it covers "qwen3-max" as well as "qwen3.5-plus".
  if (resolved.provider == AiProvider::kAlibaba && model.starts_with("qwen3") && !has_part(model, "thinking")) {
    body["enable_thinking"] = false;
  }
}

std::optional<std::string> provider_reasoning_effort(const ai::ResolvedAiProvider& resolved,
                                                     std::string_view requested) {
  const std::string_view model = resolved.model;
  switch (resolved.provider) {
    case AiProvider::kGroq:
      // For "minimal", "openai/gpt-oss-20b" is sent "medium" and other Groq models "none". Other
      // efforts go out as requested.
      if (requested == "minimal") return model == "openai/gpt-oss-20b" ? "medium" : "none";
      return std::string(requested);
    case AiProvider::kOpenAi:
      if (!openai_effort_family(model)) return std::nullopt;
      // "gpt-5.4" turns "minimal" into "none", whereas "gpt-5-mini" or "o3" is still sent
      // "minimal".
      if (requested == "minimal" &&
          (model.starts_with("gpt-5.4") || model.starts_with("gpt-5.5") || model.starts_with("gpt-5.6"))) {
        return "none";
      }
      return std::string(requested);
    case AiProvider::kOpenRouter:
    case AiProvider::kGemini:
    case AiProvider::kAlibaba:
      break;
  }
  return std::nullopt;
}

std::string provider_output_language(std::string_view project_language, std::string_view resolved_language,
                                     const ai::ResolvedAiProvider& resolved) {
  // A language the user chose explicitly is kept even if the model isn't listed as supporting it;
  // the fallback applies to "auto" only.
  if (project_language == "auto" && !ai::supports_output_language(resolved, resolved_language)) return "en";
  return std::string(resolved_language);
}

std::string stable_prompt_cache_key(std::string_view text) {
  codec::SipHasher13 hasher;
  hasher.write(text);
  hasher.write("\xff");
  // Room for 16 digits and the terminating null. The format pads with zeros, so a small hash still
  // gives a key of 23 characters, 7 of them the prefix.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  return std::string("kestro-") + hex;
}

std::uint64_t scope_hash(const AutopilotProfile& profile, std::string_view project_id, std::uint64_t context_hash) {
  codec::SipHasher13 hasher;
  // The 0xFF byte ends each text. It can't occur in valid UTF-8, so "ab" then "c" hashes
  // differently from "a" then "bc".
  const auto text = [&](std::string_view value) {
    hasher.write(value);
    hasher.write("\xff");
  };
  // The count comes first so that the end of the list is unambiguous. Materials are hashed in list
  // order, so reordering them changes the key.
  hasher.write_u64_le(profile.materials.size());
  for (const AutopilotMaterial& material : profile.materials) {
    text(material.id);
    text(material.file_name);
    text(material.mime_type);
    text(material.local_file_name);
  }
  text(profile.custom_instructions);
  text(profile.mode);
  text(profile.answer_style);
  text(profile.model);
  text(profile.thinking_level);
  // The flag keeps a missing value apart from an empty one: missing writes 0, empty writes 1 and
  // then a bare 0xFF.
  hasher.write_u64_le(profile.cv_file_name ? 1 : 0);
  if (profile.cv_file_name) text(*profile.cv_file_name);
  hasher.write_u64_le(profile.cv_text ? 1 : 0);
  if (profile.cv_text) text(*profile.cv_text);
  text(project_id);
  // The context enters only through its hash, so a context change alters the key only if it alters
  // that number.
  hasher.write_u64_le(context_hash);
  return hasher.finish();
}

}  // namespace kestro::capture_answers
