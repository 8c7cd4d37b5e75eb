#!/usr/bin/env bash
# Proves the project on clean roots of Debian 12 (bookworm), Debian 13 (trixie) and unstable
# (sid), as a new user meets it. Per suite: a root made with `debootstrap --variant=minbase`
# from the mirror this machine's apt uses (a fresh copy of a pristine base kept per suite, with
# make, which the README's commands are), this machine's public certificate authorities for
# npm and pip through its package cache, a clone of the project's current commit (committed
# files only), then in the root, as root with a fresh HOME:
#
#   demo     make demo                         (the README's first command)
#   test     make test                         (the README's second command; ctest's summary)
#   deb      make deb
#   install  apt-get install ./…deb              (the package make deb made)
#   obs      the root's real `obs` under gdb with both filters on an Image source, judged by
#            its log and its recorded program output (check_suites_obs.sh)
#
# Each stage's result and time are recorded and the next stages go on where they can (install
# needs the package, obs the installed package and the tests' build from demo or test). A table closes the run; the exit status is 0
# only when every suite is green.
#
#   tools/check_suites.sh                      # or: make check-suites
#   SUITES="sid" tools/check_suites.sh
#   SUITE_STAGES="test" tools/check_suites.sh  # only these stages after the root
#
# Environment:
#   SUITES                        the suites (bookworm trixie sid)
#   SUITE_STAGES                  stages after the root, of: demo test deb install obs (all)
#   SORRELCUT_SUITES_CACHE        the pristine bases, the roots and the logs
#                                 (/var/cache/sorrelcut-suites)
#   SORRELCUT_SUITES_KEEP=1       keep the roots (unmounted) for a look: CACHE/roots/SUITE
#   SORRELCUT_SUITES_PARALLEL=1   check the suites at once (each root takes about 8 GB)
#   SORRELCUT_SUITES_BASE_DAYS    make a pristine base again once it is older (7 days)
#   SORRELCUT_SUITES_STAGE_LIMIT  seconds one stage may take (5400)
#   SORRELCUT_SUITES_MIRROR       the Debian mirror (default: the one of this machine's apt)
#
# Needs root (debootstrap, chroot, mounts). Everything runs in a mount namespace of its own, so
# no mount of a root is ever seen outside it, and all are gone when the run ends, however it
# ends; the roots' /proc, /dev and /sys are unmounted on exit as well. Each stage runs in a PID
# namespace of its own: what it leaves running ends with it.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
read -r -a suites <<<"${SUITES:-bookworm trixie sid}"
read -r -a stages <<<"${SUITE_STAGES:-demo test deb install obs}"
cache="${SORRELCUT_SUITES_CACHE:-/var/cache/sorrelcut-suites}"
keep="${SORRELCUT_SUITES_KEEP:-}"
base_days="${SORRELCUT_SUITES_BASE_DAYS:-7}"
stage_limit="${SORRELCUT_SUITES_STAGE_LIMIT:-5400}"
all_stages=(demo test deb install obs)

fail() {
  echo "check-suites: $*" >&2
  exit 2
}
((${#suites[@]})) || fail "no suite named (SUITES)"
for stage in "${stages[@]}"; do
  [[ " ${all_stages[*]} " == *" $stage "* ]] || fail "unknown stage '$stage' (of: ${all_stages[*]})"
done
for suite in "${suites[@]}"; do
  [[ "$suite" =~ ^[a-z]+$ ]] || fail "not a suite name: '$suite'"
done
[[ "$(id -u)" -eq 0 ]] || fail "needs root (debootstrap, chroot and mounts)"

# Once, the whole script again in a mount namespace of its own.
if [[ -z "${SORRELCUT_SUITES_NAMESPACE:-}" ]]; then
  SORRELCUT_SUITES_NAMESPACE=1 exec unshare --mount --propagation private "$BASH" "$0" "$@"
fi

# The mirror of this machine's apt: the first deb entry of a plain suite (not -updates or
# -security), from the deb822 sources or else the one-line ones.
machine_mirror() {
  local files=(/etc/apt/sources.list.d/*.sources) uri=""
  if [[ -f "${files[0]}" ]]; then
    uri="$(awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          else if ($i ~ /^URIs:/) uris = $i
          else if ($i ~ /^Suites:/) suites = $i
        }
        if (types ~ /[ \t]deb([ \t]|$)/ && suites ~ /:([ \t]+[a-z]+)*[ \t]+[a-z]+([ \t]|$)/) {
          split(uris, u, /[ \t]+/); print u[2]; exit
        }
      }' "${files[@]}")"
  fi
  if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
    uri="$(awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
      if ($(i + 1) ~ /^[a-z]+$/) { print $i; exit } }' /etc/apt/sources.list)"
  fi
  echo "$uri"
}
mirror="${SORRELCUT_SUITES_MIRROR:-$(machine_mirror)}"
[[ -n "$mirror" ]] || fail "no Debian mirror in this machine's apt sources"

if ! command -v debootstrap >/dev/null; then
  echo "check-suites: installing debootstrap"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } \
    >/dev/null || fail "debootstrap could not be installed"
fi

commit="$(git -C "$repo" rev-parse HEAD)" || fail "$repo is not a git clone"
logs="$cache/logs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$cache/base" "$cache/roots" "$logs" || fail "cannot make $cache"
# One run at a time per cache folder: the roots are named for their suites.
exec 9>"$cache/lock"
flock -n 9 || fail "another run is using $cache (SORRELCUT_SUITES_CACHE names another folder)"
# The logs of the newest 20 runs are kept.
find "$cache/logs" -mindepth 1 -maxdepth 1 -type d | sort | head -n -20 | xargs -r rm -rf
# A root with its builds takes about 8 GB.
free_gb="$(df --output=avail -BG "$cache" | tail -n 1 | tr -dc 0-9)"
need_gb=10
[[ -n "${SORRELCUT_SUITES_PARALLEL:-}" ]] && need_gb=$((10 * ${#suites[@]}))
if ((free_gb < need_gb)); then
  echo "check-suites: warning: $free_gb GB free in $cache, a run like this one needs about $need_gb GB"
fi
echo "check-suites: ${suites[*]} at $(git -C "$repo" log -1 --format='%h %s' | cut -c1-90)"
echo "check-suites: mirror $mirror, stages: root ${stages[*]}; logs in $logs"

# ---- mounts ------------------------------------------------------------------------------------

# Mount points at or under DIR in this namespace, deepest first.
mounts_under() {
  awk -v dir="$1" '{ p = $5; gsub(/\\040/, " ", p); if (p == dir || index(p, dir "/") == 1) print p }' \
    /proc/self/mountinfo | sort -r
}

# Unmounts everything under DIR; fails when something stays mounted.
release_root() {
  local dir="$1" point tries
  for tries in 1 2 3 4 5; do
    local points=()
    mapfile -t points < <(mounts_under "$dir")
    ((${#points[@]})) || return 0
    for point in "${points[@]}"; do
      umount "$point" 2>/dev/null || ((tries < 3)) || umount -l "$point" 2>/dev/null || true
    done
  done
  [[ -z "$(mounts_under "$dir")" ]]
}

# Removes a root, never while anything is mounted under it.
remove_root() {
  local dir="$1"
  [[ -e "$dir" ]] || return 0
  release_root "$dir" || { echo "check-suites: $dir still has mounts, not removed" >&2; return 1; }
  rm -rf --one-file-system "$dir"
}

# The root is a mount point of its own, as / is on a machine (unshare --mount inside changes the
# propagation of /, which needs one), with /proc, /dev and /sys mounted in it.
mount_root() {
  local root="$1"
  mount --bind "$root" "$root" &&
    mount -t proc proc "$root/proc" &&
    mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" &&
    mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
}

# ---- stages ------------------------------------------------------------------------------------

# in_root ROOT COMMAND: COMMAND (bash) in ROOT's clone, as root with a fresh HOME and a clean
# environment, no standard input, in a PID namespace of its own, within the stage's time limit.
# It replaces the shell that runs it with `timeout`, which a stop then signals (unshare ignores
# SIGTERM while it waits; timeout kills it 10 s later, and its child with it).
in_root() {
  local root="$1"
  exec timeout -k 10 "$stage_limit" \
    unshare --pid --fork --kill-child --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive \
    /bin/bash -c "cd /root/obs-sorrelcut && $2" </dev/null
}

# The pristine base of SUITE, made again when missing or older than base_days.
make_base() {
  local suite="$1" tar="$cache/base/$1.tar" tmp status=0
  if [[ -f "$tar" ]] && [[ -z "$(find "$tar" -mtime +"$base_days")" ]]; then
    echo "pristine base: $tar ($(date -r "$tar" '+%F %T'))"
    return 0
  fi
  tmp="$(mktemp -d "$cache/base/$suite.XXXXXX")"
  echo "debootstrap --variant=minbase --include=make $suite $tmp/root $mirror"
  debootstrap --variant=minbase --include=make "$suite" "$tmp/root" "$mirror" || status=$?
  release_root "$tmp/root" || status=1
  if ((status == 0)); then
    tar -C "$tmp/root" --numeric-owner -cpf "$tar.$$" . && mv "$tar.$$" "$tar" || status=1
  fi
  remove_root "$tmp"
  return "$status"
}

# A clean root of SUITE from its pristine base, with the machine's certificate authorities and
# name service, its file systems mounted and a clone of the current commit in /root.
make_root() {
  local suite="$1" root="$2" clone="$2/root/obs-sorrelcut"
  make_base "$suite" || return 1
  remove_root "$root" || return 1
  mkdir -p "$root" && tar -C "$root" --numeric-owner -xpf "$cache/base/$suite.tar" || return 1
  # npm and pip reach the package cache over TLS signed by these; the root's ca-certificates
  # package, once set-up installs it, builds its bundle with the local ones again.
  mkdir -p "$root/usr/local/share/ca-certificates" "$root/etc/ssl/certs"
  local certs=(/usr/local/share/ca-certificates/*.crt)
  [[ -f "${certs[0]}" ]] && cp "${certs[@]}" "$root/usr/local/share/ca-certificates/"
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/" || return 1
  cp /etc/resolv.conf /etc/hosts "$root/etc/" || return 1
  # Unstable's Release file on a mirror can be past its Valid-Until date.
  if [[ "$suite" == sid || "$suite" == unstable ]]; then
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99check-valid-until"
  fi
  mount_root "$root" || return 1
  git clone --quiet --no-hardlinks --no-checkout "$repo" "$clone" &&
    git -C "$clone" checkout --quiet --detach "$commit" || return 1
  echo "root $root: $(du -sh --one-file-system "$root" | cut -f1), clone of $commit"
}

# record SUITE STAGE RESULT SECONDS
record() {
  echo "$3 $4" >"$logs/$1/$2.result"
}

result_of() { # SUITE STAGE: ok, FAILED, skipped or "-" (not asked for)
  if [[ -f "$logs/$1/$2.result" ]]; then cut -d' ' -f1 "$logs/$1/$2.result"; else echo -; fi
}

seconds_of() {
  if [[ -f "$logs/$1/$2.result" ]]; then cut -d' ' -f2 "$logs/$1/$2.result"; else echo -; fi
}

# ctest's summary line in SUITE's test log.
ctest_summary() {
  grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$1/test.log" 2>/dev/null | tail -n 1
}

# run_stage SUITE STAGE COMMAND...: runs the command with its output in the stage's log,
# records the result and the time, and says how it went. The command runs as a job, whose
# process a stop signals (stop_stage).
stage_pid=""
run_stage() {
  local suite="$1" stage="$2" log="$logs/$1/$2.log" start=$SECONDS status=0
  shift 2
  echo "[$suite] $stage: started $(date +%T)"
  "$@" >"$log" 2>&1 &
  stage_pid=$!
  wait "$stage_pid" || status=$?
  stage_pid=""
  local took=$((SECONDS - start)) result=ok
  ((status == 0)) || result=FAILED
  record "$suite" "$stage" "$result" "$took"
  echo "[$suite] $stage: $result in $(clock "$took")$( ((status == 0)) || echo " (exit status $status)")"
  if [[ "$stage" == test ]]; then
    local summary
    summary="$(ctest_summary "$suite")"
    [[ -n "$summary" ]] && echo "[$suite] ctest: $summary"
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" | sed "s/^/[$suite]   /"
  fi
  if ((status != 0)); then
    echo "[$suite] $stage: the log's last lines ($log):"
    tail -n 30 "$log" | sed "s/^/[$suite]   /"
  fi
  return "$status"
}

stop_stage() {
  if [[ -n "$stage_pid" ]]; then
    kill -TERM "$stage_pid" 2>/dev/null
    wait "$stage_pid"
  fi
}

clock() { # SECONDS as m:ss
  [[ "$1" =~ ^[0-9]+$ ]] || { echo "$1"; return; }
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

check_suite() {
  local suite="$1" root="$cache/roots/$1"
  mkdir -p "$logs/$suite"
  # shellcheck disable=SC2064 # the root's path now: the function's locals are gone at exit
  trap "release_root '$root' || echo 'check-suites: mounts left under $root' >&2" EXIT
  trap 'stop_stage; exit 130' INT TERM HUP
  if ! run_stage "$suite" root make_root "$suite" "$root"; then
    for stage in "${stages[@]}"; do record "$suite" "$stage" skipped -; done
    return 1
  fi
  local stage
  for stage in "${stages[@]}"; do
    case "$stage" in
      demo) run_stage "$suite" demo in_root "$root" "make demo" ;;
      test) run_stage "$suite" test in_root "$root" "make test" ;;
      deb) run_stage "$suite" deb in_root "$root" "make deb" ;;
      install)
        if [[ "$(result_of "$suite" deb)" != ok ]]; then
          record "$suite" install skipped -
          echo "[$suite] install: skipped (no package made)"
          continue
        fi
        # make deb prints the package's path on its last line.
        local deb
        deb="$(grep -E '^/[^ ]*/obs-sorrelcut_[^/ ]*\.deb$' "$logs/$suite/deb.log" | tail -n 1)"
        [[ -n "$deb" ]] || deb="./build/obs-sorrelcut_*.deb"
        run_stage "$suite" install in_root "$root" \
          "apt-get install -y $deb && dpkg-query -W obs-sorrelcut"
        ;;
      obs)
        if [[ "$(result_of "$suite" install)" != ok ]]; then
          record "$suite" obs skipped -
          echo "[$suite] obs: skipped (the package is not installed)"
          continue
        fi
        run_stage "$suite" obs in_root "$root" "tools/check_suites_obs.sh build /root/suite-obs"
        cp -rp "$root/root/suite-obs" "$logs/$suite/obs" 2>/dev/null
        grep -E '^(filters ran|exit|unloaded without leaks): ' "$logs/$suite/obs.log" |
          sed "s/^/[$suite] obs: /"
        ;;
    esac
  done
  chroot "$root" dpkg-query -W -f='${Version}' obs-studio >"$logs/$suite/obs-version" 2>/dev/null
  return 0
}

finish() {
  local status=$?
  local suite
  for suite in "${suites[@]}"; do
    release_root "$cache/roots/$suite" || echo "check-suites: mounts left under $cache/roots/$suite" >&2
    if [[ -z "$keep" ]]; then
      remove_root "$cache/roots/$suite"
    elif [[ -d "$cache/roots/$suite" ]]; then
      echo "check-suites: root kept: $cache/roots/$suite"
    fi
  done
  exit "$status"
}
# Each suite is checked in a job, which a stop signals and waits for.
suite_pids=()
stop() {
  local pid
  for pid in "${suite_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait
  exit 130
}
trap finish EXIT
trap stop INT TERM HUP

if [[ -n "${SORRELCUT_SUITES_PARALLEL:-}" ]]; then
  for suite in "${suites[@]}"; do
    check_suite "$suite" &
    suite_pids+=($!)
  done
  wait "${suite_pids[@]}"
else
  for suite in "${suites[@]}"; do
    check_suite "$suite" &
    suite_pids=($!)
    wait "${suite_pids[@]}"
    [[ -n "$keep" ]] || remove_root "$cache/roots/$suite" # the next root needs the room
  done
fi

# ---- the table -----------------------------------------------------------------------------------

green=0
rows=()
for suite in "${suites[@]}"; do
  obs_version="$(cat "$logs/$suite/obs-version" 2>/dev/null)"
  summary="$(ctest_summary "$suite")"
  tests=-
  if [[ -n "$summary" ]]; then
    failed="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")"
    total="$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")"
    tests="$((total - failed)) passed, $failed failed"
  fi
  installed=-
  [[ " ${stages[*]} " == *" install "* ]] && installed=no
  [[ "$(result_of "$suite" install)" == ok ]] && installed=yes
  filters=-
  exit_line=-
  if [[ " ${stages[*]} " == *" obs "* ]]; then
    filters=no
    grep -qx 'filters ran: yes' "$logs/$suite/obs.log" 2>/dev/null && filters=yes
    exit_line="$(sed -n 's/^exit: //p' "$logs/$suite/obs.log" 2>/dev/null)"
    [[ -n "$exit_line" ]] || exit_line=-
  fi
  ok=1
  times=""
  for stage in root "${stages[@]}"; do
    [[ "$(result_of "$suite" "$stage")" == ok ]] || ok=0
    time="$(clock "$(seconds_of "$suite" "$stage")")"
    [[ "$(result_of "$suite" "$stage")" == ok ]] || time="$time $(result_of "$suite" "$stage")"
    times+="|$time"
  done
  [[ "$filters" == no ]] && ok=0
  ((ok)) && green=$((green + 1))
  rows+=("$suite|${obs_version:--}|$tests|$installed|$filters|$exit_line$times|$( ((ok)) && echo green || echo RED)")
done

echo
echo "check-suites: commit $(git -C "$repo" log -1 --format=%h), logs in $logs"
{
  header="suite|OBS|tests|package installed|filters ran|OBS exit"
  for stage in root "${stages[@]}"; do header+="|$stage"; done
  echo "$header|result"
  printf '%s\n' "${rows[@]}"
} | awk -F '|' '
  # Columns padded to their widest cell (column(1) is not on every machine).
  { rows[NR] = $0; for (i = 1; i <= NF; i++) if (length($i) > width[i]) width[i] = length($i) }
  END {
    for (r = 1; r <= NR; r++) {
      n = split(rows[r], cell, "|"); line = ""
      for (i = 1; i <= n; i++) line = line (i > 1 ? " | " : "") sprintf("%-" width[i] "s", cell[i])
      sub(/ +$/, "", line); print line
    }
  }'
echo "check-suites: $green of ${#suites[@]} suites green"
# ctest's own summary of each suite last, as ctest prints it.
for suite in "${suites[@]}"; do
  summary="$(ctest_summary "$suite")"
  [[ -n "$summary" ]] || continue
  echo "check-suites: make test in $suite:"
  echo "$summary"
done
((green == ${#suites[@]}))
