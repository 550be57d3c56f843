#!/usr/bin/env bash
# lint.sh <tools dir> <document> <config>
# Validates the OpenAPI document with Redocly's linter, installed (pinned) from
# the npm registry into the build tree on first use.
set -euo pipefail
tools=$1 document=$2 config=$3
version=2.77.0
redocly="$tools/node_modules/.bin/redocly"
if [ ! -x "$redocly" ] || [ "$("$redocly" --version 2>/dev/null)" != "$version" ]; then
  mkdir -p "$tools"
  npm install --prefix "$tools" --no-save --no-audit --no-fund --loglevel=error "@redocly/cli@$version"
fi
"$redocly" lint --config "$config" "$document"
