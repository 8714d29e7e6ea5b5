#!/usr/bin/env bash
# The demo: installs what is missing, builds, initialises a development data directory whose platform
# key comes from a local key server (reached through a local CONNECT proxy, as in the tests), then runs
# the manager on loopback with one instance of the stand-in community server created and started.
# Ctrl-C stops the manager and its instance. Run it again to reuse the same data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/install-deps.sh
scripts/build.sh dev

build="$root/build/dev"
manager="$build/sarovel-cluster-manager"
server="$build/tools/community-server/sarovel-community-server"
data="${SAROVEL_DEMO_DATA:-$root/demo-data/manager}"
port="${SAROVEL_DEMO_PORT:-8443}"
run="$(mktemp -d)"
helpers=()
cleanup_helpers() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  helpers=()
}
cleanup() {
  cleanup_helpers
  rm -rf "$run"
}
trap cleanup EXIT

# Starts a helper in the background; it prints "listening 127.0.0.1 PORT" once it serves.
start_helper() {
  local name="$1"
  shift
  /usr/bin/python3 "$@" >"$run/$name.out" 2>&1 &
  helpers+=("$!")
}

# The port a helper listens on, once it says so.
helper_port() {
  local out="$run/$1.out"
  for _ in $(seq 1 100); do
    if grep -q '^listening ' "$out"; then awk '/^listening /{print $3; exit}' "$out"; return; fi
    sleep 0.1
  done
  echo "demo: $1 did not start: $(cat "$out")" >&2
  exit 1
}

if [ ! -e "$data" ]; then
  mkdir -p "$(dirname "$data")"
  start_helper keyserver tests/e2e/keyserver.py --dir "$build/dev-platform" --port 0
  key_port=$(helper_port keyserver)
  start_helper proxy tests/e2e/connect_proxy.py --map "platform.sarovel.test:443=$key_port" --port 0
  proxy_port=$(helper_port proxy)
  digest=$(sha256sum "$server" | cut -d' ' -f1)
  HTTPS_PROXY="http://127.0.0.1:$proxy_port" NO_PROXY="" "$manager" init --data-dir "$data" \
    --server-binary "$server" --server-sha256 "$digest" --domain localhost --admin-port "$port" \
    --public-bind 127.0.0.1 --development
  cleanup_helpers
fi
token="$(cat "$data/bootstrap-token.txt")"
url="http://localhost:$port"

"$manager" serve --data-dir "$data" &
manager_pid=$!
trap 'kill -INT "$manager_pid" 2>/dev/null || true' INT TERM
for _ in $(seq 1 100); do
  curl -fsS "$url/health" >/dev/null 2>&1 && break
  sleep 0.1
done

api() {  # api METHOD PATH [BODY]
  curl -fsS -X "$1" -H "Authorization: Bearer $token" -H "Host: localhost:$port" \
    ${3:+-H "Content-Type: application/json" --data "$3"} "$url$2"
}
instances="$(api GET /api/v1/instances)"
id="$(/usr/bin/python3 -c 'import json,sys; l=json.load(sys.stdin)["instances"]; print(l[0]["id"] if l else "")' <<<"$instances")"
if [ -z "$id" ]; then
  request_id="$(cat /proc/sys/kernel/random/uuid)"
  created="$(api POST /api/v1/instances "{\"request_id\":\"$request_id\",\"settings\":{\"label\":\"Demo community\",\"region\":\"local\",\"relay_enabled\":false,\"relay_mbps\":50,\"memory_mib\":1024,\"autostart\":true}}")"
  id="$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["instance"]["id"])' <<<"$created")"
fi
api POST "/api/v1/instances/$id/start" >/dev/null || echo "demo: the instance did not start; see the console" >&2

cat <<MSG

The manager runs at $url (development mode, loopback only).
  Administrator token: $data/bootstrap-token.txt
  Instance list:       curl -H "Authorization: Bearer \$(cat $data/bootstrap-token.txt)" $url/api/v1/instances
Press Ctrl-C to stop the manager and its instances.
MSG
wait "$manager_pid" || true
wait "$manager_pid" 2>/dev/null || true
