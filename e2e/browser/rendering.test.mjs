// An answer's Markdown in the browser: shown while it streams (cursor, input held back),
// then fully drawn with tables, task lists, footnotes, highlighted code and mathematics.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { contentChunk, sendMessage, stopChunk, useBrowser, waitForTurns, withApp } from './harness.mjs';

useBrowser();

const ANSWER =
  String.raw`# Release notes

Some **bold**, ~~struck~~ and ` +
  '`inline $x$ code`' +
  String.raw`, see https://example.com/docs for more.[^1]

| Metric | Value |
|---|---|
| speed | $v = d/t$ |
| cost | $5 and $7 |

- [x] done item
- [ ] open item

> A quoted line.

` +
  '```python\ndef area(r):\n    return 3.14 * r ** 2\n```' +
  String.raw`

` +
  '```math\n\\int_0^1 x^2 \\, dx = \\frac{1}{3}\n```' +
  String.raw`

The square \(x^2\) and the sum
\[a+b\]

a × b = c

Unknown: $\nosuchcommand{x}$

[^1]: The footnote.`;

/** The answer as an event stream of small pieces, with a gate halfway through. */
function streamWithGate(text, gate) {
  const pieces = text.match(/[\s\S]{1,12}/g);
  const events = [...pieces.map(contentChunk), stopChunk()].map(
    (chunk) => `data: ${JSON.stringify(chunk)}\n\n`,
  );
  const half = events.slice(0, Math.floor(events.length / 2)).join('');
  return {
    event_stream: `${events.join('')}data: [DONE]\n\n`,
    gates: { [gate]: Buffer.byteLength(half) },
  };
}

test('an answer streams with a cursor and ends fully rendered', { timeout: 90_000 }, async () => {
  await withApp('rendering', { responses: [streamWithGate(ANSWER, 'half')] }, async (app) => {
    const { page } = app;
    await sendMessage(page, 'What changed?');

    // Halfway: the message streams, the cursor shows, the input waits for the turn.
    const streaming = page.locator('[data-testid="message-assistant"][data-streaming]');
    await streaming.waitFor();
    await page.getByTestId('streaming-cursor').waitFor({ state: 'visible' });
    assert.equal(await page.getByTestId('chat-input').isDisabled(), true);
    await streaming.getByTestId('markdown').locator('h1').waitFor();
    await app.screenshot('rendering-streaming');
    await app.release('half');
    await waitForTurns(page, 1);
    assert.equal(await page.getByTestId('streaming-cursor').count(), 0);
    assert.equal(await page.getByTestId('chat-input').isEnabled(), true);

    const md = page.getByTestId('message-assistant').getByTestId('markdown');
    assert.equal(await md.locator('h1').innerText(), 'Release notes');
    assert.equal(await md.locator('s, del').innerText(), 'struck');
    // Dollars inside inline code stay code.
    assert.equal(await md.locator('p code').first().innerText(), 'inline $x$ code');
    assert.equal(await md.locator('a[href="https://example.com/docs"]').count(), 1);

    assert.deepEqual(await md.locator('table th').allInnerTexts(), ['Metric', 'Value']);
    assert.equal(await md.locator('table td').nth(1).locator('.katex').count(), 1);
    // Two single-dollar amounts on one line pair up as mathematics.
    assert.equal(await md.locator('table td').nth(3).locator('.katex').count(), 1);

    const boxes = md.locator('input[type="checkbox"]');
    assert.deepEqual(await boxes.evaluateAll((inputs) => inputs.map((i) => [i.checked, i.disabled])), [
      [true, true],
      [false, true],
    ]);
    assert.equal(await md.locator('blockquote').innerText(), 'A quoted line.');

    const python = md.locator('pre code.language-python');
    assert.deepEqual(await python.locator('.hljs-keyword').allInnerTexts(), ['def', 'return']);
    assert.equal(await python.textContent(), 'def area(r):\n    return 3.14 * r ** 2\n');

    // \[...\] on its own lines is a display block; the math fence, \(...\) and the × line
    // are typeset where they stand.
    assert.deepEqual(await md.locator('.katex-display').allTextContents(), ['a+b']);
    assert.equal(await md.locator('pre code.language-math').count(), 0);
    const typeset = await md
      .locator('.katex')
      .evaluateAll((els) => els.map((el) => el.textContent.replace(/\u200b/g, '')));
    for (const part of ['∫01x2dx=31', 'x2', 'a×b=c']) {
      assert.ok(
        typeset.some((t) => t.includes(part)),
        `${part} is typeset: ${JSON.stringify(typeset)}`,
      );
    }
    // An unknown command is drawn as its source in the error colour.
    const red = await md
      .locator('.katex *')
      .evaluateAll((els) =>
        els.filter((el) => getComputedStyle(el).color === 'rgb(204, 0, 0)').map((el) => el.textContent),
      );
    assert.ok(red.includes('\\nosuchcommand'), `shown in #cc0000: ${JSON.stringify(red)}`);

    const footnotes = md.locator('.footnotes li');
    assert.match(await footnotes.innerText(), /The footnote\./);
    // The reference jumps within the message, not to a new window.
    const before = page.url();
    await md.locator('.footnote-ref a').click();
    assert.equal(page.url().split('#')[0], before.split('#')[0]);

    await md.locator('h1').evaluate((el) => el.scrollIntoView({ block: 'start' }));
    await app.screenshot('rendering-top');
    await md.locator('.footnotes').evaluate((el) => el.scrollIntoView({ block: 'end' }));
    await app.screenshot('rendering-bottom');
  });
});
