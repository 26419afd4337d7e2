// Feeds one recorded event stream to an official SDK's own stream
// accumulator and prints what it assembled as one JSON line:
// {"text", "calls": [{"id","name","arguments"}], "deltas": [text fragments
// up to where it stopped], "error" when it threw}.
//
//   node sdk_stream.mjs openai|anthropic <base-url>   read from a server
//   node sdk_stream.mjs bench-openai <file>           time the accumulator on a file's bytes:
//                                                     {"bytes","seconds","mbPerSecond"}
const peers = new URL('../../peers/node_modules/', import.meta.url);
const { default: OpenAI } = await import(new URL('openai/index.mjs', peers));

const [style, where] = process.argv.slice(2);
const out = { text: '', calls: [], deltas: [] };

if (style === 'bench-openai') {
  const { readFileSync } = await import('node:fs');
  const bytes = readFileSync(where);
  const once = async () => {
    const client = new OpenAI({
      apiKey: 'local', baseURL: 'http://127.0.0.1:9/v1', maxRetries: 0,
      // The body arrives in 16 KiB pieces, as from a socket.
      fetch: async () => new Response(new ReadableStream({
        start(c) {
          for (let at = 0; at < bytes.length; at += 16384) c.enqueue(bytes.subarray(at, at + 16384));
          c.close();
        },
      }), { headers: { 'content-type': 'text/event-stream' } }),
    });
    const stream = client.chat.completions.stream({ model: 'm', messages: [{ role: 'user', content: 'hi' }] });
    return stream.finalChatCompletion();
  };
  await once();  // warm up the JIT
  let best = Infinity;
  for (let i = 0; i < 3; i++) {
    const t0 = process.hrtime.bigint();
    await once();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  process.stdout.write(JSON.stringify({ bytes: bytes.length, seconds: best, mbPerSecond: bytes.length / 1e6 / best }) + '\n');
  process.exit(0);
}

try {
  if (style === 'openai') {
    const client = new OpenAI({ apiKey: 'local', baseURL: where, maxRetries: 0 });
    const stream = client.chat.completions.stream({ model: 'm', messages: [{ role: 'user', content: 'hi' }] });
    stream.on('content', (delta) => out.deltas.push(delta));
    const done = await stream.finalChatCompletion();
    const msg = done.choices[0].message;
    out.text = msg.content ?? '';
    for (const c of msg.tool_calls ?? []) out.calls.push({ id: c.id, name: c.function.name, arguments: c.function.arguments });
  } else {
    const { default: Anthropic } = await import(new URL('@anthropic-ai/sdk/index.mjs', peers));
    const client = new Anthropic({ apiKey: 'local', baseURL: where, maxRetries: 0 });
    const stream = client.messages.stream({ model: 'm', max_tokens: 4096, messages: [{ role: 'user', content: 'hi' }] });
    stream.on('text', (delta) => out.deltas.push(delta));
    const done = await stream.finalMessage();
    for (const b of done.content) {
      if (b.type === 'text') out.text += b.text;
      if (b.type === 'tool_use') out.calls.push({ id: b.id, name: b.name, arguments: JSON.stringify(b.input) });
    }
    out.usage = done.usage;
  }
} catch (e) {
  out.error = String(e && e.message ? e.message : e);
}
process.stdout.write(JSON.stringify(out) + '\n');
