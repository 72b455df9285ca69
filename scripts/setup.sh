#!/usr/bin/env bash
# Installs what the project needs on Debian 12, then configures and builds.
#   scripts/setup.sh [build-dir]
# KR_SANITIZE=ON builds with AddressSanitizer and UndefinedBehaviorSanitizer;
# KR_UNITY_BUILD=OFF compiles every source file on its own (see
# cmake/KorvaneTargets.cmake).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

packages=$(cat "$top"/scripts/packages.d/*.txt | sed -e 's/#.*//' -e '/^\s*$/d' | sort -u)
missing=()
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
        exit 1
    fi
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Tests that check English number and date formatting need this locale.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
    if [ "$(id -u)" -eq 0 ]; then
        sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' /etc/locale.gen
        grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' >>/etc/locale.gen
        locale-gen >/dev/null
    fi
fi

# The faulty test disk mounts through FUSE.
[ -e /dev/fuse ] || { [ "$(id -u)" -eq 0 ] && modprobe fuse 2>/dev/null || true; }

# ccache keys on paths relative to the checkout, so a fresh clone in another
# folder (as CI makes) still hits the cache of earlier builds.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}

cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE="${KR_BUILD_TYPE:-RelWithDebInfo}" \
    -DKR_SANITIZE="${KR_SANITIZE:-OFF}" \
    -DKR_WERROR="${KR_WERROR:-OFF}" \
    -DKR_UNITY_BUILD="${KR_UNITY_BUILD:-ON}" >/dev/null
cmake --build "$build" -j "$(nproc)"
