# Shared by the package's maintainer scripts (DEB and RPM alike); each script carries a copy, since a
# postrm runs when the package's own files are gone. POSIX sh.

service_bin=/opt/dnsagent/bin/dnsagent
service_dir=/opt/dnsagent/bin
gui_dir=/opt/dnsagentgui/bin
state_dir=/var/lib/dnsagent
resolv_conf=/etc/resolv.conf
sudoers=/etc/sudoers
autostart_entry=/etc/xdg/autostart/dnsagentgui.desktop
cert_dir=/etc/ssl/certs
resolved_dir=/etc/systemd/resolved.conf.d
nm_dir=/etc/NetworkManager/conf.d
service_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

systemd_running() {
    [ -d /run/systemd/system ]
}

# The service's processes on this system: those running the installed binary (or the one an upgrade has just
# replaced) in this mount namespace, so that a container's or a test's copy elsewhere is never touched.
service_pids() {
    find /proc/[0-9]*/exe -maxdepth 0 \( -lname "$service_bin" -o -lname "$service_bin (deleted)" \) 2>/dev/null |
        while IFS= read -r exe; do
            proc=${exe%/exe}
            if [ "$(readlink "$proc/ns/mnt")" = "$(readlink /proc/self/ns/mnt)" ]; then
                echo "${proc#/proc/}"
            fi
        done
}

# True until the process has ended: its sockets and locks are freed only on its way to a zombie, after its
# executable is already gone from /proc.
process_alive() {
    state=$(sed -n 's/.*) \(.\) .*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Waits up to $2 tenths of a second for the processes $1 to end; true when they have.
processes_ended() {
    tries=0
    while :; do
        alive=
        for pid in $1; do
            if process_alive "$pid"; then
                alive="$alive $pid"
            fi
        done
        [ -n "$alive" ] || return 0
        [ $tries -lt "$2" ] || return 1
        sleep 0.1
        tries=$((tries + 1))
    done
}

# Without systemd: ends the running service (SIGTERM, SIGKILL after 10 s); true when one was running.
stop_service_processes() {
    pids=$(service_pids)
    [ -n "$pids" ] || return 1
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    if ! processes_ended "$pids" 100; then
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null || true
        processes_ended "$pids" 50 || true
    fi
    return 0
}

# Without systemd: starts the service as its unit does (its directory, a clean environment, no terminal).
start_service_process() {
    (cd "$service_dir" && exec setsid -f env -i PATH="$service_path" "$service_bin" </dev/null >/dev/null 2>&1)
}

# Without systemd: an upgrade restarts a service that was running, so that it runs the new binary.
restart_service_processes() {
    if stop_service_processes; then
        start_service_process
    fi
}

# Before the service's first start: what /etc/resolv.conf is, to be put back on removal. A symbolic link
# (NetworkManager, systemd-resolved) is kept as a link; no file is noted as none. An upgrade keeps the note.
save_resolv_conf() {
    if [ -e "$state_dir/resolv.conf" ] || [ -L "$state_dir/resolv.conf" ] || [ -e "$state_dir/resolv.conf.none" ]; then
        return 0
    fi
    mkdir -p "$state_dir" && chmod 0755 "$state_dir" || return 1
    if [ -L "$resolv_conf" ] || [ -f "$resolv_conf" ]; then
        rm -f "$state_dir/resolv.conf.new"
        cp -P -p "$resolv_conf" "$state_dir/resolv.conf.new" &&
            mv -f "$state_dir/resolv.conf.new" "$state_dir/resolv.conf" || return 1
    elif [ ! -e "$resolv_conf" ]; then
        : >"$state_dir/resolv.conf.none" || return 1
    fi
}

# Before the first start: which of the directories the service puts its drop-ins into while signed in did not
# exist, so that removal takes away the ones the service made. An upgrade keeps the notes.
save_dropin_dirs() {
    [ -e "$state_dir/dropin-dirs.noted" ] && return 0
    mkdir -p "$state_dir" || return 1
    [ -d "$resolved_dir" ] || : >"$state_dir/resolved.conf.d.none"
    [ -d "$nm_dir" ] || : >"$state_dir/NetworkManager-conf.d.none"
    : >"$state_dir/dropin-dirs.noted"
}

# On removal: the service's drop-ins go and each daemon reloads, so that it sets up DNS its own way again. A
# link of the resolver daemon that still sends its queries only to the forwarder (the service was stopped
# while signed in) is reverted, and its manager pushes its own servers anew.
remove_dropins() {
    if [ -e "$resolved_dir/dnsagent.conf" ]; then
        rm -f "$resolved_dir/dnsagent.conf"
        if systemd_running && systemctl --quiet is-active systemd-resolved.service 2>/dev/null &&
            command -v resolvectl >/dev/null 2>&1; then
            resolvectl dns 2>/dev/null | sed -n 's/^Link [0-9]* (\(.*\)): 127\.0\.0\.1$/\1/p' | while read -r link; do
                resolvectl revert "$link" || true
                if systemctl --quiet is-active systemd-networkd.service 2>/dev/null; then
                    networkctl reconfigure "$link" >/dev/null 2>&1 || true
                fi
            done
            # As the service asks it: the reload, or a restart where the unit cannot reload.
            busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager \
                ReloadOrRestartUnit ss systemd-resolved.service replace >/dev/null 2>&1 || true
        fi
    fi
    if [ -e "$nm_dir/dnsagent.conf" ]; then
        rm -f "$nm_dir/dnsagent.conf"
        if systemd_running && systemctl --quiet is-active NetworkManager.service 2>/dev/null; then
            busctl call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager org.freedesktop.NetworkManager \
                Reload u 0 >/dev/null 2>&1 || true
        fi
    fi
    if [ -e "$state_dir/resolved.conf.d.none" ]; then
        rmdir "$resolved_dir" 2>/dev/null || true
    fi
    if [ -e "$state_dir/NetworkManager-conf.d.none" ]; then
        rmdir "$nm_dir" 2>/dev/null || true
    fi
    rm -f "$state_dir/resolved.conf.d.none" "$state_dir/NetworkManager-conf.d.none" "$state_dir/dropin-dirs.noted"
}

# True when /etc/resolv.conf is still the service's: a regular file whose one name server line, its last
# line, is the local forwarder (signed in) or the public resolver (signed out).
service_owns_resolv_conf() {
    [ -f "$resolv_conf" ] && [ ! -L "$resolv_conf" ] || return 1
    awk '
        { $1 = $1 }
        /^nameserver/ { servers++; server = $0; at = NR }
        { last = NR }
        END {
            exit !(servers == 1 && at == last && (server == "nameserver 127.0.0.1" || server == "nameserver 8.8.8.8"))
        }' "$resolv_conf"
}

# On removal: what was there before the service's first start, if the service still holds the file; an
# administrator's own file stays as it is. The note goes only once it is no longer needed.
restore_resolv_conf() {
    if service_owns_resolv_conf; then
        if [ -e "$state_dir/resolv.conf.none" ]; then
            rm -f "$resolv_conf" || return 1
        elif [ -L "$state_dir/resolv.conf" ] || [ -f "$state_dir/resolv.conf" ]; then
            rm -f "$resolv_conf.dnsagent-new"
            cp -P -p "$state_dir/resolv.conf" "$resolv_conf.dnsagent-new" &&
                mv -f -T "$resolv_conf.dnsagent-new" "$resolv_conf" || return 1
        elif grep -q '^nameserver 127\.0\.0\.1$' "$resolv_conf"; then
            # Nothing was noted: at least no name server that is gone with the service.
            sed 's/^nameserver 127\.0\.0\.1$/nameserver 8.8.8.8/' "$resolv_conf" >"$resolv_conf.dnsagent-new" &&
                chmod 0644 "$resolv_conf.dnsagent-new" && mv -f "$resolv_conf.dnsagent-new" "$resolv_conf" || return 1
        fi
    fi
    rm -f "$state_dir/resolv.conf" "$state_dir/resolv.conf.none"
}

# On removal: the rule lines the service wrote (the permitted users, then the program), nothing else. The new
# rules file replaces the old one only when visudo accepts it.
remove_sudo_rule() {
    rule='^[^[:space:]]+ ALL=\(root\)NOPASSWD:/usr/sbin/dnsagentgui$'
    [ -f "$sudoers" ] && grep -q -E "$rule" "$sudoers" || return 0
    if ! command -v visudo >/dev/null 2>&1; then
        echo "dnsagent: visudo is missing, $sudoers keeps the rule for /usr/sbin/dnsagentgui" >&2
        return 0
    fi
    candidate=$(mktemp "$sudoers.dnsagent.XXXXXX")
    grep -v -E "$rule" "$sudoers" >"$candidate" || true
    chown --reference="$sudoers" "$candidate"
    chmod --reference="$sudoers" "$candidate"
    if visudo -c -q -f "$candidate" >/dev/null 2>&1; then
        mv -f "$candidate" "$sudoers"
    else
        rm -f "$candidate"
        echo "dnsagent: $sudoers without the rule for /usr/sbin/dnsagentgui does not pass visudo -c, left as it is" >&2
    fi
}

remove_autostart_entry() {
    rm -f "$autostart_entry"
}

# While the service runs: the block page's certificate it installed, which only the service knows by name.
# It is the file of the certificate directory that the service watches (inotify), noted for the purge.
note_certificate() {
    pids=$(service_pids)
    [ -n "$pids" ] || return 0
    watched=$(for pid in $pids; do cat /proc/"$pid"/fdinfo/* 2>/dev/null; done |
        sed -n 's/^inotify .* ino:\([0-9a-f]*\) sdev:\([0-9a-f]*\) .*/\1 \2/p' | sort -u)
    [ -n "$watched" ] || return 0
    mkdir -p "$state_dir"
    for file in "$cert_dir"/*; do
        [ -f "$file" ] && [ ! -L "$file" ] || continue
        # The kernel writes a watch's device as major << 20 | minor, both in hexadecimal.
        key=$(stat -c '%i %Hd %Ld' "$file" 2>/dev/null) || continue
        # shellcheck disable=SC2086
        set -- $key
        key=$(printf '%x %x' "$1" $(($2 * 1048576 + $3)))
        printf '%s\n' "$watched" | grep -q -x -F "$key" || continue
        touch "$state_dir/certificates"
        grep -q -x -F "$file" "$state_dir/certificates" || printf '%s\n' "$file" >>"$state_dir/certificates"
    done
}

# On purge: the certificates noted above and the links that name them.
remove_certificates() {
    [ -f "$state_dir/certificates" ] || return 0
    while IFS= read -r file; do
        case $file in
        "$cert_dir"/*/* | *..*) continue ;;
        "$cert_dir"/*) ;;
        *) continue ;;
        esac
        [ -f "$file" ] && [ ! -L "$file" ] || continue
        name=${file#"$cert_dir"/}
        for link in "$cert_dir"/*; do
            if [ -L "$link" ]; then
                target=$(readlink "$link")
                if [ "$target" = "$name" ] || [ "$target" = "$file" ]; then
                    rm -f "$link"
                fi
            fi
        done
        rm -f "$file"
    done <"$state_dir/certificates"
}

# On purge: what the programs wrote beside themselves, and the package's notes.
remove_state() {
    rm -f "$service_dir/settings.conf" "$service_dir/settings.conf.lock" "$service_dir/script.sh"
    rm -f "$service_dir"/*.deb "$service_dir"/*.rpm
    rm -rf "$service_dir/log"
    rm -f "$gui_dir/settings.conf" "$gui_dir/settings.conf.lock"
    rm -rf "$gui_dir/log"
    for dir in "$service_dir" /opt/dnsagent "$gui_dir" /opt/dnsagentgui; do
        rmdir "$dir" 2>/dev/null || true
    done
    rm -rf "$state_dir"
}
