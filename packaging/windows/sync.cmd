@echo off
rem One sync cycle from this folder, for Task Scheduler (see README-windows.txt). The output
rem goes to console.log here, started afresh once it passes 10 MB (one older copy is kept).
cd /d "%~dp0"
if exist console.log for %%F in (console.log) do if %%~zF GEQ 10485760 move /y console.log console.log.1 >nul
brisvane-cli.exe --sync-once >> console.log 2>&1
