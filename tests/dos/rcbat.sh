#!/usr/bin/env bash
# Writes DIR/RC.BAT: "call RC.BAT FILE" writes the exit code of the command
# before it to FILE, by a chain of IF ERRORLEVEL tests (highest first).
# usage: rcbat.sh DIR
{
  echo "@echo off"
  for ((n = 255; n >= 0; n--)); do echo "if errorlevel $n goto r$n"; done
  for ((n = 255; n >= 0; n--)); do printf ':r%d\necho %d>%%1\ngoto end\n' $n $n; done
  echo ":end"
} | sed 's/$/\r/' > "$1/RC.BAT"
