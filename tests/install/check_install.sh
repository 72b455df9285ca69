#!/usr/bin/env bash
# Installs a build into a staging root (DESTDIR) and checks what lands there:
# the bundle exactly as the build lays it out, the root jobs' systemd units
# accepted by systemd-analyze with their programs in place, every desktop
# entry accepted by desktop-file-validate, and the daemon's policy file for
# the system's authority, as polkit reads it. With --package it also builds the
# Debian package and checks that it holds the same files and that its scripts
# enable only the marked units.
#   check_install.sh <build folder> [--package]
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
unitdir=$prefix/$(cache KR_SYSTEMD_UNIT_DIR)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/root
DESTDIR=$stage cmake --install "$build" >"$work/install.log" || {
    cat "$work/install.log" >&2
    fail "cmake --install"
}
(cd "$stage" && find . ! -type d | sed 's|^\./|/|' | sort) >"$work/staged.list"

# The bundle: every file of the build's bundle, same bytes and modes.
bundle=$stage$prefix/lib/korvane/Korvane.app
[ -d "$bundle/Contents" ] || fail "no bundle in $prefix/lib/korvane"
count=0
while IFS= read -r -d '' f; do
    rel=${f#"$build/Korvane.app/"}
    [ -e "$bundle/$rel" ] || fail "not installed: Korvane.app/$rel"
    cmp -s "$f" "$bundle/$rel" || fail "differs from the build: Korvane.app/$rel"
    [ "$(stat -c %a "$f")" = "$(stat -c %a "$bundle/$rel")" ] || fail "mode differs: Korvane.app/$rel"
    count=$((count + 1))
done < <(find "$build/Korvane.app" -type f -print0)
for program in korvaned vedur; do
    [ -x "$bundle/Contents/SharedSupport/$program" ] || fail "no $program in the bundle"
done
echo "bundle: $count files"

# The installer helper's manifest: every item of the installed bundle's
# support folder, with its permission bits and SHA-256 digest, goes to the
# shared support folder; nothing else is listed; the manifest itself goes
# last; the uninstall part removes each item, the alias, the helper's copy
# and the folder.
shared=/var/lib/korvane
[ -f "$bundle/Contents/SharedSupport/BOM.plist" ] || fail "no install manifest (SharedSupport/BOM.plist)"
python3 - "$bundle" "$shared" <<'PY' || fail "the install manifest does not match the bundle"
import hashlib, os, plistlib, stat, sys
bundle, shared = sys.argv[1], sys.argv[2]
support = os.path.join(bundle, "Contents/SharedSupport")
with open(os.path.join(support, "BOM.plist"), "rb") as f:
    bom = plistlib.load(f)
install = bom["Install"]
problems = []
if install.get("DefaultLocation") != shared:
    problems.append("DefaultLocation is %r" % install.get("DefaultLocation"))
entries = install["Resources"]
by_source = {e["From"]: e for e in entries if e.get("From")}
folders = {e["To"] for e in entries if not e.get("From")}
expected = set()
for top, dirs, files in os.walk(support):
    for d in dirs:
        rel = os.path.relpath(os.path.join(top, d), support)
        if os.path.join(shared, rel) not in folders:
            problems.append("no folder entry for " + rel)
    for name in files:
        path = os.path.join(top, name)
        rel = os.path.relpath(path, support)
        if rel == "BOM.plist":
            continue
        source = "Contents/SharedSupport/" + rel
        expected.add(source)
        e = by_source.get(source)
        if e is None:
            problems.append("not in the manifest: " + rel)
            continue
        st = os.lstat(path)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if e.get("SHA256") != digest:
            problems.append("digest differs: " + rel)
        if int(e["Mask"], 8) != stat.S_IMODE(st.st_mode) & 0o755:
            problems.append("mode differs: %s (%s, %o)" % (rel, e["Mask"], stat.S_IMODE(st.st_mode)))
        if e.get("CSV") is not True or e["User"] != "root" or e["Group"] != "root":
            problems.append("not signed or not root's: " + rel)
        if e["To"] != os.path.join(shared, rel):
            problems.append("goes elsewhere: %s -> %s" % (rel, e["To"]))
last = entries[-1]
if last.get("From") != "Contents/SharedSupport/BOM.plist" or last["To"] != shared + "/BOM.plist":
    problems.append("the manifest is not installed last")
extra = set(by_source) - expected - {"Contents/SharedSupport/BOM.plist"}
problems += ["listed but not in the bundle: " + x for x in sorted(extra)]
removed = [r["Path"] for r in bom["Uninstall"]["Resources"]]
for name in sorted(os.listdir(support)) + ["Korvane.alias", "PrivilegedHelperTools"]:
    if os.path.join(shared, name) not in removed:
        problems.append("the uninstall keeps " + name)
if shared not in removed:
    problems.append("the uninstall keeps " + shared)
for p in problems:
    print("manifest: " + p, file=sys.stderr)
print("manifest: %d items" % len(expected))
sys.exit(1 if problems else 0)
PY

# The units: in systemd's unit folder under the prefix, each program they
# start inside the staging root, and systemd accepts them there.
units=()
for u in "$stage$unitdir"/*.service "$stage$unitdir"/*.socket "$stage$unitdir"/*.path; do
    [ -e "$u" ] && units+=("$u")
done
[ ${#units[@]} -gt 0 ] || fail "no units in $unitdir"
# A program in the shared support folder is the product's to install: the
# manifest lists it, and the check below finds it there as installed.
for u in "${units[@]}"; do
    while IFS= read -r exec; do
        program=${exec#ExecStart=}
        program=${program#[-@:+!]}
        program=${program%% *}
        if [ "${program#"$shared"/}" != "$program" ]; then
            grep -q "<string>$program</string>" "$bundle/Contents/SharedSupport/BOM.plist" \
                || fail "$(basename "$u"): $program is not in the install manifest"
            mkdir -p "$stage$shared"
            cp -p "$bundle/Contents/SharedSupport/${program#"$shared"/}" "$stage$program"
        fi
        [ -x "$stage$program" ] || fail "$(basename "$u"): $program is not installed"
    done < <(grep '^ExecStart=' "$u" || true)
done
if command -v systemd-analyze >/dev/null; then
    # The units' default dependencies are the system's targets: the root gets
    # a copy of them (after the list of installed files above). Relative
    # paths are taken inside the root.
    mkdir -p "$stage/usr/lib/systemd/system"
    for t in /usr/lib/systemd/system/*.target /lib/systemd/system/*.target; do
        [ -e "$t" ] && [ ! -e "$stage/usr/lib/systemd/system/${t##*/}" ] \
            && cp "$t" "$stage/usr/lib/systemd/system/"
    done
    (cd "$stage" && systemd-analyze verify --man=no --root="$stage" \
        "${units[@]#"$stage/"}") >"$work/verify.log" 2>&1 || {
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify"
    }
    ! grep -q . "$work/verify.log" || {
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify has remarks"
    }
else
    echo "SKIP: systemd-analyze is missing, the units are not verified"
fi
echo "units: ${units[*]#"$stage"}"

# Every desktop entry installed anywhere (front ends' menu entries, the
# agent's autostart master in the bundle).
entries=()
while IFS= read -r -d '' e; do entries+=("$e"); done < <(find "$stage" -name '*.desktop' -print0)
[ ${#entries[@]} -gt 0 ] || fail "no desktop entry installed"
for e in "${entries[@]}"; do
    desktop-file-validate "$e" || fail "desktop-file-validate ${e#"$stage"}"
done
echo "desktop entries: ${#entries[@]}"

# The front ends' menu entries: each starts an installed program and names
# an icon installed in the hicolor theme, as PNG files of their folder's size.
png_size() { # width x height from the PNG header
    od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", ($1*2^24)+($2*2^16)+($3*2^8)+$4, ($5*2^24)+($6*2^16)+($7*2^8)+$8}'
}
apps=0
for e in "$stage$prefix"/share/applications/*.desktop; do
    [ -e "$e" ] || continue
    # Entries kept out of the menus (the secure erase that file managers
    # offer) are checked below.
    ! grep -q '^NoDisplay=true' "$e" || continue
    apps=$((apps + 1))
    name=${e##*/}
    exec=$(sed -n 's/^Exec=//p' "$e" | head -n1)
    program=${exec%% *}
    [ -x "$stage$program" ] || fail "$name: $program is not installed"
    icon=$(sed -n 's/^Icon=//p' "$e" | head -n1)
    [ -n "$icon" ] || fail "$name names no icon"
    icons=0
    for png in "$stage$prefix"/share/icons/hicolor/*/apps/"$icon".png; do
        [ -e "$png" ] || continue
        folder=${png%/apps/*}
        folder=${folder##*/}
        [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "${png#"$stage"} is no PNG"
        [ "$(png_size "$png")" = "$folder" ] || fail "${png#"$stage"} is $(png_size "$png")"
        icons=$((icons + 1))
    done
    [ $icons -gt 0 ] || fail "$name: no icon $icon in share/icons/hicolor"
    for size in 16x16 32x32 48x48 128x128 256x256; do
        [ -e "$stage$prefix/share/icons/hicolor/$size/apps/$icon.png" ] || fail "$name: no $size icon"
    done
done
[ $apps -gt 0 ] || fail "no menu entry in $prefix/share/applications"
echo "menu entries: $apps"

# File managers offer the agent's secure erase for files and folders: its
# entry names the agent of the installed bundle through the link the first
# start makes.
erase="$stage$prefix/share/applications/com.quenmoor.KRAgent.SecureErase.desktop"
[ -e "$erase" ] || fail "the secure-erase entry is not in $prefix/share/applications"
grep -q '^MimeType=.*inode/directory' "$erase" || fail "the secure-erase entry takes no folders"
agent=Contents/Library/LoginItems/KRAgent.app/Contents/MacOS/KRAgent
grep -q "^Exec=/var/lib/korvane/Korvane.alias/$agent --secure-erase " "$erase" \
    || fail "the secure-erase entry does not start the bundle's agent"
[ -x "$stage$prefix/lib/korvane/Korvane.app/$agent" ] || fail "the agent is not installed"

# The daemon's actions for the system's authority: installed where polkit
# reads them, valid against polkit's DTD, and, where polkit is installed, read
# by a polkitd of our own (on a private bus, with the staged file bound over
# the actions folder in a mount namespace of its own) as pkaction shows.
actiondir=$(cache KR_POLKIT_ACTION_DIR)
policy=$stage$actiondir/com.quenmoor.korvane.policy
[ -f "$policy" ] || fail "no policy file in $actiondir"
actions="com.quenmoor.korvane.read-device com.quenmoor.korvane.change-device com.quenmoor.korvane.minimal-environment"
for id in $actions; do
    grep -q "<action id=\"$id\">" "$policy" || fail "the policy file does not declare $id"
done
dtd=/usr/share/polkit-1/policyconfig-1.dtd
if command -v xmllint >/dev/null && [ -f "$dtd" ]; then
    xmllint --noout --dtdvalid "$dtd" "$policy" || fail "the policy file is not valid"
fi
polkitd=/usr/lib/polkit-1/polkitd
if command -v pkaction >/dev/null && [ -x "$polkitd" ] && command -v gdbus >/dev/null \
    && command -v dbus-daemon >/dev/null && command -v unshare >/dev/null \
    && [ "$(id -u)" = 0 ] && [ -d "$actiondir" ]; then
    mkdir "$work/polkit"
    cp "$policy" "$work/polkit/"
    chmod 755 "$work" "$work/polkit"
    # polkitd runs as its own user: the bus lets every user in.
    cat >"$work/polkit/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    unshare --mount --propagation private bash -c '
        set -u
        python3 "$5" "$1" "$2"
        mount --bind "$1" "$2" || exit 2
        addr=$(dbus-daemon --config-file="$1/bus.conf" --fork --print-address=1 \
            --print-pid=3 3>"$1/bus.pid") || exit 2
        export DBUS_SYSTEM_BUS_ADDRESS=$addr
        "$3" --no-debug >"$1/polkitd.log" 2>&1 &
        polkitd=$!
        status=0
        if gdbus wait --system --timeout 20 org.freedesktop.PolicyKit1; then
            for id in $4; do
                pkaction --verbose --action-id "$id" >>"$1/pkaction.log" 2>&1 || status=1
            done
        else
            status=2
        fi
        kill "$polkitd" "$(cat "$1/bus.pid")" 2>/dev/null
        exit $status' check "$work/polkit" "$actiondir" "$polkitd" "$actions" \
        "$src/tests/support/drop_foreign_mounts.py" && pk=0 || pk=$?
    case $pk in
    0) grep -q 'implicit active: *auth_admin_keep' "$work/polkit/pkaction.log" \
        || fail "pkaction does not show the actions' administrator authentication" ;;
    1) cat "$work/polkit/pkaction.log" "$work/polkit/polkitd.log" >&2
       fail "polkit does not read the policy file" ;;
    *) echo "SKIP: no polkitd of our own could be started, the policy file is not read by polkit" ;;
    esac
else
    echo "SKIP: polkit is missing, the policy file is not read by polkit"
fi
echo "policy: ${policy#"$stage"}"

[ "$mode" = --package ] || exit 0

# The package: built from the same install rules (compressed with zstd,
# which is quick, for the check only).
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd) >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB"
}
deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' | head -n1)
[ -n "$deb" ] || fail "cpack made no package"
# One name per line from the archive itself (names may hold spaces);
# folders end with a slash.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$work/package.list"
diff -u "$work/staged.list" "$work/package.list" >&2 || fail "the package holds other files than the installation"
dpkg-deb -e "$deb" "$work/control"
enabled=$(sed -n 's/^units="\(.*\)"$/\1/p' "$work/control/postinst")
for unit in $enabled; do
    [ -e "$stage$unitdir/$unit" ] || fail "postinst enables $unit, which the package does not hold"
done
case " $enabled " in *" com.quenmoor.Korvane.vedur.socket "*) ;; *) fail "postinst does not enable the installer helper's socket" ;; esac
case " $enabled " in *" com.quenmoor.Korvane.korvaned.path "*) ;; *) fail "postinst does not enable the daemon's path unit" ;; esac
[ "$(echo $enabled | wc -w)" -eq 2 ] || fail "postinst enables more than the helper's socket and the daemon's path unit: $enabled"
grep -qx "$prefix/lib/korvane/Korvane.app/Contents/SharedSupport/BOM.plist" "$work/package.list" \
    || fail "the package holds no install manifest"
grep -qx "$prefix/share/applications/com.quenmoor.KRAgent.SecureErase.desktop" "$work/package.list" \
    || fail "the package holds no secure-erase entry"
echo "package: $(basename "$deb"), $(wc -l <"$work/package.list") files"

# Installed and removed with dpkg into a root of its own (the maintainer
# scripts run there with DPKG_ROOT, outside a chroot), with what the product
# installs at run time put in place by hand between the two: the removal
# takes away the package's files, the daemon's folder, the helper's
# registered units and the monitor entries the daemon wrote (root's), and
# keeps a user's own file of that name.
dpkgroot=$work/dpkgroot
mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates" "$dpkgroot/etc"
: >"$dpkgroot/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\nbob:x:1001:1001::/home/bob:/bin/sh\n' \
    >"$dpkgroot/etc/passwd"
dpkg_here() { dpkg --root="$dpkgroot" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
dpkg_here -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
[ -f "$dpkgroot$prefix/lib/korvane/Korvane.app/Contents/SharedSupport/BOM.plist" ] || fail "dpkg -i: no manifest installed"
cmp -s "$erase" "$dpkgroot$prefix/share/applications/com.quenmoor.KRAgent.SecureErase.desktop" \
    || fail "dpkg -i: the secure-erase entry is not installed as the build has it"
for unit in $enabled; do
    find "$dpkgroot/etc/systemd/system" -name "$unit" -type l | grep -q . || fail "dpkg -i did not enable $unit"
done
entry=com.quenmoor.KRMonitor.desktop
helper=com.quenmoor.Korvane.vedur
mkdir -p "$dpkgroot/var/lib/korvane/PrivilegedHelperTools" "$dpkgroot/etc/systemd/system/sockets.target.wants"
cp "$bundle/Contents/SharedSupport/korvaned" "$bundle/Contents/SharedSupport/BOM.plist" "$dpkgroot/var/lib/korvane/"
cp "$bundle/Contents/Library/LaunchServices/$helper" "$dpkgroot/var/lib/korvane/PrivilegedHelperTools/"
ln -s "$prefix/lib/korvane/Korvane.app" "$dpkgroot/var/lib/korvane/Korvane.alias"
printf '[Socket]\nListenStream=/run/korvaned/%s.sock\n' "$helper" >"$dpkgroot/etc/systemd/system/$helper.socket"
printf '[Service]\nExecStart=/var/lib/korvane/PrivilegedHelperTools/%s\n' "$helper" >"$dpkgroot/etc/systemd/system/$helper.service"
ln -sf "/etc/systemd/system/$helper.socket" "$dpkgroot/etc/systemd/system/sockets.target.wants/$helper.socket"
for user in ann bob; do mkdir -p "$dpkgroot/home/$user/.config/autostart"; done
cp "$bundle/Contents/SharedSupport/$entry" "$dpkgroot/home/ann/.config/autostart/$entry"
cp "$bundle/Contents/SharedSupport/$entry" "$dpkgroot/home/bob/.config/autostart/$entry"
chown 1001 "$dpkgroot/home/bob/.config/autostart/$entry"
dpkg_here -r korvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
left=$(cd "$dpkgroot" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './etc/passwd' \
    ! -path "./home/bob/.config/autostart/$entry" | sed 's|^\./|/|' | sort)
[ -z "$left" ] || fail "dpkg -r left: $left"
[ -f "$dpkgroot/home/bob/.config/autostart/$entry" ] || fail "dpkg -r removed a user's own file"
[ ! -e "$dpkgroot/var/lib/korvane" ] || fail "dpkg -r left /var/lib/korvane"
echo "dpkg: installed and removed in a root of its own"
