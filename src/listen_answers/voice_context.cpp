/*
 * Builds the JSON strings that give the model its context. An answer context draws its job,
 * instructions and documents from one of two sources, the built-in demo texts or the project
 * itself. From there both take the same path: the job is rendered for the mode and the question,
 * and the documents are cut down to excerpts chosen by the question. Mode, language and response
 * length come from the project even in a demo. No state is kept here between calls; parsed
 * documents live in the cache that the caller passes in.
 */
#include "src/listen_answers/voice_context.h"

#include <utility>

#include "base/json/json.h"
#include "base/text/unicode.h"
#include "src/context/project_context_store.h"
#include "src/documents/material_retrieval.h"

namespace kestro::listen_answers::voice_context {

// Becomes the description of an otherwise empty job. The company's name recurs in the instruction
// and the CV, and the team of eight in the CV, so a change here has to be carried over to them.
const std::string_view kDemoJobPosting = R"md(# Customer Operations Manager at Larkmere Office Services

This is a fictional vacancy written for the Kestro listening demo.

## Company and role

Larkmere Office Services supplies offices with stationery and furniture and supports them with delivery services. The Customer Operations Manager leads a team of eight coordinators who handle customer requests, orders and deliveries, and reports to the operations lead.

## Responsibilities

- Lead, coach and schedule a team of eight customer coordinators.
- Keep orders, deliveries and customer requests moving on time and resolve escalations.
- Track service levels and improve the processes.
- Work with the warehouse, transport partners and sales on priorities.

## Requirements

- At least three years in customer service, order handling or logistics coordination.
- Experience leading a team or acting as its coordinator.
- Clear, calm communication with customers and colleagues under pressure.
- Comfort with order systems, spreadsheets and simple service metrics.

## Success in the first three months

Within three months you know every customer process of the team, have agreed priorities and weekly goals with the coordinators, cut the backlog of open requests, and have proposed one improvement to how deliveries are planned.)md";

// Takes the place of the user's custom instructions. It tells the model to stay within the
// supplied materials, so it only makes sense when the demo posting and CV are sent with it.
const std::string_view kDemoInstruction = R"txt(This is a practice demo with a fictional profile. The user's persona is the demo candidate described in the supplied CV. In an interview, the user is the candidate applying to Larkmere Office Services and the conversation partner is the interviewer. Ground questions and first-person answers in the supplied work experience, examples and motivation; questions must be answerable from these materials. Give complete answers that are ready to say, without bracketed placeholders or requests to fill in personal details. Do not invent further biographical facts. Follow the selected mode and output language.)txt";

// The three escaped bytes are an em dash in UTF-8. The space after them matters: a hex digit
// directly behind \x94 would be read as part of that escape.
const std::string_view kDemoCvFileName = "Demo CV \xE2\x80\x94 Jordan Ellery.md";

const std::string_view kDemoCv = R"md(# Jordan Ellery — Customer Service Manager

This is a fictional profile written for the Kestro listening demo.

## Background

For five years I have worked at a small office-supplies company. I joined as a team coordinator, became manager after two years, and now lead a team of six who handle orders, deliveries and customer enquiries.

## Responsibilities and skills

- Planning the team's daily work and weekly rota.
- Handling escalated customer complaints and delivery problems, including calls with our largest customers.
- Reporting on order accuracy, delivery times and response times to the owner each month.
- Training new colleagues and running short weekly check-ins with the whole team.
- Working with suppliers and the warehouse on stock and delivery slots.
- Keeping customers informed when an order is delayed, with a new date and a clear reason.
- Tools: the company's order system, shared spreadsheets and a simple ticket queue for enquiries.

## Practical examples

- Priorities: during a busy end-of-quarter week I sorted open requests by delivery date and customer impact, so that every urgent order left on time and no customer had to chase us.
- Process improvement: I introduced a shared checklist for order entry, which cut order errors by about a third within two months and halved the time new colleagues needed to learn it.
- Team conflict: two colleagues disagreed about splitting late shifts; I set up a fair rotation with them, and complaints about the rota stopped; both still use it.
- Learning: after a delivery partner changed its booking system, I learned it first and wrote a one-page guide, so the team switched over in a week.
- Development: I coached a coordinator to take over supplier calls; six months later she led them on her own and was promoted.

## Motivation

I enjoy making a busy team calm and reliable, and now I want to lead a larger team in a company where service and deliveries are the core of the business. The Larkmere Office Services vacancy fits my experience with orders, deliveries and customers, and gives me room to improve processes for a team of eight. I would bring calm routines, clear weekly team priorities and honest updates to customers and colleagues alike.)md";

// One filled field or one listed material is enough to turn the demo texts off, so fictional facts
// do not mix with the user's own. Text of spaces alone still counts as blank. Materials count by
// being listed, not by being readable.
bool uses_demo_material(const context::ProjectContext& context) {
  return text::is_blank(context.job.link) && text::is_blank(context.job.description) &&
         text::is_blank(context.customInstructions) && context.materials.empty();
}

Result<std::string> build(const context::ProjectContext& context, const std::filesystem::path& documents_directory,
                          std::string_view question, bool demo,
                          const std::vector<ai::SessionHistoryTurn>& previous_suggestions,
                          documents::MaterialCache& cache) {
  documents::SessionContext loaded;
  context::JobContext job;
  // Both conditions are needed: outside a demo session, an empty project gets an empty context and
  // not the fictional one.
  if (demo && uses_demo_material(context)) {
    job.description = std::string(kDemoJobPosting);
    loaded.custom_instructions = std::string(kDemoInstruction);
    // The CV is built in memory, so this branch reads no file and leaves the cache untouched.
    loaded.documents.push_back(std::make_shared<const documents::Document>(
        std::string(kDemoCvId), std::string(kDemoCvFileName), std::string(kDemoCv)));
  } else {
    // A loader error returns from here, before any JSON is put together.
    loaded = KESTRO_TRY(documents::session_context(context, documents_directory, cache));
    job = context.job;
  }
  json::Value object = json::Value::object();
  object["mode"] = json::to_value(context.mode);
  object["output_language"] = context::project_context::resolved_output_language(context.language);
  object["response_length"] = json::to_value(context.responseLength);
  // Only this member is moved out; loaded.documents is still needed for the excerpts below.
  object["custom_instructions"] = std::move(loaded.custom_instructions);
  object["job_context"] = job.prompt(context.mode, question);
  // The question picks the excerpts, so one project can give different materials from question to
  // question. The byte budget bounds the document text sent, however large the documents are.
  object["materials"] = json::to_value(
      documents::material_retrieval::select(loaded.documents, question, documents::kExcerptBudgetBytes));
  // Passed on in full and in the given order; how many earlier turns are sent is up to the caller.
  object["previous_suggestions"] = json::to_value(previous_suggestions);
  return json::write_compact(object);
}

// Reads no documents, so unlike build it needs neither a folder nor a cache. It returns a Result
// as build does, though no step here returns an error.
Result<std::string> detection(const context::ProjectContext& context) {
  json::Value object = json::Value::object();
  object["mode"] = json::to_value(context.mode);
  return json::write_compact(object);
}

}  // namespace kestro::listen_answers::voice_context
