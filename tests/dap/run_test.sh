#!/bin/bash
# Runs one of the debug adapter's node tests (client_test.js, protocol_test.js) once node and the
# npm packages of package.json are there (make test installs them with npm ci); skips otherwise.
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
    echo "skipped: node is not installed (Debian package nodejs)"
    exit 77
fi
if [ ! -f "$here/node_modules/@vscode/debugadapter-testsupport/package.json" ]; then
    echo "skipped: the npm packages of tests/dap are not installed (run: cd tests/dap && npm ci)"
    exit 77
fi
# The tests set up what they use: temporary directories, the C locale, no HOME of the user's.
export LC_ALL=C HOME="${TMPDIR:-/tmp}"
exec node "$here/$1"
