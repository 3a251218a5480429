#!/usr/bin/env bash
# Commands on a fresh machine: a Debian root as debootstrap makes it (--variant=minbase, with git,
# python3 and ca-certificates and nothing else), of this machine's own Debian release from the
# archive its apt sources name. Usage, as root:
#   bash tools/fresh_root.sh COMMAND     runs COMMAND (bash -c) in a clone of this checkout's HEAD
# The root is made once per clone and kept as a tarball in build/fresh-root/; each run unpacks it
# anew and copies in only what lets the registries answer (apt's sources and its Acquire settings,
# the CA certificates, pip's configuration, the resolver's files). The command runs as root in a
# private mount namespace (unshare -m) with /proc, /dev and /sys mounted, its PATH the system's (no
# pyenv: Debian's own interpreter), and the unpacked root is removed after it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -eq 1 ] || { echo "usage: $0 COMMAND" >&2; exit 2; }
command=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "tools/fresh_root.sh: needs root (debootstrap, unshare -m, chroot)" >&2
    exit 1
fi
ensure_debs debootstrap git

cache="$BUILDS/fresh-root"
mkdir -p "$cache"
# The machine's release, and the archive its apt sources take it from.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "tools/fresh_root.sh: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
sources=$(grep -lsE "^(Suites:.*[[:space:]]$codename([[:space:]]|\$)|deb .* $codename )" \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources || true)
mirror=$(for f in $sources; do
    sed -nE -e "s|^URIs:[[:space:]]*([^[:space:]]*/debian)/?\$|\1|p" \
        -e "s|^deb (\[[^]]*\] )?([^[:space:]]*/debian)/? $codename .*|\2|p" "$f"
done | head -n 1)
[ -n "$mirror" ] || { echo "tools/fresh_root.sh: no Debian archive for $codename in apt's sources" >&2; exit 1; }

include=git,python3,ca-certificates
tarball="$cache/$codename.tar"
stamp="$codename $mirror minbase $include"
# One maker at a time; a run that waited finds the tarball made.
exec 8>"$cache/.lock"
flock 8
if [ ! -f "$tarball" ] || [ "$(cat "$tarball.stamp" 2>/dev/null)" != "$stamp" ]; then
    start=$SECONDS
    echo "tools/fresh_root.sh: debootstrap $codename from $mirror (once per clone; its log:" \
        "$cache/debootstrap.log)" >&2
    rm -rf --one-file-system "$cache/make"
    debootstrap --variant=minbase --include="$include" "$codename" "$cache/make" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 \
        || { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
    tar -C "$cache/make" --numeric-owner -cf "$tarball.tmp" .
    mv "$tarball.tmp" "$tarball"
    echo "$stamp" >"$tarball.stamp"
    rm -rf --one-file-system "$cache/make"
    echo "tools/fresh_root.sh: root made in $((SECONDS - start)) s" >&2
fi

flock -u 8

run=$(mktemp -d "$cache/run.XXXXXX")
root="$run/root"
# Nothing is mounted under the run's folder outside the namespace; the check keeps rm away from a
# mount that did leak.
cleanup() {
    if grep -qF " $run/" /proc/self/mountinfo; then
        echo "tools/fresh_root.sh: mounts left under $run; not removed" >&2
        return
    fi
    rm -rf --one-file-system "$run"
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" --numeric-owner -xf "$tarball"

# What lets the registries answer, as this machine has it.
for f in $sources; do
    mkdir -p "$root$(dirname "$f")" && cp "$f" "$root$f"
done
for f in /etc/apt/apt.conf.d/*; do
    grep -qs '^Acquire::' "$f" && cp "$f" "$root/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf /etc/hosts "$root/etc/"
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
[ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$root/etc/"
[ ! -d /etc/xdg/pip ] || { mkdir -p "$root/etc/xdg" && cp -r /etc/xdg/pip "$root/etc/xdg/"; }
if [ -f "$HOME/.config/pip/pip.conf" ]; then
    mkdir -p "$root/root/.config/pip" && cp "$HOME/.config/pip/pip.conf" "$root/root/.config/pip/"
fi
env_in=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
        TERM=dumb)
while IFS= read -r var; do env_in+=("$var"); done < <(env | grep -E '^PIP_[A-Z_]+=' || true)

git clone -q "$ROOT" "$root/root/gorlix"
echo "tools/fresh_root.sh: $codename root from $mirror, clone of $(git -C "$ROOT" rev-parse --short HEAD)" \
    "in /root/gorlix: $command" >&2

unshare -m bash -c '
    set -e
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    exec chroot "$root" /usr/bin/env -i "$@"
' _ "$root" "${env_in[@]}" /bin/bash -c "cd /root/gorlix && $command"
