# Sourced by the set-up scripts: install_missing WHO PACKAGE... installs, with
# apt-get, those of the Debian packages that are not installed yet; WHO names
# the caller in its messages. Needs root only when something is missing.
install_missing() {
    local who=$1
    shift
    local missing=()
    mapfile -t missing < <(missing_packages "$@")
    [ "${#missing[@]}" -gt 0 ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "$who: missing packages: ${missing[*]}; run as root to install them" >&2
        exit 1
    fi
    echo "$who: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# missing_packages PACKAGE... prints those of the packages that are not
# installed, one a line.
missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

# install_missing_without_services WHO PACKAGE... installs the packages as
# install_missing does, but lets neither make nor start a service: Debian's
# PostgreSQL packages would otherwise create a cluster of the machine's own
# and start it on port 5432. A createcluster.d setting (kept: later server
# versions make no cluster either) turns the cluster off, and a policy-rc.d
# that refuses every start is there only while apt-get runs, and only when
# there was none before (one already there is left as it is).
install_missing_without_services() {
    local who=$1
    shift
    local missing=()
    mapfile -t missing < <(missing_packages "$@")
    [ "${#missing[@]}" -gt 0 ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "$who: missing packages: ${missing[*]}; run as root to install them" >&2
        exit 1
    fi
    mkdir -p /etc/postgresql-common/createcluster.d
    printf '%s\n' "# No cluster of the machine's own: the tests start servers of their own." \
        'create_main_cluster = false' >/etc/postgresql-common/createcluster.d/no-main-cluster.conf
    local policy=/usr/sbin/policy-rc.d
    if [ -e "$policy" ]; then
        install_missing "$who" "${missing[@]}"
        return
    fi
    # A subshell, so that its exit trap removes the policy on every way out
    # (an apt-get failure, exit, a signal) and the caller's traps are kept.
    (
        trap 'rm -f "$policy"' EXIT
        printf '#!/bin/sh\n# Made by %s for one install: no service starts.\nexit 101\n' "$who" >"$policy"
        chmod 755 "$policy"
        install_missing "$who" "${missing[@]}"
    )
}
