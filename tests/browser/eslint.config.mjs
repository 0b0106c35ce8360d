// Lint rules for the console's script (src/console/console.js): ESLint's recommended rules, for a
// classic browser script. Run by lint.test.mjs.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    files: ['**/*.js'],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser, uPlot: 'readonly' },
    },
  },
];
