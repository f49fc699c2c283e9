// A test that cannot run for want of something scripts/setup.sh installs:
// under CI=true it fails naming it, so that a green run has run every test;
// elsewhere it is skipped, saying so.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');

function missing(name, what) {
  if (process.env.CI === 'true') {
    test(name, () => assert.fail(`${what} is missing (scripts/setup.sh installs it); under CI every test must run`));
  } else {
    test(name, { skip: `${what} is missing (scripts/setup.sh installs it)` }, () => {});
  }
}

module.exports = { missing };
