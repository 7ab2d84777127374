#!/usr/bin/env node
// Reference ids from the widely used tokenizer library for Node, for comparison with ours.
//   node reference.js golden TOKENIZER_JSON OUT_JSON      writes the golden table
//   node reference.js fixtures FIXTURES_JSON OUT_JSON  runs the hand-written fixture tokenizers
//   node reference.js bench TOKENIZER_JSON TEXT_FILE N    times loading and N encodes of the text
// The library is found through NODE_PATH (scripts/fetch-tokenizer-fixtures --reference installs it).
'use strict';
const fs = require('fs');
const crypto = require('crypto');
const { Tokenizer } = require('@anush008/tokenizers');

// The texts: scripts, digits, white space, the chat markers and the characters next to malformed
// UTF-8 (the replacement character, a BOM, controls, the edges of the code space).
const cases = [
  ['ascii', 'Hello, world! This is a test.'],
  ['contractions', "I'm sure they'll say it's what we'd've DONE, isn't it? 'S 'T"],
  ['accents', 'Café déjà vu, naïve façade, Ærøskøbing, Ünïcödé'],
  ['decomposed accents', 'Cafe\u0301 de\u0301ja\u0300 vu'],
  ['cjk', '你好，世界！今日は良い天気ですね。안녕하세요'],
  ['emoji', 'I ❤️ 🍕 and 👩‍👩‍👧‍👦 family 🇫🇷 flags 👍🏽'],
  ['digits', '0 12 345 6789 1234567890 3.14159 1,000,000 2026-12-15'],
  ['wide digits', '１２３ ٣٤٥ ⅷ ²³'],
  ['space runs', 'a  b   c    d          e'],
  ['leading and trailing space', '   padded text   '],
  ['tabs and newlines', 'line one\nline two\r\n\ttabbed\n\n\nthree blank\n'],
  ['only white space', ' \n \t '],
  ['mixed white space', 'a\u00A0b\u2003c\u3000d\u0085e\u2028f'],
  ['next line runs', 'a \u0085\u0085 b\u0085\nc \u0085 x!\u0085\u0085y x!\u00A0y x!\u2028y ?\u0085 \u0085. a\u180Eb\u200Bc'],
  ['chat markers', '<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nDraw a cat<|im_end|>\n<|im_start|>assistant\n'],
  ['think block', '<think>\n\n</think>\n\nA red fox.'],
  ['markers glued to words', 'x<|im_end|>y<|endoftext|>z<tool_call>{"a":1}</tool_call>'],
  ['marker look-alikes', '<|im_start|><|im_start <|im_end| |im_end|> <think >'],
  ['code', 'def f(x):\n    return x ** 2  # square\n\nprint(f(3))'],
  ['punctuation runs', '!!! ??? ... --- *** ((())) "quoted" «guillemets»'],
  ['urls', 'https://example.com/path?q=1&r=two#frag mailto:a@b.c'],
  ['replacement character', 'before \uFFFD after \uFFFD\uFFFD'],
  ['byte order mark', '\uFEFFstarts with a BOM'],
  ['controls', 'nul\u0000tab\u0009bell\u0007esc\u001B del\u007F'],
  ['code space edges', 'max \u{10FFFF} nonchar \uFFFF private \uE000 surrogate-adjacent \uD7FF\uE000'],
  ['combining marks', 'a\u0301\u0302\u0303 Z\u0351\u0352\u0353 ḁ̴̛'],
  ['right to left', 'שלום עולם مرحبا بالعالم'],
  ['long word', 'Pneumonoultramicroscopicsilicovolcanoconiosis antidisestablishmentarianism'],
  ['empty', ''],
];

function golden(tokenizerPath, outPath) {
  const tok = Tokenizer.fromFile(tokenizerPath);
  const sha256 = crypto.createHash('sha256').update(fs.readFileSync(tokenizerPath)).digest('hex');
  (async () => {
    const out = [];
    for (const [name, text] of cases) {
      const ids = (await tok.encode(text, null, { addSpecialTokens: true })).getIds();
      const plainIds = (await tok.encode(text, null, { addSpecialTokens: false })).getIds();
      // Dropping the last id cuts a character whose bytes span tokens: its repair is compared too.
      const shortened = ids.slice(0, Math.max(0, ids.length - 1));
      out.push({
        name, text, ids, plain_ids: plainIds,
        decoded: await tok.decode(ids, false),
        decoded_skipping_special: await tok.decode(ids, true),
        shortened_decoded: await tok.decode(shortened, false),
      });
    }
    const doc = { tokenizer_sha256: sha256, cases: out };
    fs.writeFileSync(outPath, JSON.stringify(doc, null, 1) + '\n');
  })();
}

// Every small hand-written tokenizer of FIXTURES_JSON, run over its own texts.
async function fixtures(fixturesPath, outPath) {
  const doc = JSON.parse(fs.readFileSync(fixturesPath, 'utf8'));
  const out = [];
  for (const fixture of doc.fixtures) {
    const tok = Tokenizer.fromString(JSON.stringify(fixture.tokenizer));
    const results = [];
    for (const text of fixture.texts) {
      const ids = (await tok.encode(text, null, { addSpecialTokens: true })).getIds();
      results.push({
        text, ids,
        plain_ids: (await tok.encode(text, null, { addSpecialTokens: false })).getIds(),
        decoded: await tok.decode(ids, false),
        decoded_skipping_special: await tok.decode(ids, true),
      });
    }
    out.push({ name: fixture.name, results });
  }
  fs.writeFileSync(outPath, JSON.stringify({ fixtures: out }, null, 1) + '\n');
}

async function bench(tokenizerPath, textPath, repeats) {
  const text = fs.readFileSync(textPath, 'utf8');
  const loadStart = process.hrtime.bigint();
  const tok = Tokenizer.fromFile(tokenizerPath);
  const loadSeconds = Number(process.hrtime.bigint() - loadStart) / 1e9;
  let ids = [];
  const encodeStart = process.hrtime.bigint();
  for (let i = 0; i < repeats; i++) ids = (await tok.encode(text, null, { addSpecialTokens: false })).getIds();
  const encodeSeconds = Number(process.hrtime.bigint() - encodeStart) / 1e9 / repeats;
  // A digest of the ids, so the benchmark can tell whether both sides agree on the whole text.
  const digest = crypto.createHash('sha256').update(Buffer.from(new Int32Array(ids).buffer)).digest('hex');
  console.log(JSON.stringify({ load_seconds: loadSeconds, encode_seconds: encodeSeconds, tokens: ids.length, ids_sha256: digest }));
}

const [mode, tokenizerPath, a, b] = process.argv.slice(2);
if (mode === 'golden' && tokenizerPath && a) golden(tokenizerPath, a);
else if (mode === 'fixtures' && tokenizerPath && a) fixtures(tokenizerPath, a);
else if (mode === 'bench' && tokenizerPath && a) bench(tokenizerPath, a, Number(b || 1));
else {
  console.error('usage: reference.js golden TOKENIZER_JSON OUT_JSON | fixtures FIXTURES_JSON OUT_JSON | bench TOKENIZER_JSON TEXT_FILE [N]');
  process.exit(2);
}
