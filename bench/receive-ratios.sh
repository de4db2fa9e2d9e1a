#!/bin/sh
# The receive path's CPU per packet against the bare kernel's floor, measured in one run on this
# machine: each row runs ingest_bench, then the matching floor bench with the sockets, rate and mean
# datagram size that ingest_bench sent (UDP; at full speed where ingest saturated its loop, and then
# also at ingest's rate) or with the same load generator (TCP), and prints both and their ratio.
# Every bench runs alone in a fresh loopback-only network namespace, with its one measured thread
# (the server's loop, the floor's receiver) pinned to the first allowed core and its load
# generators to the others.
#
# The delay rows then set ingest_bench's p99 delay (a frame's last packet sent to its callback) against
# the machine's wake-up floor (wakeup_floor_bench: a datagram about every millisecond to a thread asleep
# in epoll_wait). They run at about half of the loop's capacity, which loop% shows: the quiet row's own
# load keeps the loop about half busy, the busy row's saturates it, so its delay row has half the
# publishers. One datagram goes per send call, so that each stamp is the send time of its own packet.
#
# On these shared machines one measurement moves by a tenth from run to run, so each CPU row is
# measured in pairs (ingest, then its floor, back to back) and its verdict is the median of the
# pairs' ratios.
#
#   bench/receive-ratios.sh [--quick] [--bin DIR] [--seconds S] [--pairs N]
#
# --quick: fewer publishers and seconds and one pair, about a minute in all. --bin: where the
# benches were built. --pairs: pairs per CPU row (default 5).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build"
quick=0
seconds=
pairs=
usage="usage: receive-ratios.sh [--quick] [--bin DIR] [--seconds S] [--pairs N]"
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1; shift ;;
    --bin) bin=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    -h | --help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done

if [ "$quick" = 1 ]; then
    udp_small=200 udp_large=50 tcp_pubs=100 warmup=3
    seconds=${seconds:-3}
    pairs=${pairs:-1}
else
    udp_small=1000 udp_large=243 tcp_pubs=500 warmup=6
    seconds=${seconds:-8}
    pairs=${pairs:-5}
fi
for b in ingest_bench udp_floor_bench tcp_floor_bench wakeup_floor_bench; do
    [ -x "$bin/$b" ] || { echo "no $bin/$b (build with -DKORVID_BENCH=ON, or pass --bin)" >&2; exit 1; }
done
logs=$(mktemp -d "${TMPDIR:-/tmp}/receive-ratios.XXXXXX")
# ingest_bench's UDP publishers run on as many threads as the UDP floor has senders: with fewer,
# the generator falls behind the busy row's rate, and ingest then takes a lighter load than its floor.
udp_senders=6

# run LOG BENCH ARGS...: one bench in its own namespace, its standard output kept in LOG.
run() {
    log=$1
    bench=$2
    shift 2
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$bin/$bench" "$@" >"$log" 2>"$log.err" || {
        echo "$bench $* failed; see $log and $log.err" >&2
        exit 1
    }
}

# column LOG NAME FIRST: the value under header NAME in the first row whose first field matches FIRST.
column() {
    awk -v name="$2" -v first="$3" '
        !at { for (i = 1; i <= NF; ++i) if ($i == name) at = i; next }
        $1 ~ first { print $at; exit }' "$1"
}

# The ingest figures of a row: ns/pkt (= us per 1000 packets), packets in, packets and bytes sent.
ingest() {
    log=$logs/$1.ingest
    shift
    run "$log" ingest_bench --seconds "$seconds" --warmup "$warmup" --pin on "$@"
    ingest_ns=$(column "$log" us/1kpkt '^(udp|tcp)$')
    ingest_pps=$(column "$log" pkt/s_in '^(udp|tcp)$')
    ingest_tx=$(column "$log" pkt/s_tx '^(udp|tcp)$')
    ingest_mbps=$(column "$log" Mbit/s '^(udp|tcp)$')
    ingest_verdict=$(awk '$1 ~ /^(udp|tcp)$/ { print $NF; exit }' "$log")
    ingest_busy=$(column "$log" loop% '^(udp|tcp)$')
}

# floor NAME BENCH ARGS...: the floor's ns/pkt and packets received.
floor() {
    log=$logs/$1.floor
    shift
    run "$log" "$@" --seconds "$seconds" --pin on
    floor_ns=$(column "$log" ns/pkt '^[0-9]+$')
    floor_pps=$(column "$log" rx_pkt/s '^[0-9]+$')
}

row() {
    awk -v label="$1" -v f="$floor_ns" -v fp="$floor_pps" -v i="$ingest_ns" -v ip="$ingest_pps" -v v="$ingest_verdict" \
        'BEGIN { printf "%-66s %9.1f %10.0f %9.1f %10.0f %7.2f  %s\n", label, f, fp, i, ip, (f > 0 ? i / f : 0), v }'
}

# The mean RTP datagram that ingest_bench sent, header included: what the UDP floor sends.
mean_datagram() {
    awk -v mbps="$ingest_mbps" -v pps="$ingest_tx" 'BEGIN { printf "%d", (pps > 0 ? mbps * 1e6 / 8 / pps + 0.5 : 1200) }'
}

echo "$(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg); logs in $logs"
printf '%-66s %9s %10s %9s %10s %7s  %s\n' row floor_ns floor_pkt/s ingest_ns ingest_pkt/s ratio ingest

# The rate of the UDP floor: ingest's, unless that kept the loop busy all the time. A floor paced at
# such a rate is saturated too, spending its core on smaller batches, and the ratio would come out 1
# by construction; the floor's full speed is then the fair measure.
floor_rate() {
    awk -v busy="$ingest_busy" -v rate="$ingest_tx" 'BEGIN { print (busy >= 95 ? 0 : rate) }'
}

# udp_floor NAME SOCKETS RATE: the UDP floor at ingest's mean datagram.
udp_floor() {
    floor "$1" udp_floor_bench --sockets "$2" --payload "$(mean_datagram)" --rate "$3" --senders "$udp_senders"
}

udp_small_pair() {
    ingest "udp-small.$1" --transport udp --publishers "$udp_small" --kbps 600 --payload 1200 --threads "$udp_senders"
    udp_floor "udp-small.$1" $((2 * udp_small)) "$(floor_rate)"
}

# Where ingest saturated its loop and the floor ran at full speed, a second floor runs at ingest's
# rate: at a lower rate each read finds fewer datagrams waiting, and the kernel's part of a packet
# costs more, so this floor is what any receiver at that rate pays.
udp_large_pair() {
    ingest "udp-large.$1" --transport udp --publishers "$udp_large" --kbps 8000 --payload 300 --threads "$udp_senders"
    udp_floor "udp-large.$1" $((2 * udp_large)) "$(floor_rate)"
    paced_ns=
    [ "$(floor_rate)" != 0 ] && return
    full_ns=$floor_ns full_pps=$floor_pps
    udp_floor "udp-large-paced.$1" $((2 * udp_large)) "$ingest_tx"
    paced_ns=$floor_ns paced_pps=$floor_pps
    floor_ns=$full_ns floor_pps=$full_pps
}

tcp_pair() {
    ingest "tcp.$1" --transport tcp --publishers "$tcp_pubs" --kbps 600
    floor "tcp.$1" tcp_floor_bench --publishers "$tcp_pubs" --kbps 600 --warmup 2
}

# measure LABEL PAIR: the pairs of one row, each on a line of its own, then their median ratio.
measure() {
    ratios=
    paced_ratios=
    for pair in $(seq "$pairs"); do
        paced_ns=
        "$2" "$pair"
        row "$1, pair $pair"
        ratios="$ratios $(ratio "$floor_ns")"
        [ -n "$paced_ns" ] || continue
        full_ns=$floor_ns full_pps=$floor_pps
        floor_ns=$paced_ns floor_pps=$paced_pps
        row "$1, floor at ingest's rate, pair $pair"
        floor_ns=$full_ns floor_pps=$full_pps
        paced_ratios="$paced_ratios $(ratio "$paced_ns")"
    done
    median "$1" "$ratios"
    [ -z "$paced_ratios" ] || median "$1, floor at ingest's rate" "$paced_ratios"
}

ratio() {
    awk -v f="$1" -v i="$ingest_ns" 'BEGIN { printf "%.4f", (f > 0 ? i / f : 0) }'
}

# median LABEL RATIOS: the row's verdict line.
median() {
    # shellcheck disable=SC2086 # one ratio per word
    printf '%s\n' $2 | sort -n | awk -v label="$1" '{ r[NR] = $1 }
        END { printf "%-66s %49.2f  median of %d\n", label, (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), NR }'
}

measure "udp ${udp_small} x 600 kbit/s, payload 1200" udp_small_pair
measure "udp ${udp_large} x 8 Mbit/s, payload 300" udp_large_pair
measure "tcp ${tcp_pubs} x 600 kbit/s, interleaved" tcp_pair

# delay LABEL NAME ARGS...: ingest_bench's p99 delay at one datagram per send against the wake-up floor.
delay() {
    label=$1
    log=$logs/$2.delay
    shift 2
    run "$log" ingest_bench --seconds "$seconds" --warmup "$warmup" --pin on --batch 1 --threads "$udp_senders" "$@"
    awk -v label="$label" -v f="$wakeup_p99" -v i="$(column "$log" p99_us '^udp$')" \
        -v busy="$(column "$log" loop% '^udp$')" -v v="$(awk '$1 == "udp" { print $NF; exit }' "$log")" \
        'BEGIN { printf "%-66s %9.1f %10.1f %7.2f %6.1f  %s\n", label, f, i, (f > 0 ? i / f : 0), busy, v }'
}

run "$logs/wakeup.floor" wakeup_floor_bench --seconds "$seconds"
wakeup_p99=$(column "$logs/wakeup.floor" p99_us '^[0-9]+$')
echo
printf '%-66s %9s %10s %7s %6s  %s\n' row floor_p99 ingest_p99 ratio loop% ingest
delay "delay udp ${udp_small} x 600 kbit/s, payload 1200" udp-small \
    --transport udp --publishers "$udp_small" --kbps 600 --payload 1200
delay "delay udp $((udp_large / 2)) x 8 Mbit/s, payload 300" udp-large \
    --transport udp --publishers $((udp_large / 2)) --kbps 8000 --payload 300

echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ns: CPU of the one receiving thread per packet; ratio: ingest_ns / floor_ns, then the median of a row's pairs;"
echo "ingest: ingest_bench's pass/FAIL"
echo "delay rows, in us: floor_p99: wakeup_floor_bench's p99; ingest_p99: ingest_bench's p99 at about half"
echo "of the loop's capacity; ratio: ingest_p99 / floor_p99; loop%: the server loop thread's busy share"
