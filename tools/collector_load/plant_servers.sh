# The plant's servers for a collector under test, sourced by the scripts
# beside it: a private PostgreSQL 15 cluster (run as postgres: run as root)
# and a mosquitto broker without an access list (as a plant without one has),
# on free ports of 127.0.0.1, in a temporary folder. Sets work, pgbin, pgport,
# mqport, pgpid and broker_pid, and an EXIT trap that stops by pid the
# collector the script started (collector_pid) and the broker, stops the
# cluster and removes the folder.
# Before sourcing, optionally:
#   pg_options       more postgres options, e.g. "-c fsync=off"
#   mosquitto_more   a function that prints more lines of the broker's
#                    configuration (it may name $work)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pgbin=/usr/lib/postgresql/15/bin
work=$(mktemp -d)
chown postgres "$work"
pgport=$(free_port)
mqport=$(free_port)
broker_pid=""
collector_pid=""
cleanup() {
    [[ -n "$collector_pid" ]] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null || true
    [[ -n "$broker_pid" ]] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

runuser -u postgres -- "$pgbin/initdb" -D "$work/data" -A trust -U postgres --no-sync \
    --no-instructions -E UTF8 >/dev/null
runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/data" -l "$work/pg.log" -W \
    -o "-p $pgport -k $work -c listen_addresses=127.0.0.1 ${pg_options:-}" start >/dev/null
until "$pgbin/pg_isready" -q -h 127.0.0.1 -p "$pgport"; do sleep 0.1; done
pgpid=$(head -1 "$work/data/postmaster.pid")

{
    echo "listener $mqport 127.0.0.1"
    echo "allow_anonymous true"
    if declare -F mosquitto_more >/dev/null; then mosquitto_more; fi
    [[ $(id -u) -eq 0 ]] && echo "user root"
} > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
broker_pid=$!

# Creates a database on the cluster.
create_database() { psql -q -h 127.0.0.1 -p "$pgport" -U postgres -c "CREATE DATABASE $1" postgres; }
