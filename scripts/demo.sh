#!/usr/bin/env bash
# The demo: installs what is missing, builds the manager and the stand-in server, initialises a
# development data directory whose platform key comes from a local key server (reached through a local
# CONNECT proxy, as in the tests), then runs the manager on loopback with one instance of the stand-in
# community server created and started. Ctrl-C stops the manager and its instance; whatever way the
# demo ends, nothing it started keeps running. Run it again to reuse the same data directory.
#
#   SAROVEL_DEMO_DATA  the data directory (default: demo-data/manager)
#   SAROVEL_DEMO_PORT  the management port of a NEW data directory (default: 8443); an existing
#                      directory keeps the port it was initialised with
#   SAROVEL_BUILD_DIR  an existing development build to run instead of installing and building
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

if [ -n "${SAROVEL_BUILD_DIR:-}" ]; then
  build="$SAROVEL_BUILD_DIR"
else
  scripts/install-deps.sh
  # Only what the demo runs: a first run does not wait for the tests and benchmarks.
  export CCACHE_NOHASHDIR=1
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target sarovel-cluster-manager sarovel-community-server
  build="$root/build/dev"
fi

manager="$build/sarovel-cluster-manager"
server="$build/tools/community-server/sarovel-community-server"
data="${SAROVEL_DEMO_DATA:-$root/demo-data/manager}"
port="${SAROVEL_DEMO_PORT:-8443}"
run="$(mktemp -d)"
helpers=()
manager_pid=""

cleanup_helpers() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  helpers=()
}

# Stops the manager gracefully (it stops its instances), and kills it if it does not end in time;
# its instances then end with it.
stop_manager() {
  [ -n "$manager_pid" ] || return 0
  kill -INT "$manager_pid" 2>/dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$manager_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$manager_pid" 2>/dev/null || true
  wait "$manager_pid" 2>/dev/null || true
  manager_pid=""
}

cleanup() {
  trap - INT TERM
  stop_manager
  cleanup_helpers
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "demo: $*" >&2
  exit 1
}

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
  fail "$1 did not start: $(cat "$out")"
}

json() {  # json EXPRESSION: evaluates a Python expression over the JSON document `d` on standard input
  /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); r='"$1"'; print("" if r is None else r)'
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
else
  # The port was fixed when the directory was made; the manager serves there, whatever was asked now.
  fixed_port="$(json 'd["admin_port"]' <"$data/manager.json")"
  if [ "$fixed_port" != "$port" ]; then
    echo "demo: $data was initialised with management port $fixed_port; serving there" \
      "(SAROVEL_DEMO_PORT applies to a new data directory only)" >&2
  fi
  port="$fixed_port"
fi
token="$(cat "$data/bootstrap-token.txt")"
url="http://localhost:$port"

"$manager" serve --data-dir "$data" &
manager_pid=$!
# Whatever else may hold the port answers nothing the manager would: each look is bounded.
until curl -fsS --max-time 2 "$url/health" >/dev/null 2>&1; do
  kill -0 "$manager_pid" 2>/dev/null || fail "the manager did not start (see its message above)"
  sleep 0.1
done

api() {  # api METHOD PATH [BODY]
  curl -fsS --max-time 120 -X "$1" -H "Authorization: Bearer $token" -H "Host: localhost:$port" \
    ${3:+-H "Content-Type: application/json" --data "$3"} "$url$2"
}
instance_field() {  # instance_field ID EXPRESSION: EXPRESSION over the list element `e` of instance ID
  api GET /api/v1/instances |
    json "next((${2} for e in d['instances'] if e['instance']['id'] == '$1'), None)"
}

# The demo's instance: the first that is not archived, or a new one.
id="$(api GET /api/v1/instances | json 'next((e["instance"]["id"] for e in d["instances"] if e["status"] != "archived"), None)')"
created=false
if [ -z "$id" ]; then
  request_id="$(cat /proc/sys/kernel/random/uuid)"
  id="$(api POST /api/v1/instances "{\"request_id\":\"$request_id\",\"settings\":{\"label\":\"Demo community\",\"region\":\"local\",\"relay_enabled\":false,\"relay_mbps\":50,\"memory_mib\":1024,\"autostart\":true}}" |
    json 'd["instance"]["id"]')"
  created=true
fi

# An existing instance with autostart is being started by the manager itself; a second start would
# only be refused. Anything else that is not running is started here.
if [ "$created" = true ] || [ "$(instance_field "$id" 'e["instance"]["settings"]["autostart"]')" != True ]; then
  case "$(instance_field "$id" 'e["status"]')" in
    starting | running) ;;
    *) api POST "/api/v1/instances/$id/start" >/dev/null || echo "demo: the instance did not start" >&2 ;;
  esac
fi
for _ in $(seq 1 300); do
  status="$(instance_field "$id" 'e["status"]')"
  [ "$status" = starting ] || [ "$status" = stopped ] || break
  sleep 0.1
done

cat <<MSG

The manager runs at $url (development mode, loopback only).
  Console:             $url
  Administrator token: $data/bootstrap-token.txt
  Instance $id: $status
  Instance list:       curl -H "Authorization: Bearer \$(cat $data/bootstrap-token.txt)" $url/api/v1/instances
Press Ctrl-C to stop the manager and its instances.
MSG
wait "$manager_pid" || true
manager_pid=""
