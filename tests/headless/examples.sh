#!/usr/bin/env bash
# Runs every example of docs/headless.md for real: the reference relay with
# its demo data, the stand-in desktop client, and `nurelo --stdio`, all in a
# private desktop world. Prints each command line and the answers it got.
#   tests/headless/examples.sh [BUILD]   (default build/dev)
set -euo pipefail
top=$(readlink -f "$(dirname "$0")/../..")
if [ "${1:-}" != __inside ]; then
  exec "$top/tests/support/test-session.sh" "$(readlink -f "$0")" __inside "$(readlink -f "${1:-build/dev}")"
fi
build=$2
work="$HOME/examples"
mkdir -p "$work"
relay=""
cleanup() {
  [ -z "$relay" ] || kill "$relay" 2>/dev/null || true
  pkill -f "$XDG_DATA_HOME/fake-client/" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
"$build/tools/relay-sim/relay-sim" --port 0 --ca-out "$work/relay-ca.pem" --ready-file "$work/relay-origin" >/dev/null &
relay=$!
for _ in $(seq 100); do [ -s "$work/relay-origin" ] && break; sleep 0.05; done
"$top/tools/fake-client/install.sh" "$XDG_DATA_HOME" --binary "$build/tools/fake-client/fake-client" >/dev/null
export NURELO_DEV_RELAY_ORIGIN=$(cat "$work/relay-origin") NURELO_DEV_CA_FILE="$work/relay-ca.pem"
export PATH="$build/src:$PATH"

example() {  # requests sent at once, in one run
  local shown
  shown=$(printf "'%s' " "$@")
  echo "\$ printf '%s\n' ${shown% } | nurelo --stdio"
  printf '%s\n' "$@" | nurelo --stdio
  echo
}

# A conversation: each request is sent only after the answer to the one
# before, as a script does when a command needs the session restored first.
conversation() {
  coproc NURELO { nurelo --stdio; }
  local request answer
  for request in "$@"; do
    echo "\$ ask '$request'"
    printf '%s\n' "$request" >&"${NURELO[1]}"
    IFS= read -r answer <&"${NURELO[0]}"
    echo "$answer"
  done
  exec {NURELO[1]}>&-
  wait "$NURELO_PID"
  echo
}

cd "$HOME"
example '{"id":1,"cmd":"restore_session"}'
example '{"id":1,"cmd":"login","args":{"email":"demo@nurelo.example","password":"wrong","rememberCredentials":false}}'
example '{"id":1,"cmd":"login","args":{"email":"demo@nurelo.example","password":"nurelo-demo","rememberCredentials":true}}'
example '{"id":1,"cmd":"get_saved_credentials"}'
example '{"id":"a","cmd":"restore_session"}' '{"id":"b","cmd":"list_available_groups"}'
conversation '{"id":1,"cmd":"restore_session"}' '{"id":2,"cmd":"list_available_groups"}' \
  '{"id":3,"cmd":"list_group_keys","args":{"groupId":1}}' \
  '{"id":4,"cmd":"list_group_keys","args":{"groupId":3}}'
conversation '{"id":1,"cmd":"restore_session"}' \
  '{"id":2,"cmd":"enable_codex","args":{"groupId":1,"keyId":null,"model":"gpt-6.1-sol"}}'
echo "\$ cat ~/.codex/config.toml"; cat ~/.codex/config.toml; echo
echo "\$ cat ~/.codex/auth.json"; cat ~/.codex/auth.json; echo
mkdir -p ~/.claude
printf '%s\n' '{"env": {"ANTHROPIC_API_KEY": "sk-ant-my-own-key"}, "theme": "dark"}' >~/.claude/settings.json
echo "\$ cat ~/.claude/settings.json"; cat ~/.claude/settings.json; echo
conversation '{"id":1,"cmd":"restore_session"}' \
  '{"id":3,"cmd":"enable_codex","args":{"groupId":2,"model":"gpt-6-sol"}}' \
  '{"id":4,"cmd":"enable_codex","args":{"groupId":3,"keyId":107,"model":"gpt-6-sol"}}'
conversation '{"id":1,"cmd":"restore_session"}' \
  '{"id":2,"cmd":"configure_claude","args":{"groupId":3,"keyId":107,"model":"claude-sonnet-5"}}'
echo "\$ cat ~/.claude/settings.json"; cat ~/.claude/settings.json; echo
example '{"id":1,"cmd":"get_client_config","args":{"platform":"openai"}}' '{"id":2,"cmd":"get_client_config","args":{"platform":"anthropic"}}'
example '{"id":1,"cmd":"check_connection","args":{"platform":"openai"}}' '{"id":2,"cmd":"check_connection","args":{"platform":"anthropic"}}'
conversation '{"id":1,"cmd":"restore_session"}' \
  '{"id":2,"cmd":"check_connection","args":{"platform":"openai","keyId":102,"model":"gpt-5.6-sol"}}' \
  '{"id":3,"cmd":"check_connection","args":{"platform":"openai","keyId":107}}'
example '{"id":1,"cmd":"reset_chatgpt_login","args":{}}'
echo "\$ cat ~/.codex/config.toml"; cat ~/.codex/config.toml; echo
example '{"id":1,"cmd":"get_client_config","args":{"platform":"openai"}}' '{"id":2,"cmd":"get_client_config","args":{"platform":"OpenAI"}}'
example '{"id":1,"cmd":"check_connection","args":{"platform":"openai"}}'
example '{"id":1,"cmd":"restore_claude"}'
echo "\$ cat ~/.claude/settings.json"; cat ~/.claude/settings.json; echo
example '{"id":1,"cmd":"restore_claude"}'
example '{"id":1,"cmd":"forget_saved_credentials"}' 
example '{"id":1,"cmd":"get_saved_credentials"}'
example '{"id":1,"cmd":"logout"}'
example '{"id":1,"cmd":"restore_session"}'
example '{"id":1,"cmd":"list_available_groups"}' '{"id":2,"cmd":"list_group_keys","args":{"groupId":"1"}}' \
        '{"id":3,"cmd":"Login"}' '{"id":4}' 'not json' '{"cmd":"logout"}'
