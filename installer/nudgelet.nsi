; The per-user installer of Nudgelet Companion (NSIS 3, 64-bit Unicode).
;
;   makensis -DVERSION=0.2.4 -DEXE=/path/nudgelet-companion.exe -DICON=/path/nudgelet-companion.ico \
;            -DOUTFILE=/path/setup.exe nudgelet.nsi
;
; ICON is the program's own icon (the one its executable carries), which installer and uninstaller show.
; Installs into %LOCALAPPDATA%\Programs\Nudgelet Companion without administrator rights, adds a
; Start menu shortcut and an uninstaller registered under the user's Uninstall key, then runs
; "nudgelet-companion.exe --prepare-install-config", which writes the configuration and the Run
; value that starts the program at sign-in. The uninstaller removes the program, the shortcut, the
; Run value and its own key; the user's data folder (%APPDATA%\Nudgelet Companion) is kept.
; /S installs or uninstalls silently; either refuses while the program is running (exit status 3).
; The registered quiet uninstall runs the uninstaller in place ("_?="), so its exit status is the
; outcome: 3 while the program runs, 2 when the program's file could not be removed (nothing is
; removed then either), 0 once the program is removed; its own file and the installation folder
; follow a moment after it has ended.

!ifndef VERSION | EXE | ICON | OUTFILE
  !error "define VERSION, EXE, ICON and OUTFILE"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Nudgelet Companion"
!define PROGRAM "nudgelet-companion.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The program's single-instance mutex: while it exists the program is running and its file is in use.
!define INSTANCE_MUTEX "Local\Nudgelet-Companion-SingleInstance-BA6C6A3E"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; A reinstall goes where the last one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" ""

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ABORTWARNING
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!macro REFUSE_WHILE_RUNNING
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Quit it from its notification-area menu, then try again." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LEFTOVERS" $1
  ${IfNot} ${Errors}
    Call un.RemoveLeftovers
    SetErrorLevel 0
    Quit
  ${EndIf}
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

; A copy of the uninstaller that ran in place, started by it as it ends: the uninstaller's file
; and the installation folder, once that uninstaller has ended and left its file (60 s at most).
Function un.RemoveLeftovers
  ; Only after an uninstall: an installed program keeps its uninstaller.
  ${IfThen} ${FileExists} "$INSTDIR\${PROGRAM}" ${|} Return ${|}
  StrCpy $2 0
  ${Do}
    Delete "$INSTDIR\${UNINSTALLER}"
    ${IfNotThen} ${FileExists} "$INSTDIR\${UNINSTALLER}" ${|} ${Break} ${|}
    IntOp $2 $2 + 1
    ${IfThen} $2 >= 600 ${|} ${Break} ${|}
    Sleep 100
  ${Loop}
  SetOutPath "$TEMP"  ; not in the folder that goes
  RMDir "$INSTDIR"
  RMDir "$LOCALAPPDATA\Programs"
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM}" "${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; The shortcut starts the program in its own folder, where it finds its assets.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  ; In place: NSIS's usual hand-over to a copy of itself would end this process at once, with
  ; status 0, whatever the copy then does. _?= comes last and unquoted, as NSIS reads it.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The configuration for this installation (remote access, discovery, start at sign-in) and the
  ; Run value. The program is usable without it, so a failure is reported, not undone.
  DetailPrint "Preparing the configuration"
  ClearErrors
  ExecWait '"$INSTDIR\${PROGRAM}" --prepare-install-config' $0
  ${If} ${Errors}
  ${OrIf} $0 <> 0
    DetailPrint "The configuration could not be prepared (exit status $0)"
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "${PRODUCT} is installed, but its configuration could not be prepared (exit status $0). \
It will be created when the program first starts." /SD IDOK
    SetErrorLevel 4
  ${EndIf}
SectionEnd

Section "Uninstall"
  ; The program first: while its file cannot be removed, nothing else is.
  ClearErrors
  Delete "$INSTDIR\${PROGRAM}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "${PRODUCT} could not be removed: $INSTDIR\${PROGRAM} is in use." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; The program creates its assets folder beside itself; a custom tray icon may be in it.
  RMDir /r "$INSTDIR\assets"
  Delete "$INSTDIR\${UNINSTALLER}"
  ${If} ${FileExists} "$INSTDIR\${UNINSTALLER}"
    ; Run in place, this uninstaller's file is in use until it ends: a copy of it in the temporary
    ; folder, where NSIS's own copy would have run, removes the file and the folder then.
    GetTempFileName $0
    CopyFiles /SILENT "$EXEPATH" "$0.exe"
    Delete $0
    Exec '"$0.exe" /S /LEFTOVERS _?=$INSTDIR'
  ${Else}
    SetOutPath "$TEMP"  ; not in the folder that goes
    RMDir "$INSTDIR"
    RMDir "$LOCALAPPDATA\Programs"
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
