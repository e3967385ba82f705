// Fixed texts of project context, documents, job postings and context presets: the replies the
// front end shows or matches, and the messages of the area's logs. Texts that end in ": " or " "
// are followed by a detail (a path, a file name, the system's or the reader's text). Each group
// lives in the namespace of the code that returns it. Callers compare codes, never sentences.
#pragma once

#include <string_view>

namespace kestro::context {

// The component: logged when exit closed the sequence before its queued file work ended.
inline constexpr std::string_view kFileWorkOutlivedExit =
    "Context: queued file work was still running when the application exited";

// The project context commands.
inline constexpr std::string_view kInstructionsTooLong = "Custom instructions are limited to 5000 characters";
inline constexpr std::string_view kUnsupportedLanguage = "Choose a supported context language";
inline constexpr std::string_view kTargetExists = "The target context already exists";
inline constexpr std::string_view kHeaderNotText = "failed to convert header to a str";
inline constexpr std::string_view kBodyNotBinary = "Document body must be binary";

// The context file picker. kHasNoFileName follows the path.
inline constexpr std::string_view kPickerClosed = "The file picker closed unexpectedly";
inline constexpr std::string_view kHasNoFileName = " has no file name";
inline constexpr std::string_view kPickedFileGone = "The picked file is no longer available";
inline constexpr std::string_view kNotRegularFile = "The picked file is not a regular file";

// Job postings: the codes the front end matches. kJobTooLarge is also the reply of the set-job
// commands.
inline constexpr const char kJobTooLarge[] = "JOB_TOO_LARGE";
inline constexpr const char kJobMultipleListings[] = "JOB_MULTIPLE_LISTINGS";
inline constexpr const char kJobUnsupportedPage[] = "JOB_UNSUPPORTED_PAGE";
inline constexpr const char kJobInvalidUrl[] = "JOB_INVALID_URL";
inline constexpr const char kJobFetchFailed[] = "JOB_FETCH_FAILED";

}  // namespace kestro::context

namespace kestro::context::project_context {

// Document intake.
inline constexpr std::string_view kUnsupportedFormat = "Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON";
inline constexpr std::string_view kEmptyFile = "The selected file is empty";
inline constexpr std::string_view kFileTooLarge = "Choose a file no larger than 5 MB";
inline constexpr std::string_view kInvalidPdf = "The selected file is not a valid PDF";
inline constexpr std::string_view kInvalidOffice = "The selected file is not a valid Office document";
inline constexpr std::string_view kUnreadableText = "The selected file is not readable text";
inline constexpr std::string_view kPdfNoText = "DOCUMENT_PDF_NO_TEXT";
// The probe could not tell in time whether the PDF has text.
inline constexpr std::string_view kPdfCheckTimedOut = "DOCUMENT_PDF_CHECK_TIMEOUT";

// The project context store.
inline constexpr std::string_view kInvalidProjectId = "Invalid project identifier";
inline constexpr std::string_view kNoParentDirectory = "Project context path has no parent directory";
inline constexpr std::string_view kTooManyDocuments = "A project can hold up to 5 documents";
inline constexpr std::string_view kNeedsFileName = "The document needs a file name";
inline constexpr std::string_view kTotalTooLarge = "Project documents are limited to 25 MB in total";
// Logged by a read, followed by the path or the fields it dropped.
inline constexpr std::string_view kQuarantined = "Moved the unreadable project context to ";
inline constexpr std::string_view kSalvaged =
    "A saved project context has fields this version cannot read; kept the rest: ";
inline constexpr std::string_view kBackedUp = "Kept the repaired project context's original as ";

}  // namespace kestro::context::project_context

namespace kestro::context::materials_storage {

inline constexpr std::string_view kInvalidDestination = "Invalid document destination";
inline constexpr std::string_view kQuotaReached =
    "Local documents have reached the 1 GiB limit. Remove documents or unused context presets before adding more.";
inline constexpr std::string_view kNoParentDirectory = "Document storage has no parent directory";
inline constexpr std::string_view kSymbolicLink = "Local document storage contains a symbolic link";
inline constexpr std::string_view kInvalidEntry = "Invalid local document storage entry";
inline constexpr std::string_view kCopyTooLarge = "Stored document exceeds the context limit";

}  // namespace kestro::context::materials_storage

namespace kestro::context::office_text {

inline constexpr std::string_view kInvalidDocument = "Invalid Office document: ";
inline constexpr std::string_view kMissingEntry = "Office document is missing ";
// Followed by the entry's name, ": " and the zip reader's text.
inline constexpr std::string_view kCouldNotRead = "Could not read ";
inline constexpr std::string_view kTooMuchText = "The Office document contains too much text";
inline constexpr std::string_view kNoWordText = "The Word document contains no readable text";
inline constexpr std::string_view kNoSlides = "The PowerPoint document contains no slides";
inline constexpr std::string_view kNoSheets = "The Excel workbook contains no sheets";
inline constexpr std::string_view kInvalidSharedString =
    "The Excel workbook contains an invalid shared string reference";
inline constexpr std::string_view kNoCells = "The Excel workbook contains no readable cells";

}  // namespace kestro::context::office_text

namespace kestro::context::xml {

inline constexpr std::string_view kUnknownEntity = "Unknown XML entity: ";

}  // namespace kestro::context::xml

namespace kestro::context::context_presets {

// Preset ids, storage paths and unique names.
inline constexpr std::string_view kInvalidPresetId = "Invalid context preset identifier";
inline constexpr std::string_view kNoParentDirectory = "Preset storage path has no parent directory";
inline constexpr std::string_view kNoFileName = "Preset storage path has no file name";
inline constexpr std::string_view kNoDataDirectory = "The application data directory is unknown";

// The presets file.
inline constexpr std::string_view kNameRequired = "Preset name is required";
inline constexpr std::string_view kNameTooLong = "Preset names are limited to 80 characters";
inline constexpr std::string_view kDuplicateName = "A preset with this name already exists";
// Reports of a read; never returned to the caller.
inline constexpr std::string_view kQuarantined = "Moved the unreadable context presets to ";
inline constexpr std::string_view kUnknownMode = "A context preset has an unknown mode; using the default mode";
inline constexpr std::string_view kKeptUnreadable = "Keeping an unreadable context preset hidden: ";
inline constexpr std::string_view kMissingDocuments =
    "A context preset is missing documents; keeping its previous copies";
inline constexpr std::string_view kRestoreFailed = "Could not restore context preset documents: ";
inline constexpr std::string_view kRemoveSiblingFailed = "Could not remove a previous preset document copy: ";

// Preset operations. kCouldNotReadDocument is followed by the document's name, ": " and the reason.
inline constexpr std::string_view kPresetGone = "The context preset no longer exists";
inline constexpr std::string_view kDefaultReadOnly = "The default preset cannot be modified";
inline constexpr std::string_view kInvalidStorage = "Invalid preset storage";
inline constexpr std::string_view kCouldNotReadDocument = "Could not read ";

// Documents-folder swaps and the limits of a context.
inline constexpr std::string_view kNoMaterialParent = "Preset material path has no parent directory";
inline constexpr std::string_view kInvalidMaterialName = "Invalid stored context material name";
inline constexpr std::string_view kInvalidMaterialExtension = "Invalid stored context material extension";
inline constexpr std::string_view kInstructionsLimit = "Custom instructions are limited to 5000 characters";
inline constexpr std::string_view kDocumentsLimit = "A context can hold up to 5 documents";
inline constexpr std::string_view kDocumentsSizeLimit = "Context documents are limited to 25 MB in total";

}  // namespace kestro::context::context_presets
