#!/usr/bin/env bash
# Service control through the real vorn-client, in a private mount namespace:
# the directories it writes (/etc/systemd/system, /etc/init.d, /etc/rc?.d,
# /run, /var/log) are fresh tmpfs mounts there, so the host is never touched.
# systemd is played by a fake systemctl; SysV runs the generated script for
# real, starting and stopping the real client.
set -euo pipefail

bin=${VORN_BIN_DIR:?}/vorn-client
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIP: needs root and unshare"
  exit 77
fi
if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --propagation private "$0" --inside
fi

work=$(mktemp -d /tmp/vorn-svc.XXXXXX)
trap 'rm -rf "$work"' EXIT
fails=0
check() {  # check NAME WANT GOT
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"; echo "  want: $2"; echo "  got:  $3"; fails=$((fails + 1))
  fi
}
run() { "$bin" -c "$work/my config.toml" "$@" 2>&1; echo "rc=$?"; }

mount -t tmpfs tmpfs /run
for d in /etc/systemd/system /etc/init.d /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d /etc/rc6.d /var/log; do
  mkdir -p "$d"
  mount -t tmpfs tmpfs "$d"
done
printf 'server = "127.0.0.1:1"\n[web]\nsecret_key = "k"\nport = 8000\n' > "$work/my config.toml"

# --- systemd, with a fake systemctl that keeps its state in a file --------
mkdir -p /run/systemd/system "$work/fake"
cat > "$work/fake/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >> /run/systemctl.calls
state=$(cat /run/fake.state 2>/dev/null || echo inactive)
case "$1" in
  is-active) [ -f /etc/systemd/system/vorn-client.service ] && echo "$state" || echo unknown; exit 3 ;;
  list-unit-files) [ -f /etc/systemd/system/vorn-client.service ] && echo "vorn-client.service disabled"; exit 0 ;;
  start|restart) echo active > /run/fake.state ;;
  stop) echo inactive > /run/fake.state ;;
esac
exit 0
FAKE
chmod +x "$work/fake/systemctl"
export PATH="$work/fake:$PATH"

check "systemd status before install" "status: the service is not installed
rc=1" "$(run status)"
check "systemd install" "Service installed.
rc=0" "$(run install)"
check "systemd unit" "[Unit]
Description=Vorn TCP tunnel client service
ConditionFileIsExecutable=$bin

[Service]
StartLimitInterval=5
StartLimitBurst=10
ExecStart=$bin \"-c\" \"$work/my config.toml\"

Restart=always
RestartSec=120
EnvironmentFile=-/etc/sysconfig/vorn-client

[Install]
WantedBy=multi-user.target" "$(cat /etc/systemd/system/vorn-client.service)"
check "systemd unit mode" "644" "$(stat -c %a /etc/systemd/system/vorn-client.service)"
check "systemd second install" "install: Init already exists: /etc/systemd/system/vorn-client.service
rc=1" "$(run install)"
check "systemd stopped" "Status: stopped
rc=0" "$(run status)"
check "systemd start" "Service started.
rc=0" "$(run start)"
check "systemd running" "Status: running
rc=0" "$(run status)"
check "systemd restart" "Service restarted.
rc=0" "$(run restart)"
check "systemd stop" "Service stopped.
rc=0" "$(run stop)"
check "systemd uninstall" "Service uninstalled.
rc=0" "$(run uninstall)"
check "systemd gone" "status: the service is not installed
rc=1" "$(run status)"
check "systemctl calls" "is-active vorn-client.service
enable vorn-client.service
daemon-reload
is-active vorn-client.service
list-unit-files -t service vorn-client.service
start vorn-client.service
is-active vorn-client.service
restart vorn-client.service
stop vorn-client.service
disable vorn-client.service
daemon-reload
is-active vorn-client.service" "$(cat /run/systemctl.calls)"
if command -v systemd-analyze >/dev/null; then
  "$bin" -c "$work/my config.toml" install >/dev/null
  if systemd-analyze verify /etc/systemd/system/vorn-client.service >"$work/verify" 2>&1; then
    echo "ok   systemd-analyze verify"
  else
    echo "FAIL systemd-analyze verify"; cat "$work/verify"; fails=$((fails + 1))
  fi
  rm -f /etc/systemd/system/vorn-client.service
fi

# --- SysV: the generated script runs the real client -----------------------
rm -rf /run/systemd
rm -f "$work/fake/systemctl"
cat > "$work/fake/service" <<'FAKE'
#!/bin/sh
exec /etc/init.d/"$1" "$2"
FAKE
chmod +x "$work/fake/service"

check "sysv install" "Service installed.
rc=0" "$(run install)"
check "sysv script mode" "755" "$(stat -c %a /etc/init.d/vorn-client)"
check "sysv links" "/etc/rc0.d/K02vorn-client /etc/rc1.d/K02vorn-client /etc/rc2.d/S50vorn-client /etc/rc3.d/S50vorn-client /etc/rc4.d/S50vorn-client /etc/rc5.d/S50vorn-client /etc/rc6.d/K02vorn-client" \
  "$(ls -d /etc/rc?.d/*vorn-client | tr '\n' ' ' | sed 's/ $//')"
check "sysv stopped" "Status: stopped
rc=0" "$(run status)"
check "sysv start" "Service started.
rc=0" "$(run start)"
pid=$(cat /run/vorn-client.pid)
for _ in $(seq 1 50); do grep -q "vorn client starting" /var/log/vorn-client.log 2>/dev/null && break; sleep 0.1; done
check "sysv client running" "1" "$(grep -c 'vorn client starting' /var/log/vorn-client.log)"
check "sysv running" "Status: running
rc=0" "$(run status)"
check "sysv stop" "Service stopped.
rc=0" "$(run stop)"
check "sysv client gone" "gone" "$(kill -0 "$pid" 2>/dev/null && echo alive || echo gone)"
check "sysv client stopped cleanly" "1" "$(grep -c 'vorn client stopped' /var/log/vorn-client.log)"
check "sysv uninstall" "Service uninstalled.
rc=0" "$(run uninstall)"
check "sysv script removed" "absent" "$([ -e /etc/init.d/vorn-client ] && echo present || echo absent)"

if [ "$fails" -ne 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all service checks passed"
