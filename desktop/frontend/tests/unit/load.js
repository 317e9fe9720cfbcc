// The page's pure scripts, loaded the way the page has them: one shared namespace.
for (const f of ['format', 'address', 'request_log', 'settings_rules', 'net_rules', 'agent_texts']) require(`../../src/lib/${f}.js`);
const fs = require('node:fs');
const path = require('node:path');
const i18n = require('../../src/i18n/i18n.js');

const dict = {};
for (const l of i18n.LANGS) dict[l] = JSON.parse(fs.readFileSync(path.join(__dirname, '../../src/i18n', `${l}.json`), 'utf8'));

module.exports = { QN: globalThis.QN, i18n, dict };
