#!/usr/bin/env bash
# Installs a build into a staging root (DESTDIR) and checks what lands there:
# the bundle exactly as the build lays it out, the root jobs' systemd units
# accepted by systemd-analyze with their programs in place, and every desktop
# entry accepted by desktop-file-validate. With --package it also builds the
# Debian package and checks that it holds the same files and that its scripts
# enable only the marked units.
#   check_install.sh <build folder> [--package]
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-}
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

# The units: in systemd's unit folder under the prefix, each program they
# start inside the staging root, and systemd accepts them there.
units=()
for u in "$stage$unitdir"/*.service "$stage$unitdir"/*.socket; do
    [ -e "$u" ] && units+=("$u")
done
[ ${#units[@]} -gt 0 ] || fail "no units in $unitdir"
for u in "${units[@]}"; do
    while IFS= read -r exec; do
        program=${exec#ExecStart=}
        program=${program#[-@:+!]}
        program=${program%% *}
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
[ "$(echo $enabled | wc -w)" -eq 1 ] || fail "postinst enables more than the installer helper's socket: $enabled"
echo "package: $(basename "$deb"), $(wc -l <"$work/package.list") files"
