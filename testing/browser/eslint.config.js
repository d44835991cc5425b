// Lint rules for the browser tests: the pages' rules for scripts outside frontend/src/, with
// Node's globals beside the browser's (the tests run under Node and hand functions to the pages).
// Run from frontend/ (npm run lint:browser-tests), whose packages they need.
export { default } from '../../frontend/eslint.config.js';
