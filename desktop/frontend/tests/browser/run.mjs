// Runs the page suites when Chromium can start here; otherwise says why and
// exits 77, which CTest reports as skipped (never as passed).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumProblem } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const problem = await chromiumProblem();
if (problem) {
  console.log(`SKIPPED: ${problem}`);
  process.exit(77);
}
const files = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
