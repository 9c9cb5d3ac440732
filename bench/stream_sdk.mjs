// Reads one streamed chat completion with the official OpenAI Node SDK.
//
//   node stream_sdk.mjs BASE_URL MODEL            prints, as one JSON line, how many chunks it
//                                                 read, the text length, and the wall-clock and
//                                                 CPU seconds of the request and the loop
//                                                 (start-up of Node itself excluded)
//   node stream_sdk.mjs BASE_URL MODEL --print    prints each chunk's delta as one JSON line, as
//                                                 a script piping the answer on would; whoever
//                                                 starts it times the whole process
import OpenAI from 'openai';

const [baseURL, model, mode] = process.argv.slice(2);
const printing = mode === '--print';
const client = new OpenAI({ baseURL, apiKey: 'bench', maxRetries: 0 });

const cpuStart = process.cpuUsage();
const wallStart = performance.now();
const stream = await client.chat.completions.create({
  model,
  messages: [{ role: 'user', content: 'Stream, please.' }],
  stream: true,
});
let chunks = 0;
let chars = 0;
for await (const chunk of stream) {
  chunks += 1;
  const delta = chunk.choices[0]?.delta;
  if (printing) console.log(JSON.stringify(delta ?? {}));
  const text = delta?.content;
  if (text) chars += text.length;
}
if (!printing) {
  const wall = (performance.now() - wallStart) / 1000;
  const cpu = process.cpuUsage(cpuStart);
  console.log(JSON.stringify({ chunks, chars, wall, cpu: (cpu.user + cpu.system) / 1e6 }));
}
