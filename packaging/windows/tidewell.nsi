; Tidewell setup for 64-bit Windows.
;
;   makensis -DSTAGE=<folder> -DVERSION=x.y.z [-DOUTFILE=<setup.exe>] packaging\windows\tidewell.nsi
;
; STAGE is the program folder as it is to be installed: tidewell.exe with the
; Qt runtime that `windeployqt --qmldir tidewell\ui_qml\qml` put beside it,
; the packet driver (WinDivert.dll, WinDivert64.sys) and the frame-timing
; tool (PresentMon.exe). Everything in it is installed.
;
; Command line of the setup (besides NSIS's own /S and /D=<folder>):
;   /S          silent. The updater runs the setup this way; once installed,
;               the program is started again, as the updater expects.
;   /autotray   with /S: start it again hidden in the tray (tidewell.exe --tray),
;               as the updater asks when it installs by itself.
;   /norun      with /S: do not start the program (unattended deployments).
; A running Tidewell is given TW_CLOSE_WAIT seconds (-DTW_CLOSE_WAIT=N, 30 by
; default) to quit, as the updater's copy does right after starting the
; setup, and is then ended; an interactive setup asks first.
;
; Uninstaller: uninstall.exe [/S] [/removedata]. The user's data
; (%APPDATA%\Tidewell) stays unless "/removedata" is given or the box is ticked.

; The program is 64-bit only. The setup is a 64-bit program where makensis
; has the amd64 stubs (Debian's nsis package does); NSIS's Windows release
; ships only the x86 ones, and that 32-bit setup does the same on 64-bit
; Windows (64-bit registry view, the 64-bit Program Files). -DTW_TARGET=
; chooses.
!ifndef TW_TARGET
  !if /FileExists "${NSISDIR}/Stubs/lzma_solid-amd64-unicode"
    !define TW_TARGET amd64-unicode
  !else
    !define TW_TARGET x86-unicode
  !endif
!endif
Target ${TW_TARGET}
ManifestSupportedOS all
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef STAGE
  !error "STAGE is not set: makensis -DSTAGE=<folder> -DVERSION=x.y.z tidewell.nsi"
!endif
!ifndef VERSION
  !error "VERSION is not set: makensis -DSTAGE=<folder> -DVERSION=x.y.z tidewell.nsi"
!endif
!ifndef OUTFILE
  !define OUTFILE "Tidewell-Setup-${VERSION}.exe"
!endif
; Seconds a running copy has to quit before it is ended.
!ifndef TW_CLOSE_WAIT
  !define TW_CLOSE_WAIT 30
!endif

; What the program cannot work without: a staging step that lost one of
; these fails here rather than in a player's hands.
!macro TW_REQUIRE_STAGED FILE
  !if /FileExists "${STAGE}\${FILE}"
  !else
    !error "${STAGE}\${FILE} is missing from the staged program folder"
  !endif
!macroend
!insertmacro TW_REQUIRE_STAGED "tidewell.exe"
!insertmacro TW_REQUIRE_STAGED "Qt6Core.dll"
!insertmacro TW_REQUIRE_STAGED "platforms\qwindows.dll"
!insertmacro TW_REQUIRE_STAGED "WinDivert.dll"
!insertmacro TW_REQUIRE_STAGED "WinDivert64.sys"
!insertmacro TW_REQUIRE_STAGED "PresentMon.exe"

!define TW_NAME "Tidewell"
!define TW_EXE "tidewell.exe"
!define TW_UNINSTALLER "uninstall.exe"
!define TW_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tidewell"
; The logon start the program makes (os/win/autostart.cpp): a scheduled
; task, and the "Run" entry of earlier versions.
!define TW_TASK "Tidewell"
!define TW_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define TW_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "x64.nsh"

Name "${TW_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${TW_NAME}"
; Packet diversion, services and tweaks need administrator rights.
RequestExecutionLevel admin
BrandingText "${TW_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${TW_NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Instalador do ${TW_NAME}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${TW_NAME}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${TW_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir o Tidewell"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

; Waits for the copy of the program in $INSTDIR to end: while it runs,
; Windows refuses to open its executable for writing. Silent: waits
; TW_CLOSE_WAIT seconds, then ends it. Interactive: asks before ending it.
; Aborts (exit code 2) when it cannot be ended.
!macro TW_WAIT_CLOSED_FUNCTION PREFIX
Function ${PREFIX}WaitClosed
  Push $0
  Push $1
  Push $2
  Push $3
  IntOp $3 ${TW_CLOSE_WAIT} * 5 ; polls of 200 ms before it is ended
  StrCpy $2 0 ; 1 once it was told to end
  StrCpy $1 0 ; polls so far
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\${TW_EXE}"
      ${Break}
    ${EndIf}
    ClearErrors
    FileOpen $0 "$INSTDIR\${TW_EXE}" a
    ${IfNot} ${Errors}
      FileClose $0
      ${Break}
    ${EndIf}
    ${If} $2 = 0
      ${IfNot} ${Silent}
        MessageBox MB_YESNO|MB_ICONEXCLAMATION \
          "O Tidewell está aberto. Fechar o Tidewell agora e continuar?$\r$\n$\r$\nUm boost em andamento será encerrado." \
          /SD IDYES IDYES +2
        Abort "O Tidewell continua aberto."
        StrCpy $1 $3
      ${EndIf}
      ${If} $1 >= $3
        DetailPrint "Encerrando o Tidewell aberto"
        nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${TW_EXE}'
        Pop $0
        StrCpy $2 1
        StrCpy $1 0
      ${EndIf}
    ${ElseIf} $1 >= 50 ; 10 s after it was ended
      SetErrorLevel 2
      MessageBox MB_OK|MB_ICONSTOP "Não foi possível fechar o Tidewell. Feche-o e tente de novo." /SD IDOK
      Abort "Não foi possível fechar o Tidewell."
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro TW_WAIT_CLOSED_FUNCTION ""
!insertmacro TW_WAIT_CLOSED_FUNCTION "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "O Tidewell funciona somente no Windows de 64 bits." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  ; An update goes where the earlier version is, unless /D= says otherwise.
  ${If} $INSTDIR == "$PROGRAMFILES64\${TW_NAME}"
    ReadRegStr $0 HKLM "${TW_UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    MessageBox MB_OK|MB_ICONSTOP "O Tidewell precisa de permissão de administrador para ser instalado." /SD IDOK
    Quit
  ${EndIf}
FunctionEnd

; The folder is the program's own: empty, new, or an earlier installation
; (the program and its uninstaller). Only then may an update clear it and
; the uninstaller remove it whole.
Function .onVerifyInstDir
  Call FolderIsOurs
  Pop $0
  ${If} $0 != 1
    Abort
  ${EndIf}
FunctionEnd

Function FolderIsOurs
  Push $0
  Push $1
  StrCpy $1 1
  ${DirState} "$INSTDIR" $0
  ${If} $0 = 1 ; not empty
    ${IfNot} ${FileExists} "$INSTDIR\${TW_EXE}"
    ${OrIfNot} ${FileExists} "$INSTDIR\${TW_UNINSTALLER}"
      StrCpy $1 0
    ${EndIf}
  ${EndIf}
  Pop $0
  Exch $1
FunctionEnd

Section "Tidewell" SecProgram
  SectionIn RO
  Call FolderIsOurs
  Pop $0
  ${If} $0 != 1
    SetErrorLevel 2
    MessageBox MB_OK|MB_ICONSTOP "A pasta $INSTDIR já tem outros arquivos. Escolha uma pasta vazia." /SD IDOK
    Abort "A pasta $INSTDIR já tem outros arquivos."
  ${EndIf}
  Call WaitClosed

  ; What an earlier version installed goes first, so no file of it is left
  ; behind (the user's data is in %APPDATA%, not here). A loaded driver file
  ; cannot be removed; it stays and is replaced below when it can be.
  ${If} ${FileExists} "$INSTDIR\${TW_UNINSTALLER}"
    DetailPrint "Removendo a versão anterior"
    SetOutPath "$TEMP"
    RMDir /r "$INSTDIR"
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite try
  File "${STAGE}\WinDivert64.sys"
  SetOverwrite on
  File /r /x WinDivert64.sys "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\${TW_UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${TW_NAME}.lnk" "$INSTDIR\${TW_EXE}" "" "$INSTDIR\${TW_EXE}" 0

  WriteRegStr HKLM "${TW_UNINSTALL_KEY}" "DisplayName" "${TW_NAME}"
  WriteRegStr HKLM "${TW_UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${TW_UNINSTALL_KEY}" "Publisher" "${TW_NAME}"
  WriteRegStr HKLM "${TW_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${TW_EXE},0"
  WriteRegStr HKLM "${TW_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${TW_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${TW_UNINSTALLER}"'
  WriteRegStr HKLM "${TW_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${TW_UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${TW_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${TW_UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${TW_UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; After a silent install (an update) the program comes back as it was:
; in the tray with /autotray, with its window otherwise.
Function .onInstSuccess
  ${IfNot} ${Silent}
    Return
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/norun" $1
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  SetOutPath "$INSTDIR"
  ClearErrors
  ${GetOptions} $0 "/autotray" $1
  ${If} ${Errors}
    Exec '"$INSTDIR\${TW_EXE}"'
  ${Else}
    Exec '"$INSTDIR\${TW_EXE}" --tray'
  ${EndIf}
FunctionEnd

Section "un.Tidewell" SecUnProgram
  SectionIn RO
  Call un.WaitClosed

  ; The logon start would otherwise point at a program that is gone.
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN ${TW_TASK} /F'
  Pop $0
  DeleteRegValue HKCU "${TW_RUN_KEY}" "${TW_NAME}"
  DeleteRegValue HKCU "${TW_APPROVED_KEY}" "${TW_NAME}"

  Delete "$SMPROGRAMS\${TW_NAME}.lnk"
  DeleteRegKey HKLM "${TW_UNINSTALL_KEY}"

  SetOutPath "$TEMP"
  ${If} ${FileExists} "$INSTDIR\${TW_EXE}"
    RMDir /r /REBOOTOK "$INSTDIR"
  ${Else}
    ; Not a Tidewell folder (the uninstaller was copied elsewhere): only
    ; the uninstaller itself goes.
    Delete "$INSTDIR\${TW_UNINSTALLER}"
    RMDir "$INSTDIR"
  ${EndIf}
SectionEnd

Section /o "un.Configurações e registros (%APPDATA%\Tidewell)" SecData
  ; The data of the user who runs the uninstaller.
  SetShellVarContext current
  RMDir /r "$APPDATA\${TW_NAME}"
  SetShellVarContext all
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecUnProgram} "O programa, o atalho do menu Iniciar e a inicialização com o Windows."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecData} "Suas configurações, o login guardado e os registros. Os clipes gravados ficam em Vídeos."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    SetErrorLevel 740
    MessageBox MB_OK|MB_ICONSTOP "O Tidewell precisa de permissão de administrador para ser removido." /SD IDOK
    Quit
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/removedata" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecData}
  ${EndIf}
FunctionEnd
