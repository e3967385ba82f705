// Makes job_import_urls.json: how the URL Standard (Node's URL) parses the job-import links.
// Run: node tests/src/context/testdata/make_job_import_urls.js > tests/src/context/testdata/job_import_urls.json
const inputs = [
  "http://2130706433/",
  "http://0x7f.1/",
  "http://0177.0.0.1/",
  "http://127.1/",
  "http://[::1]/",
  "http://[0:0:0:0:0:ffff:7f00:1]/",
  "http://LOCALHOST./",
  "https://bücher.example/Straße?q=ä#frag",
  "http://xn--bcher-kva.example/",
  "https://jobs.example:443/a",
  "http://jobs.example:80/a",
  "http://jobs.example:443/a",
  "https://jobs.example:80/a",
  "http:\\\\jobs.example\\a\\b",
  "  https://jobs.example/x y\t\n ",
  "HTTPS://Jobs.Example/%7e",
  "http://user:pass@jobs.example/",
  "ftp://jobs.example/",
  "http://jobs.example:8443/",
  "http://[::ffff:10.0.0.1]/",
  "http://0.0.0.0/",
  "http://1.2.3/",
  "http://jobs example/",
  "http://256.256.256.256/",
];
const out = inputs.map((input) => {
  try {
    return { input, href: new URL(input).href };
  } catch (e) {
    return { input, href: null };
  }
});
console.log(JSON.stringify(out, null, 2));
