// The console's files through their linters: ESLint's recommended rules for the script, and
// html-validate for the document as the server sends it (style sheets and script inlined).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ESLint } from 'eslint';
import { HtmlValidate } from 'html-validate';
import { startServer, request, browserDir, repoDir } from './lib/harness.mjs';

// One line per problem, so a failure shows where and why.
const listed = (problems) => problems.map((p) => `${p.where}:${p.line}:${p.column} ${p.rule}: ${p.message}`);

describe('lint', () => {
  it('console.js has no ESLint problems (recommended rules, browser script)', async () => {
    const eslint = new ESLint({ cwd: repoDir, overrideConfigFile: join(browserDir, 'eslint.config.mjs') });
    const results = await eslint.lintFiles(['src/console/*.js']);
    assert.deepEqual(results.map((r) => r.filePath), [join(repoDir, 'src', 'console', 'console.js')],
      'the script was linted, not ignored');
    const problems = results.flatMap((r) => r.messages.map((m) => ({
      where: 'console.js', line: m.line, column: m.column, rule: m.ruleId, message: m.message,
    })));
    assert.deepEqual(listed(problems), []);
  });

  describe('the served document', () => {
    let server;
    before(async () => { server = await startServer(); });
    after(async () => { await server?.stop(); });

    it('passes html-validate', async () => {
      const page = (await request(server.url + '/')).body.toString('utf8');
      const validator = new HtmlValidate({
        extends: ['html-validate:recommended'],
        rules: {
          // The document's established form, which the page keeps.
          'doctype-style': ['error', { style: 'lowercase' }],
          'no-inline-style': 'off',
        },
      });
      const report = await validator.validateString(page, 'console.html');
      const problems = report.results.flatMap((r) => r.messages.map((m) => ({
        where: 'console.html', line: m.line, column: m.column, rule: m.ruleId, message: m.message,
      })));
      assert.deepEqual(listed(problems), []);
      assert.equal(report.valid, true);
    });
  });
});
