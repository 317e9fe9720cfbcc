// Assembles the embedded interface into one folder: the page, the theme script,
// the dictionary script, the main script, the style sheet, the logo and the four
// font files with their licence texts. Nothing here reaches the network: the
// fonts come from the npm packages that scripts/install-deps put in node_modules.
//
// Usage: node build.mjs OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');
const out = path.resolve(process.argv[2] || path.join(here, 'dist'));

// The main script is these files joined in this order; each one adds its part
// to the page-wide namespace, so later files may use what earlier ones define.
export const MAIN_PARTS = [
  'lib/format.js', 'lib/address.js', 'lib/request_log.js', 'lib/settings_rules.js', 'lib/net_rules.js', 'lib/agent_texts.js',
  'lib/platform.js',
  'app/bridge.js', 'app/dom.js', 'app/state.js', 'app/banner.js', 'app/window_controls.js',
  'app/tunnels.js', 'app/overview.js', 'app/logs.js', 'app/share.js', 'app/network.js', 'app/shares.js', 'app/network_hooks.js',
  'app/settings.js', 'app/gate.js', 'app/flyout.js', 'app/main.js',
];
export const LANGS = ['tr', 'en', 'ja', 'zh'];

const FONTS = [
  { pkg: '@fontsource/ibm-plex-sans', stem: 'ibm-plex-sans', family: 'IBM Plex Sans', out: 'plex' },
  { pkg: '@fontsource/jetbrains-mono', stem: 'jetbrains-mono', family: 'JetBrains Mono', out: 'mono' },
];

function read(rel) { return fs.readFileSync(path.join(src, rel), 'utf8'); }

function fontFaces(fontDir) {
  fs.mkdirSync(fontDir, { recursive: true });
  const rules = [];
  for (const f of FONTS) {
    const pkgDir = path.join(here, 'node_modules', f.pkg);
    if (!fs.existsSync(pkgDir)) throw new Error(`${f.pkg} is missing: run scripts/install-deps`);
    const ranges = JSON.parse(fs.readFileSync(path.join(pkgDir, 'unicode.json'), 'utf8'));
    for (const [subset, suffix] of [['latin', 'latin'], ['latin-ext', 'latinext']]) {
      const file = `${f.out}-${suffix}.woff2`;
      fs.copyFileSync(path.join(pkgDir, 'files', `${f.stem}-${subset}-400-normal.woff2`), path.join(fontDir, file));
      rules.push(`@font-face{font-family:'${f.family}';font-style:normal;font-weight:400;font-display:swap;` +
                 `src:url(fonts/${file}) format('woff2');unicode-range:${ranges[subset]}}`);
    }
    fs.copyFileSync(path.join(pkgDir, 'LICENSE'), path.join(fontDir, `${f.out}-LICENSE.txt`));
  }
  return rules.join('\n') + '\n';
}

function dictionaryScript() {
  const tables = {};
  for (const l of LANGS) tables[l] = JSON.parse(read(`i18n/${l}.json`));
  return `/* Interface texts in four languages. */\nvar QN_DICT = ${JSON.stringify(tables)};\n` + read('i18n/i18n.js');
}

export function build(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const write = (name, text) => fs.writeFileSync(path.join(dir, name), text);
  write('index.html', read('index.html'));
  write('theme.js', read('theme.js'));
  write('i18n.js', dictionaryScript());
  write('main.js', '"use strict";\n' + MAIN_PARTS.map((p) => `/* ${p} */\n${read(p)}`).join('\n'));
  write('style.css', fontFaces(path.join(dir, 'fonts')) + read('style.css'));
  write('logo.svg', read('logo.svg'));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    build(out);
  } catch (e) {
    console.error(`frontend build: ${e.message}`);
    process.exit(1);
  }
}
