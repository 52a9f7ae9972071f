#!/usr/bin/env bash
# The plant network's attacks on a collector binary, as a table: a forged
# line, a batch dated at the end of the calendar, values PostgreSQL would
# keep. A private PostgreSQL and an open mosquitto (as a plant without an
# access list has) in a temporary folder, the collector with its page, and
# mosquitto_pub as the attacker; everything is stopped by its pid at the end.
# Run as root (the cluster runs as postgres).
#   bash tools/collector_load/attack_rows.sh COLLECTOR_BINARY
set -euo pipefail
bin=${1:?usage: attack_rows.sh COLLECTOR_BINARY}
# Commits need not survive a power cut here: the rows' content is the figure.
pg_options="-c fsync=off"
source "$(dirname "$0")/plant_servers.sh"
webport=$(free_port)
create_database plant
cat > "$work/collector.env" <<CONF
MQTT_HOST=127.0.0.1
MQTT_PORT=$mqport
PG_HOST=127.0.0.1
PG_PORT=$pgport
PG_DBNAME=plant
PG_USER=postgres
PG_SSLMODE=disable
WEB_PORT=$webport
CONF
"$bin" "$work/collector.env" > "$work/collector.log" 2>&1 &
collector_pid=$!
until grep -q "MQTT subscribed" "$work/collector.log"; do
    kill -0 "$collector_pid" || { cat "$work/collector.log"; exit 1; }
    sleep 0.1
done
sql() { psql -qAt -h 127.0.0.1 -p "$pgport" -U postgres -c "$1" plant; }
pub() { mosquitto_pub -h 127.0.0.1 -p "$mqport" -q 1 -t "$1" -s; }
day=$(date +%F)
closing() {  # camera batch count [date] [start] [end] [extra fields]
    local d=${4:-$day}
    printf '{"schema":1,"camera":"%s","counting_date":"%s","batch":%s,"count":%s,"start":"%s","end":"%s","outcome":"stored","reason":"board"%s}' \
        "$1" "$d" "$2" "$3" "${5:-${d}T06:00:00}" "${6:-${d}T06:10:00}" "${7:-}"
}
closing line1 1 19 | pub tallygate/line1/batch/closed
until [[ "$(sql "SELECT count FROM batches WHERE camera = 'line1'")" == 19 ]]; do sleep 0.1; done
# 1: another line's name on the attacker's own topic.
closing line1 1 999999 | pub tallygate/evil21/batch/closed
# 2: a day at the end of the calendar.
closing evil21 1 5 9999-12-31 | pub tallygate/evil21/batch/closed
# 3: values PostgreSQL can hold.
closing evil21 2 5 "$day" "${day}T06:10:00" "${day}T06:00:00" | pub tallygate/evil21/batch/closed
closing evil21 3 5 "$day" "" "" ',"health":{"frames_skipped":0,"stream_drops":0,"seconds_without_video":1e308,"seconds_behind":0}' \
    | pub tallygate/evil21/batch/closed
closing "$(head -c 200000 /dev/zero | tr '\0' c)" 4 5 | pub tallygate/evil21/batch/closed
closing 'evil21\u001b[31m' 5 5 | pub tallygate/evil21/batch/closed
closing 'evil\n21' 6 5 | pub tallygate/evil21/batch/closed
closing 'line9\u0000evil' 1 5 | pub tallygate/line9/batch/closed
closing evil21 7 2147483647 | pub tallygate/evil21/batch/closed
closing evil21 8 2147483647 | pub tallygate/evil21/batch/closed
# The last one, a fair batch: once it is in, the rest was handled.
closing evil21 9 5 | pub tallygate/evil21/batch/closed
for _ in $(seq 300); do
    [[ "$(sql "SELECT count(*) FROM batches WHERE camera = 'evil21' AND batch_number = 9")" == 1 ]] && break
    sleep 0.1
done
echo "collector: $bin"
echo "1 line1's batch 1: $(sql "SELECT count FROM batches WHERE camera = 'line1' AND batch_number = 1") chickens (published 19)"
echo "2 /api/summary without ?date=: $(curl -s "http://127.0.0.1:$webport/api/summary" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["date"], "total", d["total"])') (today $day)"
echo "3 stored from the attacker's row-3 payloads: $(sql "SELECT count(*) FROM batches WHERE (batch_number BETWEEN 2 AND 8 AND camera LIKE 'evil%') OR camera LIKE 'line9%' OR length(camera) > 64") rows:"
sql "SELECT '  ' || batch_number || ' ' || left(replace(replace(camera, chr(27), '<ESC>'), chr(10), '<LF>'), 20) || ' (' || length(camera) || ' chars) count ' || count || ' ' || start_time || '..' || end_time || ' s_without_video ' || seconds_without_video FROM batches WHERE camera <> 'line1' AND NOT (camera = 'evil21' AND batch_number IN (1, 9) AND counting_date <> '9999-12-31') ORDER BY counting_date, batch_number"
echo "  today's evil21 total: $(sql "SELECT total FROM daily_totals WHERE camera = 'evil21' AND counting_date = '$day'")"
if [[ "$(sql "SELECT to_regclass('refused_messages') IS NOT NULL")" == t ]]; then
    echo "refused_messages: $(sql "SELECT string_agg(verdict || ' ' || n, ', ') FROM (SELECT verdict, count(*) n FROM refused_messages GROUP BY 1 ORDER BY 1) t")"
fi
curl -s "http://127.0.0.1:$webport/api/health"; echo
