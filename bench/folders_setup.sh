#!/usr/bin/env bash
# Sets this machine up for the other folders that folders_bench measures
# beside ours: installs bindfs, rclone and sshfs from Debian, and lets the
# user who runs it ssh to localhost without a password prompt or a new host
# key, which is what sshfs needs. The ssh server it may start listens on
# the loopback address only. Run it by hand before the benchmark (with sudo
# unless root); the suite and CI never run it.
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(bindfs rclone sshfs openssh-server openssh-client)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# An ssh server on 127.0.0.1:22, unless one already answers there. A
# machine without a service manager (a container) gets one started here.
if ! (exec 3<>/dev/tcp/127.0.0.1/22) 2>/dev/null; then
  $sudo mkdir -p /run/sshd
  $sudo ssh-keygen -A >/dev/null
  $sudo /usr/sbin/sshd -o ListenAddress=127.0.0.1 -o PasswordAuthentication=no
fi

# The user's key, admitted for the user, and localhost's host key known.
ssh_dir="$HOME/.ssh"
mkdir -p "$ssh_dir"
chmod 700 "$ssh_dir"
[ -f "$ssh_dir/id_ed25519" ] || ssh-keygen -q -t ed25519 -N "" -f "$ssh_dir/id_ed25519"
touch "$ssh_dir/authorized_keys"
grep -qF "$(cat "$ssh_dir/id_ed25519.pub")" "$ssh_dir/authorized_keys" || cat "$ssh_dir/id_ed25519.pub" >>"$ssh_dir/authorized_keys"
chmod 600 "$ssh_dir/authorized_keys"
ssh-keygen -F localhost -f "$ssh_dir/known_hosts" >/dev/null 2>&1 ||
  ssh-keyscan -t ed25519 localhost 2>/dev/null >>"$ssh_dir/known_hosts"

ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o ConnectTimeout=5 localhost true
echo "bindfs, rclone and sshfs are ready for folders_bench"
