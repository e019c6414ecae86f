#!/bin/bash
# What a busy Linux workstation does in an ordinary hour, compressed into a
# minute or two: package installs and removals, an index update, SSH key set-up,
# a clone and a build, a pip install into a virtual environment, log rotation,
# a user's crontab edit, sudo and a login shell.
#
# Run as root. `benign_workload.sh prepare` only creates the workstation's user
# "vbbenign" (with a home, a password and a login shell), so that an agent
# started afterwards watches that home as it watches every home it finds at
# start; `benign_workload.sh` runs the workload, creating the user first if
# needed. The run creates a user "vbbenign" and a scratch directory (under
# /var/lib, outside the directories where downloads are dropped), and removes
# both at the end (the package it installs is removed again too). Each step
# prints "step NAME begin T" before it and "step NAME end T rc=N" after it (T:
# seconds since the epoch), so that a driver can line the agent's reports up
# with the steps.
#
# Needs: openssh-server, sshpass, sudo, cron, git, make, python3-venv, logrotate,
# dpkg-deb (scripts/install-deps installs them).
set -u
[ "$(id -u)" -eq 0 ] || { echo "benign workload: run as root" >&2; exit 2; }

user=vbbenign
# A user with a home, a password and a login shell. The password is used only
# by ssh-copy-id below, against an sshd that listens on loopback only.
add_user() {
  useradd -m -s /bin/bash "$user" && echo "$user:benign-Passw0rd" | chpasswd
}
if [ "${1:-}" = prepare ]; then
  id "$user" >/dev/null 2>&1 || add_user
  exit
fi

work=$(mktemp -d /var/lib/vb-benign.XXXXXX)
chmod 0755 "$work"
pkgname=vb-benign-tool
cleanup() {
  apt-get remove -y --purge "$pkgname" >/dev/null 2>&1 || dpkg --purge "$pkgname" >/dev/null 2>&1
  crontab -u "$user" -r >/dev/null 2>&1
  if [ -n "${sshd_pid:-}" ]; then kill "$sshd_pid" 2>/dev/null; fi
  userdel -r "$user" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

step() {
  local name=$1 rc; shift
  echo "step $name begin $(date +%s.%N)"
  "$@" >"$work/$name.log" 2>&1
  rc=$?
  echo "step $name end $(date +%s.%N) rc=$rc"
  [ "$rc" -eq 0 ] || sed 's/^/  | /' "$work/$name.log" | tail -n 5
}

export DEBIAN_FRONTEND=noninteractive

id "$user" >/dev/null 2>&1 || step add-user add_user

# A local package that ships a systemd unit and a cron file, installed and
# removed through apt as an administrator would.
build_package() {
  local root=$work/pkg
  mkdir -p "$root/DEBIAN" "$root/lib/systemd/system" "$root/etc/cron.d" "$root/usr/bin"
  cat >"$root/DEBIAN/control" <<CTL
Package: $pkgname
Version: 1.0
Architecture: all
Maintainer: Benign Workload <root@localhost>
Description: a package with a unit and a cron file
CTL
  printf '#!/bin/sh\nexit 0\n' >"$root/usr/bin/$pkgname"
  chmod 0755 "$root/usr/bin/$pkgname"
  printf '[Unit]\nDescription=benign\n[Service]\nExecStart=/usr/bin/%s\n[Install]\nWantedBy=multi-user.target\n' \
    "$pkgname" >"$root/lib/systemd/system/$pkgname.service"
  printf '17 3 * * * root /usr/bin/%s\n' "$pkgname" >"$root/etc/cron.d/$pkgname"
  printf '#!/bin/sh\nset -e\nif [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi\n' \
    >"$root/DEBIAN/postinst"
  chmod 0755 "$root/DEBIAN/postinst"
  dpkg-deb --root-owner-group --build "$root" "$work/$pkgname.deb"
}
step package-build build_package
step apt-install apt-get install -y "$work/$pkgname.deb"
step apt-remove apt-get remove -y --purge "$pkgname"

# SSH: the user makes a key and copies it to their own account on localhost.
start_sshd() {
  mkdir -p /run/sshd
  ssh-keygen -A && /usr/sbin/sshd -p 2222 -o ListenAddress=127.0.0.1 -o PidFile="$work/sshd.pid"
}
if ! (exec 3<>/dev/tcp/127.0.0.1/22) 2>/dev/null; then
  step sshd-start start_sshd
  sleep 0.5
  sshd_pid=$(cat "$work/sshd.pid" 2>/dev/null)
  sshport=2222
else
  sshport=22
fi
step ssh-keygen su - "$user" -c "ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519"
step ssh-copy-id su - "$user" -c "SSHPASS=benign-Passw0rd sshpass -e ssh-copy-id -p $sshport \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null $user@localhost"
step ssh-login su - "$user" -c "ssh -p $sshport -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null $user@localhost true"

# The package index refreshed, as an administrator does every so often: here
# within two minutes of the user's new key, which the built-in
# credential_read_any_egress takes for a credential read and its egress.
step apt-update apt-get update -q

# A clone and a build, as the user.
make_repo() {
  local src=$work/src
  mkdir -p "$src" && cd "$src" && git init -q . &&
    printf 'int main(void) { return 0; }\n' >main.c &&
    printf 'all: hello\nhello: main.c\n\tcc -O2 -o hello main.c\n' >Makefile &&
    git add . && git -c user.name=b -c user.email=b@localhost commit -qm init &&
    chown -R "$user:" "$src"  # git refuses a repository its user does not own
}
step git-repo make_repo
step git-clone-build su - "$user" -c "git clone -q $work/src ~/src && make -C ~/src"

# A pip install into a virtual environment, from a local project (no index).
make_project() {
  local p=$work/pyproj
  mkdir -p "$p/benignpkg" && printf 'X = 1\n' >"$p/benignpkg/__init__.py" &&
    printf 'from setuptools import setup\nsetup(name="benignpkg", version="1.0", packages=["benignpkg"])\n' \
      >"$p/setup.py" && chmod -R a+rX "$work"
}
step pip-project make_project
step pip-install su - "$user" -c "cp -r $work/pyproj ~/pyproj && /usr/bin/python3 -m venv ~/venv &&
  ~/venv/bin/pip install -q --no-index --no-build-isolation ~/pyproj"

# Log rotation, forced.
step logrotate logrotate -f /etc/logrotate.conf

# The user edits their crontab with an editor that appends a line. It takes a
# second, as a person would: crontab sees no change when the file's time does
# not move.
printf '#!/bin/sh\nsleep 1.1\necho "# benign entry" >> "$1"\n' >"$work/editor" && chmod 0755 "$work/editor"
step crontab-edit su - "$user" -c "VISUAL=$work/editor EDITOR=$work/editor crontab -e"
step crontab-list su - "$user" -c "crontab -l"

# sudo and a login shell.
step sudo sudo -u "$user" -H true
step login-shell su - "$user" -c "bash -lc true"
step root-login-shell bash -lc true
exit 0
