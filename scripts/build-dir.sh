#!/usr/bin/env bash
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SANITIZE:-0}" = "1" ]; then echo "$root/build-sanitize"; else echo "$root/build"; fi
