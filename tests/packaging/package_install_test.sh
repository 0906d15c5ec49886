#!/usr/bin/env bash
# Builds the Debian package as `make package` does, unpacks it into a scratch root and runs what it
# installed: the executable answers the control protocol, finds its desktop module at the
# installed path when a display is asked for, carries Debian's hardening and none of the test
# hooks, and the package's name, version, architecture and Depends are what the release channel
# and the system expect.
#   package_install_test.sh <source folder>
set -uo pipefail
source_dir=$1
build_dir=$source_dir/build-package

skip() { echo "skipped: $*"; exit 77; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

[ "$(id -u)" -eq 0 ] || skip "the package test runs as root (as CI does); this user is $(id -un)"
for tool in dpkg dpkg-deb dpkg-buildflags readelf Xvfb desktop-file-validate flock; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# Another run of this test (a second suite beside this one) builds into the same folder; one at a
# time, or CPack's work files collide.
mkdir -p "$build_dir"
exec {build_lock}>"$build_dir/.package-test.lock"
flock "$build_lock"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "building the package in $build_dir"
if ! (cd "$source_dir" && cmake --preset package >"$scratch/configure.log" 2>&1 &&
      cmake --build --preset package >"$scratch/build.log" 2>&1); then
  tail -n 40 "$scratch/configure.log" "$scratch/build.log" 2>/dev/null
  echo "FAILED: the package did not build"
  exit 1
fi

version=$(sed -n 's/.*kVersionText = "\(.*\)";/\1/p' "$source_dir/src/context/app_context.h")
deb=$build_dir/zorvi-desktop_${version}_amd64.deb
[ -f "$deb" ] || { echo "FAILED: no $deb"; ls "$build_dir"/*.deb 2>/dev/null; exit 1; }

# What the release channel compares and the system installs by.
info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = zorvi-desktop
check "version $version" test "$(field Version)" = "$version"
check "architecture" test "$(field Architecture)" = amd64
depends=$(field Depends)
for needed in libcurl4 libssl3 libpcre2-8-0 libpng16-16 libbrotli1 libicu72 pkexec \
              libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libnotify4 libsecret-1-0 libpulse0 libx11-6; do
  check "Depends names $needed" grep -Eq "(^|, )$needed( |,|$)" <<<"$depends"
done
check "dpkg-deb -I shows the Depends" grep -q "^ Depends: .*libcurl4" <<<"$info"
check "nodejs is recommended" test "$(field Recommends)" = nodejs

root=$scratch/root
dpkg -x "$deb" "$root"
exe=$root/usr/bin/zorvi-desktop
module=$root/usr/lib/zorvi-desktop/zorvi_desktop_backend.so
entry=$root/usr/share/applications/com.kandro.desktop.desktop
check "executable in bin/" test -x "$exe"
check "desktop module in lib/zorvi-desktop/" test -f "$module"
check "no module beside the executable" test ! -e "$root/usr/bin/zorvi_desktop_backend.so"
check "icon in the theme" test -f "$root/usr/share/icons/hicolor/32x32/apps/com.kandro.desktop.png"
check "launcher entry validates" desktop-file-validate "$entry"
check "StartupWMClass is the window class" grep -qx "StartupWMClass=com.kandro.desktop" "$entry"
check "the entry's icon is the installed one" grep -qx "Icon=com.kandro.desktop" "$entry"
policy=$root/usr/share/polkit-1/actions/com.kandro.desktop.policy
check "polkit action runs the installed executable" \
  grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/zorvi-desktop</annotate>' "$policy"
check "polkit action's argument is the install step" \
  grep -q '<annotate key="org.freedesktop.policykit.exec.argv1">--install-update</annotate>' "$policy"

# Debian's hardening.
headers=$(readelf -W -h -l -d "$exe")
check "PIE" grep -q "Type: *DYN" <<<"$headers"
check "full RELRO" grep -q "GNU_RELRO" <<<"$headers"
check "BIND_NOW" grep -Eq "BIND_NOW|FLAGS_1.*NOW" <<<"$headers"
symbols=$(readelf -W --dyn-syms "$exe" "$module")
check "stack protector" grep -q "__stack_chk_fail" <<<"$symbols"
check "_FORTIFY_SOURCE" grep -Eq "__[a-z]+_chk@" <<<"$symbols"
# Crash records and error reports name the program's own frames from its symbol table, which
# only debugging sections may leave.
sections=$(readelf -W -S "$exe")
check "the executable keeps its symbol table" grep -q " \.symtab " <<<"$sections"
check "the executable has no debugging sections" bash -c "! grep -q ' \.debug_' <<<\"\$1\"" _ "$sections"

# No test hook: the variables' names are not even in the binaries.
for variable in ZORVI_TEST_CONNECT_TO ZORVI_TEST_CA_FILE ZORVI_DESKTOP_TEST_SCRIPT; do
  check "no $variable in the executable or the module" bash -c "! grep -qa '$variable' '$exe' '$module'"
done

home=$scratch/home
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/run"
chmod 700 "$home/run"
client_env=(env -i "HOME=$home" "XDG_CONFIG_HOME=$home/config" "XDG_DATA_HOME=$home/data"
            "XDG_CACHE_HOME=$home/cache" "XDG_RUNTIME_DIR=$home/run" "PATH=/usr/bin:/bin")

# Headless, over the control protocol: it answers with its own version.
answer=$(printf '%s\n' '{"id":1,"invoke":"plugin:app|version"}' |
         timeout 120 "${client_env[@]}" "$exe" --headless 2>"$scratch/headless.err")
reply=$(grep '"id":1' <<<"$answer")
check "the installed executable answers the control protocol" grep -q '"ok":true' <<<"$reply"
check "with its own version" grep -q "\"value\":\"$version\"" <<<"$reply"
[ $failures -eq 0 ] || { echo "$answer"; tail -n 20 "$scratch/headless.err"; }

# On a display: the loader reports each library it opens; the module must come from its
# installed folder. The client (in a process group of its own, with its X server) is stopped as
# soon as that line is out.
# The X server picks a free display itself: a number chosen beforehand (as xvfb-run -a does) can
# be taken by another test's server before this one starts.
mkfifo "$scratch/display"
setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.err" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$scratch"' EXIT
display=
read -r display <"$scratch/display" || true
[ -n "$display" ] || { cat "$scratch/xvfb.err"; fail "Xvfb started"; }
found=no
coproc desktop (exec setsid timeout 120 "${client_env[@]}" "DISPLAY=:$display" LD_DEBUG=files "$exe" 2>&1)
while IFS= read -r line <&"${desktop[0]}"; do
  case $line in
    *"file=$module "*"dynamically loaded"*) found=yes; break ;;
    *"could not be loaded"*) echo "$line"; break ;;
  esac
done
kill -TERM -- "-$desktop_PID" 2>/dev/null
wait "$desktop_PID" 2>/dev/null
check "the desktop module is loaded from the installed folder under Xvfb" test "$found" = yes

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "the package installs and runs"
