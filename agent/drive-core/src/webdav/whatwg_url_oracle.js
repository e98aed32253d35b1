// Reads one JSON string per line on standard input and prints, per line,
// the JSON of `new URL(input).pathname`, or null when the URL does not parse.
// The URL differential test runs this against our own parser.
const lines = require('fs').readFileSync(0, 'utf8').split('\n');
const out = [];
for (const line of lines) {
  if (line === '') continue;
  const input = JSON.parse(line);
  let result = null;
  try {
    result = new URL(input).pathname;
  } catch (e) {
    result = null;
  }
  out.push(JSON.stringify(result));
}
process.stdout.write(out.join('\n') + '\n');
