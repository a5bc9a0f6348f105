#!/usr/bin/env bash
# The setup program's definition, checked where it can rot: packaging/windows/
# tidewell.nsi is made with makensis (every warning fails) over a staged
# program folder, and the setup is run under Wine in a prefix of its own:
#   0. a folder that holds other files is refused;
#   1. a silent install (/S) lands every file, the uninstaller, the Apps &
#      Features entry and the Start menu shortcut, and starts the program;
#   2. an update handed over by the running program exactly as the updater
#      does (tw::os::startInstaller: /S /autotray) waits for that program to
#      quit, replaces the folder and starts it again with --tray;
#   3. a copy that does not quit is ended after the grace period;
#   4. the uninstaller removes the program, its entries and the logon start,
#      and keeps the user's data unless /removedata is given;
#   5. an update goes to the folder the earlier version was installed in.
# Qt for Windows cannot be built here, so the staged folder holds a small
# mingw program as tidewell.exe (standin.cpp) and PLACEHOLDER files where the
# Qt runtime, the packet driver and the frame-timing tool go.
# Exit code 77 (skipped) when makensis or Wine is missing.
set -euo pipefail

MAKENSIS="" SCRIPT="" STANDIN="" WORK=""
while (($#)); do
  case $1 in
  --makensis) MAKENSIS=$2 ;;
  --script) SCRIPT=$2 ;;
  --standin) STANDIN=$2 ;;
  --work) WORK=$2 ;;
  *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
pass() { echo "ok: $*"; }

[[ -n $MAKENSIS && -x $MAKENSIS ]] || skip "makensis is not installed (Debian package nsis)"
[[ -f $SCRIPT && -f $STANDIN && -n $WORK ]] || fail "usage: --makensis M --script S --standin EXE --work DIR"
rm -rf "$WORK"
mkdir -p "$WORK"

# Writes a PLACEHOLDER: a file with the name the real one has, holding only
# a line that says what belongs there. Never a real runtime file.
placeholder() { # <file> <what belongs there> <version>
  mkdir -p "$(dirname "$1")"
  printf 'PLACEHOLDER for %s (staged for version %s); not a real file\n' "$2" "$3" >"$1"
}

# A program folder as the release step leaves it: tidewell.exe, what
# windeployqt adds, the packet driver and the frame-timing tool.
stage() { # <dir> <version>
  local dir=$1 version=$2
  mkdir -p "$dir"
  cp "$STANDIN" "$dir/tidewell.exe"
  local f
  for f in Qt6Core.dll Qt6Gui.dll Qt6Network.dll Qt6Qml.dll Qt6Quick.dll Qt6QuickControls2.dll Qt6Widgets.dll \
    platforms/qwindows.dll tls/qschannelbackend.dll qml/QtQuick/Controls/qmldir; do
    placeholder "$dir/$f" "the Qt runtime (windeployqt output)" "$version"
  done
  placeholder "$dir/WinDivert.dll" "the packet driver's library" "$version"
  placeholder "$dir/WinDivert64.sys" "the packet driver" "$version"
  placeholder "$dir/PresentMon.exe" "the frame-timing tool" "$version"
}

# Makes a setup; every warning is an error.
make_setup() { # <stage> <version> <outfile> [makensis options...]
  local dir=$1 version=$2 out=$3
  shift 3
  "$MAKENSIS" -WX -V2 "$@" -DSTAGE="$dir" -DVERSION="$version" -DOUTFILE="$out" "$SCRIPT" >"$WORK/makensis.log" 2>&1 ||
    {
      cat "$WORK/makensis.log"
      fail "makensis failed for $version"
    }
  [[ -s $out ]] || fail "makensis made no $out"
  [[ $(head -c 2 "$out") == MZ ]] || fail "$out is not a Windows program"
}

echo "== makensis"
stage "$WORK/stage-1" 1.0.1
stage "$WORK/stage-2" 1.0.2
stage "$WORK/stage-3" 1.0.3
# A plug-in only the first version ships: the update must not leave it behind.
placeholder "$WORK/stage-1/imageformats/qjpeg.dll" "a Qt plug-in of an earlier version" 1.0.1
make_setup "$WORK/stage-1" 1.0.1 "$WORK/Tidewell-Setup-1.0.1.exe"
make_setup "$WORK/stage-2" 1.0.2 "$WORK/Tidewell-Setup-1.0.2.exe"
# A short grace period, for the copy that does not quit.
make_setup "$WORK/stage-3" 1.0.3 "$WORK/Tidewell-Setup-1.0.3.exe" -DTW_CLOSE_WAIT=2
# The 32-bit setup that NSIS's Windows release makes (not run: this Wine
# has no 32-bit half).
make_setup "$WORK/stage-1" 1.0.1 "$WORK/Tidewell-Setup-x86.exe" -DTW_TARGET=x86-unicode
pass "setups made without a warning"

# A staged folder that lost a file the program needs is refused by name.
for missing in tidewell.exe Qt6Core.dll platforms/qwindows.dll WinDivert.dll WinDivert64.sys PresentMon.exe; do
  rm -rf "$WORK/stage-broken"
  cp -r "$WORK/stage-1" "$WORK/stage-broken"
  rm "$WORK/stage-broken/$missing"
  if "$MAKENSIS" -WX -V2 -DSTAGE="$WORK/stage-broken" -DVERSION=1.0.9 -DOUTFILE="$WORK/broken.exe" "$SCRIPT" \
    >"$WORK/makensis.log" 2>&1; then
    fail "makensis accepted a staged folder without $missing"
  fi
  grep -q "${missing##*/} is missing" "$WORK/makensis.log" ||
    { cat "$WORK/makensis.log"; fail "the refusal does not name $missing"; }
  [[ ! -e $WORK/broken.exe ]] || fail "a setup was made without $missing"
done
for define in STAGE VERSION; do
  if [[ $define == STAGE ]]; then args=(-DVERSION=1.0.9); else args=(-DSTAGE="$WORK/stage-1"); fi
  if "$MAKENSIS" -WX -V2 "${args[@]}" -DOUTFILE="$WORK/broken.exe" "$SCRIPT" >"$WORK/makensis.log" 2>&1; then
    fail "makensis made a setup without $define"
  fi
  grep -q "$define is not set" "$WORK/makensis.log" || { cat "$WORK/makensis.log"; fail "no word about $define"; }
done
pass "incomplete folders and missing settings are refused"

echo "== the setup under Wine"
[[ -x $WINE && -x $WINESERVER ]] || skip "Wine (wine64) is not installed; the setups were made and checked"
export WINEPREFIX="$WORK/wineprefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
"$WINE" wineboot -i >"$WORK/wineboot.log" 2>&1 || { cat "$WORK/wineboot.log"; skip "wineboot failed in a fresh prefix"; }
"$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
"$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
# The session that made the prefix ends first: in it Wine's task scheduler
# never answers.
"$WINESERVER" -w

DRIVE=$WINEPREFIX/drive_c
INST="$DRIVE/Program Files/Tidewell"
DATA="$DRIVE/users/$(id -un)/AppData/Roaming/Tidewell"
TASK="$DRIVE/windows/system32/tasks/Tidewell"
SHORTCUT="$DRIVE/ProgramData/Microsoft/Windows/Start Menu/Programs/Tidewell.lnk"
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tidewell'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
export TW_STANDIN_LOG="$WORK/standin.log"
: >"$TW_STANDIN_LOG"
winpath() { "$WINE" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# Polls (every 0.1 s, up to 60 s) until the command succeeds.
wait_until() { # <what> <command...>
  local what=$1
  shift
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || fail "gave up waiting: $what"
    sleep 0.1
  done
}
logged() { grep -qxF -- "$1" "$TW_STANDIN_LOG"; }
gone() { [[ ! -e $1 ]]; }
# The line numbers of log lines, to check their order.
line_of() { grep -nxF -- "$1" "$TW_STANDIN_LOG" | tail -n 1 | cut -d: -f1; }
reg_value() { # <key> <value>
  "$WINE" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v v="$2" '$1 == v { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
staged_for() { # <file> <version>: the placeholder of that version is installed
  grep -q "staged for version $2" "$1" || fail "$1 is not the one of version $2"
}

# A folder that holds other files is refused: the uninstaller removes the
# program's folder whole.
mkdir -p "$DRIVE/Games"
echo keep >"$DRIVE/Games/save.dat"
if "$WINE" "$WORK/Tidewell-Setup-1.0.1.exe" /S '/D=C:\Games' >/dev/null 2>&1; then
  fail "installed into a folder that holds other files"
fi
[[ -f "$DRIVE/Games/save.dat" && ! -e "$DRIVE/Games/tidewell.exe" ]] || fail "the other folder was changed"
[[ -z $(reg_value "$UNINSTALL_KEY" DisplayName) ]] || fail "a refused install left an Apps & Features entry"
# A program of the same name alone does not make the folder an earlier
# installation.
cp "$STANDIN" "$DRIVE/Games/tidewell.exe"
if "$WINE" "$WORK/Tidewell-Setup-1.0.1.exe" /S '/D=C:\Games' >/dev/null 2>&1; then
  fail "installed into a folder that holds other files and a tidewell.exe"
fi
[[ -f "$DRIVE/Games/save.dat" && ! -e "$DRIVE/Games/uninstall.exe" ]] || fail "the other folder was changed"
pass "a folder with other files is refused"

# 1. A first install, silent.
: >"$TW_STANDIN_LOG"
"$WINE" "$WORK/Tidewell-Setup-1.0.1.exe" /S || fail "silent install exited with $?"
for f in tidewell.exe uninstall.exe Qt6Core.dll Qt6Quick.dll platforms/qwindows.dll qml/QtQuick/Controls/qmldir \
  WinDivert.dll WinDivert64.sys PresentMon.exe imageformats/qjpeg.dll; do
  [[ -f "$INST/$f" ]] || fail "$f was not installed"
done
cmp -s "$STANDIN" "$INST/tidewell.exe" || fail "tidewell.exe differs from the staged one"
staged_for "$INST/WinDivert64.sys" 1.0.1
[[ -f $SHORTCUT ]] || fail "no Start menu shortcut"
[[ $(reg_value "$UNINSTALL_KEY" DisplayVersion) == 1.0.1 ]] || fail "Apps & Features entry: wrong version"
[[ $(reg_value "$UNINSTALL_KEY" UninstallString) == '"C:\Program Files\Tidewell\uninstall.exe"' ]] ||
  fail "Apps & Features entry: uninstaller is $(reg_value "$UNINSTALL_KEY" UninstallString)"
[[ $(reg_value "$UNINSTALL_KEY" InstallLocation) == 'C:\Program Files\Tidewell' ]] || fail "no InstallLocation"
[[ -n $(reg_value "$UNINSTALL_KEY" DisplayName) ]] || fail "Apps & Features entry without a name"
wait_until "the program started again after the silent install" logged "start"
pass "silent install: files, uninstaller, Apps & Features, shortcut, program started"

# 2. The running program hands the update over as the updater does and
# stays a while longer (a boost being stopped): the setup waits for it,
# replaces the folder and starts it again in the tray.
: >"$TW_STANDIN_LOG"
setup2=$(winpath "$WORK/Tidewell-Setup-1.0.2.exe")
[[ -n $setup2 ]] || fail "winepath gave no Windows path"
"$WINE" 'C:\Program Files\Tidewell\tidewell.exe' --update "$setup2" --tray --linger-ms 5000 \
  >"$WORK/program.log" 2>&1 </dev/null || fail "the program exited with $?"
logged "update started" || { cat "$TW_STANDIN_LOG"; fail "the setup was not started"; }
wait_until "the program started again in the tray" logged "start --tray"
(($(line_of "exit") < $(line_of "start --tray"))) || { cat "$TW_STANDIN_LOG"; fail "started again before the old copy quit"; }
wait_until "the new version's entry" test "$(reg_value "$UNINSTALL_KEY" DisplayVersion)" == 1.0.2
staged_for "$INST/Qt6Core.dll" 1.0.2
staged_for "$INST/PresentMon.exe" 1.0.2
[[ ! -e "$INST/imageformats/qjpeg.dll" ]] || fail "a file of the earlier version was left behind"
[[ -f "$INST/uninstall.exe" && -f $SHORTCUT ]] || fail "the update lost the uninstaller or the shortcut"
pass "update from the running program: waited for it, replaced, back in the tray"

# 3. A copy that does not quit is ended after the grace period.
: >"$TW_STANDIN_LOG"
"$WINE" 'C:\Program Files\Tidewell\tidewell.exe' --linger-ms 120000 >"$WORK/stuck.log" 2>&1 </dev/null &
stuck=$!
wait_until "the stuck copy to start" logged "start --linger-ms 120000"
"$WINE" "$WORK/Tidewell-Setup-1.0.3.exe" /S || fail "the setup over a stuck copy exited with $?"
wait_until "the stuck copy to be ended" bash -c "! kill -0 $stuck 2>/dev/null"
wait "$stuck" || true
! logged "exit" || fail "the stuck copy quit by itself"
staged_for "$INST/Qt6Core.dll" 1.0.3
wait_until "the program started again" logged "start"
pass "a copy that does not quit is ended, then replaced"

# 4. The uninstaller: the program, its entries and the logon start go; the
# user's data stays.
mkdir -p "$DATA"
echo '{}' >"$DATA/config.json"
cat >"$WORK/task.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>
  <Actions Context="Author"><Exec><Command>C:\Program Files\Tidewell\tidewell.exe</Command><Arguments>--tray</Arguments></Exec></Actions>
</Task>
EOF
"$WINE" schtasks /Create /TN Tidewell /XML "$(winpath "$WORK/task.xml")" /F >"$WORK/schtasks.log" 2>&1 ||
  { cat "$WORK/schtasks.log"; fail "schtasks /Create failed"; }
[[ -f $TASK ]] || fail "the logon task was not made (setup of the test)"
"$WINE" reg add "$RUN_KEY" /v Tidewell /t REG_SZ /d x /f >/dev/null 2>&1
# The uninstaller copies itself away and returns at once.
"$WINE" 'C:\Program Files\Tidewell\uninstall.exe' /S || fail "the uninstaller exited with $?"
wait_until "the program folder to go" gone "$INST"
wait_until "the logon task to go" gone "$TASK"
[[ ! -e $SHORTCUT ]] || fail "the Start menu shortcut stayed"
[[ -z $(reg_value "$UNINSTALL_KEY" DisplayName) ]] || fail "the Apps & Features entry stayed"
[[ -z $(reg_value "$RUN_KEY" Tidewell) ]] || fail "the old Run entry stayed"
[[ -f $DATA/config.json ]] || fail "the user's data was removed without being asked"
pass "uninstall: program, entries and logon start gone, data kept"

# Another folder (/D=); an update without /D= goes to the same place.
OTHER="$DRIVE/Apps/Tidewell"
"$WINE" "$WORK/Tidewell-Setup-1.0.1.exe" /S /norun '/D=C:\Apps\Tidewell' || fail "silent install exited with $?"
[[ -f "$OTHER/tidewell.exe" ]] || fail "/D= was not followed"
"$WINE" "$WORK/Tidewell-Setup-1.0.2.exe" /S /norun || fail "silent update exited with $?"
staged_for "$OTHER/Qt6Core.dll" 1.0.2
[[ ! -e $INST ]] || fail "the update went to Program Files instead of the earlier folder"
pass "an update goes to the folder of the earlier version"
"$WINE" 'C:\Apps\Tidewell\uninstall.exe' /S /removedata || fail "the uninstaller exited with $?"
wait_until "the program folder to go" gone "$OTHER"
wait_until "the user's data to go when asked" gone "$DATA"
pass "uninstall /removedata removes the user's data"
