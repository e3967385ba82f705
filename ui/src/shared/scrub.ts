// The page's scrubber: what leaves the page for error reports goes through `scrubValue` first.
// Credentials, tokens in addresses, the user's paths and file names, and values under sensitive
// keys never leave.

const FILTERED = "[Filtered]";

const BEARER = /Bearer\s+[A-Za-z0-9_.-]+/gi;
// Secret keys of AI providers ("sk-") and of the hosted auth service ("sb_secret_").
const SECRET_KEY = /\b(?:sk-|sb_secret_)[A-Za-z0-9_-]+/g;
const QUERY_SECRET = /([?&](?:token|key|api_key|code|access_token|refresh_token)=)[^&\s]*/gi;

// Where a path may begin: a user or volume folder, or a temporary folder, at the start of the text
// or after whitespace, a quote, "=", an opening bracket or "file://"; a drive path at a word start;
// a network path.
const PATH_START = new RegExp(
  [
    "(?<=^|[\\s'\"`=(\\[{]|file://)(?:(?:/System/Volumes/Data)?/(?:Users|home|Volumes)/|(?:/private)?/var/folders/)",
    "(?<![A-Za-z0-9_])[A-Za-z]:(?:\\\\{1,2}|/)",
    "\\\\{2,4}[A-Za-z0-9_.$-]+\\\\{1,2}",
  ].join("|"),
  "g",
);
// What ends a path: a line break, a double quote, "<", ">", "|", a colon before whitespace or the
// end, or whitespace before "(os error".
const PATH_END = /[\n\r"<>|]|:(?=\s|$)|\s+(?=\(os error)/g;
const CLOSING_QUOTES: Readonly<Record<string, string>> = { "'": "'", "`": "`", "‘": "’", "“": "”", "«": "»" };

function scrubPaths(text: string): string {
  let out = "";
  let from = 0;
  PATH_START.lastIndex = 0;
  for (let start = PATH_START.exec(text); start; start = PATH_START.exec(text)) {
    const at = start.index;
    PATH_END.lastIndex = at;
    let end = PATH_END.exec(text)?.index ?? text.length;
    const closing = CLOSING_QUOTES[text[at - 1] ?? ""];
    const quoteEnd = closing ? text.lastIndexOf(closing, end - 1) : -1;
    if (quoteEnd >= at) {
      end = quoteEnd;
    } else {
      const backquote = text.indexOf("`", at);
      if (backquote !== -1 && backquote < end) end = backquote;
    }
    out += text.slice(from, at) + "[Path]";
    from = end;
    PATH_START.lastIndex = Math.max(end, at + 1);
  }
  return out + text.slice(from);
}

// A file name after "Could not read", "Unable to load" and the like, optionally quoted, before a
// colon, "(os error" or the end of the text.
const FILE_NAME =
  /((?:Could not|Couldn't|Cannot|Can't|Failed to|Unable to) (?:read|open|parse|import|load|save|write|extract|decode) )(["'`“‘]?)(?!\[Path\])([^\n]+?\.[A-Za-z0-9]{1,8})(["'`”’]?)(?=:|\s+\(os error|\s*$)/g;

function scrubString(text: string): string {
  const scrubbed = text
    .replace(BEARER, "Bearer [Filtered]")
    .replace(SECRET_KEY, FILTERED)
    .replace(QUERY_SECRET, `$1${FILTERED}`);
  return scrubPaths(scrubbed).replace(FILE_NAME, "$1$2[File]$4");
}

const SENSITIVE_KEY =
  /^(?:authorization|cookie)$|password|secret|^(?:access|refresh)?_?token$|api.?key|^(?:prompt|transcript|text|answer|content|body|email)$/i;

/** A scrubbed copy: strings cleaned, lists element by element, records key by key (values under a
 * sensitive key become "[Filtered]"); other values as they are. */
export function scrubValue<T>(value: T): T {
  if (typeof value === "string") return scrubString(value) as T;
  if (Array.isArray(value)) return value.map((element) => scrubValue(element)) as T;
  if (value !== null && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype) {
    const record: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value)) record[key] = SENSITIVE_KEY.test(key) ? FILTERED : scrubValue(inner);
    return record as T;
  }
  return value;
}
