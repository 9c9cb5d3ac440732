/**
 * Rewrites the many ways a model writes mathematics into the dollar notation that the
 * Markdown renderer typesets. Code (fenced blocks and inline spans) is left alone, except
 * that an unlabelled, "math" or "text" fence whose body reads as formulas becomes formulas.
 */

// At every position a fenced block is tried before an inline span.
const CODE_PIECE = /```[\s\S]*?```|`[^`]+`/g;
const FENCE_PARTS = /^```(\w*)\n?([\s\S]*)```$/;

const DISPLAY_BRACKETS = /\\\[([\s\S]*?)\\\]/g;
const INLINE_PARENS = /\\\(([^\n]*?)\\\)/g;
const SUB_TAG = /<sub>([^\n]*?)<\/sub>/gi;
const SUP_TAG = /<sup>([^\n]*?)<\/sup>/gi;
const DOLLAR_STRETCH = /\$\$[\s\S]*?\$\$|\$[\s\S]*?\$/g;

const MATH_SYMBOLS = /[∫∑∏∂∇√∞≈≠≤≥±∓×÷∈∉⊂⊃∪∩∧∨¬⇒⇔∀∃]/;
const MATH_OPERATORS = /[=+\-*/^_]/;
const MATH_OPERAND = /[A-Za-z0-9)}\]]/;

// Left column of the symbol table first, then the right one; the order is kept on purpose.
const SYMBOL_COMMANDS: ReadonlyArray<readonly [string, string]> = [
  ['∫', '\\int '],
  ['∑', '\\sum '],
  ['∏', '\\prod '],
  ['√', '\\sqrt'],
  ['∞', '\\infty'],
  ['π', '\\pi '],
  ['α', '\\alpha '],
  ['β', '\\beta '],
  ['γ', '\\gamma '],
  ['δ', '\\delta '],
  ['θ', '\\theta '],
  ['λ', '\\lambda '],
  ['μ', '\\mu '],
  ['σ', '\\sigma '],
  ['φ', '\\varphi '],
  ['ω', '\\omega '],
  ['Δ', '\\Delta '],
  ['Σ', '\\Sigma '],
  ['Ω', '\\Omega '],
  ['≈', '\\approx '],
  ['≠', '\\neq '],
  ['≤', '\\leq '],
  ['≥', '\\geq '],
  ['±', '\\pm '],
  ['×', '\\times '],
  ['÷', '\\div '],
  ['∈', '\\in '],
  ['∉', '\\notin '],
  ['⊂', '\\subset '],
  ['∪', '\\cup '],
  ['∩', '\\cap '],
  ['∂', '\\partial '],
  ['∇', '\\nabla '],
  ['⇒', '\\Rightarrow '],
  ['⇔', '\\Leftrightarrow '],
  ['∀', '\\forall '],
  ['∃', '\\exists '],
];

const MATH_SHAPED = /^[A-Za-z0-9_()[\]{}\\∫∑∏√∞παβγδθλμσφω][^\n]*[=+\-*/^_][^\n]*[A-Za-z0-9_()[\]{}]$/;
const MATH_WORDS = /\b(?:f\(|g\(|x\^|x_|dx|dy|dt|sin|cos|tan|log|ln|lim|mod|gcd)\b|'\(|= \d/;
const CODE_PREFIXES = [
  'import ',
  'from ',
  'const ',
  'let ',
  'var ',
  'function ',
  'class ',
  'def ',
  'if ',
  'for ',
  'while ',
  'return ',
  '#include',
  'package ',
  'using ',
  'pub ',
  'fn ',
  'struct ',
  'enum ',
  'module ',
  'require',
];

function nonBlankLines(text: string): string[] {
  return text.split('\n').filter((line) => line.trim() !== '');
}

/** Whether the body of a fence reads as formulas rather than as program code. */
export function looksLikeMath(body: string): boolean {
  const lines = nonBlankLines(body.trim());
  if (lines.length === 0) return false;
  let mathLines = 0;
  let codeLines = 0;
  for (const raw of lines) {
    const line = raw.trim();
    if (MATH_SHAPED.test(line) || MATH_WORDS.test(line)) mathLines++;
    if (CODE_PREFIXES.some((prefix) => line.startsWith(prefix))) codeLines++;
  }
  return mathLines >= 1 && codeLines === 0 && mathLines >= lines.length / 2;
}

function rewriteFence(piece: string): string {
  const parts = FENCE_PARTS.exec(piece);
  if (!parts) return piece;
  const info = parts[1].toLowerCase();
  const body = parts[2];
  if (info !== '' && info !== 'math' && info !== 'text') return piece;
  if (!looksLikeMath(body)) return piece;
  const formulas = nonBlankLines(body).map((line) => `$$${line.trim()}$$`);
  return `\n${formulas.join('\n\n')}\n`;
}

function wrapFormulaLine(line: string): string {
  const indent = /^[ \t]*/.exec(line)![0];
  const rest = line.slice(indent.length);
  if (!MATH_SYMBOLS.test(rest) || !MATH_OPERATORS.test(rest) || !MATH_OPERAND.test(rest)) {
    return line;
  }
  if (rest.includes('$')) return line;
  return `${indent}$$${rest.trim()}$$`;
}

function replaceSymbols(stretch: string): string {
  let out = stretch;
  for (const [symbol, command] of SYMBOL_COMMANDS) {
    if (out.includes(symbol)) out = out.split(symbol).join(command);
  }
  return out;
}

function rewriteText(text: string): string {
  let out = text.replace(DISPLAY_BRACKETS, (_m, inner: string) => `$$\n${inner.trim()}\n$$`);
  out = out.replace(INLINE_PARENS, (_m, inner: string) => `$${inner.trim()}$`);
  out = out.replace(SUB_TAG, (_m, inner: string) => `_{${inner}}`);
  out = out.replace(SUP_TAG, (_m, inner: string) => `^{${inner}}`);
  out = out.split('\n').map(wrapFormulaLine).join('\n');
  return out.replace(DOLLAR_STRETCH, replaceSymbols);
}

export function normalizeMath(text: string): string {
  let out = '';
  let last = 0;
  for (const match of text.matchAll(CODE_PIECE)) {
    const start = match.index!;
    out += rewriteText(text.slice(last, start));
    out += match[0].startsWith('```') ? rewriteFence(match[0]) : match[0];
    last = start + match[0].length;
  }
  return out + rewriteText(text.slice(last));
}
