// Writes the expected answers for the URL tests from Node's own URL and URLSearchParams, an
// implementation independent of ours. Regenerate after changing cases.mjs with:
//
//   node tools/url-oracle/generate.mjs > tests/base/url/url_oracle.json
//
// (run from the repository root; the table was made with Node 20). No npm package is used.
import { urls, formDecode, formEncode, setQuery, setQueryPairs } from './cases.mjs';

// The query and fragment as the URL holds them: null when absent, which `search` and `hash`
// cannot tell apart from empty. "#" and "?" are always escaped before them, so the first of
// each in the serialisation starts them.
function rawParts(href) {
  const hashAt = href.indexOf('#');
  const fragment = hashAt < 0 ? null : href.slice(hashAt + 1);
  const rest = hashAt < 0 ? href : href.slice(0, hashAt);
  const queryAt = rest.indexOf('?');
  const query = queryAt < 0 ? null : rest.slice(queryAt + 1);
  return { query, fragment };
}

function describe(u) {
  return {
    href: u.href,
    origin: u.origin,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    host: u.host,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
    ...rawParts(u.href),
  };
}

const urlRows = urls.map(([input, base]) => {
  const row = base === undefined ? { input } : { input, base };
  let parsed;
  try {
    parsed = new URL(input, base);
  } catch {
    return { ...row, failure: true };
  }
  return { ...row, ...describe(parsed) };
});

const formDecodeRows = formDecode.map((input) => ({
  input,
  pairs: [...new URLSearchParams(input)],
}));

const formEncodeRows = formEncode.map((pairs) => ({
  pairs,
  output: new URLSearchParams(pairs).toString(),
}));

const setQueryRows = setQuery.map(([url, query]) => {
  const u = new URL(url);
  // An empty value removes the query; "?" followed by a text sets it to that text.
  u.search = query === null ? '' : '?' + query;
  return { url, query, href: u.href };
});

const setQueryPairsRows = setQueryPairs.map(([url, pairs]) => {
  const u = new URL(url);
  u.search = new URLSearchParams(pairs).toString();
  return { url, pairs, href: u.href };
});

const lines = (rows) => rows.map((r) => '  ' + JSON.stringify(r)).join(',\n');
process.stdout.write(
  '{\n' +
    `"generator": ${JSON.stringify(`node tools/url-oracle/generate.mjs (Node ${process.version})`)},\n` +
    `"urls": [\n${lines(urlRows)}\n],\n` +
    `"form_decode": [\n${lines(formDecodeRows)}\n],\n` +
    `"form_encode": [\n${lines(formEncodeRows)}\n],\n` +
    `"set_query": [\n${lines(setQueryRows)}\n],\n` +
    `"set_query_pairs": [\n${lines(setQueryPairsRows)}\n]\n` +
    '}\n',
);
