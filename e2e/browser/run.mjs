// Runs the page's end-to-end tests in headless Chromium against the real programs:
//
//   node e2e/browser/run.mjs PAVONIX FAKE_MODEL ARTIFACT_DIR [node --test options...]
//
// Screenshots go to ARTIFACT_DIR. Exits with the test run's status.
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [programArg, fakeModelArg, artifactsArg, ...options] = process.argv.slice(2);
if (!artifactsArg) {
  console.error('usage: node run.mjs PAVONIX FAKE_MODEL ARTIFACT_DIR [node --test options...]');
  process.exit(2);
}

const chromium = process.env.PAVONIX_CHROMIUM || '/usr/bin/chromium';
try {
  accessSync(chromium, constants.X_OK);
} catch {
  console.error(`browser tests: ${chromium} is missing (scripts/bootstrap installs chromium)`);
  process.exit(1);
}
if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  console.error('browser tests: e2e/browser/node_modules is missing (scripts/bootstrap runs npm ci)');
  process.exit(1);
}

const noProxy = (value) => ['127.0.0.1', 'localhost', ...(value ? [value] : [])].join(',');
const env = {
  ...process.env,
  PAVONIX_PROGRAM: resolve(programArg),
  PAVONIX_FAKE_MODEL_PROGRAM: resolve(fakeModelArg),
  PAVONIX_E2E_ARTIFACTS: resolve(artifactsArg),
  PAVONIX_CHROMIUM: chromium,
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1',
  // Requests to the loopback services must not go through a proxy.
  NO_PROXY: noProxy(process.env.NO_PROXY),
  no_proxy: noProxy(process.env.no_proxy),
};
// Screenshots of an earlier run (failure shots above all) must not pass for this run's.
rmSync(env.PAVONIX_E2E_ARTIFACTS, { recursive: true, force: true });

// The program's own data and credential store stay in each test's scratch directory.
delete env.PAVONIX_DATA_DIR;
delete env.PAVONIX_TOKEN;

const files = readdirSync(here)
  .filter((name) => name.endsWith('.test.mjs'))
  .sort()
  .map((name) => join(here, name));
const child = spawn(process.execPath, ['--test', '--test-concurrency=2', ...options, ...files], {
  env,
  stdio: 'inherit',
});
child.on('exit', (code, signal) => process.exit(signal ? 1 : code));
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => child.kill(signal));
}
