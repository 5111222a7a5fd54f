#!/usr/bin/env bash
# Sets a factory's shared station database up on its PostgreSQL server: a login
# role for the stations, a database owned by it, the stations' tables (made by
# diaghost itself, as that role) and the MAC pool's range, then prints how each
# station points at it. Run it once on the server's host, as root (psql then
# runs as the postgres user) or as the postgres user. Running it again with the
# same settings changes nothing and says so.
#
#   --role NAME            the stations' login role (default diaghost)
#   --database NAME        the database (default factory)
#   --mac-pool FIRST-LAST  the pool's range; makes the tables now (without it the
#                          first station to serve makes them). A database that
#                          holds another range is refused.
#   --host HOST            the server's socket folder or host name (default the
#                          local socket)
#   --port PORT            the server's port (default 5432)
#   --diaghost PATH        the station program (default build/station/diaghost)
#   --password-file FILE   the role's password, FILE's first line: set through
#                          psql's standard input, never on a command line or in a
#                          log. Without it the role has no password and connects
#                          as the server's pg_hba.conf allows (peer, trust).
#
# Names are letters, digits and '_', starting with a letter (at most 63).
# Exit status: 0 when the database is ready, 1 when a step failed, 2 for a bad
# option or when not run as root or postgres.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
me=factory-database

usage() {
    echo "usage: scripts/factory-database.sh [--role NAME] [--database NAME]" \
        "[--mac-pool FIRST-LAST] [--host HOST] [--port PORT] [--diaghost PATH]" \
        "[--password-file FILE]"
}
# bad_option TEXT: a refused option; exit status 2, before anything is made.
bad_option() {
    echo "$me: $*" >&2
    exit 2
}
# failed TEXT: a step that failed; exit status 1.
failed() {
    echo "$me: $*" >&2
    exit 1
}
say() {
    echo "$me: $*"
}

role=diaghost
database=factory
mac_pool=
host=
port=5432
diaghost=$top/build/station/diaghost
password_file=
while [ $# -gt 0 ]; do
    case "$1" in
        --role | --database | --mac-pool | --host | --port | --diaghost | --password-file)
            [ $# -ge 2 ] || bad_option "$1 needs a value ($(usage))"
            case "$1" in
                --role) role=$2 ;;
                --database) database=$2 ;;
                --mac-pool) mac_pool=$2 ;;
                --host) host=$2 ;;
                --port) port=$2 ;;
                --diaghost) diaghost=$2 ;;
                --password-file) password_file=$2 ;;
            esac
            shift 2
            ;;
        -h | --help)
            usage
            exit 0
            ;;
        *) bad_option "unknown option \"$1\" ($(usage))" ;;
    esac
done

# Everything is checked before any SQL: the names are then safe in it as they are.
name_pattern='^[A-Za-z][A-Za-z0-9_]{0,62}$'
[[ $role =~ $name_pattern ]] ||
    bad_option "--role: \"$role\" is not a name (letters, digits and _, starting with a letter, at most 63)"
[[ $database =~ $name_pattern ]] ||
    bad_option "--database: \"$database\" is not a name (letters, digits and _, starting with a letter, at most 63)"
mac='[0-9A-Fa-f]{2}((:[0-9A-Fa-f]{2}){5}|(-[0-9A-Fa-f]{2}){5})'
if [ -n "$mac_pool" ] && ! [[ $mac_pool =~ ^$mac-$mac$ ]]; then
    bad_option "--mac-pool: \"$mac_pool\" is not FIRST-LAST (each six two-digit hexadecimal groups joined by colons or dashes)"
fi
# Written as the pool keeps it, so that the same range in either form compares equal.
mac_pool=${mac_pool^^}
if [ -n "$mac_pool" ]; then
    first=${mac_pool:0:17} last=${mac_pool:18}
    mac_pool=${first//-/:}-${last//-/:}
fi
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$((10#$port))" -lt 1 ] || [ "$((10#$port))" -gt 65535 ]; then
    bad_option "--port: \"$port\" is not a port number (1 to 65535)"
fi
port=$((10#$port))
if ! [[ $host =~ ^[A-Za-z0-9._/:-]*$ ]]; then
    bad_option "--host: \"$host\" is not a folder or host name (letters, digits and . _ / : -)"
fi
case "$diaghost" in /*) ;; *) diaghost=$PWD/$diaghost ;; esac
{ [ -x "$diaghost" ] && [ -f "$diaghost" ]; } ||
    bad_option "--diaghost: $diaghost is not an executable file (build it: cmake --build build --target diaghost)"
password=
if [ -n "$password_file" ]; then
    { [ -f "$password_file" ] && [ -r "$password_file" ]; } ||
        bad_option "--password-file: $password_file is not a readable file"
    IFS= read -r password <"$password_file" || true
    password=${password%$'\r'}
    [ -n "$password" ] || bad_option "--password-file: the first line of $password_file is empty"
fi

if ! command -v psql >/dev/null; then
    bad_option "psql is not installed (apt-get install postgresql-client)"
fi
# psql and diaghost talk to the server as its postgres user.
as_postgres=()
if [ "$(id -u)" -eq 0 ]; then
    id -u postgres >/dev/null 2>&1 ||
        bad_option "running as root, but there is no postgres user to run psql as"
    command -v runuser >/dev/null || bad_option "runuser is not installed (util-linux)"
    as_postgres=(runuser -u postgres --)
elif [ "$(id -un)" != postgres ]; then
    bad_option "run it as root or as the postgres user (it creates a role and a database)"
fi

# Only what the options say decides where the server is.
unset PGHOST PGHOSTADDR PGPORT PGDATABASE PGUSER PGOPTIONS PGSERVICE
work=$(mktemp -d /tmp/factory-database-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd /

# A diaghost in a folder the postgres user cannot enter (the repository under
# /root) is run from a copy that it can.
if [ ${#as_postgres[@]} -gt 0 ] && ! "${as_postgres[@]}" test -x "$diaghost"; then
    chmod 0755 "$work"
    mkdir "$work/bin"
    install -m 0755 "$diaghost" "$work/bin/diaghost" ||
        failed "copying $diaghost to $work/bin for the postgres user failed"
    diaghost=$work/bin/diaghost
fi

server=(-p "$port")
[ -z "$host" ] || server=(-h "$host" "${server[@]}")

# run_psql DATABASE: runs the SQL on standard input (psql variables :role and
# :database hold the names), printing the rows unaligned; the errors go to
# $work/psql.err.
run_psql() {
    "${as_postgres[@]}" psql -X -q -A -t -v ON_ERROR_STOP=1 -v VERBOSITY=terse \
        -v SHOW_CONTEXT=never "${server[@]}" -d "$1" -v role="$role" -v database="$database" \
        2>"$work/psql.err"
}
psql_error() {
    tr '\n\t' '  ' <"$work/psql.err" | sed 's/  */ /g; s/ $//'
}
where=${host:-the local socket}:$port

host_query=
[ -z "$host" ] || host_query="host=$host&"
# As the postgres user, with the session's role set to the stations' role: the
# tables are the role's, whatever pg_hba.conf lets the postgres user in by.
admin_uri="postgresql:///$database?${host_query}port=$port&options=-c%20role%3D$role"

changed=no

# The role.
if ! role_login=$(run_psql postgres <<<"SELECT rolcanlogin FROM pg_roles WHERE rolname = :'role';"); then
    failed "psql could not reach the server at $where as the postgres user: $(psql_error)"
fi
case "$role_login" in
    t) say "role $role: exists, unchanged" ;;
    f) failed "role $role exists but cannot log in: ALTER ROLE $role LOGIN, or choose another --role" ;;
    "")
        run_psql postgres <<<'CREATE ROLE :"role" LOGIN;' >/dev/null ||
            failed "creating role $role failed: $(psql_error)"
        say "role $role: created"
        changed=yes
        ;;
    *) failed "reading role $role gave \"$role_login\"" ;;
esac

# Its password: as an SQL literal on psql's standard input, with the server's
# statement logging off for that session.
if [ -n "$password" ]; then
    quoted=${password//\'/\'\'}
    if ! printf '%s\n' "SET log_statement = 'none';" "SET log_min_error_statement = 'panic';" \
        "SET log_min_duration_statement = -1;" "SET pg_stat_statements.track_utility = off;" \
        "SET password_encryption = 'scram-sha-256';" "SET standard_conforming_strings = on;" \
        "ALTER ROLE :\"role\" PASSWORD '$quoted';" | run_psql postgres >/dev/null; then
        error=$(psql_error)
        error=${error//"$quoted"/<password>}
        failed "setting the password of role $role failed: ${error//"$password"/<password>}"
    fi
    say "role $role: password set from $password_file"
    changed=yes
fi
unset password quoted

# The database.
if ! owner=$(run_psql postgres <<<"SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = :'database';"); then
    failed "reading database $database failed: $(psql_error)"
fi
if [ -z "$owner" ]; then
    run_psql postgres <<<'CREATE DATABASE :"database" OWNER :"role";' >/dev/null ||
        failed "creating database $database failed: $(psql_error)"
    say "database $database: created, owned by $role"
    changed=yes
elif [ "$owner" = "$role" ]; then
    say "database $database: exists, owned by $role, unchanged"
else
    failed "database $database exists but is owned by $owner, not $role: choose another --database or --role"
fi

# The tables: made by diaghost when it sets the pool; a station serving makes them too.
if ! tables=$(run_psql "$database" <<<"SET ROLE :\"role\"; SELECT to_regclass('settings') IS NOT NULL;"); then
    failed "looking for the stations' tables in $database as $role failed: $(psql_error)"
fi
# diaghost_pool ARGS...: diaghost pool on the database as the role; its output in $work/pool.
diaghost_pool() {
    "${as_postgres[@]}" "$diaghost" pool --db "$admin_uri" "$@" >"$work/pool" 2>&1
}
stored_pool=
if [ "$tables" = t ]; then
    diaghost_pool || failed "diaghost pool on $database failed: $(cat "$work/pool")"
    stored_pool=$(sed -n '1s/^pool \([0-9A-F:]*-[0-9A-F:]*\): .*/\1/p' "$work/pool")
fi
if [ -n "$mac_pool" ] && [ -n "$stored_pool" ] && [ "$mac_pool" != "$stored_pool" ]; then
    failed "--mac-pool $mac_pool: database $database already holds the MAC pool $stored_pool;" \
        "refusing to change it (its stations hand out addresses from it)"
fi
if [ -n "$mac_pool" ] && [ -z "$stored_pool" ]; then
    diaghost_pool --mac-pool "$mac_pool" ||
        failed "diaghost pool --mac-pool $mac_pool on $database failed: $(cat "$work/pool")"
    if [ "$tables" = t ]; then
        say "tables: there; MAC pool $mac_pool set"
    else
        say "tables: made; MAC pool $mac_pool set"
    fi
    changed=yes
elif [ -n "$stored_pool" ]; then
    say "tables: there; MAC pool $stored_pool, unchanged"
elif [ "$tables" = t ]; then
    say "tables: there; no MAC pool set (run again with --mac-pool FIRST-LAST)"
else
    say "tables: none yet; the first station to serve makes them (or run again with" \
        "--mac-pool FIRST-LAST to make them and set the pool now)"
fi
if [ "$tables" = t ] || [ -n "$mac_pool" ]; then
    sed 's/^/    /' "$work/pool"
fi

if [ "$changed" = yes ]; then
    say "done"
else
    say "nothing changed"
fi

# How the stations point at it.
pgpass_field() {
    local text=${1//\\/\\\\}
    printf '%s' "${text//:/\\:}"
}
if [ -z "$host" ] || [[ $host == /* ]]; then
    server_name=$(uname -n)
    local_uri="postgresql:///$database?${host_query}port=$port&user=$role"
    local_pgpass_host=${host:-localhost}
else
    server_name=$host
    local_uri=
fi
uri_host=$server_name
[[ $uri_host != *:* ]] || uri_host="[$uri_host]"
station_uri="postgresql://$uri_host:$port/$database?user=$role"
echo
echo "Each station names the database by its URI in DIAGHOST_DB (or diaghost --db URI; never"
echo "with a password in it), itself with diaghost --station NAME (default the host's name),"
echo "and keeps the role's password in its user's ~/.pgpass (mode 0600), one line, PASSWORD"
echo "standing for the password."
if [ -n "$local_uri" ]; then
    echo "From a station PC (the server listening on the network, listen_addresses, and" \
        "pg_hba.conf letting the stations' addresses in as $role with scram-sha-256):"
else
    echo "From a station PC:"
fi
echo "  DIAGHOST_DB='$station_uri'"
echo "  $(pgpass_field "$server_name"):$port:$database:$role:PASSWORD"
if [ -n "$local_uri" ]; then
    echo "On this host, through the server's socket:"
    echo "  DIAGHOST_DB='$local_uri'"
    echo "  $(pgpass_field "$local_pgpass_host"):$port:$database:$role:PASSWORD"
fi
if ! has_password=$(run_psql postgres <<<"SELECT rolpassword IS NOT NULL FROM pg_authid WHERE rolname = :'role';"); then
    failed "reading whether role $role has a password failed: $(psql_error)"
fi
if [ "$has_password" != t ]; then
    echo "Role $role has no password here: set one with --password-file FILE, or let the" \
        "stations in by peer or trust in pg_hba.conf."
fi
